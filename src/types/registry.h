// The translators by provider name.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "types/translators.h"

namespace quodra::types {

// Translators keyed by lower-case provider name. Not locked: fill it before
// sharing it, and only read it afterwards.
class TypeRegistry {
 public:
  // Stores `translator` under the lower-cased `provider`, replacing an
  // earlier registration of that name.
  void RegisterTranslator(std::string_view provider,
                          std::shared_ptr<ProviderTranslator> translator);

  // The registered names in ascending order.
  std::vector<std::string> GetSupportedProviders() const;

  // The features of the translator registered under `provider` (any letter
  // case); an error naming the provider when none is.
  base::Result<std::vector<std::string>> GetProviderFeatures(std::string_view provider) const;

 private:
  std::map<std::string, std::shared_ptr<ProviderTranslator>> translators;
};

// A registry holding the translators of "postgres", "mysql", "snowflake",
// "bigquery" and "sqlite".
TypeRegistry NewTypeRegistry();

// The process-wide registry made by NewTypeRegistry on first use; read-only.
const TypeRegistry& GlobalTypeRegistry();

}  // namespace quodra::types
