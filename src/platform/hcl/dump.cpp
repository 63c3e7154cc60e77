/*
 * Renders syntax trees, tokens and diagnostics as text, one item per line. DumpFile writes a line
 * for each diagnostic and one for the top body, then DumpBody's output. DumpBody lists attributes
 * before blocks and recurses into each block's body two spaces deeper. Dump writes one line per
 * expression node, labelled with its role in its parent, and recurses into its children two spaces
 * deeper. Every range goes through PosRangeText, so the output gives exact lines, columns and byte
 * offsets.
 */
#include "platform/hcl/dump.h"

#include <fmt/format.h>

#include "base/format.h"
#include "platform/hcl/lexer.h"

namespace quodra::platform::hcl {

namespace {

// Numbers go through base::FormatFloatG, strings are quoted and unknown values print "?"; the
// return after the switch covers a kind outside the enumerators.
std::string LiteralText(const LiteralValue& v) {
  switch (v.kind) {
    case LiteralKind::kNull: return "null";
    case LiteralKind::kBool: return v.boolValue ? "true" : "false";
    case LiteralKind::kNumber: return base::FormatFloatG(v.number());
    case LiteralKind::kString: return base::Quote(v.text);
    case LiteralKind::kUnknown: return "?";
  }
  return "?";
}

// Steps are joined by spaces, and each is followed by "@" and its range; for example a root a, an
// attribute b and an index 0 give "a@R1 .b@R2 [0]@R3", where each R is that step's PosRangeText.
std::string StepsText(Traversal t) {
  std::string out;
  for (const TraversalStep& s : t) {
    if (!out.empty()) out += ' ';
    switch (s.kind) {
      case StepKind::kRoot: out += s.name; break;
      case StepKind::kAttr: out += "."; out += s.name; break;
      case StepKind::kIndex: out += fmt::format("[{}]", LiteralText(s.key())); break;
    }
    out += '@';
    out += PosRangeText(s.range);
  }
  return out;
}

// Appends "head extra" (no blank when `extra` is empty) and a line break.
void Line(std::string& out, const std::string& head, std::string_view extra) {
  out += head;
  if (!extra.empty()) {
    out += ' ';
    out += extra;
  }
  out += '\n';
}

// A null child prints "role: nil" so that absent operands still show in the tree. Otherwise the
// head is "role: Kind range" and children go two spaces deeper.
void Dump(std::string& out, const Expression* e, const std::string& role, const std::string& indent) {
  if (e == nullptr) {
    out += fmt::format("{}{}: nil\n", indent, role);
    return;
  }
  std::string head = fmt::format("{}{}: {} {}", indent, role, ExprKindName(e->kind), PosRangeText(e->range));
  std::string in = indent + "  ";
  switch (e->kind) {
    case ExprKind::kLiteral:
      Line(out, head, LiteralText(e->As<LiteralExpr>().value));
      break;
    case ExprKind::kTemplate:
      Line(out, head, "");
      for (const Expression* p : e->As<TemplateExpr>().parts) Dump(out, p, "part", in);
      break;
    case ExprKind::kTemplateWrap:
      Line(out, head, "");
      Dump(out, e->As<TemplateWrapExpr>().wrapped, "wrapped", in);
      break;
    case ExprKind::kTemplateJoin:
      Line(out, head, "");
      Dump(out, e->As<TemplateJoinExpr>().tuple, "tuple", in);
      break;
    case ExprKind::kScopeTraversal:
      Line(out, head, StepsText(e->As<ScopeTraversalExpr>().traversal));
      break;
    case ExprKind::kRelativeTraversal: {
      const auto& r = e->As<RelativeTraversalExpr>();
      Line(out, head, StepsText(r.traversal));
      Dump(out, r.source, "source", in);
      break;
    }
    case ExprKind::kIndex: {
      const auto& x = e->As<IndexExpr>();
      Line(out, head, "");
      Dump(out, x.collection, "collection", in);
      Dump(out, x.key, "key", in);
      break;
    }
    case ExprKind::kSplat: {
      const auto& x = e->As<SplatExpr>();
      Line(out, head, "marker=" + PosRangeText(x.markerRange));
      Dump(out, x.source, "source", in);
      Dump(out, x.each, "each", in);
      break;
    }
    case ExprKind::kAnonSymbol:
      Line(out, head, "");
      break;
    case ExprKind::kFunctionCall: {
      const auto& x = e->As<FunctionCallExpr>();
      // A call writes its own line instead of going through Line, adding the function name, the
      // expandFinal flag and the name range after the head.
      out += fmt::format("{} {} expand={} name={}\n", head, x.name, x.expandFinal,
                         PosRangeText(x.NameRange()));
      for (const Expression* a : x.args) Dump(out, a, "arg", in);
      break;
    }
    case ExprKind::kConditional: {
      const auto& x = e->As<ConditionalExpr>();
      Line(out, head, "");
      Dump(out, x.condition, "cond", in);
      Dump(out, x.trueResult, "true", in);
      Dump(out, x.falseResult, "false", in);
      break;
    }
    case ExprKind::kBinaryOp: {
      const auto& x = e->As<BinaryOpExpr>();
      Line(out, head, BinaryOpSymbol(x.op));
      Dump(out, x.lhs, "lhs", in);
      Dump(out, x.rhs, "rhs", in);
      break;
    }
    case ExprKind::kUnaryOp: {
      const auto& x = e->As<UnaryOpExpr>();
      // Every unary operator other than kNot prints as "neg".
      Line(out, head, x.op == UnaryOp::kNot ? "!" : "neg");
      Dump(out, x.operand, "operand", in);
      break;
    }
    case ExprKind::kTuple:
      Line(out, head, "");
      for (const Expression* p : e->As<TupleExpr>().items) Dump(out, p, "item", in);
      break;
    case ExprKind::kObject:
      Line(out, head, "");
      // Items print as alternating key and value lines at the same depth, so the n-th pair of
      // lines is the n-th item.
      for (const ObjectItem& it : e->As<ObjectExpr>().items) {
        Dump(out, it.key, "key", in);
        Dump(out, it.value, "value", in);
      }
      break;
    case ExprKind::kObjectKey: {
      const auto& x = e->As<ObjectKeyExpr>();
      Line(out, head, fmt::format("force={}", x.forceNonLiteral));
      Dump(out, x.wrapped, "wrapped", in);
      break;
    }
    case ExprKind::kFor: {
      const auto& x = e->As<ForExpr>();
      // Unlike other children, an absent key expression or condition is left out entirely instead
      // of printing as nil.
      out += fmt::format("{} key={} val={} group={}\n", head, x.keyVar, x.valVar, x.group);
      Dump(out, x.collection, "coll", in);
      if (x.keyExpr != nullptr) Dump(out, x.keyExpr, "key", in);
      Dump(out, x.valueExpr, "value", in);
      if (x.condition != nullptr) Dump(out, x.condition, "cond", in);
      break;
    }
    case ExprKind::kParentheses:
      Line(out, head, "");
      Dump(out, e->As<ParenthesesExpr>().inner, "inner", in);
      break;
  }
}

// All attributes come before all blocks, however they are interleaved in the source.
void DumpBody(std::string& out, const Body& body, const std::string& indent) {
  for (const Attribute& a : body.attributes) {
    out += fmt::format("{}attr {} {} name={} eq={}\n", indent, a.name, PosRangeText(a.range),
                       PosRangeText(a.NameRange()), PosRangeText(a.EqualsRange()));
    Dump(out, a.expr, "expr", indent + "  ");
  }
  for (const Block& b : body.blocks) {
    std::string labels, labelRanges;
    // Each label carries its own leading space, so a block without labels prints its type directly
    // before its range.
    for (std::string_view l : b.labels) {
      labels += ' ';
      labels += base::Quote(l);
    }
    // Label ranges are separated by single spaces inside the brackets, which stay empty when there
    // are no labels.
    for (const SrcRange& r : b.labelRanges) {
      if (!labelRanges.empty()) labelRanges += ' ';
      labelRanges += PosRangeText(r);
    }
    out += fmt::format("{}block {}{} {} type={} labels=[{}] open={} close={} body={}\n", indent, b.type,
                       labels, PosRangeText(b.FullRange()), PosRangeText(b.typeRange), labelRanges,
                       PosRangeText(b.OpenBraceRange()), PosRangeText(b.CloseBraceRange()),
                       PosRangeText(b.body->range));
    DumpBody(out, *b.body, indent + "  ");
  }
}

}  // namespace

std::string PosRangeText(const Range& r) {
  return fmt::format("{}:{}:{}-{}:{}:{}", r.start.line, r.start.column, r.start.byte, r.end.line,
                     r.end.column, r.end.byte);
}

std::string DumpFile(const File& file, const Diagnostics& diags) {
  std::string out;
  // Diagnostics come first in list order; one without a subject shows "<nil>" where the range
  // would be.
  for (const Diagnostic& d : diags) {
    out += fmt::format("diag {} {} {} {}\n", d.severity == Severity::kError ? "error" : "warning",
                       base::Quote(d.summary), base::Quote(d.detail),
                       d.subject ? PosRangeText(*d.subject) : "<nil>");
  }
  const Body& b = file.body();
  out += fmt::format("body {} end={}\n", PosRangeText(b.range), PosRangeText(b.endRange));
  DumpBody(out, b, "");
  return out;
}

std::string DumpTokens(std::string_view src, std::string_view filename) {
  std::string out;
  // Token offsets become line and column positions through a SourceMap built over the same text
  // and file name.
  SourceMap map(filename, src);
  std::vector<Token> tokens = LexConfig(src);
  for (const Token& t : tokens) {
    out += fmt::format("{} {} {}\n", TokenTypeName(t.type), PosRangeText(map.Resolve(t.begin, t.end)),
                       base::Quote(t.Text(src)));
  }
  // The problems CheckTokens finds follow all the token lines, and each is printed as an error.
  for (const Diagnostic& d : CheckTokens(tokens, map)) {
    out += fmt::format("diag error {} {} {}\n", base::Quote(d.summary), base::Quote(d.detail),
                       PosRangeText(*d.subject));
  }
  return out;
}

std::string DumpExpression(const Expression& e, const std::string& role, const std::string& indent) {
  std::string out;
  // Gives the same text Dump appends, for a single tree with the given role and indent.
  Dump(out, &e, role, indent);
  return out;
}

}  // namespace quodra::platform::hcl
