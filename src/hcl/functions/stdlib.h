// The standard functions of the expression function table: the text,
// collection, numeric, encoding and regular-expression functions taken from
// the typed value library's standard set (upper, substr, format, merge,
// parseint, jsonencode, csvdecode, regex, ...).
//
// Each function is a platform::cty::Function with its parameters, result
// type rule and implementation; calling it through Function::Call applies
// the usual calling rules (arity, conversion, null and unknown handling)
// before the implementation runs. Functions hold no state and are safe to
// call from several threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cty/function.h"

namespace quodra::hcl::functions {

// The standard function called `name` ("upper", "format", "regexall", ...),
// or nothing when `name` is not one of StandardFunctionNames(). Each call
// builds a fresh definition.
std::optional<platform::cty::Function> StandardFunction(std::string_view name);

// The names of the standard functions, grouped as the expression table
// orders them (string, collection, math, encoding, regular expressions).
const std::vector<std::string>& StandardFunctionNames();

}  // namespace quodra::hcl::functions
