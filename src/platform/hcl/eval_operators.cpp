/*
 * Applies HCL operators to values that are already evaluated. ApplyBinaryOp picks the operand kind
 * of the operator and converts both operands through ConvertOperand, which reports each failure.
 * It then returns an unknown on any failure, answers equality early, rejects null and passes
 * unknowns on before computing. Arithmetic results pass through FromNumber, which turns a failed
 * Number result into an "Operation failed" diagnostic. DescribeConditionalTypeMismatch recurses
 * into the first differing attribute or tuple element of two types.
 */
#include "platform/hcl/eval_operators.h"

#include <fmt/format.h>

#include "base/format.h"
#include "platform/cty/convert.h"

namespace quodra::platform::hcl {

using base::Result;
using cty::Number;
using cty::Type;
using cty::Value;

namespace {

enum class OperandKind { kAny, kBool, kNumber };

OperandKind OperandKindOf(BinaryOp op) {
  switch (op) {
    case BinaryOp::kEqual:
    case BinaryOp::kNotEqual:
      return OperandKind::kAny;
    case BinaryOp::kOr:
    case BinaryOp::kAnd:
      return OperandKind::kBool;
    // Every other operator, meaning arithmetic and comparisons, takes numbers.
    default:
      return OperandKind::kNumber;
  }
}

// Converts an operand to the operator's parameter type; a failure is
// reported as "Invalid operand" with `side` naming the operand.
Value ConvertOperand(const Value& v, OperandKind kind, const Expression& operand, const Range& context,
                     std::string_view side, Diagnostics& diags, bool& failed) {
  if (kind == OperandKind::kAny) return v;
  const Type& want = kind == OperandKind::kBool ? Type::Bool() : Type::Number();
  if (v.type() == want) return v;
  auto converted = cty::Convert(v, want);
  if (!converted.ok()) {
    diags.AddError("Invalid operand",
                   fmt::format("Unsuitable value for {} operand: {}.", side, converted.error().message()),
                   operand.range, context);
    // `failed` is only ever set, never cleared, so a flag already true from the caller or from the
    // left operand stays true.
    failed = true;
    // The unknown of the wanted type only fills the return value; ApplyBinaryOp discards it once
    // it sees `failed`.
    return Value::Unknown(want);
  }
  return std::move(converted).value();
}

Value OperationFailed(const Range& range, std::string_view reason, const Type& resultType, Diagnostics& diags) {
  diags.AddError("Operation failed", fmt::format("Error during operation: {}.", reason), range);
  return Value::Unknown(resultType);
}

Value FromNumber(Result<Number> n, const Range& range, Diagnostics& diags) {
  if (!n.ok()) return OperationFailed(range, n.error().message(), Type::Number(), diags);
  return Value::NumberVal(std::move(n).value());
}

}  // namespace

const Type& BinaryOpResultType(BinaryOp op) {
  // Function-local statics let the function return references that stay valid after it returns.
  static const Type kBool = Type::Bool();
  static const Type kNumber = Type::Number();
  switch (op) {
    case BinaryOp::kAdd:
    case BinaryOp::kSubtract:
    case BinaryOp::kMultiply:
    case BinaryOp::kDivide:
    case BinaryOp::kModulo:
      return kNumber;
    default:
      return kBool;
  }
}

Value ApplyBinaryOp(const BinaryOpExpr& e, const Value& givenLhs, const Value& givenRhs, bool operandErrors,
                    Diagnostics& diags) {
  const Type& resultType = BinaryOpResultType(e.op);
  OperandKind kind = OperandKindOf(e.op);
  bool failed = operandErrors;
  Value lhs = ConvertOperand(givenLhs, kind, *e.lhs, e.range, "left", diags, failed);
  // Both conversions run before `failed` is checked, so a bad left operand does not hide a
  // diagnostic for the right one.
  Value rhs = ConvertOperand(givenRhs, kind, *e.rhs, e.range, "right", diags, failed);
  if (failed) return Value::Unknown(resultType);

  if (kind == OperandKind::kAny) {
    Value eq = lhs.Equals(rhs);
    // For kEqual the Equals result is returned as it is; for kNotEqual an unknown result stays
    // unknown and a known one is negated.
    if (e.op == BinaryOp::kEqual || !eq.IsKnown()) return eq;
    return Value::BoolVal(!eq.AsBool());
  }
  // Null is checked before unknown, so a null operand is an error even when the other operand is
  // unknown.
  if (lhs.IsNull() || rhs.IsNull()) return OperationFailed(e.range, "argument must not be null", resultType, diags);
  if (!lhs.IsKnown() || !rhs.IsKnown()) return Value::Unknown(resultType);

  if (kind == OperandKind::kBool) {
    bool r = e.op == BinaryOp::kAnd ? (lhs.AsBool() && rhs.AsBool()) : (lhs.AsBool() || rhs.AsBool());
    return Value::BoolVal(r);
  }
  const Number& a = lhs.AsNumber();
  const Number& b = rhs.AsNumber();
  switch (e.op) {
    case BinaryOp::kAdd:
      return FromNumber(Number::Add(a, b), e.range, diags);
    case BinaryOp::kSubtract:
      return FromNumber(Number::Subtract(a, b), e.range, diags);
    case BinaryOp::kMultiply:
      return FromNumber(Number::Multiply(a, b), e.range, diags);
    case BinaryOp::kDivide:
      return FromNumber(Number::Divide(a, b), e.range, diags);
    case BinaryOp::kModulo:
      return FromNumber(Number::Modulo(a, b), e.range, diags);
    case BinaryOp::kLessThan:
      return Value::BoolVal(Number::Compare(a, b) < 0);
    case BinaryOp::kLessThanOrEqual:
      return Value::BoolVal(Number::Compare(a, b) <= 0);
    case BinaryOp::kGreaterThan:
      return Value::BoolVal(Number::Compare(a, b) > 0);
    case BinaryOp::kGreaterThanOrEqual:
      return Value::BoolVal(Number::Compare(a, b) >= 0);
    default:
      break;
  }
  // Any operator the switch does not handle falls back to the unknown of the result type.
  return Value::Unknown(resultType);
}

Value ApplyUnaryOp(const UnaryOpExpr& e, const Value& given, bool operandErrors, Diagnostics& diags) {
  const Type& want = e.op == UnaryOp::kNot ? Type::Bool() : Type::Number();
  Value v = given;
  // The conversion error is reported before `operandErrors` is looked at, so it shows even when
  // the operand already failed; a failed conversion returns before the null and unknown checks.
  if (v.type() != want) {
    auto converted = cty::Convert(v, want);
    if (!converted.ok()) {
      diags.AddError("Invalid operand",
                     fmt::format("Unsuitable value for unary operand: {}.", converted.error().message()),
                     e.operand->range, e.range);
      return Value::Unknown(want);
    }
    v = std::move(converted).value();
  }
  if (operandErrors) return Value::Unknown(want);
  if (v.IsNull()) return OperationFailed(e.range, "argument must not be null", want, diags);
  if (!v.IsKnown()) return Value::Unknown(want);
  if (e.op == UnaryOp::kNot) return Value::BoolVal(!v.AsBool());
  // The result of Negate goes straight into NumberVal, without the Result handling that FromNumber
  // gives the binary arithmetic.
  return Value::NumberVal(v.AsNumber().Negate());
}

std::string DescribeConditionalTypeMismatch(const Type& t, const Type& f) {
  // Objects are compared first by attribute names in each direction, then by attribute types,
  // recursing into the first attribute whose types differ.
  if (t.IsObject() && f.IsObject()) {
    for (const auto& a : t.Attributes()) {
      if (f.AttributeType(a.name) == nullptr) {
        return fmt::format("The 'true' value includes object attribute {}, which is absent in the 'false' value.",
                           base::Quote(a.name));
      }
    }
    for (const auto& a : f.Attributes()) {
      if (t.AttributeType(a.name) == nullptr) {
        return fmt::format("The 'false' value includes object attribute {}, which is absent in the 'true' value.",
                           base::Quote(a.name));
      }
    }
    for (const auto& a : t.Attributes()) {
      // The attribute is present in f here, because the first loop would have returned otherwise.
      const Type& other = *f.AttributeType(a.name);
      if (a.type != other) {
        return fmt::format("Type mismatch for object attribute {}: {}", base::Quote(a.name),
                           DescribeConditionalTypeMismatch(a.type, other));
      }
    }
  } else if (t.IsTuple() && f.IsTuple()) {
    const auto& te = t.TupleElements();
    const auto& fe = f.TupleElements();
    // Tuples of different lengths are reported by length. Otherwise the first differing element
    // recurses: [number, bool] against [number, string] gives "Type mismatch for tuple element 1:
    // The 'true' value is bool, but the 'false' value is string."
    if (te.size() != fe.size()) {
      return fmt::format("The 'true' tuple has length {}, but the 'false' tuple has length {}.", te.size(),
                         fe.size());
    }
    for (size_t i = 0; i < te.size(); ++i) {
      if (te[i] != fe[i]) {
        return fmt::format("Type mismatch for tuple element {}: {}", i, DescribeConditionalTypeMismatch(te[i], fe[i]));
      }
    }
  }
  // This is reached for any other pair of kinds, and for objects or tuples that match in every
  // part; it gives the friendly names of both types.
  return fmt::format("The 'true' value is {}, but the 'false' value is {}.", t.FriendlyName(), f.FriendlyName());
}

}  // namespace quodra::platform::hcl
