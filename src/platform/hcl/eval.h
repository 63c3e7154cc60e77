// Evaluation of HCL native-syntax expressions to typed values.
//
// Evaluation follows HCL's rules:
//   - unknown values propagate: an operation on an unknown gives an unknown
//     of the type the operation would produce, a template with an unknown
//     part an unknown string, a `for` over an unknown collection the
//     unknown of the dynamic type;
//   - nulls are values of their own: a null in a template, as an operand of
//     an arithmetic or logical operator, as a condition, as a key or as the
//     collection of a `for` is an error, while `==` compares it;
//   - both operands of every operator are evaluated (there is no short
//     circuit for && and ||), and both results of a conditional, whose type
//     is the unification of the two result types;
//   - a failed part makes its value the unknown of the dynamic type and
//     evaluation goes on, so one pass reports as many problems as it can.
//
// Two limits end evaluation early with an error: the run of the context
// (EvalContext::run) being cancelled or past its deadline ("Evaluation
// stopped"), and any value built, by an expression or a function, whose
// Weight() exceeds cty::kMaxValueWeight ("Value too large", pointing at the
// expression that built it). After either, the rest of the expression is
// not evaluated.
//
// Function calls check arity, convert each argument to its parameter's type
// and apply the calling rules of cty::Function::Call; a call's diagnostics
// point at the argument concerned.
#pragma once

#include "platform/cty/value.h"
#include "platform/hcl/ast.h"
#include "platform/hcl/diagnostic.h"
#include "platform/hcl/eval_context.h"

namespace quodra::platform::hcl {

// The value of `expr` in `ctx`. A null `ctx` is evaluation without any
// context: no variables and no functions may be used. Problems are
// appended to `diags` (errors, in the order met); where there are errors
// the returned value is a placeholder, usually the unknown of the dynamic
// type. The expression's File must stay alive during the call. Thread-safe
// for distinct `diags`: evaluation keeps no state in the tree or context.
cty::Value Evaluate(const Expression& expr, const EvalContext* ctx, Diagnostics& diags);

inline cty::Value Evaluate(const ExprPtr& expr, const EvalContext* ctx, Diagnostics& diags) {
  return Evaluate(*expr, ctx, diags);
}

// The range HCL reports for the start of an expression: the first
// significant token or sub-expression (for instance the "[" of a tuple, the
// left operand of a binary operator, a call's name through its "(").
// Function-argument and conversion diagnostics point here.
Range StartRange(const Expression& expr);

}  // namespace quodra::platform::hcl
