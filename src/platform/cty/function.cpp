/*
 * Builds the machinery for calling a function. A Function holds its specification as a shared
 * pointer to a const spec. Call runs arity checking, argument conversion, null and open-type
 * screening, the result type rule and the implementation, in that order, and turns each failure
 * into a CallDiagnostic. ConformsTo checks the implementation's result against the type the rule
 * gave. The helpers in the anonymous namespace build the diagnostic texts and wrap one diagnostic
 * or one value as a CallResult.
 */
#include "platform/cty/function.h"

#include <exception>

#include <fmt/format.h>

#include "base/format.h"
#include "platform/cty/convert.h"

namespace quodra::platform::cty {

using base::Error;

FunctionError ArgumentError(std::size_t index, Error error) { return FunctionError{std::move(error), index}; }

TypeRule StaticReturnType(Type type) {
  return [type = std::move(type)](const std::vector<Value>&) -> Outcome<Type> { return type; };
}

// Recurses through the structure: a dynamic constraint at any depth accepts anything, and
// otherwise the kinds must match. list(string) conforms to list(dynamic), but list(dynamic) does
// not conform to list(string), because the dynamic actual fails the kind test against string.
bool ConformsTo(const Type& actual, const Type& constraint) {
  if (constraint.IsDynamic()) return true;
  if (actual.kind() != constraint.kind()) return false;
  switch (constraint.kind()) {
    case Type::Kind::kList:
    case Type::Kind::kMap:
    case Type::Kind::kSet:
      return ConformsTo(actual.ElementType(), constraint.ElementType());
    case Type::Kind::kObject: {
      const auto& a = actual.Attributes();
      const auto& c = constraint.Attributes();
      if (a.size() != c.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != c[i].name || !ConformsTo(a[i].type, c[i].type)) return false;
      }
      return true;
    }
    case Type::Kind::kTuple: {
      const auto& a = actual.TupleElements();
      const auto& c = constraint.TupleElements();
      if (a.size() != c.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!ConformsTo(a[i], c[i])) return false;
      }
      return true;
    }
    default:
      return true;  // same primitive kind
  }
}

Function::Function(FunctionSpec spec) : spec_(std::make_shared<const FunctionSpec>(std::move(spec))) {}

std::optional<CallDiagnostic> Function::CheckArity(std::string_view name, std::size_t count) const {
  const auto& params = spec_->params;
  // count is the index of the first parameter without a value, so with parameters a and b and one
  // argument the detail names b.
  if (count < params.size()) {
    return CallDiagnostic{
        "Not enough function arguments",
        fmt::format("Function {} expects{} {} argument(s). Missing value for {}.", base::Quote(name),
                    spec_->varParam ? " at least" : "", params.size(), base::Quote(params[count].name)),
        std::nullopt};
  }
  // The attached position, params.size(), is the first surplus argument: with two parameters and
  // three arguments it points at argument 2.
  if (count > params.size() && !spec_->varParam) {
    return CallDiagnostic{"Too many function arguments",
                          fmt::format("Function {} expects only {} argument(s).", base::Quote(name), params.size()),
                          params.size()};
  }
  return std::nullopt;
}

namespace {

CallDiagnostic InvalidArgument(const Parameter& param, std::string_view reason, std::size_t index) {
  return CallDiagnostic{"Invalid function argument",
                        fmt::format("Invalid value for {} parameter: {}.", base::Quote(param.name), reason), index};
}

CallDiagnostic CallFailed(std::string_view name, std::string_view reason) {
  return CallDiagnostic{"Error in function call",
                        fmt::format("Call to function {} failed: {}.", base::Quote(name), reason), std::nullopt};
}

CallResult Failure(CallDiagnostic d) {
  CallResult r;
  r.diagnostics.push_back(std::move(d));
  return r;
}

CallResult Success(Value v) {
  CallResult r;
  r.value = std::move(v);
  return r;
}

}  // namespace

CallResult Function::Call(std::string_view name, std::vector<Value> args) const {
  const FunctionSpec& spec = *spec_;
  if (auto d = CheckArity(name, args.size())) return Failure(std::move(*d));
  // Positions past the fixed parameters map to the variadic parameter. CheckArity has already
  // refused such positions when there is none, so the dereference only happens when varParam is
  // set.
  auto paramFor = [&](std::size_t i) -> const Parameter& {
    return i < spec.params.size() ? spec.params[i] : *spec.varParam;
  };
  auto failedError = [&](const FunctionError& e) {
    if (e.argument && *e.argument < args.size()) {
      return InvalidArgument(paramFor(*e.argument), e.error.message(), *e.argument);
    }
    return CallFailed(name, e.error.message());
  };

  // Conversion to the parameter types; every failure is reported.
  CallResult conversionFailures;
  // The loop does not stop at the first failure, so each bad argument gets its own diagnostic.
  // Converted values replace the originals in args.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Parameter& param = paramFor(i);
    if (param.type.IsDynamic()) continue;
    auto converted = Convert(args[i], param.type);
    if (!converted.ok()) {
      conversionFailures.diagnostics.push_back(InvalidArgument(param, converted.error().message(), i));
      continue;
    }
    args[i] = std::move(converted).value();
  }
  if (!conversionFailures.ok()) return conversionFailures;

  // Null and open-type arguments. (After conversion every argument's type
  // fits its parameter, so no separate type check is needed.)
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Parameter& param = paramFor(i);
    // Arguments are checked in order and the first one that hits either rule decides the call. A
    // bare null has the dynamic type, so for a parameter that refuses null it fails here before
    // the open-type rule can apply.
    if (args[i].IsNull() && !param.allowNull) return Failure(InvalidArgument(param, "argument must not be null", i));
    if (args[i].type().IsDynamic() && !param.allowDynamicType) return Success(Value::DynamicVal());
  }

  try {
    // Without a type rule the result type is dynamic, so any result from the implementation passes
    // the conformance check below.
    Outcome<Type> resultType = spec.type ? spec.type(args) : Outcome<Type>(Type::Dynamic());
    if (!resultType.ok()) return Failure(failedError(resultType.error()));
    for (std::size_t i = 0; i < args.size(); ++i) {
      // This runs only after the type rule, so the unknown result carries the rule's type instead
      // of being dynamic.
      if (!args[i].IsKnown() && !paramFor(i).allowUnknown) return Success(Value::Unknown(resultType.value()));
    }
    if (!spec.impl) return Failure(CallFailed(name, "function has no implementation"));
    Outcome<Value> result = spec.impl(args, resultType.value());
    if (!result.ok()) return Failure(failedError(result.error()));
    if (!ConformsTo(result.value().type(), resultType.value())) {
      return Failure(CallFailed(name, fmt::format("returned value {} does not conform to expected return type {}",
                                                  result.value().GoString(), resultType.value().GoString())));
    }
    return Success(std::move(result.value()));
  } catch (const std::exception& e) {
    return Failure(CallFailed(name, fmt::format("internal error in the function: {}", e.what())));
  } catch (...) {
    return Failure(CallFailed(name, "internal error in the function"));
  }
}

}  // namespace quodra::platform::cty
