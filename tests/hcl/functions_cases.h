// Helpers for the tests of the expression functions: short value builders
// and tables of calls through a fresh expression function table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cty/function.h"
#include "platform/cty/value.h"

namespace quodra::hcl::functions::table_test {

using platform::cty::Type;
using platform::cty::Value;

// One call and its expected outcome: Want(value), Failed(...) or Invalid(...).
struct Case {
  std::string function;
  std::vector<Value> args;
  std::string want;
};

Value S(std::string_view s);
Value N(std::string_view decimal);  // a number read from decimal text
Value L(std::vector<Value> elements);
Value T(std::vector<Value> elements);
Value SetOf(std::vector<Value> elements);
Value M(Value::Entries entries);
Value O(Value::Entries entries);

// The expected outcome of a call that returns `v` (compared with its type).
std::string Want(const Value& v);
// The expected outcome of a call whose implementation fails with `reason`.
std::string Failed(std::string_view function, std::string_view reason);
// The expected outcome of a call refused for the argument of `param`.
std::string Invalid(std::string_view param, std::string_view reason);

// Sets (or, with nullptr, unsets) an environment variable for the life of
// the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Calls the table's function `function` with `args`; the result's library
// source text, or "error: " and the first diagnostic's detail.
std::string CallByName(const std::string& function, std::vector<Value> args);
void RunCases(const std::vector<Case>& cases);

}  // namespace quodra::hcl::functions::table_test
