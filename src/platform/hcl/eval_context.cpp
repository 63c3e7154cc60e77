/*
 * Scoped name lookup for the evaluator: each context holds optional variable and function tables
 * and an optional run, and each Find method walks from this context up through parent_ pointers,
 * returning the first match or null.
 */
#include "platform/hcl/eval_context.h"

namespace quodra::platform::hcl {

EvalContext EvalContext::NewChild() const {
  EvalContext child;
  // The child keeps only a pointer to this context, so it is usable only while this context stays
  // alive at the same address.
  child.parent_ = this;
  return child;
}

void EvalContext::SetVariable(std::string name, cty::Value value) {
  if (!variables) variables.emplace();
  (*variables)[std::move(name)] = std::move(value);
}

void EvalContext::SetFunction(std::string name, cty::Function function) {
  if (!functions) functions.emplace();
  functions->insert_or_assign(std::move(name), std::move(function));
}

const cty::Value* EvalContext::FindVariable(std::string_view name) const {
  for (const EvalContext* c = this; c != nullptr; c = c->parent_) {
    // An absent table is skipped so the search goes on to the ancestors; a present table without
    // the name falls through the same way.
    if (!c->variables) continue;
    auto it = c->variables->find(name);
    if (it != c->variables->end()) return &it->second;
  }
  return nullptr;
}

const cty::Function* EvalContext::FindFunction(std::string_view name) const {
  for (const EvalContext* c = this; c != nullptr; c = c->parent_) {
    if (!c->functions) continue;
    auto it = c->functions->find(name);
    if (it != c->functions->end()) return &it->second;
  }
  return nullptr;
}

const base::Context* EvalContext::FindRun() const {
  for (const EvalContext* c = this; c != nullptr; c = c->parent_) {
    if (c->run) return &*c->run;
  }
  return nullptr;
}

}  // namespace quodra::platform::hcl
