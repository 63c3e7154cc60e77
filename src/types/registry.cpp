/*
 * Keeps provider translators in a map keyed by lower-cased name, so registering and looking up
 * ignore letter case. NewTypeRegistry fills a registry with the five built-in translators.
 * GlobalTypeRegistry builds that registry once, on its first call, and returns only a const
 * reference, so later callers can only read it.
 */
#include "types/registry.h"

#include "base/format.h"
#include "base/strings.h"

namespace quodra::types {

void TypeRegistry::RegisterTranslator(std::string_view provider,
                                      std::shared_ptr<ProviderTranslator> translator) {
  // Because the key is lower-cased, "Postgres" and "postgres" share one entry, and the later
  // registration wins.
  translators[base::ToLowerASCII(provider)] = std::move(translator);
}

std::vector<std::string> TypeRegistry::GetSupportedProviders() const {
  std::vector<std::string> names;
  names.reserve(translators.size());
  // These are the stored lower-case keys, so a name registered as "MySQL" comes back as "mysql".
  for (const auto& [name, translator] : translators) names.push_back(name);
  return names;
}

base::Result<std::vector<std::string>> TypeRegistry::GetProviderFeatures(
    std::string_view provider) const {
  auto it = translators.find(base::ToLowerASCII(provider));
  if (it == translators.end()) {
    return base::Error::Format("no translator registered for provider {}", base::Quote(provider));
  }
  return it->second->SupportedFeatures();
}

TypeRegistry NewTypeRegistry() {
  TypeRegistry registry;
  registry.RegisterTranslator("postgres", NewPostgreSQLTranslator());
  registry.RegisterTranslator("mysql", NewMySQLTranslator());
  registry.RegisterTranslator("snowflake", NewSnowflakeTranslator());
  registry.RegisterTranslator("bigquery", NewBigQueryTranslator());
  registry.RegisterTranslator("sqlite", NewSQLiteTranslator());
  return registry;
}

const TypeRegistry& GlobalTypeRegistry() {
  // A function-local static is initialised once, and since C++11 that is thread-safe, so
  // concurrent first calls still build a single registry.
  static const TypeRegistry registry = NewTypeRegistry();
  return registry;
}

}  // namespace quodra::types
