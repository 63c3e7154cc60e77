/*
 * Evaluates expression trees into cty values, adding diagnostics as it goes. Evaluate makes one
 * Evaluator per call. Its Eval wraps every node: it checks the run for cancellation every
 * kRunCheckInterval nodes, dispatches through EvalNode and stops when a result outweighs
 * cty::kMaxValueWeight. Names resolve first through the Frame chain that `for` expressions push
 * with FrameScope, then through the EvalContext parent chain; splat elements sit on a stack of
 * AnonBinding found by symbol address. Once stopped_ is set, every later Eval yields the dynamic
 * value, so a stop is reported once. Children are often evaluated into a local Diagnostics, so the
 * caller learns whether they failed before the list is appended.
 */
#include "platform/hcl/eval.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "base/large_buffer.h"
#include "platform/cty/convert.h"
#include "platform/hcl/eval_operators.h"
#include "platform/hcl/eval_traverse.h"
#include "platform/hcl/suggest.h"

namespace quodra::platform::hcl {

using cty::Type;
using cty::Value;

namespace {

// The names a `for` expression binds for one element. Frames chain from
// the innermost outwards; each acts as a child context whose variable table
// holds just these names (so inside a `for` a missing name is an "Unknown
// variable" even where the outer context has no variable table).
struct Frame {
  // Null for the outermost `for`. Frames live on the stack of For and CheckForCondition and are
  // valid only while their FrameScope is alive.
  const Frame* parent;
  std::string_view keyName;  // empty when the `for` names only the value
  // When keyName is empty, this points at a default Value that is never looked up.
  const Value* key;
  std::string_view valueName;
  const Value* value;
};

// The current element of a splat expression.
struct AnonBinding {
  // Compared by address in EvalNode. value points at the element EvalEach is evaluating and is
  // valid only during that call.
  const AnonSymbolExpr* symbol;
  const Value* value;
};

// Calls `fn(key, element)` for each element of a known, non-null
// collection, list, tuple or set elements keyed by position (a set's by the
// element itself), map and object entries by name, in order.
template <typename Fn>
void ForEachElement(const Value& coll, bool wantKeys, Fn&& fn) {
  // Maps and objects go through AsEntries and everything else through AsElements. When no key is
  // wanted, a default Value is passed and no key is built. For example a list ["a","b"] with keys
  // calls fn(0,"a") then fn(1,"b"), and a set holding "a" calls fn("a","a").
  const Type& ty = coll.type();
  if (ty.IsMap() || ty.IsObject()) {
    for (const auto& [name, v] : coll.AsEntries()) fn(wantKeys ? Value::StringVal(name) : Value(), v);
    return;
  }
  const auto& elems = coll.AsElements();
  for (size_t i = 0; i < elems.size(); ++i) {
    if (!wantKeys) {
      fn(Value(), elems[i]);
    } else if (ty.IsSet()) {
      fn(elems[i], elems[i]);
    } else {
      fn(Value::IntVal(static_cast<int64_t>(i)), elems[i]);
    }
  }
}

// Only collection and structural kinds qualify; the dynamic type is not iterable here, which is
// why For checks for it first.
bool Iterable(const Type& ty) {
  switch (ty.kind()) {
    case Type::Kind::kList:
    case Type::Kind::kMap:
    case Type::Kind::kSet:
    case Type::Kind::kObject:
    case Type::Kind::kTuple:
      return true;
    default:
      return false;
  }
}

// Maps and objects are not sequences: a splat wraps such a value as one element, and an expanding
// argument rejects it.
bool IsSequence(const Type& ty) { return ty.IsList() || ty.IsTuple() || ty.IsSet(); }

// A list of `vals`, which normally share one type; where they do not (a
// list of the dynamic type can hold differently typed elements) their
// unified type is used, and failing that the elements make a tuple.
Value ListOrTuple(std::vector<Value> vals) {
  // Unify gives the common type when there is one; each element is then converted to it, and any
  // failed conversion gives up on making a list.
  std::vector<Type> types;
  for (const Value& v : vals) types.push_back(v.type());
  auto unified = cty::Unify(types);
  if (unified) {
    for (Value& v : vals) {
      auto c = cty::Convert(v, *unified);
      if (!c.ok()) return Value::TupleVal(std::move(vals));
      v = std::move(c).value();
    }
    auto list = Value::ListVal(vals);
    // Building the list can still fail, and that also falls back to a tuple.
    if (list.ok()) return std::move(list).value();
  }
  return Value::TupleVal(std::move(vals));
}

class Evaluator {
 public:
  // Without a context there is no run, so Eval never counts down or checks for cancellation.
  explicit Evaluator(const EvalContext* ctx) : ctx_(ctx), run_(ctx != nullptr ? ctx->FindRun() : nullptr) {}

  // Evaluates `e` unless evaluation has stopped; a result above the weight
  // limit stops it.
  Value Eval(const Expression& e, Diagnostics& diags);

 private:
  // How many expressions are evaluated between two looks at the run.
  static constexpr int kRunCheckInterval = 256;

  Value EvalNode(const Expression& e, Diagnostics& diags);
  // Stops evaluation when the run is done; true when stopped.
  bool RunDone(const Range& at, Diagnostics& diags);
  // Stops evaluation with "Value too large" when `weight` exceeds the limit;
  // true when stopped. `what` names what was being built.
  bool TooLarge(std::uint64_t weight, const Range& at, std::string_view what, Diagnostics& diags);

  Value ScopeTraversal(const ScopeTraversalExpr& e, Diagnostics& diags);
  const Value* LookUp(std::string_view name, bool& anyTable) const;
  std::string VariableSuggestion(std::string_view name) const;
  Value Template(const TemplateExpr& e, Diagnostics& diags);
  Value TemplateJoin(const TemplateJoinExpr& e, Diagnostics& diags);
  Value Conditional(const ConditionalExpr& e, Diagnostics& diags);
  Value Object(const ObjectExpr& e, Diagnostics& diags);
  Value ObjectKey(const ObjectKeyExpr& e, Diagnostics& diags);
  Value For(const ForExpr& e, Diagnostics& diags);
  bool CheckForCondition(const ForExpr& e, Diagnostics& diags);
  // Where a `for` expression building an object had the diagnostics count
  // change: at the entry of position `entry` it was `diagnostics`.
  struct DiagnosticsMark {
    std::size_t entry;
    std::size_t diagnostics;
  };
  // The entries sorted by key, keeping the first entry of each key; for
  // every later one an error "Duplicate object key" goes into `diags` where
  // the loop met it, as if it had been reported then.
  Value::Entries FirstOfEachKey(const ForExpr& e, Value::Entries entries, std::size_t diagsBefore,
                                const std::vector<DiagnosticsMark>& marks, Diagnostics& diags);
  Value Splat(const SplatExpr& e, Diagnostics& diags);
  Type SplatResultType(const SplatExpr& e, const Type& sourceType, Diagnostics& diags);
  Value EvalEach(const SplatExpr& e, const Value& item, Diagnostics& diags);
  Value Call(const FunctionCallExpr& e, Diagnostics& diags);

  const EvalContext* ctx_;
  const base::Context* run_;
  // Starts at 1 so the first Eval after construction checks the run at once, and after that every
  // kRunCheckInterval calls.
  int untilRunCheck_ = 1;
  // Set by RunDone or TooLarge and never cleared; the Evaluator lives for a single Evaluate call.
  bool stopped_ = false;
  // The innermost `for` frame, or null outside any `for`.
  const Frame* frame_ = nullptr;
  // Splat bindings, with the innermost last.
  std::vector<AnonBinding> anon_;
};

// Runs `frame` as the innermost scope while alive.
class FrameScope {
 public:
  // Installs the frame and restores the previous one on destruction, so every return from For's
  // per-element lambda leaves frame_ as it found it.
  FrameScope(const Frame*& slot, const Frame& frame) : slot_(slot), saved_(slot) { slot_ = &frame; }
  ~FrameScope() { slot_ = saved_; }
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;

 private:
  const Frame*& slot_;
  const Frame* saved_;
};

// After the first stop it returns true without adding another diagnostic; the one it does add
// carries the run's error text.
bool Evaluator::RunDone(const Range& at, Diagnostics& diags) {
  if (stopped_) return true;
  if (run_ == nullptr || !run_->Done()) return false;
  stopped_ = true;
  diags.AddError("Evaluation stopped", fmt::format("Evaluation was interrupted: {}.", run_->Err().message()), at);
  return true;
}

bool Evaluator::TooLarge(std::uint64_t weight, const Range& at, std::string_view what, Diagnostics& diags) {
  if (stopped_) return true;
  // The limit is shifted right by 20 so the message prints it in whole MiB.
  if (weight <= cty::kMaxValueWeight) return false;
  stopped_ = true;
  diags.AddError("Value too large",
                 fmt::format("{} would take more than {} MiB, the most one value may take.", what,
                             cty::kMaxValueWeight >> 20),
                 at);
  return true;
}

Value Evaluator::Eval(const Expression& e, Diagnostics& diags) {
  if (stopped_) return Value::DynamicVal();
  // Counts down only when there is a run; with the interval of 256, the run is checked on the
  // first call and then on every 256th.
  if (run_ != nullptr && --untilRunCheck_ <= 0) {
    untilRunCheck_ = kRunCheckInterval;
    if (RunDone(e.range, diags)) return Value::DynamicVal();
  }
  Value v = EvalNode(e, diags);
  // The weight is checked after each node, so an oversized value is caught at the first node that
  // builds it, and its parents see the dynamic value instead.
  if (TooLarge(v.Weight(), e.range, "The value of this expression", diags)) return Value::DynamicVal();
  return v;
}

Value Evaluator::EvalNode(const Expression& e, Diagnostics& diags) {
  switch (e.kind) {
    case ExprKind::kLiteral:
      return LiteralToValue(e.As<LiteralExpr>().value);
    case ExprKind::kTemplate:
      return Template(e.As<TemplateExpr>(), diags);
    case ExprKind::kTemplateWrap:
      return Eval(*e.As<TemplateWrapExpr>().wrapped, diags);
    case ExprKind::kTemplateJoin:
      return TemplateJoin(e.As<TemplateJoinExpr>(), diags);
    case ExprKind::kScopeTraversal:
      return ScopeTraversal(e.As<ScopeTraversalExpr>(), diags);
    case ExprKind::kRelativeTraversal: {
      const auto& r = e.As<RelativeTraversalExpr>();
      // The traversal is applied even when the source reported errors, to whatever value Eval
      // returned.
      return TraverseRelative(Eval(*r.source, diags), r.traversal, diags);
    }
    case ExprKind::kIndex: {
      const auto& x = e.As<IndexExpr>();
      Value coll = Eval(*x.collection, diags);
      // Both operands are evaluated before indexing, so errors in each of them are reported.
      Value key = Eval(*x.key, diags);
      return Index(coll, key, x.bracketRange, diags);
    }
    case ExprKind::kSplat:
      return Splat(e.As<SplatExpr>(), diags);
    case ExprKind::kAnonSymbol:
      // Searches from the innermost binding. A symbol with no binding, as when `each` is evaluated
      // outside EvalEach, yields the dynamic value.
      for (auto it = anon_.rbegin(); it != anon_.rend(); ++it) {
        if (it->symbol == &e) return *it->value;
      }
      return Value::DynamicVal();
    case ExprKind::kFunctionCall:
      return Call(e.As<FunctionCallExpr>(), diags);
    case ExprKind::kConditional:
      return Conditional(e.As<ConditionalExpr>(), diags);
    case ExprKind::kBinaryOp: {
      const auto& b = e.As<BinaryOpExpr>();
      // Operand diagnostics go into a local list so that ApplyBinaryOp learns whether these
      // operands failed, not whether anything earlier in diags did; they are appended before the
      // operator's own reports.
      Diagnostics local;
      Value lhs = Eval(*b.lhs, local);
      Value rhs = Eval(*b.rhs, local);
      bool failed = local.HasErrors();
      diags.Append(std::move(local));
      return ApplyBinaryOp(b, lhs, rhs, failed, diags);
    }
    case ExprKind::kUnaryOp: {
      const auto& u = e.As<UnaryOpExpr>();
      Diagnostics local;
      Value v = Eval(*u.operand, local);
      bool failed = local.HasErrors();
      diags.Append(std::move(local));
      return ApplyUnaryOp(u, v, failed, diags);
    }
    case ExprKind::kTuple: {
      const auto& t = e.As<TupleExpr>();
      Value::Elements vals;
      vals.reserve(t.items.size());
      // Every item is evaluated even after one fails, and the tuple keeps each item's value in
      // order.
      for (const Expression* item : t.items) vals.push_back(Eval(*item, diags));
      return Value::TupleVal(std::move(vals));
    }
    case ExprKind::kObject:
      return Object(e.As<ObjectExpr>(), diags);
    case ExprKind::kObjectKey:
      return ObjectKey(e.As<ObjectKeyExpr>(), diags);
    case ExprKind::kFor:
      return For(e.As<ForExpr>(), diags);
    case ExprKind::kParentheses:
      return Eval(*e.As<ParenthesesExpr>().inner, diags);
  }
  // Reached only for a kind outside the enumerators.
  return Value::DynamicVal();
}

// ---- variables ----

const Value* Evaluator::LookUp(std::string_view name, bool& anyTable) const {
  // Inside one frame the value name is checked before the key name, so when both use the same name
  // the value wins.
  for (const Frame* f = frame_; f != nullptr; f = f->parent) {
    anyTable = true;
    if (f->valueName == name) return f->value;
    if (!f->keyName.empty() && f->keyName == name) return f->key;
  }
  for (const EvalContext* c = ctx_; c != nullptr; c = c->parent()) {
    // Contexts without a variable table are passed over and do not count as having a table.
    if (!c->variables) continue;
    anyTable = true;
    auto it = c->variables->find(name);
    if (it != c->variables->end()) return &it->second;
  }
  return nullptr;
}

// Candidates come from every frame, then from every context table, innermost first; NameSuggestion
// returns an empty view when none is close enough.
std::string Evaluator::VariableSuggestion(std::string_view name) const {
  std::vector<std::string_view> names;
  for (const Frame* f = frame_; f != nullptr; f = f->parent) {
    if (!f->keyName.empty()) names.push_back(f->keyName);
    names.push_back(f->valueName);
  }
  for (const EvalContext* c = ctx_; c != nullptr; c = c->parent()) {
    if (!c->variables) continue;
    for (const auto& [n, v] : *c->variables) names.push_back(n);
  }
  std::string_view s = NameSuggestion(name, names);
  return s.empty() ? std::string() : fmt::format(" Did you mean {}?", base::Quote(s));
}

Value Evaluator::ScopeTraversal(const ScopeTraversalExpr& e, Diagnostics& diags) {
  Traversal t = e.traversal;
  // An empty traversal yields the dynamic value and no report.
  if (t.empty()) return Value::DynamicVal();
  const TraversalStep& root = t[0];
  bool anyTable = false;
  const Value* v = LookUp(root.name, anyTable);
  if (v == nullptr) {
    // When neither a frame nor any context has a variable table, variables are not allowed at all,
    // instead of being unknown.
    if (!anyTable) {
      diags.AddError("Variables not allowed", "Variables may not be used here.", root.range);
    } else {
      diags.AddError("Unknown variable",
                     fmt::format("There is no variable named {}.{}", base::Quote(root.name),
                                 VariableSuggestion(root.name)),
                     root.range);
    }
    return Value::DynamicVal();
  }
  if (t.size() == 1) return *v;
  // The steps after the root are applied to the value that was looked up.
  return TraverseRelative(*v, t.subspan(1), diags);
}

// ---- templates ----

Value Evaluator::Template(const TemplateExpr& e, Diagnostics& diags) {
  // Every part is evaluated in order even after a problem, so that all problems are reported. Null
  // and unconvertible parts are reported and left out. An unknown part makes the result an unknown
  // string, while later parts are still checked.
  std::string buf;
  bool known = true;
  for (const Expression* part : e.parts) {
    Value v = Eval(*part, diags);
    if (v.IsNull()) {
      diags.AddError("Invalid template interpolation value",
                     "The expression result is null. Cannot include a null value in a string template.",
                     part->range, e.range);
      continue;
    }
    if (!v.IsKnown()) {
      known = false;
      continue;
    }
    if (v.type().kind() == Type::Kind::kString) {
      // The size charged is the Value itself plus the text so far plus the new piece; for example
      // 10 bytes so far and a 5-byte piece charge sizeof(Value) + 15. When it is too large the
      // loop breaks, and the check below returns the dynamic value.
      if (TooLarge(sizeof(Value) + buf.size() + v.AsString().size(), e.range, "The text of this template", diags)) break;
      buf += v.AsString();
      continue;
    }
    auto s = cty::Convert(v, Type::String());
    if (!s.ok()) {
      diags.AddError("Invalid template interpolation value",
                     fmt::format("Cannot include the given value in a string template: {}.", s.error().message()),
                     part->range, e.range);
      continue;
    }
    if (TooLarge(sizeof(Value) + buf.size() + s.value().AsString().size(), e.range, "The text of this template", diags)) break;
    buf += s.value().AsString();
  }
  // stopped_ may also have been set during a part's own evaluation.
  if (stopped_) return Value::DynamicVal();
  return known ? Value::StringVal(buf) : Value::Unknown(Type::String());
}

Value Evaluator::TemplateJoin(const TemplateJoinExpr& e, Diagnostics& diags) {
  Value tuple = Eval(*e.tuple, diags);
  // Joining a null, unknown or non-sequence value gives an unknown string with no report.
  if (tuple.IsNull() || !tuple.IsKnown() || !IsSequence(tuple.type())) return Value::Unknown(Type::String());
  std::string buf;
  for (const Value& v : tuple.AsElements()) {
    if (v.IsNull()) {
      diags.AddError("Invalid template interpolation value",
                     "An iteration result is null. Cannot include a null value in a string template.", e.range);
      continue;
    }
    // An element of the dynamic type ends the join with an unknown string before any later element
    // is checked.
    if (v.type().IsDynamic()) return Value::Unknown(Type::String());
    auto s = cty::Convert(v, Type::String());
    if (!s.ok()) {
      diags.AddError("Invalid template interpolation value",
                     fmt::format("Cannot include one of the interpolation results into the string template: {}.",
                                 s.error().message()),
                     e.range);
      continue;
    }
    // Checked after conversion, so a conversion problem in an unknown element is still reported.
    if (!v.IsKnown()) return Value::Unknown(Type::String());
    if (TooLarge(sizeof(Value) + buf.size() + s.value().AsString().size(), e.range, "The text of this template", diags)) {
      return Value::DynamicVal();
    }
    buf += s.value().AsString();
  }
  return Value::StringVal(buf);
}

// ---- conditionals ----

Value Evaluator::Conditional(const ConditionalExpr& e, Diagnostics& diags) {
  // Both results are evaluated, each into its own list, before the condition, so that the result
  // type can come from both sides. Only the chosen side's list is kept, so problems in the side
  // not taken are dropped.
  Diagnostics trueDiags, falseDiags;
  Value t = Eval(*e.trueResult, trueDiags);
  Value f = Eval(*e.falseResult, falseDiags);

  // A bare null on one side takes the other side's type; an open type on
  // either side leaves the result open; otherwise both sides unify.
  Type resultType = Type::Dynamic();
  bool convertTrue = false, convertFalse = false;
  // A bare null is a null of the dynamic type; for example in `c ? null : "x"` the result type is
  // string, and the true side's null is converted to it.
  const bool trueIsBareNull = t.IsNull() && t.type().IsDynamic();
  const bool falseIsBareNull = f.IsNull() && f.type().IsDynamic();
  // When both sides are bare nulls, the result type is the false side's type, which is dynamic.
  if (trueIsBareNull) {
    resultType = f.type();
    convertTrue = true;
  } else if (falseIsBareNull) {
    resultType = t.type();
    convertFalse = true;
  } else if (!t.type().IsDynamic() && !f.type().IsDynamic()) {
    auto unified = cty::UnifyUnsafe({t.type(), f.type()});
    if (!unified) {
      diags.AddError("Inconsistent conditional result types",
                     "The true and false result expressions must have consistent types. " +
                         DescribeConditionalTypeMismatch(t.type(), f.type()),
                     RangeBetween(e.trueResult->range, e.falseResult->range), e.range);
      return Value::DynamicVal();
    }
    resultType = *unified;
    // A side is converted only when its own type differs from the unified one.
    convertTrue = t.type() != resultType;
    convertFalse = f.type() != resultType;
  }

  // The condition's reports go straight into diags, so they come before the chosen side's reports,
  // which are appended only once the condition is known.
  Value cond = Eval(*e.condition, diags);
  if (cond.IsNull()) {
    diags.AddError("Null condition", "The condition value is null. Conditions must either be true or false.",
                   e.condition->range, e.range);
    // A null, unknown or non-bool condition gives an unknown of the result type and drops the
    // problems of both sides.
    return Value::Unknown(resultType);
  }
  if (!cond.IsKnown()) return Value::Unknown(resultType);
  auto b = cty::Convert(cond, Type::Bool());
  if (!b.ok()) {
    diags.AddError("Incorrect condition type", "The condition expression must be of type bool.", e.condition->range,
                   e.range);
    return Value::Unknown(resultType);
  }
  const bool pickTrue = b.value().AsBool();
  Value result = pickTrue ? std::move(t) : std::move(f);
  diags.Append(pickTrue ? std::move(trueDiags) : std::move(falseDiags));
  if (pickTrue ? convertTrue : convertFalse) {
    auto converted = cty::Convert(result, resultType);
    if (!converted.ok()) {
      diags.AddError("Inconsistent conditional result types",
                     fmt::format("The {} result value has the wrong type: {}.", pickTrue ? "true" : "false",
                                 converted.error().message()),
                     (pickTrue ? e.trueResult : e.falseResult)->range, e.range);
      return Value::Unknown(resultType);
    }
    result = std::move(converted).value();
  }
  return result;
}

// ---- objects ----

Value Evaluator::Object(const ObjectExpr& e, Diagnostics& diags) {
  // Keys are evaluated into their own list so a failed key can be detected; the value is evaluated
  // regardless, so its problems are reported too. Any bad key makes the whole object the dynamic
  // value, but the loop goes on so every item is reported.
  Value::Entries entries;
  entries.reserve(e.items.size());
  bool known = true;
  for (const ObjectItem& item : e.items) {
    Diagnostics keyDiags;
    Value key = Eval(*item.key, keyDiags);
    const bool keyFailed = keyDiags.HasErrors();
    diags.Append(std::move(keyDiags));
    Value val = Eval(*item.value, diags);
    if (keyFailed) {
      known = false;
      continue;
    }
    if (key.IsNull()) {
      diags.AddError("Null value as key", "Can't use a null value as a key.", item.value->range);
      known = false;
      continue;
    }
    if (key.type().kind() != Type::Kind::kString) {
      auto s = cty::Convert(key, Type::String());
      if (!s.ok()) {
        diags.AddError("Incorrect key type", fmt::format("Can't use this value as a key: {}.", s.error().message()),
                       item.key->range);
        known = false;
        continue;
      }
      key = std::move(s).value();
    }
    // A key still unknown after conversion makes the result the dynamic value, since an attribute
    // name would be missing.
    if (!key.IsKnown()) {
      known = false;
      continue;
    }
    entries.emplace_back(key.AsString(), std::move(val));
  }
  if (!known) return Value::DynamicVal();
  return Value::ObjectVal(std::move(entries));
}

Value Evaluator::ObjectKey(const ObjectKeyExpr& e, Diagnostics& diags) {
  // Without forceNonLiteral, a key written as a name is literal text: `foo = 1` gives the key
  // "foo", not the value of the variable foo. A traversal with more than one step, such as a.b, is
  // rejected.
  if (!e.forceNonLiteral) {
    if (const auto* t = e.wrapped->If<ScopeTraversalExpr>()) {
      if (t->traversal.size() > 1) {
        diags.AddError("Ambiguous attribute key",
                       "If this expression is intended to be a reference, wrap it in parentheses. If it's instead "
                       "intended as a literal name containing periods, wrap it in quotes to create a string "
                       "literal.",
                       e.range);
        return Value::DynamicVal();
      }
    }
    std::string_view bare = e.BareName();
    if (!bare.empty()) return Value::StringVal(bare);
    // The keywords null, true and false written as keys are names too.
    if (const auto* lit = e.wrapped->If<LiteralExpr>()) {
      if (lit->value.kind == LiteralKind::kNull) return Value::StringVal("null");
      if (lit->value.kind == LiteralKind::kBool) return Value::StringVal(lit->value.boolValue ? "true" : "false");
    }
  }
  // Forced keys, and keys that are not names, are evaluated normally.
  return Eval(*e.wrapped, diags);
}

// ---- for expressions ----

// The early check of a `for` condition with the iteration names bound to
// unknown values, which catches a condition of the wrong type once instead
// of once per element. False when the expression fails.
bool Evaluator::CheckForCondition(const ForExpr& e, Diagnostics& diags) {
  // One shared unknown value serves both names; the frame is popped when the scope ends.
  static const Value kUnknown = Value::DynamicVal();
  Frame frame{frame_, e.keyVar, &kUnknown, e.valVar, &kUnknown};
  FrameScope scope(frame_, frame);
  Diagnostics condDiags;
  Value result = Eval(*e.condition, condDiags);
  const bool failed = condDiags.HasErrors();
  diags.Append(std::move(condDiags));
  if (result.IsNull()) {
    diags.AddError("Condition is null", "The value of the 'if' clause must not be null.", e.condition->range,
                   e.range);
    return false;
  }
  // A non-bool result is only converted as a test; the converted value is not used.
  if (result.type().kind() != Type::Kind::kBool) {
    auto b = cty::Convert(result, Type::Bool());
    if (!b.ok()) {
      diags.AddError("Invalid 'for' condition",
                     fmt::format("The 'if' clause value is invalid: {}.", b.error().message()), e.condition->range,
                     e.range);
      return false;
    }
  }
  // A condition that reported errors fails the check even when its type is acceptable, so For
  // stops before iterating.
  return !failed;
}

Value Evaluator::For(const ForExpr& e, Diagnostics& diags) {
  // The checks come in this order: null is an error, the dynamic type gives the dynamic value with
  // no report, a non-iterable type is an error, and an unknown collection gives the dynamic value.
  // So an unknown value of a non-iterable type is still reported.
  Value coll = Eval(*e.collection, diags);
  if (coll.IsNull()) {
    diags.AddError("Iteration over null value", "A null value cannot be used as the collection in a 'for' expression.",
                   e.collection->range, e.range);
    return Value::DynamicVal();
  }
  if (coll.type().IsDynamic()) return Value::DynamicVal();
  if (!Iterable(coll.type())) {
    diags.AddError("Iteration over non-iterable value",
                   fmt::format("A value of type {} cannot be used as the collection in a 'for' expression.",
                               coll.type().FriendlyName()),
                   e.collection->range, e.range);
    return Value::DynamicVal();
  }
  if (!coll.IsKnown()) return Value::DynamicVal();
  // When the early check fails, no element is visited.
  if (e.condition != nullptr && !CheckForCondition(e, diags)) return Value::DynamicVal();

  // A key expression makes the result an object; without one, it is a tuple.
  const bool objectForm = e.keyExpr != nullptr;
  bool known = true;
  Value::Elements tupleVals;
  Value::Entries objectVals;
  // Grouping collects values per key in a std::map, so grouped results come out in ascending key
  // order.
  std::map<std::string, Value::Elements, std::less<>> groups;
  // Duplicate keys are found once all are in (see FirstOfEachKey); for
  // each entry the count of diagnostics when it came is the one of the
  // last mark at or before it, or diagsBefore.
  const std::size_t diagsBefore = diags.size();
  // Marks are appended in entry order, which the binary search in FirstOfEachKey relies on.
  std::vector<DiagnosticsMark> diagMarks;
  std::uint64_t weight = 0;               // of the elements so far
  if (objectForm && !e.group) {
    // Space is reserved by the collection's length; the grouped form reserves nothing, since its
    // size is the number of distinct keys.
    base::ReserveLarge(objectVals, coll.LengthInt());
  } else if (!objectForm) {
    base::ReserveLarge(tupleVals, coll.LengthInt());
  }
  // Reports only while the result is still known, so once any element has made the result unknown
  // or invalid, later problems of this kind are silent.
  auto invalidCondition = [&](std::string detail) {
    if (known) diags.AddError("Invalid 'for' condition", std::move(detail), e.condition->range, e.range);
    known = false;
  };
  auto invalidKey = [&](std::string detail) {
    if (known) diags.AddError("Invalid object key", std::move(detail), e.keyExpr->range, e.range);
    known = false;
  };

  // Keys are built only when the `for` names a key variable.
  ForEachElement(coll, !e.keyVar.empty(), [&](const Value& k, const Value& v) {
    // Each element gets its own frame, and the scope restores frame_ on every return from this
    // lambda.
    Frame frame{frame_, e.keyVar, &k, e.valVar, &v};
    FrameScope scope(frame_, frame);
    if (e.condition != nullptr) {
      Value include = Eval(*e.condition, diags);
      if (include.IsNull()) return invalidCondition("The value of the 'if' clause must not be null.");
      // The tuple form skips unknown conditions before converting them, the
      // object form after.
      if (!objectForm && !include.IsKnown()) {
        known = false;
        return;
      }
      if (include.type().kind() != Type::Kind::kBool) {
        auto b = cty::Convert(include, Type::Bool());
        if (!b.ok()) return invalidCondition(fmt::format("The 'if' clause value is invalid: {}.", b.error().message()));
        include = std::move(b).value();
      }
      if (!include.IsKnown()) {
        known = false;
        return;
      }
      // A false condition skips the element without a report.
      if (!include.AsBool()) return;
    }
    if (!objectForm) {
      Value val = Eval(*e.valueExpr, diags);
      // The check is on the running total of all values so far, so many small values can also stop
      // evaluation; the value that crosses the limit is not kept.
      if (TooLarge(weight += val.Weight(), e.range, "The result of this 'for' expression", diags)) return;
      tupleVals.push_back(std::move(val));
      return;
    }
    Value key = Eval(*e.keyExpr, diags);
    if (key.IsNull()) return invalidKey("Key expression in 'for' expression must not produce a null value.");
    // An unknown key makes the result the dynamic value, but iteration goes on so that later
    // problems are reported.
    if (!key.IsKnown()) {
      known = false;
      return;
    }
    if (key.type().kind() != Type::Kind::kString) {
      auto s = cty::Convert(key, Type::String());
      if (!s.ok()) {
        return invalidKey(fmt::format("The key expression produced an invalid result: {}.", s.error().message()));
      }
      key = std::move(s).value();
    }
    // The value is evaluated only after the key is valid, and the key's length is charged with it;
    // for example key "ab" and a value of weight w add w + 2.
    Value val = Eval(*e.valueExpr, diags);
    const std::string& name = key.AsString();
    if (TooLarge(weight += val.Weight() + name.size(), e.range, "The result of this 'for' expression", diags)) return;
    if (e.group) {
      // Each key collects its values in iteration order; they become one tuple per key after the
      // loop.
      groups[name].push_back(std::move(val));
      return;
    }
    // A mark is added only when the count has changed since the last mark. For example, with 3
    // diagnostics before the loop, if evaluating entry 2 adds one, the mark {2, 4} records that 4
    // diagnostics existed when entry 2 came; entries 0 and 1 need no mark.
    if (diags.size() != (diagMarks.empty() ? diagsBefore : diagMarks.back().diagnostics)) {
      diagMarks.push_back({objectVals.size(), diags.size()});
    }
    objectVals.emplace_back(name, std::move(val));
  });

  // Runs even when the result will be the dynamic value, so duplicate keys are still reported.
  if (objectForm && !e.group) objectVals = FirstOfEachKey(e, std::move(objectVals), diagsBefore, diagMarks, diags);
  if (!known || stopped_) return Value::DynamicVal();
  if (!objectForm) return Value::TupleVal(std::move(tupleVals));
  if (e.group) {
    for (auto& [name, vals] : groups) objectVals.emplace_back(name, Value::TupleVal(std::move(vals)));
  }
  return Value::ObjectVal(std::move(objectVals));
}

Value::Entries Evaluator::FirstOfEachKey(const ForExpr& e, Value::Entries entries, std::size_t diagsBefore,
                                         const std::vector<DiagnosticsMark>& marks, Diagnostics& diags) {
  // order lists entry positions by key. The first position of each key in it is kept and the rest
  // are duplicates; for example entries b, a, b at 0, 1, 2 with order 1, 0, 2 keep a and the b at
  // 0, and record 2 as a duplicate.
  const std::vector<std::size_t> order = cty::KeyOrder(entries);
  Value::Entries unique;
  base::ReserveLarge(unique, entries.size());
  std::vector<std::size_t> duplicates;  // positions of later entries of a key
  // Entries are read in key order, all over a large array: fetching those
  // a few places ahead hides most of the wait for memory.
  constexpr std::size_t kAhead = 8;
  // Both the first and the last byte of the entry are prefetched, so an entry that crosses a cache
  // line boundary is fetched whole.
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + kAhead < order.size()) {
      const char* ahead = reinterpret_cast<const char*>(&entries[order[i + kAhead]]);
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + sizeof(Value::Entry) - 1);
    }
    Value::Entry& entry = entries[order[i]];
    // unique is built in key order, so the result's entries come out sorted by key.
    if (!unique.empty() && unique.back().first == entry.first) {
      duplicates.push_back(order[i]);
    } else {
      unique.push_back(std::move(entry));
    }
  }
  // With no duplicates, diags is left untouched.
  if (duplicates.empty()) return unique;
  // Each duplicate's error goes where the loop came to that entry: after
  // the diagnostics of evaluating it, before those of the next one.
  std::sort(duplicates.begin(), duplicates.end());
  // Duplicate positions are sorted into loop order so that copied only moves forward. The new list
  // replaces diags, which is why the truncation mark is carried over.
  Diagnostics merged;
  if (diags.truncated()) merged.MarkTruncated();
  std::size_t copied = 0;
  for (std::size_t position : duplicates) {
    // upper_bound finds the first mark after the position, and the mark before it gives the count
    // when that entry came, or diagsBefore if there is none. For example, marks {2, 4} and {5, 6}
    // with a duplicate at 3 give 4: the first 4 diagnostics are copied, then its error.
    auto mark = std::upper_bound(marks.begin(), marks.end(), position,
                                 [](std::size_t p, const DiagnosticsMark& m) { return p < m.entry; });
    const std::size_t at = mark == marks.begin() ? diagsBefore : std::prev(mark)->diagnostics;
    for (; copied < at; ++copied) merged.Add(diags[copied]);
    merged.AddError("Duplicate object key",
                    fmt::format("Two different items produced the key {} in this 'for' expression. If "
                                "duplicates are expected, use the ellipsis (...) after the value expression to "
                                "enable grouping by key.",
                                base::Quote(entries[position].first)),
                    e.keyExpr->range, e.range);
  }
  // The diagnostics after the last duplicate's point follow in their original order.
  for (; copied < diags.size(); ++copied) merged.Add(diags[copied]);
  diags = std::move(merged);
  return unique;
}

// ---- splat expressions ----

Value Evaluator::EvalEach(const SplatExpr& e, const Value& item, Diagnostics& diags) {
  // The binding points at item, which outlives this call; popping afterwards keeps anon_ matched
  // to the call depth.
  anon_.push_back(AnonBinding{e.item, &item});
  Value v = Eval(*e.each, diags);
  anon_.pop_back();
  return v;
}

// The type a splat over a value of `sourceType` produces, found by
// evaluating `each` over unknown elements.
Type Evaluator::SplatResultType(const SplatExpr& e, const Type& sourceType, Diagnostics& diags) {
  // A list or set splats to a list of the type `each` gives for an unknown element, and a tuple to
  // a tuple of per-element types; the problems of these trial evaluations go into diags.
  if (sourceType.IsList() || sourceType.IsSet()) {
    return Type::List(EvalEach(e, Value::Unknown(sourceType.ElementType()), diags).type());
  }
  if (sourceType.IsTuple()) {
    std::vector<Type> types;
    for (const Type& t : sourceType.TupleElements()) types.push_back(EvalEach(e, Value::Unknown(t), diags).type());
    return Type::Tuple(std::move(types));
  }
  // An unknown value that would splat as a one-element tuple: its problems
  // are reported, but even the length of the result is open.
  EvalEach(e, Value::Unknown(sourceType), diags);
  return Type::Dynamic();
}

Value Evaluator::Splat(const SplatExpr& e, Diagnostics& diags) {
  // Source problems go into a local list, so a failed source gives the dynamic value without
  // evaluating `each`.
  Diagnostics sourceDiags;
  Value source = Eval(*e.source, sourceDiags);
  const bool sourceFailed = sourceDiags.HasErrors();
  diags.Append(std::move(sourceDiags));
  if (sourceFailed) return Value::DynamicVal();

  // A value that is not a sequence splats as a one-element tuple, and as an
  // empty tuple when null.
  const bool upgrade = !IsSequence(source.type());
  if (source.IsNull()) {
    // A null of any other type becomes an empty tuple, but a null list, set or tuple is an error.
    if (upgrade) return Value::EmptyTuple();
    diags.AddError("Splat of null value",
                   "Splat expressions (with the * symbol) cannot be applied to null sequences.", e.source->range,
                   RangeBetween(e.source->range, e.markerRange));
    return Value::DynamicVal();
  }
  // An unknown source gives an unknown of the type a known one would produce, which is dynamic for
  // a non-sequence.
  if (!source.IsKnown()) return Value::Unknown(SplatResultType(e, source.type(), diags));
  // For example, an object value becomes a one-element tuple holding it.
  if (upgrade) source = Value::TupleVal({source});

  Value::Elements vals;
  vals.reserve(source.AsElements().size());
  bool known = true;
  std::uint64_t weight = 0;
  for (const Value& item : source.AsElements()) {
    // Checked for each element, so a stop during one element ends the loop instead of evaluating
    // the rest to dynamic values.
    if (stopped_) return Value::DynamicVal();
    Diagnostics itemDiags;
    vals.push_back(EvalEach(e, item, itemDiags));
    // The check is on the running total of all element results.
    if (TooLarge(weight += vals.back().Weight(), e.range, "The result of this splat expression", diags)) {
      return Value::DynamicVal();
    }
    // One failing element makes the whole result unknown, but every element is still evaluated and
    // reported.
    if (itemDiags.HasErrors()) known = false;
    diags.Append(std::move(itemDiags));
  }
  if (!known) {
    Diagnostics ignored;  // the same problems the elements reported
    return Value::Unknown(SplatResultType(e, source.type(), ignored));
  }
  // A tuple source, including an upgraded value, keeps one result per element, as a tuple.
  if (source.type().IsTuple()) return Value::TupleVal(std::move(vals));
  // An empty list or set still needs an element type, which comes from a trial evaluation whose
  // problems are reported.
  if (vals.empty()) return Value::EmptyList(SplatResultType(e, source.type(), diags).ElementType());
  // A non-empty list or set source becomes a list when the results share a type, and otherwise a
  // tuple.
  return ListOrTuple(std::move(vals));
}

// ---- function calls ----

Value Evaluator::Call(const FunctionCallExpr& e, Diagnostics& diags) {
  // Functions are looked up starting with the innermost context, and the first match wins; `for`
  // frames hold no functions.
  const cty::Function* fn = nullptr;
  bool anyTable = false;
  for (const EvalContext* c = ctx_; c != nullptr && fn == nullptr; c = c->parent()) {
    if (!c->functions) continue;
    anyTable = true;
    auto it = c->functions->find(e.name);
    if (it != c->functions->end()) fn = &it->second;
  }
  if (fn == nullptr) {
    // When no context has a function table, calls are not allowed at all, instead of being
    // unknown.
    if (!anyTable) {
      diags.AddError("Function calls not allowed", "Functions may not be called here.", e.range);
      return Value::DynamicVal();
    }
    // Suggestions come from the innermost scope's own table: none inside a
    // `for`, whose scopes hold only variables.
    std::string suggestion;
    // ctx_ is non-null here, because a table was found on its chain.
    if (frame_ == nullptr && ctx_->functions) {
      std::vector<std::string_view> names;
      for (const auto& [n, f] : *ctx_->functions) names.push_back(n);
      std::string_view s = NameSuggestion(e.name, names);
      if (!s.empty()) suggestion = fmt::format(" Did you mean {}?", base::Quote(s));
    }
    diags.AddError("Call to unknown function",
                   fmt::format("There is no function named {}.{}", base::Quote(e.name), suggestion), e.NameRange(),
                   e.range);
    return Value::DynamicVal();
  }

  // Each argument: an expression to evaluate, or (from a final "...") a
  // value, which is reported at the expanded expression.
  struct Arg {
    const Expression* expr;
    Value value;
    bool expanded;
    Range start;
  };
  std::vector<Arg> args;
  args.reserve(e.args.size());
  // A final "..." applies only when there is at least one argument.
  const bool expand = e.expandFinal && !e.args.empty();
  const size_t plain = expand ? e.args.size() - 1 : e.args.size();
  // Plain arguments are only recorded here and are evaluated after the arity check, so the
  // expanding argument is evaluated before any of them.
  for (size_t i = 0; i < plain; ++i) args.push_back(Arg{e.args[i], Value(), false, StartRange(*e.args[i])});
  if (expand) {
    const Expression& last = *e.args.back();
    Diagnostics expandDiags;
    Value list = Eval(last, expandDiags);
    const bool failed = expandDiags.HasErrors();
    diags.Append(std::move(expandDiags));
    // A failing expanding argument stops the call before arity is checked.
    if (failed) return Value::DynamicVal();
    const Type& ty = list.type();
    if (ty.IsDynamic() || IsSequence(ty)) {
      if (list.IsNull()) {
        diags.AddError("Invalid expanding argument value", "The expanding argument (indicated by ...) must not be null.",
                       last.range, e.range);
        return Value::DynamicVal();
      }
      // An unknown or dynamic-typed expansion gives the dynamic value without calling, since the
      // argument count is not known.
      if (!list.IsKnown() || ty.IsDynamic()) return Value::DynamicVal();
      // For example f(a, [1, 2]...) gives three arguments, and the last two are reported at the
      // range of [1, 2].
      for (const Value& v : list.AsElements()) args.push_back(Arg{&last, v, true, last.range});
    } else {
      diags.AddError("Invalid expanding argument value",
                     "The expanding argument (indicated by ...) must be of a tuple, list, or set type.", last.range,
                     e.range);
      return Value::DynamicVal();
    }
  }

  if (auto arity = fn->CheckArity(e.name, args.size())) {
    // A problem that names a valid argument is reported at that argument's start; any other is
    // reported at the closing parenthesis.
    Range subject = arity->argument && *arity->argument < args.size() ? args[*arity->argument].start
                                                                         : e.CloseParenRange();
    diags.AddError(std::move(arity->summary), std::move(arity->detail), subject, e.range);
    return Value::DynamicVal();
  }

  const auto& params = fn->params();
  Diagnostics callDiags;
  std::vector<Value> values;
  values.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    Arg& a = args[i];
    // Plain arguments are evaluated here, in order; expanded ones already hold their values.
    Value v = a.expanded ? std::move(a.value) : Eval(*a.expr, callDiags);
    // Arguments past the declared parameters take the variadic parameter.
    const cty::Parameter& param = i < params.size() ? params[i] : *fn->varParam();
    // A dynamic-typed parameter accepts any value. A failed conversion is reported and the loop
    // goes on, so every argument is checked.
    if (!param.type.IsDynamic() && v.type() != param.type) {
      auto converted = cty::Convert(v, param.type);
      if (!converted.ok()) {
        callDiags.AddError("Invalid function argument",
                           fmt::format("Invalid value for {} parameter: {}.", base::Quote(param.name),
                                       converted.error().message()),
                           a.start, e.range);
      } else {
        v = std::move(converted).value();
      }
    }
    values.push_back(std::move(v));
  }
  const bool argsFailed = callDiags.HasErrors();
  diags.Append(std::move(callDiags));
  if (argsFailed) return Value::DynamicVal();

  // Reached only when every argument converted without error.
  cty::CallResult result = fn->Call(e.name, std::move(values));
  if (result.ok()) {
    // A result over the weight limit stops evaluation and is discarded.
    if (TooLarge(result.value.Weight(), e.range, fmt::format("The result of {}", base::Quote(e.name)), diags)) {
      return Value::DynamicVal();
    }
    return std::move(result.value);
  }
  for (cty::CallDiagnostic& d : result.diagnostics) {
    // Problems that name a valid argument point at its start; all others point at the range from
    // the name through the opening parenthesis.
    Range subject = d.argument && *d.argument < args.size() ? args[*d.argument].start
                                                            : RangeBetween(e.NameRange(), e.OpenParenRange());
    diags.AddError(std::move(d.summary), std::move(d.detail), subject, e.range);
  }
  return Value::DynamicVal();
}

}  // namespace

Value Evaluate(const Expression& expr, const EvalContext* ctx, Diagnostics& diags) {
  // A fresh Evaluator for each call, so the stop state and the run-check count never carry over
  // between calls.
  Evaluator ev(ctx);
  return ev.Eval(expr, diags);
}

// Finds the range where an expression starts by descending into its leftmost part: `a + b` gives
// StartRange(a), a conditional gives its condition's start, and a call gives its name through "(".
// Kinds not listed, such as literals and traversals, give their whole range.
Range StartRange(const Expression& e) {
  switch (e.kind) {
    case ExprKind::kTemplate: {
      const auto& t = e.As<TemplateExpr>();
      // A template with no parts has only its own range to give.
      return t.parts.empty() ? e.range : StartRange(*t.parts[0]);
    }
    case ExprKind::kTemplateJoin:
      return StartRange(*e.As<TemplateJoinExpr>().tuple);
    case ExprKind::kIndex:
      return e.As<IndexExpr>().openRange;
    case ExprKind::kSplat:
      return e.As<SplatExpr>().markerRange;
    case ExprKind::kFunctionCall: {
      const auto& c = e.As<FunctionCallExpr>();
      return RangeBetween(c.NameRange(), c.OpenParenRange());
    }
    case ExprKind::kConditional:
      return StartRange(*e.As<ConditionalExpr>().condition);
    case ExprKind::kBinaryOp:
      return StartRange(*e.As<BinaryOpExpr>().lhs);
    case ExprKind::kUnaryOp:
      return e.As<UnaryOpExpr>().symbolRange;
    case ExprKind::kTuple:
      return e.As<TupleExpr>().openRange;
    case ExprKind::kObject:
      return e.As<ObjectExpr>().openRange;
    case ExprKind::kObjectKey:
      return StartRange(*e.As<ObjectKeyExpr>().wrapped);
    case ExprKind::kFor:
      return e.As<ForExpr>().openRange;
    case ExprKind::kParentheses:
      return StartRange(*e.As<ParenthesesExpr>().inner);
    default:
      return e.range;
  }
}

}  // namespace quodra::platform::hcl
