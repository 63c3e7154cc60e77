/*
 * Implements the syntax tree's out-of-line helpers: readable names for node kinds and operators, a
 * number literal's double value, and source ranges derived from the file's text through its source
 * map. A File builds its source map over its own copy of the source, and Share hands out
 * expression handles that keep the whole File alive.
 */
#include "platform/hcl/ast.h"

#include <cstdlib>
#include <string>

namespace quodra::platform::hcl {

std::string_view ExprKindName(ExprKind k) {
  switch (k) {
    case ExprKind::kLiteral: return "Literal";
    case ExprKind::kTemplate: return "Template";
    case ExprKind::kTemplateWrap: return "TemplateWrap";
    case ExprKind::kTemplateJoin: return "TemplateJoin";
    case ExprKind::kScopeTraversal: return "ScopeTraversal";
    case ExprKind::kRelativeTraversal: return "RelativeTraversal";
    case ExprKind::kIndex: return "Index";
    case ExprKind::kSplat: return "Splat";
    case ExprKind::kAnonSymbol: return "AnonSymbol";
    case ExprKind::kFunctionCall: return "FunctionCall";
    case ExprKind::kConditional: return "Conditional";
    case ExprKind::kBinaryOp: return "BinaryOp";
    case ExprKind::kUnaryOp: return "UnaryOp";
    case ExprKind::kTuple: return "Tuple";
    case ExprKind::kObject: return "Object";
    case ExprKind::kObjectKey: return "ObjectKey";
    case ExprKind::kFor: return "For";
    case ExprKind::kParentheses: return "Parentheses";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

double LiteralValue::number() const {
  // strtod needs a NUL-terminated string and `text` is a view, hence the copy; "1e3" gives 1000,
  // and non-number literals give 0.
  return kind == LiteralKind::kNumber ? std::strtod(std::string(text).c_str(), nullptr) : 0;
}

std::string_view BinaryOpSymbol(BinaryOp op) {
  switch (op) {
    case BinaryOp::kOr: return "||";
    case BinaryOp::kAnd: return "&&";
    case BinaryOp::kEqual: return "==";
    case BinaryOp::kNotEqual: return "!=";
    case BinaryOp::kLessThan: return "<";
    case BinaryOp::kLessThanOrEqual: return "<=";
    case BinaryOp::kGreaterThan: return ">";
    case BinaryOp::kGreaterThanOrEqual: return ">=";
    case BinaryOp::kAdd: return "+";
    case BinaryOp::kSubtract: return "-";
    case BinaryOp::kMultiply: return "*";
    case BinaryOp::kDivide: return "/";
    case BinaryOp::kModulo: return "%";
  }
  return "?";
}

std::string_view ObjectKeyExpr::BareName() const {
  if (forceNonLiteral) return {};
  const auto* t = wrapped->If<ScopeTraversalExpr>();
  // Only a one-step traversal counts: `a` gives "a", while `a.b` has two steps and gives empty.
  if (t == nullptr || t->traversal.size() != 1) return {};
  return t->traversal[0].name;
}

SrcRange Attribute::EqualsRange() const {
  uint32_t at = range.begin + static_cast<uint32_t>(name.size());
  if (const SourceMap* map = FindSourceMap(range.file)) {
    std::string_view src = map->source();
    while (at < src.size()) {
      if (src[at] == ' ' || src[at] == '\t') {
        ++at;
      } else if (src.substr(at, 2) == "/*") {
        size_t close = src.find("*/", at + 2);
        if (close == std::string_view::npos) break;
        at = static_cast<uint32_t>(close + 2);
      } else {
        break;
      }
    }
  }
  return SrcRange{range.file, at, at + 1};
}

SrcRange Block::DefRange() const {
  return labelRanges.empty() ? typeRange : RangeBetween(typeRange, labelRanges.back());
}

SrcRange Block::FullRange() const { return RangeBetween(typeRange, CloseBraceRange()); }

const Attribute* Body::FindAttribute(std::string_view name) const {
  for (const Attribute& a : attributes) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

File::File(std::string filename, std::string source)
    : source_(std::move(source)), map_(filename, source_) {}

// The aliasing shared_ptr points at `e` but owns the File; shared_from_this requires the File to
// already be held by a shared_ptr.
ExprPtr File::Share(const Expression* e) const { return ExprPtr(shared_from_this(), e); }

}  // namespace quodra::platform::hcl
