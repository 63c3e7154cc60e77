// Functions of the typed value library and the rules for calling them.
//
// A function is a specification: fixed parameters, at most one variadic
// parameter taking every further argument, a rule giving the result type
// from the arguments, and an implementation. Function::Call applies the
// calling rules to a list of argument values and returns either the result
// or the diagnostics an expression evaluator reports, each with the summary
// and detail users see and, where it concerns one argument, that argument's
// position (for the source range):
//
//   1. Arity. Fewer arguments than fixed parameters: "Not enough function
//      arguments" / "Function %q expects%s %d argument(s). Missing value for
//      %q." (" at least" with a variadic parameter; the first missing
//      parameter). More, without a variadic parameter: "Too many function
//      arguments" / "Function %q expects only %d argument(s)." (position of
//      the first extra argument).
//   2. Conversion. Each argument is converted to its parameter's type by the
//      standard conversion (a parameter of the dynamic type takes the value
//      unchanged). Every failure gives "Invalid function argument" /
//      "Invalid value for %q parameter: %s." with the parameter's name and
//      the reason; if any argument failed, the function does not run.
//   3. Null. A null argument to a parameter that does not accept null fails
//      with the reason "argument must not be null".
//   4. Open type. An argument whose type is the dynamic pseudo-type (a bare
//      null or an unknown of open type), to a parameter that does not accept
//      that, makes the call return the dynamic unknown without running the
//      implementation.
//   5. Unknown. The result type rule runs; then an unknown argument to a
//      parameter that does not accept unknowns makes the call return an
//      unknown of the result type without running the implementation.
//      Unknown values inside known collections do reach the implementation.
//   6. The implementation runs. Its error fails the call with "Error in
//      function call" / "Call to function %q failed: %s." or, for an error
//      it ties to one argument, "Invalid function argument" with that
//      parameter's name. An exception thrown inside the result type rule or
//      the implementation, and a result whose type does not fit the result
//      type rule, fail the call the same way instead of ending the process.
//
// Functions are immutable values, cheap to copy and safe to call from
// several threads as long as their implementations are.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/cty/type.h"
#include "platform/cty/value.h"

namespace quodra::platform::cty {

struct Parameter {
  std::string name;         // shown in diagnostics
  std::string description;  // shown nowhere
  Type type;
  bool allowNull = false;         // accepts null values
  bool allowUnknown = false;      // accepts unknown values
  bool allowDynamicType = false;  // accepts arguments of the dynamic pseudo-type
};

// A failure of a function's result type rule or implementation: the error
// and, when it concerns one argument, that argument's position.
struct FunctionError {
  base::Error error;
  std::optional<std::size_t> argument;
};

// A failure tied to the argument at `index`.
FunctionError ArgumentError(std::size_t index, base::Error error);

// A T or a FunctionError; built implicitly from either, from a plain Error
// (a failure of the whole call) or from a Result<T>.
template <typename T>
class Outcome {
 public:
  Outcome(T value) : v_(std::move(value)) {}
  Outcome(FunctionError error) : v_(std::move(error)) {}
  Outcome(base::Error error) : v_(FunctionError{std::move(error), std::nullopt}) {}
  Outcome(base::Result<T> result)
      : v_(result.ok() ? std::variant<T, FunctionError>(std::move(result).value())
                       : std::variant<T, FunctionError>(FunctionError{result.error(), std::nullopt})) {}

  bool ok() const noexcept { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const FunctionError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, FunctionError> v_;
};

using TypeRule = std::function<Outcome<Type>(const std::vector<Value>& args)>;
using Implementation = std::function<Outcome<Value>(const std::vector<Value>& args, const Type& resultType)>;

// A result type rule that always gives `type`.
TypeRule StaticReturnType(Type type);

struct FunctionSpec {
  std::string description;  // shown nowhere
  std::vector<Parameter> params;
  std::optional<Parameter> varParam;
  // Gets the arguments after conversion and the checks of steps 3 and 4
  // (so possibly unknown); runs before the implementation.
  TypeRule type;
  // Gets the checked arguments and the result type the rule gave.
  Implementation impl;
};

// One diagnostic of a failed call.
struct CallDiagnostic {
  std::string summary;
  std::string detail;
  std::optional<std::size_t> argument;  // position of the argument concerned
};

struct CallResult {
  Value value;  // the result when diagnostics is empty
  std::vector<CallDiagnostic> diagnostics;
  bool ok() const noexcept { return diagnostics.empty(); }
};

class Function {
 public:
  explicit Function(FunctionSpec spec);

  const std::string& description() const noexcept { return spec_->description; }
  const std::vector<Parameter>& params() const noexcept { return spec_->params; }
  const std::optional<Parameter>& varParam() const noexcept { return spec_->varParam; }

  // The arity diagnostic for a call with `count` arguments, if any.
  // `name` is the name the function is called by.
  std::optional<CallDiagnostic> CheckArity(std::string_view name, std::size_t count) const;

  // Calls the function by the rules above. `name` is the name it is called
  // by (functions have no name of their own).
  CallResult Call(std::string_view name, std::vector<Value> args) const;

 private:
  std::shared_ptr<const FunctionSpec> spec_;
};

// Functions by name, as an evaluation context and the expression function
// table hold them.
using FunctionTable = std::map<std::string, Function, std::less<>>;

// Whether a value of type `actual` fits `constraint`: equal types, where a
// dynamic part of the constraint takes any type.
bool ConformsTo(const Type& actual, const Type& constraint);

}  // namespace quodra::platform::cty
