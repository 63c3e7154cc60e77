// The evaluation context of HCL expressions: the variables and functions an
// expression may use, with optional parent contexts.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "platform/cty/function.h"
#include "platform/cty/value.h"

namespace quodra::platform::hcl {

// Root names (`var`, `local`, ...) to their values.
using VariableTable = std::map<std::string, cty::Value, std::less<>>;

// A scope for evaluation. Each of the two tables may be absent, which is
// not the same as empty: an expression evaluated where no context on the
// parent chain has a variable table gets "Variables not allowed" for any
// reference, where one has a table (even an empty one) it gets "Unknown
// variable"; likewise "Function calls not allowed" against "Call to unknown
// function" for the function table.
//
// A name is looked up in this context first, then along the parent chain.
// A child refers to its parent by pointer: the parent must outlive every
// child made from it. Contexts are plain values otherwise; copying one
// copies its tables (and keeps the same parent).
class EvalContext {
 public:
  EvalContext() = default;

  std::optional<VariableTable> variables;
  std::optional<cty::FunctionTable> functions;
  // The run the evaluation serves: once it is cancelled or past its
  // deadline, evaluation stops with an error. The nearest context on the
  // parent chain that has one counts; none means evaluation is never
  // stopped.
  std::optional<base::Context> run;

  // A new context with no tables of its own whose parent is this one.
  EvalContext NewChild() const;
  const EvalContext* parent() const { return parent_; }

  // Set one entry, creating the table when it is absent; an entry of the
  // same name is replaced.
  void SetVariable(std::string name, cty::Value value);
  void SetFunction(std::string name, cty::Function function);

  // The value of `name` in this context or the nearest ancestor that has
  // it, or null.
  const cty::Value* FindVariable(std::string_view name) const;
  // The function `name` in this context or the nearest ancestor that has
  // it, or null.
  const cty::Function* FindFunction(std::string_view name) const;
  // The run of this context or the nearest ancestor that has one, or null.
  const base::Context* FindRun() const;

 private:
  const EvalContext* parent_ = nullptr;
};

}  // namespace quodra::platform::hcl
