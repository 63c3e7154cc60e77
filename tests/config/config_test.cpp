/*
 * Checks Load, which builds a Config from built-in defaults, an optional settings file and QUODRA_
 * environment variables read through a lookup function. It then validates the result and, when the
 * state backend is exactly file, creates the state file's directory. Each fixture test runs in its
 * own temporary working directory, because that directory is made relative to it. The cases pin
 * that every file format gives the same config, how variable names map to keys and which keys are
 * looked up, the exact error messages, that failures create nothing, and that each accessor
 * follows only its own key.
 */
#include "config/config.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quodra::config {
namespace {

namespace fs = std::filesystem;
using base::Value;
using quodra::testing::TempDir;

using Env = std::map<std::string, std::string>;

// Turns a map into a lookup. An unknown name gives the empty string, which Load treats like an
// unset variable, as the empty-value case shows.
EnvLookup EnvOf(Env vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Each test runs inside a fresh directory, since Load creates the state
// directory relative to the working directory.
class ConfigTest : public ::testing::Test {
 protected:
  // Changing the process working directory keeps Load's state directory inside the temporary one;
  // TearDown restores the previous directory for later tests.
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(previous_); }

  std::string Write(const std::string& name, const std::string& content) {
    return dir_.Write(name, content);
  }

  TempDir dir_;
  fs::path previous_;
};

// The config Load gives with no file and no variables; tests copy it and change only the fields a
// case sets.
Config Defaults() {
  Config c;
  c.Debug = false;
  c.LogLevel = "info";
  c.Project = {"quodra-project", "development"};
  c.Database.Type = "postgres";
  c.Database.Host = "localhost";
  c.Database.Port = 5432;
  c.Database.SSLMode = "disable";
  c.Database.Formatting = {false, "upper", "snake", true, false};
  c.State.Backend = "file";
  c.State.Path = ".quodra/state.json";
  c.State.Workspace = "default";
  c.Services.API.BaseURL = "https://api.quodra.dev";
  c.Services.API.Timeout = 30;
  c.Services.API.Retries = 3;
  c.Services.Registry.BaseURL = "https://registry.quodra.dev";
  c.Services.Registry.CacheTTL = 60;
  c.Services.Registry.FallbackToStatic = true;
  c.Services.Registry.HealthCheckInterval = 15;
  c.Services.Releases.BaseURL = "https://releases.quodra.dev";
  c.Services.Releases.VerifyChecksums = true;
  c.Services.Releases.CacheDir = ".quodra/providers";
  c.Services.Releases.ParallelDownloads = 3;
  c.Services.Releases.DownloadTimeout = 300;
  c.Services.Releases.RetryAttempts = 3;
  c.Services.Install.BaseURL = "https://install.quodra.dev";
  c.Providers.CacheDir = ".quodra/providers";
  c.Providers.UpdateCheckInterval = 24;
  c.Providers.AllowedSources = {"registry.quodra.dev", "github.com/quodra"};
  return c;
}

// With no file the defaults apply, and the default backend file makes Load create .quodra, the
// directory of the state path, but not the state file itself.
TEST_F(ConfigTest, DefaultsWithoutFileCreateTheStateDirectory) {
  auto got = Load("", EnvOf({}));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(*got == Defaults());
  EXPECT_EQ(got->Database.Port, 5432);
  EXPECT_EQ(got->State.Path, ".quodra/state.json");
  EXPECT_TRUE(fs::is_directory(".quodra"));
  EXPECT_FALSE(fs::exists(".quodra/state.json"));
}

// The same settings in JSON, TOML, YAML and dotenv must give one identical config. Dotenv values
// are all text, so the booleans 1, TRUE and True, the hex 0xC for 12, and the comma-separated list
// are all converted when the config is filled. Key case does not matter, as DEBUG and
// Database.Port show, and unknown sections are ignored.
TEST_F(ConfigTest, EveryFormatGivesTheSameConfig) {
  struct Case {
    const char* file;
    const char* text;
  } cases[] = {
      {"settings.json", R"({
  "debug": true,
  "log_level": "debug",
  "project": {"name": "shop"},
  "database": {"type": "mysql", "host": "db.internal", "port": 3306, "username": "app",
               "password": "s3cret", "sslmode": "require",
               "formatting": {"keyword_case": "lower", "strict_mode": true}},
  "state": {"backend": "s3", "workspace": "prod"},
  "services": {"api": {"timeout_seconds": 45, "api_key": "k-1", "tls": {"insecure_skip_verify": true}},
               "registry": {"offline_mode": true},
               "releases": {"verify_checksums": false}},
  "providers": {"allowed_sources": ["a.example", "b.example"], "update_check_interval_hours": 12},
  "unknown_section": {"ignored": 1}
})"},
      {"settings.toml", R"(debug = true
log_level = "debug"
unknown_section = { ignored = 1 }
[project]
name = "shop"
[database]
type = "mysql"
host = "db.internal"
port = 3306
username = "app"
password = "s3cret"
sslmode = "require"
formatting.keyword_case = "lower"
formatting.strict_mode = true
[state]
backend = "s3"
workspace = "prod"
[services.api]
timeout_seconds = 45
api_key = "k-1"
tls = { insecure_skip_verify = true }
[services.registry]
offline_mode = true
[services.releases]
verify_checksums = false
[providers]
allowed_sources = ["a.example", "b.example"]
update_check_interval_hours = 12
)"},
      {"Settings.YML", R"(debug: true
log_level: debug
project:
  name: shop
database:
  type: mysql
  host: db.internal
  port: 3306
  username: app
  password: s3cret
  sslmode: require
  formatting:
    keyword_case: lower
    strict_mode: true
state: {backend: s3, workspace: prod}
services:
  api:
    timeout_seconds: 45
    api_key: k-1
    tls:
      insecure_skip_verify: true
  registry: {offline_mode: true}
  releases: {verify_checksums: false}
providers:
  allowed_sources: [a.example, b.example]
  update_check_interval_hours: 12
unknown_section: {ignored: 1}
)"},
      {"settings.env", R"(# the same settings as dotted keys
DEBUG=true
log_level=debug
project.name=shop
database.type=mysql
database.host=db.internal
Database.Port=3306
database.username=app
database.password="s3cret"
database.sslmode=require
database.formatting.keyword_case=lower
database.formatting.strict_mode=1
state.backend=s3
state.workspace=prod
services.api.timeout_seconds=45
services.api.api_key=k-1
services.api.tls.insecure_skip_verify=TRUE
services.registry.offline_mode=True
services.releases.verify_checksums=false
providers.allowed_sources=a.example,b.example
providers.update_check_interval_hours=0xC
unknown_section.ignored=1
)"},
  };
  Config want = Defaults();
  want.Debug = true;
  want.LogLevel = "debug";
  want.Project.Name = "shop";
  want.Database.Type = "mysql";
  want.Database.Host = "db.internal";
  want.Database.Port = 3306;
  want.Database.Username = "app";
  want.Database.Password = "s3cret";
  want.Database.SSLMode = "require";
  want.Database.Formatting.KeywordCase = "lower";
  want.Database.Formatting.StrictMode = true;
  want.State.Backend = "s3";
  want.State.Workspace = "prod";
  want.Services.API.Timeout = 45;
  want.Services.API.APIKey = "k-1";
  want.Services.API.TLS.InsecureSkipVerify = true;
  want.Services.Registry.OfflineMode = true;
  want.Services.Releases.VerifyChecksums = false;
  want.Providers.AllowedSources = {"a.example", "b.example"};
  want.Providers.UpdateCheckInterval = 12;

  for (const auto& c : cases) {
    auto got = Load(Write(c.file, c.text), EnvOf({}));
    ASSERT_TRUE(got.ok()) << c.file << ": " << got.error().message();
    EXPECT_TRUE(*got == want) << c.file;
    // These fields are also compared one by one so that a mismatch names the field, which the
    // whole-config comparison alone does not.
    EXPECT_EQ(got->Database.Port, 3306) << c.file;
    EXPECT_EQ(got->Providers.AllowedSources, want.Providers.AllowedSources) << c.file;
    // A backend other than "file" needs no state directory.
    EXPECT_FALSE(fs::exists(".quodra")) << c.file;
  }
}

// Free-form maps keep their members but lower-case every key, so SSLCert becomes sslcert and
// X-Trace becomes x-trace. Options and provider configs keep each value's type, while header
// values become text, so 2 turns into "2". An empty provider map is kept as an entry.
TEST_F(ConfigTest, MapValuedKeysMatchAcrossStructuredFormats) {
  struct Case {
    const char* file;
    const char* text;
  } cases[] = {
      {"m.json", R"({
  "database": {"options": {"SSLCert": "/certs/ca.pem", "connect_timeout": 10, "verify": true,
                           "hosts": ["a", "b"]}},
  "state": {"config": {"bucket": "b1", "region": "eu"}},
  "services": {"api": {"headers": {"X-Trace": "on", "Retry": 2}}},
  "providers": {"provider_configs": {"postgres": {"host": "pg", "port": 5432}, "empty": {}}}
})"},
      {"m.toml", R"([database.options]
SSLCert = "/certs/ca.pem"
connect_timeout = 10
verify = true
hosts = ["a", "b"]
[state.config]
bucket = "b1"
region = "eu"
[services.api.headers]
X-Trace = "on"
Retry = 2
[providers.provider_configs]
postgres = { host = "pg", port = 5432 }
empty = {}
)"},
      {"m.yaml", R"(database:
  options:
    SSLCert: /certs/ca.pem
    connect_timeout: 10
    verify: true
    hosts: [a, b]
state:
  config: {bucket: b1, region: eu}
services:
  api:
    headers: {X-Trace: "on", Retry: 2}
providers:
  provider_configs:
    postgres: {host: pg, port: 5432}
    empty: {}
)"},
  };
  Config want = Defaults();
  want.Database.Options = {{"sslcert", "/certs/ca.pem"},
                           {"connect_timeout", 10},
                           {"verify", true},
                           {"hosts", Value(Value::List{Value("a"), Value("b")})}};
  want.State.Config = {{"bucket", "b1"}, {"region", "eu"}};
  want.Services.API.Headers = {{"x-trace", "on"}, {"retry", "2"}};
  want.Providers.ProviderSpecificConfigs = {{"postgres", {{"host", "pg"}, {"port", 5432}}},
                                            {"empty", {}}};
  // Each map is checked on its own before the whole-config comparison, so a failure points at the
  // map that differs.
  for (const auto& c : cases) {
    auto got = Load(Write(c.file, c.text), EnvOf({}));
    ASSERT_TRUE(got.ok()) << c.file << ": " << got.error().message();
    EXPECT_TRUE(got->Database.Options == want.Database.Options) << c.file;
    EXPECT_TRUE(got->State.Config == want.State.Config) << c.file;
    EXPECT_EQ(got->Services.API.Headers, want.Services.API.Headers) << c.file;
    EXPECT_TRUE(got->Providers.ProviderSpecificConfigs == want.Providers.ProviderSpecificConfigs)
        << c.file;
    EXPECT_TRUE(*got == want) << c.file;
  }
}

// A variable's name is QUODRA_ plus the dotted key in upper case; underscores for dots, or a
// lower-case name, are not matched. An empty value is skipped, and a null in the file leaves the
// default. Only keys with a default, even an empty one, or present in the file are looked up, so
// username and api_key stay empty until the file names username. Inside a map only the file's
// members can be overridden, which is why REGION is not added. The environment wins over the file,
// and 0x1A gives 26.
TEST_F(ConfigTest, EnvironmentOverrides) {
  struct Case {
    const char* name;
    const char* yaml;  // file content, or nullptr for no file
    Env env;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"dotted name overrides the default", nullptr, {{"QUODRA_DATABASE.PORT", "5433"}},
       [](const Config& c) { EXPECT_EQ(c.Database.Port, 5433); }},
      {"underscore name has no effect", nullptr, {{"QUODRA_DATABASE_PORT", "5433"}},
       [](const Config& c) { EXPECT_EQ(c.Database.Port, 5432); }},
      {"lower-case name has no effect", nullptr, {{"quodra_database.port", "5433"}},
       [](const Config& c) { EXPECT_EQ(c.Database.Port, 5432); }},
      {"empty value is ignored", "database: {port: 6000}\n", {{"QUODRA_DATABASE.PORT", ""}},
       [](const Config& c) { EXPECT_EQ(c.Database.Port, 6000); }},
      {"null in the file keeps the default", "database: {port: ~, host: db}\n", {},
       [](const Config& c) { EXPECT_EQ(c.Database.Port, 5432); }},
      {"environment beats the file", "database: {port: 6000}\n", {{"QUODRA_DATABASE.PORT", "0x1A"}},
       [](const Config& c) { EXPECT_EQ(c.Database.Port, 26); }},
      {"list splits at commas", nullptr, {{"QUODRA_PROVIDERS.ALLOWED_SOURCES", "a,b"}},
       [](const Config& c) {
         EXPECT_EQ(c.Providers.AllowedSources, (std::vector<std::string>{"a", "b"}));
       }},
      {"top-level keys", nullptr, {{"QUODRA_LOG_LEVEL", "warn"}, {"QUODRA_DEBUG", "TRUE"}},
       [](const Config& c) {
         EXPECT_EQ(c.LogLevel, "warn");
         EXPECT_TRUE(c.Debug);
       }},
      {"key without default or file entry is not looked up", nullptr,
       {{"QUODRA_DATABASE.USERNAME", "bob"}, {"QUODRA_SERVICES.API.API_KEY", "k"}},
       [](const Config& c) {
         EXPECT_EQ(c.Database.Username, "");
         EXPECT_EQ(c.Services.API.APIKey, "");
       }},
      {"key present in the file is looked up", "database: {username: alice}\n",
       {{"QUODRA_DATABASE.USERNAME", "bob"}},
       [](const Config& c) { EXPECT_EQ(c.Database.Username, "bob"); }},
      {"an empty default still counts", nullptr, {{"QUODRA_SERVICES.INSTALL.PLATFORM", "linux/amd64"}},
       [](const Config& c) { EXPECT_EQ(c.Services.Install.Platform, "linux/amd64"); }},
      {"members of a map in the file", "database: {options: {sslcert: /a}}\nstate: {config: {Bucket: b}}\n",
       {{"QUODRA_DATABASE.OPTIONS.SSLCERT", "/b"}, {"QUODRA_STATE.CONFIG.BUCKET", "c"},
        {"QUODRA_STATE.CONFIG.REGION", "eu"}},
       [](const Config& c) {
         EXPECT_TRUE(c.Database.Options == (Value::Map{{"sslcert", "/b"}}));
         EXPECT_TRUE(c.State.Config == (Value::Map{{"bucket", "c"}}));
       }},
      {"unknown file keys may be overridden but stay ignored", "extra: {key: 1}\n",
       {{"QUODRA_EXTRA.KEY", "x"}}, [](const Config& c) { EXPECT_TRUE(c == Defaults()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null yaml gives an empty path, which Load takes as no file.
    std::string path = c.yaml == nullptr ? std::string() : Write("c.yaml", c.yaml);
    auto got = Load(path, EnvOf(c.env));
    ASSERT_TRUE(got.ok()) << got.error().message();
    c.check(*got);
  }
}

// Each bad input fails with exactly one message, and no case creates .quodra, even with the
// default file backend. Messages name the stage: reading the file, filling a value under its
// dotted key or variable name, or the final validation. A list item is named by its 0-based
// position.
TEST_F(ConfigTest, BadInputFailsWithOneErrorAndWritesNothing) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file; "dir:NAME": a directory
    const char* text;
    Env env;
    const char* want;  // the whole message, with {} standing for the file path
  } cases[] = {
      {"missing file", "absent.yaml", nullptr, {},
       "failed to read config file: open {}: No such file or directory"},
      {"unknown extension", "settings.ini", "a=1\n", {},
       "failed to read config file: {}: unsupported config file type \".ini\" (use .json, .toml, "
       ".yaml, .yml, .env or .dotenv)"},
      {"no extension", "settings", "a=1\n", {},
       "failed to read config file: {}: unsupported config file type \"\" (use .json, .toml, "
       ".yaml, .yml, .env or .dotenv)"},
      {"wrong-typed port in YAML", "c.yaml", "database:\n  port: [1]\n", {},
       "failed to unmarshal config: {}: database.port: expected an integer, got a list"},
      {"non-numeric port in JSON", "c.json", R"({"database": {"port": "abc"}})", {},
       "failed to unmarshal config: {}: database.port: \"abc\" is not an integer"},
      {"fractional port", "c.json", R"({"database": {"port": 5432.5}})", {},
       "failed to unmarshal config: {}: database.port: 5432.5 is not an integer"},
      {"non-boolean in TOML", "c.toml", "debug = \"maybe\"\n", {},
       "failed to unmarshal config: {}: debug: \"maybe\" is not a boolean"},
      {"section given as a scalar", "c.yaml", "database: 5\n", {},
       "failed to unmarshal config: {}: database: expected a map of settings"},
      {"provider settings not a map", "c.yaml", "providers: {provider_configs: {pg: 1}}\n", {},
       "failed to unmarshal config: {}: providers.provider_configs: pg: expected a map, got an "
       "integer"},
      {"list item not a scalar", "c.yaml", "providers: {allowed_sources: [{a: 1}]}\n", {},
       "failed to unmarshal config: {}: providers.allowed_sources: item 0: expected text, got a "
       "map"},
      {"non-numeric port in the environment", nullptr, nullptr, {{"QUODRA_DATABASE.PORT", "abc"}},
       "failed to unmarshal config: environment variable QUODRA_DATABASE.PORT: \"abc\" is not an "
       "integer"},
      {"non-boolean in the environment", "c.env", "services.registry.offline_mode=true\n",
       {{"QUODRA_SERVICES.REGISTRY.OFFLINE_MODE", "yes"}},
       "failed to unmarshal config: environment variable QUODRA_SERVICES.REGISTRY.OFFLINE_MODE: "
       "\"yes\" is not a boolean"},
      {"non-boolean in dotenv", "c.env", "debug=on\n", {},
       "failed to unmarshal config: {}: debug: \"on\" is not a boolean"},
      {"empty database type", "c.yaml", "database: {type: \"\"}\n", {},
       "invalid config: database type is required"},
      {"empty database type from dotenv", "c.env", "database.type=\n", {},
       "invalid config: database type is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    if (c.file != nullptr) {
      // The path is built even when no text is written, so the missing-file case names a file that
      // does not exist.
      path = (dir_.path() / c.file).string();
      if (c.text != nullptr) Write(c.file, c.text);
    }
    auto got = Load(path, EnvOf(c.env));
    ASSERT_FALSE(got.ok());
    std::string want = c.want;
    // Only the first {} is replaced, which is the only one any message here holds.
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, path);
    EXPECT_EQ(got.error().message(), want);
    EXPECT_FALSE(fs::exists(".quodra"));
  }
}

// A syntax error in any format is reported as a read failure that starts with the path. The
// message must not contain hunter2, so no file content, such as a password, is echoed back.
TEST_F(ConfigTest, MalformedFilesFailAsReadErrorsWithoutEchoingContent) {
  struct Case {
    const char* file;
    const char* text;
  } cases[] = {
      {"c.json", R"({"database": {"password": "hunter2)"},
      {"c.json", R"({"database": {"password": hunter2}})"},
      {"c.toml", "[database]\npassword = hunter2\n"},
      {"c.toml", "[database\npassword = \"hunter2\"\n"},
      {"c.yaml", "database:\n  password: hunter2\n - y\n"},
      {"c.yaml", "database: [hunter2\n"},
      {"c.env", "database.password \"hunter2\"\n"},
      {"c.env", "database.password=\"hunter2\n"},
  };
  for (const auto& c : cases) {
    std::string path = Write(c.file, c.text);
    auto got = Load(path, EnvOf({}));
    ASSERT_FALSE(got.ok()) << c.text;
    const std::string& msg = got.error().message();
    EXPECT_EQ(msg.rfind("failed to read config file: " + path + ": ", 0), 0u) << msg;
    EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
    EXPECT_FALSE(fs::exists(".quodra"));
  }
}

// A directory named conf.json passes the extension check but cannot be read as a file, so Load
// fails with a read error that names it.
TEST_F(ConfigTest, UnreadableFileFails) {
  fs::create_directory("conf.json");
  auto got = Load("conf.json", EnvOf({}));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("failed to read config file: ", 0), 0u)
      << got.error().message();
  EXPECT_NE(got.error().message().find("conf.json"), std::string::npos);
  EXPECT_FALSE(fs::exists(".quodra"));
}

TEST_F(ConfigTest, StateDirectory) {
  // A custom state path creates every missing parent directory, custom/nested here, but still no
  // state file, and the default .quodra is not made.
  auto nested = Load("", EnvOf({{"QUODRA_STATE.PATH", "custom/nested/state.json"}}));
  ASSERT_TRUE(nested.ok()) << nested.error().message();
  EXPECT_TRUE(fs::is_directory("custom/nested"));
  EXPECT_FALSE(fs::exists("custom/nested/state.json"));
  EXPECT_FALSE(fs::exists(".quodra"));

  // The backend must be exactly "file".
  auto upper = Load("", EnvOf({{"QUODRA_STATE.BACKEND", "File"}}));
  ASSERT_TRUE(upper.ok()) << upper.error().message();
  EXPECT_FALSE(fs::exists(".quodra"));

  // A state path with no directory part loads without error.
  auto bare = Load("", EnvOf({{"QUODRA_STATE.PATH", "state.json"}}));
  ASSERT_TRUE(bare.ok()) << bare.error().message();

  // A plain file where a directory has to go makes directory creation fail, and the failure is
  // reported as an invalid config.
  Write("blocked", "a file where the directory should go");
  auto blocked = Load("", EnvOf({{"QUODRA_STATE.PATH", "blocked/state.json"}}));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message().rfind("invalid config: failed to create state directory: ", 0),
            0u)
      << blocked.error().message();
}

// Each accessor answers the setting the user sets by its key: one key at a
// time changes exactly one accessor's answer, from a file or from the
// environment, and leaves every other accessor at its default.
TEST_F(ConfigTest, EachAccessorAnswersItsOwnKey) {
  // One accessor under test: its dotted key, how its answer is read back as text, and the value
  // and answer given below.
  struct Accessor {
    const char* key;
    std::function<std::string(const Config&)> read;
    const char* value;  // as the file and the environment give it
    const char* want;   // the accessor's answer to it
  };
  // Booleans are turned into text so every accessor's answer compares as a string.
  auto text = [](bool b) { return std::string(b ? "true" : "false"); };
  // services.api.base_url appears twice, once through GetAPIEndpoint and once through
  // GetServiceEndpoints. Setting it must change both answers, which the comparison allows because
  // it matches entries by key.
  const Accessor accessors[] = {
      {"services.api.base_url", [](const Config& c) { return c.GetAPIEndpoint(); }, "https://a",
       "https://a"},
      {"services.registry.base_url", [](const Config& c) { return c.GetRegistryEndpoint(); },
       "https://r", "https://r"},
      {"services.releases.base_url", [](const Config& c) { return c.GetReleasesEndpoint(); },
       "https://rel", "https://rel"},
      {"services.install.base_url", [](const Config& c) { return c.GetInstallEndpoint(); },
       "https://i", "https://i"},
      {"services.registry.offline_mode",
       [&](const Config& c) { return text(c.IsOfflineModeEnabled()); }, "true", "true"},
      {"services.releases.verify_checksums",
       [&](const Config& c) { return text(c.ShouldVerifyChecksums()); }, "false", "false"},
      {"providers.cache_dir", [](const Config& c) { return c.GetProviderCacheDir(); }, "/cache",
       "/cache"},
      {"services.api.base_url",
       [](const Config& c) { return c.GetServiceEndpoints().API.BaseURL; }, "https://a",
       "https://a"},
  };
  auto defaults = Load("", EnvOf({}));
  ASSERT_TRUE(defaults.ok()) << defaults.error().message();

  for (const Accessor& set : accessors) {
    // The file form: the dotted key as nested YAML maps.
    std::string yaml, indent;
    std::string key = set.key;
    // Each dot closes one nesting level: services.api.base_url gives services:, then api: indented
    // two spaces, then base_url: indented four spaces with the value.
    for (std::size_t dot; (dot = key.find('.')) != std::string::npos; key.erase(0, dot + 1)) {
      yaml += indent + key.substr(0, dot) + ":\n";
      indent += "  ";
    }
    yaml += indent + key + ": " + set.value + "\n";
    std::string envName = std::string("QUODRA_") + set.key;
    // The whole key is upper-cased with its dots kept, giving for example
    // QUODRA_SERVICES.API.BASE_URL.
    for (char& ch : envName) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    for (const bool fromEnv : {false, true}) {
      SCOPED_TRACE(std::string(set.key) + (fromEnv ? " from the environment" : " from a file"));
      auto got = fromEnv ? Load("", EnvOf({{envName, set.value}}))
                         : Load(Write("c.yaml", yaml), EnvOf({}));
      ASSERT_TRUE(got.ok()) << got.error().message();
      for (const Accessor& other : accessors) {
        const bool same = std::string(other.key) == set.key;
        // The accessor whose key was set must give the expected answer, and every other one must
        // match its answer with no file and no variables.
        EXPECT_EQ(other.read(*got), same ? other.want : other.read(*defaults)) << other.key;
      }
    }
  }
}

// The default lookup reads the process environment. The variable is set in
// a child process so this process's environment stays untouched.
TEST_F(ConfigTest, ProcessEnvironmentIsTheDefault) {
  // The threadsafe style runs the death test's child by starting the test binary again rather than
  // forking this process as it stands.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("QUODRA_DATABASE.PORT", "5433", 1);
        auto c = Load("");
        bool ok = c.ok() && c->Database.Port == 5433;
        // _Exit skips the fixture's clean-up, so the child removes its own
        // copy of the directory.
        fs::current_path(previous_);
        fs::remove_all(dir_.path());
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Classification looks only at the extension and ignores its case: .qd and .hcl are HCL, and .yml,
// .yaml, .json and .toml are tool settings. Anything else is unknown, .env included, even though
// ReadConfigFile reads it.
TEST(DetectConfigType, ClassifiesByExtension) {
  struct Case {
    const char* path;
    ConfigType want;
  } cases[] = {
      {"main.qd", ConfigType::HCL},
      {"MAIN.QD", ConfigType::HCL},
      {"dir/x.hcl", ConfigType::HCL},
      {"settings.YML", ConfigType::Tool},
      {"a.yaml", ConfigType::Tool},
      {"a.json", ConfigType::Tool},
      {"a.toml", ConfigType::Tool},
      {"a.env", ConfigType::Unknown},
      {"Makefile", ConfigType::Unknown},
      {"conf.d/settings", ConfigType::Unknown},
      {"", ConfigType::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectConfigType(c.path), c.want) << c.path;
  EXPECT_EQ(ConfigTypeName(ConfigType::HCL), "hcl");
  EXPECT_EQ(ConfigTypeName(ConfigType::Tool), "config");
  EXPECT_EQ(ConfigTypeName(ConfigType::Unknown), "unknown");
}

}  // namespace
}  // namespace quodra::config
