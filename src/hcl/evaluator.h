// Evaluation of single expressions outside any project context, as the
// `default` expressions of variable blocks need it.
#pragma once

#include "base/result.h"
#include "platform/cty/value.h"
#include "platform/hcl/ast.h"
#include "platform/hcl/eval_context.h"

namespace quodra::hcl {

// Holds an evaluation context with no variables (an empty table, so a
// reference is an "Unknown variable") and the whole expression function
// table plus the column functions merge_columns, remove_columns and
// select_columns, which exist in this context only.
class Evaluator {
 public:
  // The value of `expr`, or, when evaluating it reports any error,
  // "expression evaluation failed: <diagnostics text>". Warnings are
  // ignored. `expr`'s File must be alive during the call.
  base::Result<platform::cty::Value> EvaluateExpression(const platform::hcl::Expression& expr) const;

  const platform::hcl::EvalContext& context() const { return ctx_; }

 private:
  friend Evaluator NewEvaluator();
  Evaluator() = default;

  platform::hcl::EvalContext ctx_;
};

// Builds the context: a new expression function table (NewRegistry) with
// the three column functions added under their names, replacing any
// same-named entry.
Evaluator NewEvaluator();

}  // namespace quodra::hcl
