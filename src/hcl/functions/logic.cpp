/*
 * Builds the logic functions of the expression function table. Each builder returns a platform
 * function whose parameters come from Param. Most get a fixed result type through MakeFunction.
 * conditional and nonsensitive fill a FunctionSpec themselves so that their result type can follow
 * the arguments. coalesce and try share one builder: it scans the arguments for the first known,
 * non-null value, and the two functions differ only in the null they give when none is found.
 */
#include "hcl/functions/logic.h"

#include <vector>

#include "hcl/functions/params.h"

namespace quodra::hcl::functions {

namespace {

// Lets nulls, unknowns and values of the dynamic pseudo-type reach the implementation of coalesce
// and try, so the scan below can skip them instead of the call being refused.
constexpr unsigned kAcceptsAnything = kAcceptsNull | kAcceptsUnknown | kAcceptsDynamicType;

// Scans in argument order and returns a pointer into args, so the pointer is valid only while args
// lives. Gives nullptr when every argument is unknown or null.
const Value* FirstKnownNonNull(const Args& args) {
  for (const auto& a : args) {
    if (a.IsKnown() && !a.IsNull()) return &a;
  }
  return nullptr;
}

// "coalesce" keeps the type of an unknown first argument on its null result;
// "try" always falls back to the null of the dynamic type.
cty::Function FirstKnownFunc(const char* description, const char* firstName, bool typedFallback) {
  return MakeFunction(description, {Param(firstName, Type::Dynamic(), kAcceptsAnything)},
                      Param("fallbacks", Type::Dynamic(), kAcceptsAnything), Type::Dynamic(),
                      [typedFallback](const Args& args, const Type&) -> Outcome<Value> {
                        if (const Value* v = FirstKnownNonNull(args)) return *v;
                        // A first argument that is not null here is still unknown, because a known
                        // non-null one was returned above. So coalesce(unknown string, null) gives
                        // a null string, while try gives a dynamic null.
                        if (typedFallback && !args[0].IsNull()) return Value::Null(args[0].type());
                        return Value::Null(Type::Dynamic());
                      });
}

}  // namespace

cty::Function createCoalesceFunc() {
  return FirstKnownFunc("Returns the first argument that is known and not null.", "value", true);
}

cty::Function createTryFunc() {
  return FirstKnownFunc("Returns the first argument that is known and not null.", "expression", false);
}

cty::Function createConditionalFunc() {
  cty::FunctionSpec spec;
  spec.description = "Returns one of two values depending on a condition.";
  spec.params = {Param("condition", Type::Bool()), Param("true_val", Type::Dynamic()),
                 Param("false_val", Type::Dynamic())};
  spec.type = [](const Args& args) -> Outcome<Type> {
    // Equal branch types give that type. Otherwise the result is declared dynamic and the chosen
    // value keeps its own type, as with a number branch and a string branch.
    if (args[1].type() == args[2].type()) return args[1].type();
    return Type::Dynamic();
  };
  spec.impl = [](const Args& args, const Type&) -> Outcome<Value> { return args[0].AsBool() ? args[1] : args[2]; };
  return cty::Function(std::move(spec));
}

cty::Function createAllTrueFunc() {
  return MakeFunction("Returns true when every element of a list is true.",
                      {Param("list", Type::List(Type::Bool()))}, std::nullopt, Type::Bool(),
                      [](const Args& args, const Type&) -> Outcome<Value> {
                        for (const auto& e : args[0].AsElements()) {
                          // An unknown element settles the result as unknown at once, even if a
                          // later element is false: [true, unknown, false] gives unknown, while
                          // [false, unknown] gives false because the false is met first. An empty
                          // list gives true.
                          if (!e.IsKnown()) return Value::Unknown(Type::Bool());
                          // A null element counts as false.
                          if (e.IsNull() || !e.AsBool()) return Value::False();
                        }
                        return Value::True();
                      });
}

cty::Function createAnyTrueFunc() {
  return MakeFunction("Returns true when some element of a list is true.",
                      {Param("list", Type::List(Type::Bool()))}, std::nullopt, Type::Bool(),
                      [](const Args& args, const Type&) -> Outcome<Value> {
                        for (const auto& e : args[0].AsElements()) {
                          // Unknown and null elements are skipped, so [unknown, false] gives false
                          // rather than unknown. An empty list gives false.
                          if (e.IsKnown() && !e.IsNull() && e.AsBool()) return Value::True();
                        }
                        return Value::False();
                      });
}

cty::Function createNotFunc() {
  return MakeFunction("Returns the negation of a bool.", {Param("value", Type::Bool())}, std::nullopt, Type::Bool(),
                      [](const Args& args, const Type&) -> Outcome<Value> { return Value::BoolVal(!args[0].AsBool()); });
}

cty::Function createNonSensitiveFunc() {
  cty::FunctionSpec spec;
  spec.description = "Returns its argument unchanged; values carry no sensitivity marks here.";
  spec.params = {Param("value", Type::Dynamic())};
  // The result type is the argument's own type, so the value passes through with nothing
  // converted.
  spec.type = [](const Args& args) -> Outcome<Type> { return args[0].type(); };
  spec.impl = [](const Args& args, const Type&) -> Outcome<Value> { return args[0]; };
  return cty::Function(std::move(spec));
}

}  // namespace quodra::hcl::functions
