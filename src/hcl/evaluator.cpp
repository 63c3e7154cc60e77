/*
 * Creates the evaluator that works outside any project context and evaluates expressions in it.
 * NewEvaluator fills the function table, and EvaluateExpression turns any error diagnostic into
 * one failure.
 */
#include "hcl/evaluator.h"

#include "hcl/column_functions.h"
#include "hcl/functions/registry.h"
#include "platform/hcl/eval.h"

namespace quodra::hcl {

Evaluator NewEvaluator() {
  Evaluator e;
  e.ctx_.variables.emplace();
  e.ctx_.functions = functions::NewRegistry().GetFunctions();
  // These are set after the registry table is taken, so they win over any entries of the same
  // name.
  e.ctx_.SetFunction("merge_columns", MergeColumnsFunc());
  e.ctx_.SetFunction("remove_columns", RemoveColumnsFunc());
  e.ctx_.SetFunction("select_columns", SelectColumnsFunc());
  return e;
}

base::Result<platform::cty::Value> Evaluator::EvaluateExpression(const platform::hcl::Expression& expr) const {
  // Diagnostics are fresh on each call, so problems from one evaluation do not carry into the
  // next.
  platform::hcl::Diagnostics diags;
  platform::cty::Value v = platform::hcl::Evaluate(expr, &ctx_, diags);
  if (diags.HasErrors()) return base::Error::New("expression evaluation failed: " + diags.Text());
  return v;
}

}  // namespace quodra::hcl
