// Output blocks: their declarations, the order in which their values read
// each other, and their evaluation into the root `output`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "hcl/eval_support.h"
#include "platform/cty/value.h"
#include "platform/hcl/ast.h"
#include "platform/hcl/content.h"

namespace quodra::hcl {

// The code of the error EvaluateOutputs gives when an output's expression
// does not evaluate (base::Is finds it through wrapping). Callers that show
// outputs before anything exists use it to tell "not computable yet" apart
// from a broken configuration.
inline constexpr char kOutputEvaluationFailed[] = "OUTPUT_EVALUATION_FAILED";

// One output block.
struct Output {
  std::string Name;
  // The value expression as written, evaluated by EvaluateOutputs.
  platform::hcl::ExprPtr Value;
  std::string Description;
  // The renderer hides the value unless asked to show it.
  bool Sensitive = false;
  // Names as written; stored, orders nothing.
  std::vector<std::string> DependsOn;
  // The value of the last evaluation that reached this output.
  std::optional<platform::cty::Value> EvaluatedValue;
  // Why the last evaluation that reached this output failed ("failed to
  // evaluate output NAME: DIAGNOSTICS"); empty after a success.
  std::string EvaluationError;
  // The references of Value as text, each once, in ascending byte order.
  std::vector<std::string> Dependencies;
  // The file the block was read from.
  std::string SourceLocation;
};

// The output blocks of a parser's configuration. Used by one thread.
class OutputManager {
 public:
  // Declares the "output" blocks of one file (other blocks and attributes
  // are passed over); an output of a name declared before is replaced.
  // Errors: "failed to parse HCL: ...", "failed to parse output block: ..."
  // around a label count, a missing value or a body that does not decode
  // (description, sensitive and depends_on must be literals). Outputs
  // declared before a failure stay.
  base::Error ParseOutputs(const std::string& path, const std::string& content);

  // Evaluates every output, each after the outputs it reads, in a context
  // of a new function table, the roots and functions of `ctx` (copied, not
  // changed) and the root `output` holding the outputs evaluated so far.
  // An output that fails to evaluate fails alone: it loses its value and
  // records its EvaluationError, and every other output is still evaluated
  // (one that reads it fails in turn). Errors: "failed to resolve
  // dependency order: ..." around a cycle (nothing evaluated); "failed to
  // evaluate output <name>: <diagnostics>" for each failed output, one per
  // line, coded kOutputEvaluationFailed; the run's error when the run in
  // `ctx` ends.
  base::Error EvaluateOutputs(const EvalContext* ctx);

  // A new context with a new function table and the root `output`: each
  // output whose evaluated value is present and not null.
  EvalContext GetEvaluationContext() const;

  // Every declared output by name.
  const std::map<std::string, Output>& Outputs() const noexcept { return outputs; }

 private:
  base::Error parseOutputBlock(const std::string& path, const platform::hcl::ContentBlock& block);
  base::Result<std::vector<std::string>> resolveDependencyOrder() const;

  std::map<std::string, Output> outputs;
  std::map<std::string, std::vector<std::string>> dependencies;
  std::vector<std::string> sortedOrder;
};

}  // namespace quodra::hcl
