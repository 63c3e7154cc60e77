// The tool configuration: settings of quodra itself (database connection
// defaults, project, where the state lives, service endpoints, provider cache
// and sources).
//
// `Load` builds a Config from built-in defaults, an optional file named by the
// caller (JSON, TOML, YAML or dotenv) and QUODRA_ environment variables. Each
// field has a key; a key path joins the section keys with "." (for example
// database.formatting.keyword_case) and keys match without regard to letter
// case.
//
// The record holds secrets (database.password, services.api.api_key,
// services.api.api_secret). Nothing here logs or prints a Config, and load
// errors never repeat a setting's text value; callers must keep it that way.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/value.h"

namespace quodra::config {

struct ProjectConfig {
  std::string Name;         // project.name
  std::string Environment;  // project.environment

  friend bool operator==(const ProjectConfig&, const ProjectConfig&) = default;
};

struct FormattingConfig {
  bool AutoFormat = false;
  std::string KeywordCase;
  std::string IdentifierCase;
  bool LogChanges = false;
  bool StrictMode = false;

  friend bool operator==(const FormattingConfig&, const FormattingConfig&) = default;
};

struct DatabaseConfig {
  std::string Type;
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string Database;
  std::string Name;
  std::string SSLMode;  // database.sslmode
  std::string URL;
  base::Value::Map Options;
  FormattingConfig Formatting;

  friend bool operator==(const DatabaseConfig&, const DatabaseConfig&) = default;
};

struct StateConfig {
  std::string Backend;
  std::string Path;
  std::string Workspace;
  base::Value::Map Config;  // backend settings, state.config

  friend bool operator==(const StateConfig&, const StateConfig&) = default;
};

struct TLSConfig {
  bool InsecureSkipVerify = false;
  std::string CACertFile;
  std::string ClientCertFile;
  std::string ClientKeyFile;

  friend bool operator==(const TLSConfig&, const TLSConfig&) = default;
};

struct APIConfig {
  std::string BaseURL;
  std::string APIKey;
  std::string APISecret;
  std::int64_t Timeout = 0;  // services.api.timeout_seconds
  std::int64_t Retries = 0;
  std::map<std::string, std::string> Headers;
  TLSConfig TLS;

  friend bool operator==(const APIConfig&, const APIConfig&) = default;
};

struct RegistryConfig {
  std::string BaseURL;
  std::int64_t CacheTTL = 0;  // minutes
  bool OfflineMode = false;
  bool FallbackToStatic = false;
  std::int64_t HealthCheckInterval = 0;  // minutes
  TLSConfig TLS;

  friend bool operator==(const RegistryConfig&, const RegistryConfig&) = default;
};

struct ReleasesConfig {
  std::string BaseURL;
  bool VerifyChecksums = false;
  bool VerifySignatures = false;
  std::string CacheDir;
  std::int64_t ParallelDownloads = 0;
  std::int64_t DownloadTimeout = 0;  // seconds
  std::int64_t RetryAttempts = 0;
  TLSConfig TLS;

  friend bool operator==(const ReleasesConfig&, const ReleasesConfig&) = default;
};

struct InstallConfig {
  std::string BaseURL;
  std::string Platform;
  TLSConfig TLS;

  friend bool operator==(const InstallConfig&, const InstallConfig&) = default;
};

struct ServiceConfig {
  APIConfig API;
  RegistryConfig Registry;
  ReleasesConfig Releases;
  InstallConfig Install;

  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

struct ProviderConfig {
  std::string CacheDir;
  bool AutoUpdate = false;
  std::int64_t UpdateCheckInterval = 0;  // hours
  std::vector<std::string> AllowedSources;
  // provider name -> that provider's settings (providers.provider_configs)
  std::map<std::string, base::Value::Map> ProviderSpecificConfigs;

  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};

// A plain record: a caller may also build one as a literal, filling only the
// fields it needs (the zero values are not the defaults; those come from Load).
struct Config {
  bool Debug = false;
  std::string LogLevel;
  ProjectConfig Project;
  DatabaseConfig Database;
  StateConfig State;
  ServiceConfig Services;
  ProviderConfig Providers;

  const ServiceConfig& GetServiceEndpoints() const { return Services; }
  const std::string& GetAPIEndpoint() const { return Services.API.BaseURL; }
  const std::string& GetRegistryEndpoint() const { return Services.Registry.BaseURL; }
  const std::string& GetReleasesEndpoint() const { return Services.Releases.BaseURL; }
  const std::string& GetInstallEndpoint() const { return Services.Install.BaseURL; }
  bool IsOfflineModeEnabled() const { return Services.Registry.OfflineMode; }
  bool ShouldVerifyChecksums() const { return Services.Releases.VerifyChecksums; }
  const std::string& GetProviderCacheDir() const { return Providers.CacheDir; }

  friend bool operator==(const Config&, const Config&) = default;
};

// Looks up an environment variable by name; "" when it is unset.
using EnvLookup = std::function<std::string(const std::string& name)>;

// The process environment (getenv).
std::string ProcessEnv(const std::string& name);

// Loads the tool configuration.
//
// Starts from the defaults, then reads the file at `path` unless `path` is
// empty (no file is searched for). Then, for every key that has a default or
// appears in the file (map members of the file included), the environment
// variable "QUODRA_" + the key path in upper case, dots kept (for example
// QUODRA_DATABASE.PORT), overrides the key when it is set to a non-empty
// value. Values are converted to the field types: integers from decimal text
// or with a 0x/0o/0b prefix, booleans from true/false (any of the usual
// letter cases) and 1/0, lists by splitting text at commas. Keys that Config
// does not declare are ignored.
//
// Last, the record is checked: database.type must not be empty, and when
// state.backend is "file" and state.path is not empty, the directory of
// state.path is created with its parents (mode 0755).
//
// Errors: "failed to read config file: ..." (file missing, unreadable, of an
// unsupported extension or malformed), "failed to unmarshal config: ..." (a
// value of the file or of an environment variable that does not convert; the
// message names the file or the variable), "invalid config: ..." (the check).
// Nothing is written to disk unless every step before the check succeeded.
base::Result<Config> Load(const std::string& path, const EnvLookup& env = ProcessEnv);

// The kind of a configuration file, judged by its extension.
enum class ConfigType {
  HCL,      // a project file: .qd or .hcl
  Tool,     // a tool-configuration file: .json, .toml, .yaml or .yml
  Unknown,  // anything else
};

// The text form: "hcl", "config" or "unknown".
std::string_view ConfigTypeName(ConfigType type);

// Classifies `path` by the extension of its last element, ignoring case.
ConfigType DetectConfigType(std::string_view path);

}  // namespace quodra::config
