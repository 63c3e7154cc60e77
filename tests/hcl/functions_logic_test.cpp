// Logic functions of the expression table.
#include <gtest/gtest.h>

#include "hcl/functions_cases.h"

namespace quodra::hcl::functions {
namespace {

using namespace table_test;

// The expected results below show it as a null of dynamic type, unlike the typed nulls.
const Value kNull;  // a bare null literal

TEST(LogicFunctionsTest, CoalesceAndTry) {
  // coalesce skips both nulls and unknowns. When nothing is left, it gives a null typed from the
  // arguments: string for an unknown string, dynamic for two bare nulls. try also skips nulls and
  // unknowns, and with no fallback left gives a dynamic null.
  RunCases({
      {"coalesce", {kNull, S("x")}, Want(S("x"))},
      {"coalesce", {Value::Unknown(Type::String()), S("x")}, Want(S("x"))},
      {"coalesce", {Value::Unknown(Type::String())}, Want(Value::Null(Type::String()))},
      {"coalesce", {kNull, kNull}, Want(Value::Null(Type::Dynamic()))},
      {"coalesce", {Value::Null(Type::Number()), N("1")}, Want(N("1"))},
      {"try", {Value::Unknown(Type::String())}, Want(Value::Null(Type::Dynamic()))},
      {"try", {kNull, Value::Unknown(Type::Number()), S("y")}, Want(S("y"))},
  });
}

TEST(LogicFunctionsTest, ConditionalResultType) {
  // An unknown condition gives an unknown of the common type of both branches. Number and string
  // have no common type here, so the result is fully dynamic, while two numbers give an unknown
  // number. A null branch is refused even when the other branch would be chosen.
  RunCases({
      {"conditional", {Value::True(), N("1"), S("a")}, Want(N("1"))},
      {"conditional", {Value::False(), N("1"), S("a")}, Want(S("a"))},
      // The result type shows on an unknown condition.
      {"conditional", {Value::Unknown(Type::Bool()), N("1"), S("a")}, Want(Value::DynamicVal())},
      {"conditional", {Value::Unknown(Type::Bool()), N("1"), N("2")}, Want(Value::Unknown(Type::Number()))},
      {"conditional", {Value::True(), Value::Null(Type::Number()), N("2")},
       Invalid("true_val", "argument must not be null")},
  });
}

TEST(LogicFunctionsTest, AllTrueAnyTrueNot) {
  const Value unknown = Value::Unknown(Type::Bool());
  const Value null = Value::Null(Type::Bool());
  // alltrue scans in order and stops at the first false. An unknown seen before any false makes
  // the result unknown, so {true, unknown, false} is unknown and {false, unknown} is false. A null
  // counts as false, and the string "true" converts to true. anytrue ignores unknowns, and an
  // empty list gives true for alltrue and false for anytrue. nonsensitive returns its value
  // unchanged, unknown included.
  RunCases({
      {"alltrue", {Value::EmptyList(Type::Bool())}, Want(Value::True())},
      {"alltrue", {T({Value::True(), null})}, Want(Value::False())},
      {"alltrue", {T({Value::True(), unknown, Value::False()})}, Want(unknown)},
      {"alltrue", {T({Value::False(), unknown})}, Want(Value::False())},
      {"alltrue", {T({S("true"), Value::True()})}, Want(Value::True())},
      {"anytrue", {T({unknown, Value::True()})}, Want(Value::True())},
      {"anytrue", {T({unknown, Value::False(), null})}, Want(Value::False())},
      {"anytrue", {Value::EmptyList(Type::Bool())}, Want(Value::False())},
      {"not", {Value::True()}, Want(Value::False())},
      {"not", {S("false")}, Want(Value::True())},
      {"nonsensitive", {L({S("a")})}, Want(L({S("a")}))},
      {"nonsensitive", {Value::Unknown(Type::Number())}, Want(Value::Unknown(Type::Number()))},
  });
}

}  // namespace
}  // namespace quodra::hcl::functions
