/*
 * Collects the locals of configuration files into a name-keyed map and evaluates them in reference
 * order. ParseLocals first tries to evaluate the `locals` attribute with no context: success
 * yields locals with fixed values, while failure falls back to reading the object constructor item
 * by item and keeping each item's expression. addLocalValue records each local's references in
 * `dependencies`, and resolveDependencyOrder orders the locals from them. EvaluateLocals walks
 * that order and stores the finished context for GetEvaluationContext; Clear resets all four
 * fields.
 */
#include "hcl/locals.h"

#include <fmt/format.h>

#include "hcl/parse_cache.h"
#include "log/logger.h"
#include "platform/hcl/eval.h"
#include "platform/hcl/parser.h"

namespace quodra::hcl {

using base::Error;
using base::Result;
namespace cty = platform::cty;
namespace phcl = platform::hcl;

Error LocalsManager::ParseLocals(const std::string& path, const std::string& content) {
  log::Debug(fmt::format("Parsing locals from file: {}", path));
  auto parsed = ParseCached(content, path);
  if (parsed->diags.HasErrors()) return Error::Format("failed to parse HCL: {}", parsed->diags.Text());
  const auto& file = parsed->file;
  const phcl::Attribute* attr = file->body().FindAttribute("locals");
  // A file with no `locals` attribute is not an error; it simply declares nothing.
  if (attr == nullptr) return Error();
  return parseLocalsAttribute(path, file->Share(attr->expr));
}

Error LocalsManager::parseLocalsAttribute(const std::string& path, const phcl::ExprPtr& expr) {
  phcl::Diagnostics diags;
  // With no context, any reference or function call in the object raises a diagnostic, which sends
  // the attribute to the item-by-item path below.
  cty::Value value = phcl::Evaluate(*expr, nullptr, diags);
  // References and function calls do not evaluate here: the items keep
  // their expressions for later.
  if (diags.HasErrors()) return parseLocalsObjectExpression(path, expr);
  // A literal that evaluates cleanly but is not an object, such as `locals = 5`, is rejected here.
  if (!value.type().IsObject() || value.IsNull() || !value.IsKnown()) {
    return Error::New("locals attribute must be an object");
  }
  // Each entry becomes a literal local with a null Expression, so addLocalValue records no
  // dependencies for it.
  for (const auto& [name, v] : value.AsEntries()) {
    LocalValue local;
    local.Name = name;
    local.Literal = v;
    local.SourceLocation = path;
    // A name already declared, by this file or an earlier one, stops the loop; entries registered
    // before it stay.
    if (auto err = addLocalValue(std::move(local))) {
      return Error::Wrapf(err, "failed to process local value {}", name);
    }
    log::Debug(fmt::format("Registered literal local value: {}", name));
  }
  return Error();
}

namespace {

// The name an object constructor's key gives, or empty when it gives none.
std::string KeyName(const phcl::ObjectKeyExpr& key) {
  // A bare identifier key such as `a = 1` names itself, unless the key is marked as non-literal.
  if (!key.forceNonLiteral) {
    if (std::string_view bare = key.BareName(); !bare.empty()) return std::string(bare);
  }
  phcl::Diagnostics diags;
  // Otherwise the key expression is evaluated without context: `"a" = 1` gives "a", while a key
  // that reads a reference raises a diagnostic and yields empty.
  cty::Value v = phcl::Evaluate(*key.wrapped, nullptr, diags);
  // Only a known, non-null string names a local; a number key such as `1 = x` gives empty.
  if (diags.HasErrors() || !v.IsKnown() || v.IsNull() || v.type() != cty::Type::String()) return "";
  return v.AsString();
}

}  // namespace

Error LocalsManager::parseLocalsObjectExpression(const std::string& path, const phcl::ExprPtr& expr) {
  // Only an object constructor is accepted; for example, `locals = var.x` fails here with the
  // expression's kind.
  const auto* object = expr->If<phcl::ObjectExpr>();
  if (object == nullptr) {
    return Error::Format("unsupported locals expression type: {}", phcl::ExprKindName(expr->kind));
  }
  for (const phcl::ObjectItem& item : object->items) {
    std::string name = KeyName(*item.key);
    if (name.empty()) {
      return Error::Format("unable to determine key name for locals entry at {}", phcl::RangeText(item.key->range));
    }
    LocalValue local;
    local.Name = name;
    local.Expression = phcl::ExprPtr(expr, item.value);
    local.SourceLocation = path;
    if (auto err = addLocalValue(std::move(local))) {
      return Error::Wrapf(err, "failed to process local value {}", name);
    }
    log::Debug(fmt::format("Registered complex local value: {}", name));
  }
  return Error();
}

Error LocalsManager::addLocalValue(LocalValue local) {
  // The duplicate check comes first, so a rejected local leaves both `locals` and `dependencies`
  // untouched.
  if (locals.contains(local.Name)) return Error::Format("local value {} is already defined", local.Name);
  // Only expression locals have references; a literal keeps an empty list.
  if (local.Expression) local.Dependencies = ReferenceStrings(*local.Expression);
  dependencies[local.Name] = local.Dependencies;
  // The name is copied before the move because both the map key and the moved value come from
  // `local`.
  std::string name = local.Name;
  locals.emplace(std::move(name), std::move(local));
  return Error();
}

Result<std::vector<std::string>> LocalsManager::resolveDependencyOrder() const {
  return OrderByReferences(dependencies, "local", 1, false, "local");
}

Error LocalsManager::EvaluateLocals(const EvalContext* caller) {
  log::Debug("Evaluating all local values");
  auto order = resolveDependencyOrder();
  if (!order.ok()) return Error::Wrap(order.error(), "failed to resolve dependency order");
  // The order is stored even when a later evaluation fails.
  sortedOrder = std::move(order).value();

  EvalContext ctx = NewStageContext(caller, "local");
  StageValues evaluated("local");
  for (const auto& name : sortedOrder) {
    auto it = locals.find(name);
    // A name in the order that has no declared local is skipped.
    if (it == locals.end()) continue;
    if (auto err = StageStopped(ctx, "local", name)) return err;
    log::Debug(fmt::format("Evaluating local value: {}", name));
    LocalValue& local = it->second;
    cty::Value value;
    // A literal is used as it is, without the context.
    if (local.Literal) {
      value = *local.Literal;
    } else {
      // `local` is rebound before each expression to what evaluated.RootFor builds from this
      // local's own dependencies, drawn from the locals evaluated so far.
      ctx.SetVariable("local", evaluated.RootFor(local.Dependencies));
      phcl::Diagnostics diags;
      value = phcl::Evaluate(*local.Expression, &ctx, diags);
      if (auto err = StageStopped(ctx, "local", name)) return err;
      if (diags.HasErrors()) return Error::Format("failed to evaluate local {}: {}", name, diags.Text());
    }
    // The value is stored on the map entry, so Locals() shows it.
    local.Value = value;
    evaluated.Add(name, std::move(value));
    log::Debug(fmt::format("Successfully evaluated local {}", name));
  }
  // After the walk, `local` holds every evaluated local.
  ctx.SetVariable("local", evaluated.All());
  // The context is stored only after every local succeeds; an earlier return keeps the previous
  // one.
  evaluatedCtx = std::move(ctx);
  return Error();
}

EvalContext LocalsManager::GetEvaluationContext() const {
  if (evaluatedCtx) return *evaluatedCtx;
  EvalContext ctx = NewTableContext();
  ctx.SetVariable("local", cty::Value::EmptyObject());
  return ctx;
}

void LocalsManager::Clear() {
  locals.clear();
  evaluatedCtx.reset();
  dependencies.clear();
  sortedOrder.clear();
}

}  // namespace quodra::hcl
