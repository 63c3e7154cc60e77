/*
 * Keeps the set of module registries taken from a configuration, orders search results and maps a
 * module's tags to a provider name. NewModuleRegistry builds the registry from its configuration
 * and adds the "default" entry through AddRegistry, so that entry obeys the same name and URL
 * checks as any other. SearchModules runs an empty result list through SortAndLimit, the same
 * helper a caller can use on its own results.
 */
#include "modules/registry.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/strings.h"

namespace quodra::modules {

base::Error ModuleRegistry::AddRegistry(const Registry& registry) {
  if (registry.Name.empty()) return base::Error::New("registry name cannot be empty");
  if (registry.URL.empty()) return base::Error::New("registry URL cannot be empty");
  // Names are the map's keys, so a second registry with the same name replaces the first; the URL
  // is only checked for being non-empty.
  registries_.insert_or_assign(registry.Name, registry);
  return {};
}

base::Result<std::vector<ModuleSearchResult>> ModuleRegistry::SearchModules(const base::Context& /*ctx*/,
                                                                            const ModuleSearchQuery& query) const {
  // No registry protocol yields results yet: every registry contributes
  // nothing.
  std::vector<ModuleSearchResult> results;
  SortAndLimit(results, query.Limit);
  return results;
}

ModuleRegistry NewModuleRegistry(const std::optional<RegistryConfig>& config) {
  // Without a configuration, RegistryConfig's member defaults apply, including DefaultRegistry.
  ModuleRegistry registry(config.value_or(RegistryConfig{}));
  if (!registry.config_.DefaultRegistry.empty()) {
    (void)registry.AddRegistry({"default", registry.config_.DefaultRegistry, "public", {}, {}});
  }
  return registry;
}

void SortAndLimit(std::vector<ModuleSearchResult>& results, int limit) {
  std::sort(results.begin(), results.end(), [](const ModuleSearchResult& a, const ModuleSearchResult& b) {
    // Downloads first, then stars, then name: for A (10 downloads, 2 stars) and B (10 downloads, 5
    // stars), B sorts first; on equal counts "alpha" comes before "beta".
    if (a.Downloads != b.Downloads) return a.Downloads > b.Downloads;
    if (a.Stars != b.Stars) return a.Stars > b.Stars;
    return a.Name < b.Name;
  });
  // The limit is cast only after the positive check, so a negative limit never wraps to a huge
  // size; limit 3 with 5 results keeps the top 3, and a limit at or above the size keeps all.
  if (limit > 0 && static_cast<size_t>(limit) < results.size()) results.resize(static_cast<size_t>(limit));
}

std::string extractProviderFromTags(const std::vector<std::string>& tags) {
  static constexpr std::array<std::string_view, 7> kPrefixes = {
      "provider:", "database:", "streaming:", "etl:", "orchestration:", "storage:", "cache:"};
  static constexpr std::array<std::string_view, 21> kKnown = {
      "postgresql", "postgres", "mysql",      "sqlite",    "mssql",     "mongodb", "redis",
      "kafka",      "pulsar",   "kinesis",    "spark",     "databricks", "snowflake", "s3",
      "azureblob",  "gcs",      "dbt",        "airbyte",   "dagster",   "airflow", "prefect"};
  // Every tag is tried against the prefixes before any tag is tried as a known name, so
  // {"postgres", "database:mysql"} gives "mysql". A bare prefix such as "provider:" does not
  // match, because the tag must be longer than the prefix.
  for (const std::string& tag : tags) {
    const std::string lower = base::ToLowerASCII(tag);
    for (std::string_view prefix : kPrefixes) {
      if (lower.size() > prefix.size() && lower.compare(0, prefix.size(), prefix) == 0) {
        return lower.substr(prefix.size());
      }
    }
  }
  for (const std::string& tag : tags) {
    const std::string lower = base::ToLowerASCII(tag);
    // Matching is exact after lower-casing, so "PostgreSQL" gives "postgresql"; the result is
    // always lower case, or "unknown".
    if (std::find(kKnown.begin(), kKnown.end(), lower) != kKnown.end()) return lower;
  }
  return "unknown";
}

}  // namespace quodra::modules
