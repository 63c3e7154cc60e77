// Local values: the `locals = { ... }` attribute of a configuration file,
// evaluated so that each local follows the locals it reads, under the root
// `local`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "hcl/eval_support.h"
#include "platform/cty/value.h"
#include "platform/hcl/ast.h"

namespace quodra::hcl {

struct LocalValue {
  std::string Name;
  // What yields the value: the item's expression as written, or, for a
  // local of a literal declaration, the fixed value (Expression is then
  // null).
  platform::hcl::ExprPtr Expression;
  std::optional<platform::cty::Value> Literal;
  // The value of the last evaluation.
  std::optional<platform::cty::Value> Value;
  // The references of Expression as text, each once, ascending.
  std::vector<std::string> Dependencies;
  std::string SourceLocation;
};

// The locals of a parser's configuration. Used by one thread.
class LocalsManager {
 public:
  // Declares the locals of one file's top-level "locals" attribute (an
  // object); a file without it declares nothing. A literal object (no
  // references, no function calls) gives locals with fixed values;
  // otherwise the attribute must be an object constructor whose items keep
  // their expressions. Errors: "failed to parse HCL: ...", "locals attribute
  // must be an object", "unsupported locals expression type: <kind>",
  // "unable to determine key name for locals entry at <range>", "failed to
  // process local value <name>: local value <name> is already defined".
  // Locals declared before a failure stay.
  base::Error ParseLocals(const std::string& path, const std::string& content);

  // Evaluates every local, each after the locals it reads, in a context of
  // a new function table, the roots and functions of `ctx` and the root
  // `local` holding the locals evaluated so far. Errors: "failed to resolve
  // dependency order: circular dependency detected involving local <name>",
  // "failed to evaluate local <name>: <diagnostics>".
  base::Error EvaluateLocals(const EvalContext* ctx);

  // The context of the last complete evaluation; before one, a new context
  // with a new function table and `local` as an empty object.
  EvalContext GetEvaluationContext() const;

  // Forgets every declaration and evaluation, so that a configuration can be
  // read again into the same manager.
  void Clear();

  const std::map<std::string, LocalValue>& Locals() const noexcept { return locals; }
  const std::vector<std::string>& SortedOrder() const noexcept { return sortedOrder; }

 private:
  base::Error parseLocalsAttribute(const std::string& path, const platform::hcl::ExprPtr& expr);
  base::Error parseLocalsObjectExpression(const std::string& path, const platform::hcl::ExprPtr& expr);
  base::Error addLocalValue(LocalValue local);
  base::Result<std::vector<std::string>> resolveDependencyOrder() const;

  std::map<std::string, LocalValue> locals;
  std::optional<EvalContext> evaluatedCtx;
  std::map<std::string, std::vector<std::string>> dependencies;
  std::vector<std::string> sortedOrder;
};

}  // namespace quodra::hcl
