// The functions a variable's validation condition may call: a general group
// of string, collection and number functions and a group of predicates.
// Conditions see exactly this table and nothing of the expression function
// table.
#pragma once

#include <string_view>

#include "platform/cty/function.h"

namespace quodra::hcl {

class ValidationEngine {
 public:
  // The table handed to every condition's evaluation context.
  const platform::cty::FunctionTable& Functions() const noexcept { return functions; }

 private:
  friend ValidationEngine NewValidationEngine();
  ValidationEngine() = default;

  void addStandardFunctions();
  void addValidationFunctions();

  platform::cty::FunctionTable functions;
};

// A table of the general group followed by the validation group. The
// e-mail, URL and IPv4 patterns are compiled once here and shared by every
// call; the table is read-only afterwards.
ValidationEngine NewValidationEngine();

// Builders of the engine's own functions.
platform::cty::Function createLengthFunc();
platform::cty::Function createReverseFunc();
platform::cty::Function createMinFunc();
platform::cty::Function createMaxFunc();
platform::cty::Function createRegexFunc();
platform::cty::Function createCanRegexFunc();
platform::cty::Function createBetweenFunc();
platform::cty::Function createInRangeFunc();
platform::cty::Function createIsEmailFunc();
platform::cty::Function createIsURLFunc();
platform::cty::Function createIsIPFunc();
platform::cty::Function createStartsWithFunc();
platform::cty::Function createEndsWithFunc();
platform::cty::Function createOneOfFunc();
platform::cty::Function createNoneOfFunc();
platform::cty::Function createAllOfFunc();
// is_string, is_number, is_bool for the primitive type given.
platform::cty::Function createIsTypeFunc(const platform::cty::Type& type);
// is_list, is_map, is_object for the word "list", "map" or "object".
platform::cty::Function createIsCollectionTypeFunc(std::string_view kind);

}  // namespace quodra::hcl
