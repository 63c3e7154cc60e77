// The module registry: the configured module registries and the search over
// them. No registry contributes search results yet; the ordering and limit
// of SearchModules apply to whatever a registry search returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace quodra::modules {

// The address DefaultRegistry names unless a configuration says otherwise.
inline constexpr char kDefaultModuleRegistry[] = "https://registry.quodra.dev/v1/modules";

struct RegistryAuth {
  std::string Type;   // "token", "basic", or empty for none
  std::string Token;  // never printed
  std::string Username;
  std::string Password;  // never printed
};

struct RegistryMetadata {
  std::string Description;
  std::string Version;
  std::vector<std::string> SupportedInterfaces;
  std::vector<std::string> Features;
  std::optional<base::Time> LastUpdated;
};

struct Registry {
  std::string Name;
  std::string URL;
  std::string Type;  // "public" for the default entry
  RegistryAuth Auth;
  RegistryMetadata Metadata;
};

// The settings of the module registry; the defaults are used whenever no
// configuration is given.
struct RegistryConfig {
  std::string DefaultRegistry = kDefaultModuleRegistry;
  std::vector<Registry> Registries;
  bool CacheEnabled = true;
  std::string CacheDir = ".quodra/cache/modules";
  std::chrono::seconds CacheTTL = std::chrono::hours(24);
  std::chrono::seconds DownloadTimeout = std::chrono::seconds(30);
  int MaxConcurrent = 5;
  int RetryAttempts = 3;
  bool VerifyChecksums = true;
  bool AllowInsecure = false;
  std::vector<std::string> TrustedKeys;
};

struct ModuleSearchResult {
  std::string Name;
  std::string Source;
  std::string Description;
  std::string Version;
  std::string Author;
  std::int64_t Downloads = 0;
  int Stars = 0;
  base::Time LastUpdated;
  bool Verified = false;
  std::vector<std::string> Tags;
  std::string Category;
};

struct ModuleSearchQuery {
  std::string Query;
  std::string Category;
  std::string Provider;
  std::vector<std::string> Tags;
  int Limit = 0;  // 0 or less: no limit
  std::string SortBy;
};

class ModuleRegistry {
 public:
  // Stores `registry` under its name, replacing an earlier one. Errors:
  // "registry name cannot be empty", "registry URL cannot be empty".
  base::Error AddRegistry(const Registry& registry);

  // The results of every configured registry: more downloads first, then
  // more stars, then names in ascending byte order; at most query.Limit
  // results when the limit is positive.
  base::Result<std::vector<ModuleSearchResult>> SearchModules(const base::Context& ctx,
                                                              const ModuleSearchQuery& query) const;

  const std::map<std::string, Registry>& Registries() const { return registries_; }
  const RegistryConfig& Config() const { return config_; }

 private:
  friend ModuleRegistry NewModuleRegistry(const std::optional<RegistryConfig>& config);
  explicit ModuleRegistry(RegistryConfig config) : config_(std::move(config)) {}

  std::map<std::string, Registry> registries_;
  RegistryConfig config_;
};

// The registry of `config` (the defaults when none is given), holding the
// registry "default" (type "public") when DefaultRegistry is not empty.
ModuleRegistry NewModuleRegistry(const std::optional<RegistryConfig>& config = std::nullopt);

// Orders results as SearchModules does and keeps at most `limit` (all when
// `limit` is 0 or less).
void SortAndLimit(std::vector<ModuleSearchResult>& results, int limit);

// The provider a module's tags name: the rest of the first tag (lower-cased)
// after one of the prefixes provider:, database:, streaming:, etl:,
// orchestration:, storage:, cache:; else the first tag that is a known
// provider name; else "unknown".
std::string extractProviderFromTags(const std::vector<std::string>& tags);

}  // namespace quodra::modules
