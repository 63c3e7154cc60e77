/*
 * Looks up standard functions by name across six groups of name and builder pairs, and separately
 * keeps the list of names the expression table uses. The group list is a function-local static,
 * built on first use and only read after that. A lookup scans the groups in order and calls the
 * first matching builder, so every function found is a new definition.
 */
#include "hcl/functions/stdlib.h"

#include "hcl/functions/stdlib_internal.h"

namespace quodra::hcl::functions {

namespace {

using stdlib_detail::NamedFunction;

const std::vector<const std::vector<NamedFunction>*>& Groups() {
  static const std::vector<const std::vector<NamedFunction>*> groups = {
      &stdlib_detail::StringFunctions(),  &stdlib_detail::FormatFunctions(),
      &stdlib_detail::CollectionFunctions(), &stdlib_detail::NumericFunctions(),
      &stdlib_detail::EncodingFunctions(), &stdlib_detail::RegexFunctions(),
  };
  return groups;
}

}  // namespace

std::optional<platform::cty::Function> StandardFunction(std::string_view name) {
  for (const auto* group : Groups()) {
    for (const NamedFunction& f : *group) {
      // If a name appeared in two groups, the earlier group's builder would win.
      if (f.name == name) return f.make();
    }
  }
  return std::nullopt;
}

const std::vector<std::string>& StandardFunctionNames() {
  // This list is written out by hand, apart from the groups; StandardFunction never consults it.
  static const std::vector<std::string> names = {
      // string
      "upper", "lower", "substr", "replace", "split", "join", "trim", "trimprefix", "trimsuffix", "trimspace",
      "chomp", "indent", "title", "format",
      // collection
      "contains", "index", "keys", "values", "merge", "sort", "distinct", "flatten", "reverse", "setunion",
      // math
      "abs", "ceil", "floor", "max", "min", "pow", "signum", "log", "parseint",
      // encoding
      "jsonencode", "jsondecode", "csvdecode",
      // regular expressions
      "regex", "regexall",
  };
  return names;
}

}  // namespace quodra::hcl::functions
