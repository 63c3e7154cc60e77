// Operators and conditional result types of the expression evaluator,
// applied to values already evaluated. Internal to the evaluator (eval.cpp).
#pragma once

#include <optional>
#include <string>

#include "platform/cty/type.h"
#include "platform/cty/value.h"
#include "platform/hcl/ast.h"
#include "platform/hcl/diagnostic.h"

namespace quodra::platform::hcl {

// The type of every result of `op`: bool for logical and comparison
// operators, number for arithmetic.
const cty::Type& BinaryOpResultType(BinaryOp op);

// `lhs op rhs` for the expression `e`, with the operand conversions and
// their diagnostics. `operandErrors` tells that evaluating the operands
// already failed: the conversions are still checked and reported, then the
// unknown of the result type is returned.
cty::Value ApplyBinaryOp(const BinaryOpExpr& e, const cty::Value& lhs, const cty::Value& rhs, bool operandErrors,
                         Diagnostics& diags);

// `!v` or `-v` for the expression `e`; `operandErrors` as above.
cty::Value ApplyUnaryOp(const UnaryOpExpr& e, const cty::Value& operand, bool operandErrors, Diagnostics& diags);

// Why a conditional's two result types cannot be unified: the sentence that
// follows "The true and false result expressions must have consistent
// types." ("The 'true' value is number, but the 'false' value is bool.",
// "Type mismatch for object attribute \"a\": ...").
std::string DescribeConditionalTypeMismatch(const cty::Type& trueType, const cty::Type& falseType);

}  // namespace quodra::platform::hcl
