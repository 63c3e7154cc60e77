/*
 * Loads the tool's settings by building a tree of values in layers. Built-in defaults go in first,
 * the config file is laid over them, and QUODRA_ environment variables override single keys. The
 * merged tree is then decoded field by field into a Config and validated. Environment overrides
 * apply only to key paths found among the defaults or in the file. Decoder remembers which
 * variable set each key, so a decode error names that variable instead of the file. Validation can
 * create the state directory, so loading also has an effect on disk.
 */
#include "config/config.h"

#include <cstdlib>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/config_file.h"
#include "config/convert.h"

namespace quodra::config {

using base::Error;
using base::Result;
using base::Value;

namespace {

// A key path is upper-cased and prefixed while its dots are kept, so "database.port" is overridden
// by QUODRA_DATABASE.PORT.
constexpr std::string_view kEnvPrefix = "QUODRA_";

// Keys with a built-in value. Only these (and keys present in the file) may
// be overridden from the environment.
std::vector<std::pair<std::string, Value>> DefaultSettings() {
  // One value serves as the default for both services.releases.cache_dir and providers.cache_dir.
  const std::string providerCache = base::JoinPath(".quodra", "providers");
  std::vector<std::pair<std::string, Value>> d = {
      {"debug", false},
      {"log_level", "info"},
      {"project.name", "quodra-project"},
      {"project.environment", "development"},
      {"database.type", "postgres"},
      {"database.host", "localhost"},
      {"database.port", 5432},
      {"database.sslmode", "disable"},
      {"database.formatting.auto_format", false},
      {"database.formatting.keyword_case", "upper"},
      {"database.formatting.identifier_case", "snake"},
      {"database.formatting.log_changes", true},
      {"database.formatting.strict_mode", false},
      {"state.backend", "file"},
      {"state.path", base::JoinPath(".quodra", "state.json")},
      {"state.workspace", "default"},
      {"services.api.base_url", "https://api.quodra.dev"},
      {"services.api.timeout_seconds", 30},
      {"services.api.retries", 3},
      {"services.registry.base_url", "https://registry.quodra.dev"},
      {"services.registry.cache_ttl_minutes", 60},
      {"services.registry.offline_mode", false},
      {"services.registry.fallback_to_static", true},
      {"services.registry.health_check_interval_minutes", 15},
      {"services.releases.base_url", "https://releases.quodra.dev"},
      {"services.releases.verify_checksums", true},
      {"services.releases.verify_signatures", false},
      {"services.releases.cache_dir", providerCache},
      {"services.releases.parallel_downloads", 3},
      {"services.releases.download_timeout_seconds", 300},
      {"services.releases.retry_attempts", 3},
      {"services.install.base_url", "https://install.quodra.dev"},
      {"services.install.platform", ""},
      {"providers.cache_dir", providerCache},
      {"providers.auto_update", false},
      {"providers.update_check_interval_hours", 24},
      {"providers.allowed_sources",
       Value::List{Value("registry.quodra.dev"), Value("github.com/quodra")}},
  };
  // Adds four keys, one per service. Without a default these keys could only be overridden from
  // the environment when the file lists them. The other tls keys, such as ca_cert_file, have no
  // default.
  for (const char* service : {"api", "registry", "releases", "install"})
    d.emplace_back(fmt::format("services.{}.tls.insecure_skip_verify", service), false);
  return d;
}

using KeyPath = std::vector<std::string>;

// Sets the value at `path`, making missing maps on the way. A path that runs
// into a non-map value is left alone: decoding reports that value's type.
void SetPath(Value::Map& root, const KeyPath& path, Value value) {
  // `path` must have at least one element, because path.back() is read at the end.
  Value::Map* map = &root;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    auto [it, inserted] = map->try_emplace(path[i], Value::Map{});
    // try_emplace keeps an existing map. If the file made "database" a string, setting
    // "database.port" changes nothing, and decoding later reports "expected a map of settings" for
    // "database".
    if (!it->second.is_map()) return;
    map = &it->second.as_map();
  }
  map->insert_or_assign(path.back(), std::move(value));
}

// Lays `over` on top of `base`: maps merge member by member, any other value
// replaces, and null stands for "not set".
void Overlay(Value::Map& base, const Value::Map& over) {
  // A null in the file, as in `port: null`, keeps the default value instead of erasing it.
  for (const auto& [key, value] : over) {
    if (value.is_null()) continue;
    auto it = base.find(key);
    // Only map over map merges. A file value "database: x" replaces the whole default database
    // map, and a list replaces a list whole rather than being appended to.
    if (it != base.end() && it->second.is_map() && value.is_map()) {
      Overlay(it->second.as_map(), value.as_map());
    } else {
      base.insert_or_assign(key, value);
    }
  }
}

// The paths of the leaves of `tree`: every value that is not a non-empty map.
void CollectKeys(const Value::Map& tree, KeyPath& prefix, std::set<KeyPath>& out) {
  // Lists count as leaves, so providers.allowed_sources gets one variable for the whole list. An
  // empty map also counts as a leaf, so `provider_configs: {}` in the file yields the key
  // providers.provider_configs.
  for (const auto& [key, value] : tree) {
    prefix.push_back(key);
    if (value.is_map() && !value.as_map().empty()) {
      CollectKeys(value.as_map(), prefix, out);
    } else {
      out.insert(prefix);
    }
    prefix.pop_back();
  }
}

// Turns the merged settings tree into a Config, field by field. The first
// failure is kept and named after where the value came from: the environment
// variable that set it, or else the file.
class Decoder {
 public:
  // Holds references only, so the tree, the variable map and the file name must outlive the
  // decoder; Load keeps all three as locals for this reason.
  Decoder(const Value& tree, const std::map<std::string, std::string>& envVars,
          const std::string& file)
      : tree_(tree), envVars_(envVars), file_(file) {}

  void Field(std::string_view key, bool& out) { Decode(key, out, ToBool); }
  void Field(std::string_view key, std::int64_t& out) { Decode(key, out, ToInt); }
  void Field(std::string_view key, std::string& out) { Decode(key, out, ToText); }
  void Field(std::string_view key, std::vector<std::string>& out) { Decode(key, out, ToTextList); }
  void Field(std::string_view key, std::map<std::string, std::string>& out) {
    Decode(key, out, ToTextMap);
  }
  void Field(std::string_view key, Value::Map& out) { Decode(key, out, ToAnyMap); }
  void Field(std::string_view key, std::map<std::string, Value::Map>& out) {
    Decode(key, out, ToMapOfMaps);
  }

  void TLS(const std::string& prefix, TLSConfig& tls) {
    Field(prefix + ".insecure_skip_verify", tls.InsecureSkipVerify);
    Field(prefix + ".ca_cert_file", tls.CACertFile);
    Field(prefix + ".client_cert_file", tls.ClientCertFile);
    Field(prefix + ".client_key_file", tls.ClientKeyFile);
  }

  const Error& error() const { return error_; }

 private:
  template <typename T, typename Convert>
  void Decode(std::string_view key, T& out, Convert convert) {
    // Once a failure is kept, every later field is skipped, so the error reported is the first one
    // in DecodeConfig's order.
    if (error_) return;
    const Value* node = &tree_;
    std::string walked;
    // `walked` grows one part at a time so that a failure is named by the path reached so far, not
    // the full key.
    for (const std::string& part : base::Split(key, ".")) {
      if (!node->is_map()) {
        Fail(walked, Error::New("expected a map of settings"));
        return;
      }
      walked += walked.empty() ? part : "." + part;
      node = node->Find(part);
      // A missing or null value leaves `out` as it was, so the Config's own initial value stays
      // for keys with no default.
      if (node == nullptr || node->is_null()) return;
    }
    auto converted = convert(*node);
    if (!converted.ok()) {
      Fail(walked, converted.error());
      return;
    }
    out = std::move(converted).value();
  }

  void Fail(const std::string& key, const Error& reason) {
    // envVars is keyed by the full dotted path. For example, QUODRA_DATABASE.PORT="abc" fails in
    // ToInt and is reported under that variable's name rather than the file.
    if (auto it = envVars_.find(key); it != envVars_.end()) {
      error_ = Error::Wrapf(reason, "environment variable {}", it->second);
    } else {
      // With no config file, `file_` is empty and the error is attributed to "default".
      error_ = Error::Wrapf(reason, "{}: {}", file_.empty() ? "default" : file_, key);
    }
  }

  const Value& tree_;
  const std::map<std::string, std::string>& envVars_;
  const std::string& file_;
  Error error_;
};

// Decoding follows this field order, so the first bad key in this list is the one reported.
Error DecodeConfig(Decoder& d, Config& c) {
  d.Field("debug", c.Debug);
  d.Field("log_level", c.LogLevel);

  d.Field("project.name", c.Project.Name);
  d.Field("project.environment", c.Project.Environment);

  DatabaseConfig& db = c.Database;
  d.Field("database.type", db.Type);
  d.Field("database.host", db.Host);
  d.Field("database.port", db.Port);
  // Keys without a default, such as username and password, can be overridden from the environment
  // only when the file already lists them.
  d.Field("database.username", db.Username);
  d.Field("database.password", db.Password);
  d.Field("database.database", db.Database);
  d.Field("database.name", db.Name);
  d.Field("database.sslmode", db.SSLMode);
  d.Field("database.url", db.URL);
  d.Field("database.options", db.Options);
  d.Field("database.formatting.auto_format", db.Formatting.AutoFormat);
  d.Field("database.formatting.keyword_case", db.Formatting.KeywordCase);
  d.Field("database.formatting.identifier_case", db.Formatting.IdentifierCase);
  d.Field("database.formatting.log_changes", db.Formatting.LogChanges);
  d.Field("database.formatting.strict_mode", db.Formatting.StrictMode);

  d.Field("state.backend", c.State.Backend);
  d.Field("state.path", c.State.Path);
  d.Field("state.workspace", c.State.Workspace);
  d.Field("state.config", c.State.Config);

  APIConfig& api = c.Services.API;
  d.Field("services.api.base_url", api.BaseURL);
  d.Field("services.api.api_key", api.APIKey);
  d.Field("services.api.api_secret", api.APISecret);
  d.Field("services.api.timeout_seconds", api.Timeout);
  d.Field("services.api.retries", api.Retries);
  d.Field("services.api.headers", api.Headers);
  d.TLS("services.api.tls", api.TLS);

  RegistryConfig& registry = c.Services.Registry;
  d.Field("services.registry.base_url", registry.BaseURL);
  d.Field("services.registry.cache_ttl_minutes", registry.CacheTTL);
  d.Field("services.registry.offline_mode", registry.OfflineMode);
  d.Field("services.registry.fallback_to_static", registry.FallbackToStatic);
  d.Field("services.registry.health_check_interval_minutes", registry.HealthCheckInterval);
  d.TLS("services.registry.tls", registry.TLS);

  ReleasesConfig& releases = c.Services.Releases;
  d.Field("services.releases.base_url", releases.BaseURL);
  d.Field("services.releases.verify_checksums", releases.VerifyChecksums);
  d.Field("services.releases.verify_signatures", releases.VerifySignatures);
  d.Field("services.releases.cache_dir", releases.CacheDir);
  d.Field("services.releases.parallel_downloads", releases.ParallelDownloads);
  d.Field("services.releases.download_timeout_seconds", releases.DownloadTimeout);
  d.Field("services.releases.retry_attempts", releases.RetryAttempts);
  d.TLS("services.releases.tls", releases.TLS);

  d.Field("services.install.base_url", c.Services.Install.BaseURL);
  d.Field("services.install.platform", c.Services.Install.Platform);
  d.TLS("services.install.tls", c.Services.Install.TLS);

  ProviderConfig& providers = c.Providers;
  d.Field("providers.cache_dir", providers.CacheDir);
  d.Field("providers.auto_update", providers.AutoUpdate);
  d.Field("providers.update_check_interval_hours", providers.UpdateCheckInterval);
  d.Field("providers.allowed_sources", providers.AllowedSources);
  d.Field("providers.provider_configs", providers.ProviderSpecificConfigs);
  return d.error();
}

// The directory part of `path`: all but its last element, cleaned ("." when
// there is no directory part).
std::string DirectoryOf(const std::string& path) {
  // For example, ".quodra/state.json" gives ".quodra" and "a/b/state.json" gives "a/b". Only '/'
  // is treated as a separator.
  auto slash = path.rfind('/');
  return base::CleanPath(slash == std::string::npos ? std::string_view()
                                                    : std::string_view(path).substr(0, slash + 1));
}

Error ValidateConfig(const Config& c) {
  if (c.Database.Type.empty()) return Error::New("database type is required");
  // Creates the parent directory of the state file as part of loading, and only for the "file"
  // backend with a non-empty path.
  if (c.State.Backend == "file" && !c.State.Path.empty()) {
    if (Error err = base::MakeDirs(DirectoryOf(c.State.Path), 0755))
      return Error::Wrap(err, "failed to create state directory");
  }
  return Error();
}

}  // namespace

// An unset variable and an empty one both give "", and Load treats both as not set.
std::string ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// Layers the settings in a fixed order: defaults, then the file over them, then environment
// overrides, then decoding and validation. Each later layer wins.
Result<Config> Load(const std::string& path, const EnvLookup& env) {
  Value::Map defaults;
  // Each dotted default key is split into a path, so "database.port" becomes database → port in
  // the tree.
  for (auto& [key, value] : DefaultSettings()) SetPath(defaults, base::Split(key, "."), value);

  Value::Map file;
  // With an empty path, no file is read, only defaults and the environment count, and errors name
  // "default".
  if (!path.empty()) {
    auto read = ReadConfigFile(path);
    if (!read.ok()) return Error::Wrap(read.error(), "failed to read config file");
    file = std::move(read.value().as_map());
  }

  // Keys are collected from both layers before merging. The set stores a key present in both only
  // once, so it is looked up once.
  std::set<KeyPath> keys;
  KeyPath prefix;
  CollectKeys(defaults, prefix, keys);
  CollectKeys(file, prefix, keys);

  Value::Map merged = std::move(defaults);
  Overlay(merged, file);

  // Environment overrides: QUODRA_ + the upper-cased key, dots kept.
  std::map<std::string, std::string> envVars;  // key path -> variable that set it
  for (const KeyPath& key : keys) {
    std::string dotted = base::Join(key, ".");
    std::string name = std::string(kEnvPrefix) + base::ToUpperASCII(dotted);
    // An empty EnvLookup turns off all environment overrides.
    std::string value = env ? env(name) : std::string();
    // An empty variable cannot override anything, so a default cannot be blanked from the
    // environment.
    if (value.empty()) continue;
    SetPath(merged, key, Value(std::move(value)));
    envVars.emplace(std::move(dotted), std::move(name));
  }

  Config c;
  Value tree(std::move(merged));
  // `path` is passed as given, so error messages show the file path as the caller wrote it.
  Decoder decoder(tree, envVars, path);
  if (Error err = DecodeConfig(decoder, c)) return Error::Wrap(err, "failed to unmarshal config");
  // Validation runs only after a successful decode, so a decode error comes first and the state
  // directory is not created in that case.
  if (Error err = ValidateConfig(c)) return Error::Wrap(err, "invalid config");
  return c;
}

// Unknown, and any value outside the enum, both give "unknown".
std::string_view ConfigTypeName(ConfigType type) {
  switch (type) {
    case ConfigType::HCL: return "hcl";
    case ConfigType::Tool: return "config";
    case ConfigType::Unknown: break;
  }
  return "unknown";
}

ConfigType DetectConfigType(std::string_view path) {
  // The extension is lower-cased before comparison, so "main.QD" and "app.YML" are recognised. The
  // compared extensions include their leading dot.
  std::string ext = base::ToLowerASCII(FileExtension(path));
  if (ext == ".qd" || ext == ".hcl") return ConfigType::HCL;
  if (ext == ".json" || ext == ".toml" || ext == ".yaml" || ext == ".yml") return ConfigType::Tool;
  return ConfigType::Unknown;
}

}  // namespace quodra::config
