/*
 * Collects the variable references and function calls of an HCL expression by one recursive walk,
 * and renders a traversal as text or as a source range. VariableWalker visits the children of each
 * expression kind, appending unbound scope traversals to out and each call to calls, while a stack
 * of names bound by enclosing for expressions decides which roots are local. Variables and
 * FunctionCalls each run a fresh walk over the whole tree and keep only one of the two lists.
 */
#include "platform/hcl/traversal.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/format.h"

namespace quodra::platform::hcl {

namespace {

// One walker serves one walk: bound_ and both output vectors are never cleared, so reusing it
// would mix results.
class VariableWalker {
 public:
  std::vector<Traversal> out;
  std::vector<const FunctionCallExpr*> calls;

  void Walk(const Expression* e) {
    if (e == nullptr) return;
    switch (e->kind) {
      case ExprKind::kLiteral:
      // Literals and the anonymous splat element name no variable, so the walk stops here.
      case ExprKind::kAnonSymbol:
        return;
      case ExprKind::kScopeTraversal: {
        Traversal t = e->As<ScopeTraversalExpr>().traversal;
        // A traversal whose root an enclosing for expression bound is local and skipped; in [for x
        // in list : x.id], x.id is dropped while list is kept.
        if (!t.empty() && !Bound(t[0].name)) out.push_back(t);
        return;
      }
      case ExprKind::kTemplate:
        for (const Expression* p : e->As<TemplateExpr>().parts) Walk(p);
        return;
      case ExprKind::kTemplateWrap:
        Walk(e->As<TemplateWrapExpr>().wrapped);
        return;
      case ExprKind::kTemplateJoin:
        Walk(e->As<TemplateJoinExpr>().tuple);
        return;
      case ExprKind::kRelativeTraversal:
        Walk(e->As<RelativeTraversalExpr>().source);
        return;
      case ExprKind::kIndex:
        Walk(e->As<IndexExpr>().collection);
        Walk(e->As<IndexExpr>().key);
        return;
      case ExprKind::kSplat:
        Walk(e->As<SplatExpr>().source);
        Walk(e->As<SplatExpr>().each);
        return;
      case ExprKind::kFunctionCall:
        // The call is recorded before its arguments are walked, which puts an outer call ahead of
        // the calls nested in it.
        calls.push_back(&e->As<FunctionCallExpr>());
        for (const Expression* a : e->As<FunctionCallExpr>().args) Walk(a);
        return;
      case ExprKind::kConditional: {
        const auto& c = e->As<ConditionalExpr>();
        Walk(c.condition);
        Walk(c.trueResult);
        Walk(c.falseResult);
        return;
      }
      case ExprKind::kBinaryOp:
        Walk(e->As<BinaryOpExpr>().lhs);
        Walk(e->As<BinaryOpExpr>().rhs);
        return;
      case ExprKind::kUnaryOp:
        Walk(e->As<UnaryOpExpr>().operand);
        return;
      case ExprKind::kTuple:
        for (const Expression* i : e->As<TupleExpr>().items) Walk(i);
        return;
      case ExprKind::kObject:
        for (const ObjectItem& it : e->As<ObjectExpr>().items) {
          Walk(it.key);
          Walk(it.value);
        }
        return;
      case ExprKind::kObjectKey: {
        const auto& k = e->As<ObjectKeyExpr>();
        if (k.BareName().empty()) Walk(k.wrapped);
        return;
      }
      case ExprKind::kFor: {
        const auto& f = e->As<ForExpr>();
        // The collection is walked before the names are bound because it lies outside the loop's
        // scope; the resize afterwards drops only this loop's names, so an outer loop's bindings
        // stay in force.
        Walk(f.collection);
        size_t mark = bound_.size();
        if (!f.keyVar.empty()) bound_.push_back(f.keyVar);
        bound_.push_back(f.valVar);
        Walk(f.keyExpr);
        Walk(f.valueExpr);
        Walk(f.condition);
        bound_.resize(mark);
        return;
      }
      case ExprKind::kParentheses:
        Walk(e->As<ParenthesesExpr>().inner);
        return;
    }
  }

 private:
  bool Bound(std::string_view name) const {
    return std::find(bound_.begin(), bound_.end(), name) != bound_.end();
  }
  std::vector<std::string_view> bound_;
};

}  // namespace

std::vector<Traversal> Variables(const Expression& e) {
  VariableWalker w;
  w.Walk(&e);
  return std::move(w.out);
}

std::vector<const FunctionCallExpr*> FunctionCalls(const Expression& e) {
  VariableWalker w;
  w.Walk(&e);
  return std::move(w.calls);
}

std::string TraversalToString(Traversal t) {
  std::string out;
  for (const TraversalStep& s : t) {
    switch (s.kind) {
      case StepKind::kRoot:
        out += s.name;
        break;
      case StepKind::kAttr:
        out += '.';
        out += s.name;
        break;
      case StepKind::kIndex:
        // For a root var, an attribute x and a string index a, this loop builds var.x["a"].
        if (s.key().kind == LiteralKind::kString) {
          out += fmt::format("[{}]", base::Quote(s.key().text));
        } else if (s.key().kind == LiteralKind::kNumber) {
          out += fmt::format("[{}]", base::FormatFloatG(s.key().number()));
        }
        break;
    }
  }
  return out;
}

Range TraversalRange(Traversal t) {
  if (t.empty()) return Range{};
  return RangeBetween(t.front().range, t.back().range);  // resolved on return
}

}  // namespace quodra::platform::hcl
