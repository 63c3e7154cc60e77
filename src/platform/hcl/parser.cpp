/*
 * Parses HCL native syntax by recursive descent over the lexer's tokens, building nodes in the
 * file's arena. ParseConfig and ParseExpression lex through BoundedParse, which reports lexer
 * errors first, drops comments and hands the parser the error budget that is left. ParseFileBody
 * then descends through body items, attributes and blocks. ParseExpression descends through
 * conditionals, binary precedence levels, unary operators, traversal chains and terms. Fail counts
 * every error and sets recovery_, which keeps follow-on errors unreported, while the Recover
 * helpers skip tokens by nesting level.
 */
#include "platform/hcl/parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "platform/hcl/lexer.h"
#include "platform/hcl/syntax_parser.h"

namespace quodra::platform::hcl {

namespace {

// Used for the legacy ".0" index form, which takes plain digits only; an empty text is not digits.
bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// digits, an optional fraction and an optional exponent. The lexer also
// accepts forms like "1.2.3"; those are reported here.
bool ValidNumber(std::string_view s) {
  // Examples: "12", "1.5e-3" and "1.e3" pass. "1.2.3" fails because its second "." is left over,
  // and "1e" fails for lack of exponent digits.
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (!digits()) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    digits();  // "1.e3" is a valid number
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// The operators of each binary precedence level, loosest first.
struct OpEntry {
  TokenType token;
  BinaryOp op;
};
// Level 0 is "||" and the last level is "*", "/" and "%". ParseBinary(0) starts at the loosest
// level, and a level equal to the size falls through to unary parsing. So in "a || b && c == d"
// the "==" groups first, then "&&", then "||". The table is built once, on first use.
const std::vector<std::vector<OpEntry>>& BinaryLevels() {
  static const std::vector<std::vector<OpEntry>> levels = {
      {{TokenType::kOr, BinaryOp::kOr}},
      {{TokenType::kAnd, BinaryOp::kAnd}},
      {{TokenType::kEqualOp, BinaryOp::kEqual}, {TokenType::kNotEqual, BinaryOp::kNotEqual}},
      {{TokenType::kLessThan, BinaryOp::kLessThan},
       {TokenType::kLessThanEq, BinaryOp::kLessThanOrEqual},
       {TokenType::kGreaterThan, BinaryOp::kGreaterThan},
       {TokenType::kGreaterThanEq, BinaryOp::kGreaterThanOrEqual}},
      {{TokenType::kPlus, BinaryOp::kAdd}, {TokenType::kMinus, BinaryOp::kSubtract}},
      {{TokenType::kStar, BinaryOp::kMultiply},
       {TokenType::kSlash, BinaryOp::kDivide},
       {TokenType::kPercent, BinaryOp::kModulo}},
  };
  return levels;
}

}  // namespace

// ---- structure ----

const Body* SyntaxParser::ParseFileBody() {
  // Newlines are made significant for the body, since they end attributes and blocks. The body
  // range starts at the first token. It ends at the kEOF token, or, when a top-level item error
  // stopped the parse, at the last token read, so the unread rest is not covered.
  PushNewlines(true);
  Body* body = arena_.New<Body>();
  std::vector<Attribute> attrs;
  std::vector<Block> blocks;
  ParseBodyItems(attrs, blocks, /*inBlock=*/false);
  uint32_t end = stopped_ ? Prev().end : Peek().end;
  body->attributes = arena_.CopyArray(attrs);
  body->blocks = arena_.CopyArray(blocks);
  body->range = map_.Src(toks_.front().begin, end);
  body->endRange = map_.Src(end, end);
  PopNewlines();
  return body;
}

// Blank lines are skipped. The loop ends at kEOF or, inside a block, at a "}" that is left unread
// for ParseBlock. An identifier followed by "=" starts an attribute. One followed by an
// identifier, a quote or "{" starts a block. Anything else is reported, then recovered from.
void SyntaxParser::ParseBodyItems(std::vector<Attribute>& attrs, std::vector<Block>& blocks,
                                  bool inBlock) {
  while (true) {
    Token t = Peek();
    if (t.type == TokenType::kNewline) {
      Read();
      continue;
    }
    if (t.type == TokenType::kEOF) return;
    if (t.type == TokenType::kCBrace && inBlock) return;
    if (t.type != TokenType::kIdent) {
      Fail("Argument or block definition required",
           "An argument or block definition is required here.", R(t));
      // Inside a block the parse goes on after skipping to the block's closing brace. At top level
      // the offending token is consumed, and stopped_ also shortens the body's range in
      // ParseFileBody.
      if (!inBlock) {
        // Nothing after this can be read reliably: the file ends here.
        Read();
        stopped_ = true;
        return;
      }
      RecoverToBlockClose();
      continue;
    }
    Token ident = Read();
    Token next = Peek();
    if (next.type == TokenType::kEqual) {
      Attribute attr;
      if (!ParseAttribute(ident, attr)) continue;
      // A repeated name is reported at the second name, citing the first one's position, and only
      // the first attribute is kept. Each new name is compared with every attribute so far in this
      // body.
      bool duplicate = false;
      for (const Attribute& prev : attrs) {
        if (prev.name == attr.name) {
          Error("Attribute redefined",
                fmt::format("The argument {} was already set at {}. Each argument may be set "
                            "only once.",
                            base::Quote(attr.name), Where(prev.NameRange())),
                attr.NameRange());
          duplicate = true;
          break;
        }
      }
      if (!duplicate) attrs.push_back(attr);
      continue;
    }
    if (next.type == TokenType::kIdent || next.type == TokenType::kOQuote ||
        next.type == TokenType::kOBrace) {
      Block block;
      if (ParseBlock(ident, block)) blocks.push_back(block);
      continue;
    }
    // Example: "port 80", where the number stands in the place of "=", lands here, and the rest of
    // the line is skipped.
    Fail("Argument or block definition required",
            "An argument or block definition is required here. To set an argument, use the equals "
            "sign \"=\" to introduce the argument value.",
            R(ident));
    RecoverToNewline();
  }
}

// At "=" after the name. On success leaves the parser after the line break.
bool SyntaxParser::ParseAttribute(const Token& ident, Attribute& attr) {
  // The range runs from the name to the last token of the expression. End of file is accepted in
  // place of the line break. A comma gets its own message, and either error skips to the end of
  // the line.
  Read();  // the "="
  const Expression* expr = ParseExpression();
  attr.name = Text(ident);
  attr.expr = expr;
  attr.range = Between(R(ident), R(Prev()));
  Token end = Peek();
  if (end.type == TokenType::kNewline) {
    Read();
  } else if (end.type != TokenType::kEOF) {
    if (end.type == TokenType::kComma) {
      Fail("Unexpected comma after argument",
           "Argument definitions must be separated by newlines, not commas. An argument "
           "definition must end with a newline.",
           R(end));
    } else {
      Fail("Missing newline after argument", "An argument definition must end with a newline.",
           R(end));
    }
    RecoverToNewline();
  }
  return true;
}

// At the first label or the opening brace, after the type name.
bool SyntaxParser::ParseBlock(const Token& typeTok, Block& block) {
  // Labels may be bare identifiers or quoted strings, in any mix, up to the "{". blockDepth_ is
  // raised for the body so RecoverToNewline can tell a "}" that closes this block. The BlockExit
  // guard lowers it again on every return after that point. A false result drops the block in the
  // caller.
  std::vector<std::string_view> labels;
  std::vector<SrcRange> labelRanges;
  block.type = Text(typeTok);
  block.typeRange = R(typeTok);
  while (true) {
    Token t = Peek();
    if (t.type == TokenType::kIdent) {
      Read();
      labels.push_back(Text(t));
      labelRanges.push_back(R(t));
      continue;
    }
    if (t.type == TokenType::kOQuote) {
      std::string_view value;
      SrcRange range;
      if (!ParseLabelString(value, range)) {
        RecoverToNewline();
        return false;
      }
      labels.push_back(value);
      labelRanges.push_back(range);
      continue;
    }
    if (t.type == TokenType::kOBrace) break;
    Error("Invalid block definition",
          "Either a quoted string block label or an opening brace (\"{\") is expected here.", R(t));
    RecoverToNewline();
    return false;
  }
  block.labels = arena_.CopyArray(labels);
  block.labelRanges = arena_.CopyArray(labelRanges);
  Token open = Read();
  block.openBrace = open.begin;

  // The guard is checked before the depth count is raised, so a block rejected as too deep leaves
  // blockDepth_ unchanged.
  DepthGuard guard(*this, R(open));
  if (guard.TooDeep()) return false;
  ++blockDepth_;
  struct BlockExit {
    int& depth;
    ~BlockExit() { --depth; }
  } exit{blockDepth_};

  Body* body = arena_.New<Body>();
  block.body = body;
  std::vector<Attribute> attrs;
  std::vector<Block> blocks;

  // The token after "{" picks the layout: a line break starts a multi-line body, "}" gives an
  // empty one, and anything else a single-line body. singleLine stays false when that one
  // attribute failed, so the range then spans the braces.
  Token first = Peek();
  bool singleLine = false;
  if (first.type == TokenType::kNewline) {
    ParseBodyItems(attrs, blocks, /*inBlock=*/true);
  } else if (first.type != TokenType::kCBrace) {
    ParseSingleLineBody(attrs);
    singleLine = !attrs.empty();
  }
  Token close = Peek();
  // Only kEOF can be here, since both body parsers stop at a "}" or at the end of the file. The
  // block is still returned with what was parsed, and its close is set to the end-of-file token.
  if (close.type != TokenType::kCBrace) {
    Error("Unclosed configuration block",
          "There is no closing brace for this block before the end of the file. This may be "
          "caused by incorrect brace nesting elsewhere in this file.",
          R(open));
    body->attributes = arena_.CopyArray(attrs);
    body->blocks = arena_.CopyArray(blocks);
    body->range = Between(R(open), R(close));
    body->endRange = R(close);
    block.closeBraceBegin = close.begin;
    block.closeBraceEnd = close.end;
    return true;
  }
  Read();
  block.closeBraceBegin = close.begin;
  block.closeBraceEnd = close.end;
  body->attributes = arena_.CopyArray(attrs);
  body->blocks = arena_.CopyArray(blocks);
  // A single-line body spans its one attribute.
  body->range = singleLine ? attrs.front().range : Between(R(open), R(close));
  body->endRange = R(close);

  // As with attributes, kEOF may take the place of the line break after "}".
  Token end = Peek();
  if (end.type == TokenType::kNewline) {
    Read();
  } else if (end.type != TokenType::kEOF) {
    Error("Missing newline after block definition", "A block definition must end with a newline.",
          R(end));
    RecoverToNewline();
  }
  return true;
}

// The body of a block opened on one line: at most one attribute, and the
// closing brace on the same line. After an error the parser is left before
// the block's closing brace.
void SyntaxParser::ParseSingleLineBody(std::vector<Attribute>& attrs) {
  // Example: `tags { env = "prod" }` yields one attribute and leaves "}" for ParseBlock. A comma
  // after the value, a line break before the "}", or any other token is reported, and the rest up
  // to the "}" is skipped.
  Token ident = Peek();
  if (ident.type != TokenType::kIdent) {
    Error("Argument definition required",
          "A single-line block definition can contain only a single argument.", R(ident));
    RecoverToBlockClose();
    return;
  }
  Read();
  Token eq = Peek();
  if (eq.type != TokenType::kEqual) {
    SrcRange r = R(ident);
    // Example: for "a { b { } }" the range covers "b {". It is found by scanning the raw tokens
    // from next_ without consuming them. The scan stops at a line break or the end, and the range
    // then ends at the token after the name instead.
    if (eq.type == TokenType::kOBrace || eq.type == TokenType::kIdent ||
        eq.type == TokenType::kOQuote) {
      // A nested block: point at its header, through its opening brace.
      size_t k = next_;
      while (toks_[k].type != TokenType::kOBrace && toks_[k].type != TokenType::kNewline &&
             toks_[k].type != TokenType::kEOF) {
        ++k;
      }
      r = Between(R(ident), R(toks_[k].type == TokenType::kOBrace ? toks_[k] : eq));
    }
    Error("Argument definition required",
          "A single-line block definition can contain only a single argument. If you meant to "
          "define argument " +
              base::Quote(Text(ident)) +
              ", use an equals sign to assign it a value. To define a nested block, place it on a "
              "line of its own within its parent block.",
          r);
    RecoverToBlockClose();
    return;
  }
  Read();
  const Expression* expr = ParseExpression();
  Attribute attr;
  attr.name = Text(ident);
  attr.expr = expr;
  attr.range = Between(R(ident), R(Prev()));
  attrs.push_back(attr);

  Token end = Peek();
  if (end.type == TokenType::kCBrace) return;
  if (end.type == TokenType::kComma) {
    Error("Invalid single-argument block definition",
          "Single-line block syntax can include only one argument definition. To define multiple "
          "arguments, use the multi-line block syntax with one argument definition per line.",
          R(end));
  } else if (end.type == TokenType::kNewline) {
    Error("Invalid single-argument block definition",
          "An argument definition on the same line as its containing block creates a single-line "
          "block definition, which must also be closed on the same line. Place the block's closing "
          "brace immediately after the argument definition.",
          R(end));
  } else {
    Fail("Missing newline after argument", "An argument definition must end with a newline.", R(end));
  }
  RecoverToBlockClose();
}

// A quoted block label: a string without interpolations.
bool SyntaxParser::ParseLabelString(std::string_view& value, SrcRange& range) {
  // Called at the opening quote. Each literal piece is decoded with DecodeQuotedLit, which may add
  // its own diagnostics. The joined text is kept through StoreString, because the local string
  // ends on return. Interpolations and directives are rejected. Any other token, such as a line
  // break inside the quotes or kEOF, means the string was not closed.
  Token open = Read();
  std::string text;
  bool ok = true;
  while (true) {
    Token t = Peek();
    if (t.type == TokenType::kQuotedLit) {
      Read();
      text += DecodeQuotedLit(Text(t), t.begin, diags_, map_);
      continue;
    }
    if (t.type == TokenType::kCQuote) {
      Read();
      range = Between(R(open), R(t));
      break;
    }
    if (t.type == TokenType::kTemplateInterp || t.type == TokenType::kTemplateControl) {
      Error("Invalid string literal",
            "Template sequences are not allowed in this string. To include a literal \"$\", "
            "double it (as \"$$\") to escape it.",
            R(t));
      return false;
    }
    Error("Unterminated template string", "No closing marker was found for the string.", R(t));
    return false;
  }
  value = StoreString(text);
  return ok;
}

// ---- recovery ----

namespace {

// +1 for tokens that open a nested construct, -1 for those that close one.
int Nesting(TokenType t) {
  // Quotes, heredocs and template sequences count as well as brackets, so a "}" or ")" inside a
  // string or a "${...}" does not look like a closer at the starting level.
  switch (t) {
    case TokenType::kOBrace:
    case TokenType::kOBrack:
    case TokenType::kOParen:
    case TokenType::kOQuote:
    case TokenType::kOHeredoc:
    case TokenType::kTemplateInterp:
    case TokenType::kTemplateControl:
      return 1;
    case TokenType::kCBrace:
    case TokenType::kCBrack:
    case TokenType::kCParen:
    case TokenType::kCQuote:
    case TokenType::kCHeredoc:
    case TokenType::kTemplateSeqEnd:
      return -1;
    default:
      return 0;
  }
}

}  // namespace

// Skips tokens at the current nesting level until `stop` says so (which
// sees each token and whether it is at the starting level); stops before
// the end of the file. With `consume` the stopping token is consumed.
template <typename Stop>
void SyntaxParser::SkipUntil(Stop stop, bool consume) {
  // Reads raw tokens, so line breaks are seen whatever the newline mode. The depth is clamped at
  // 0: after a stray closer such as the ")" in "x) }", the "}" is still seen at the starting
  // level. recovery_ is set so errors met while it stays set are not reported. kEOF is never
  // consumed.
  recovery_ = true;
  int nest = 0;
  while (true) {
    const Token& t = PeekRaw();
    if (t.type == TokenType::kEOF) return;
    if (stop(t, nest == 0)) {
      if (consume) ++next_;
      return;
    }
    nest = std::max(0, nest + Nesting(t.type));
    ++next_;
  }
}

// Skips the rest of the line, line break included. An unmatched closing
// brace inside a block ends the block, so it is left for the block.
void SyntaxParser::RecoverToNewline() {
  // The "}" test applies only while blockDepth_ is positive, so at top level a stray "}" is
  // skipped like any other token. When it stops at a "}", the consumed brace is stepped back so
  // the block parser still finds it.
  bool brace = false;
  SkipUntil(
      [&](const Token& t, bool level) {
        brace = level && t.type == TokenType::kCBrace && blockDepth_ > 0;
        return brace || (level && t.type == TokenType::kNewline);
      },
      true);
  if (brace) --next_;
}

// Skips to the closing brace of the current block, across lines, without
// consuming it.
void SyntaxParser::RecoverToBlockClose() {
  // Used after a failed single-line body or a failed item inside a block; kEOF also stops it.
  SkipUntil([](const Token& t, bool level) { return level && t.type == TokenType::kCBrace; }, false);
}

// Skips to `close` at the current nesting level and consumes it.
void SyntaxParser::RecoverTo(TokenType close) {
  // Prev() afterwards is the consumed closer, or the last token before the end when none was
  // found. Callers use it as the node's end.
  SkipUntil([close](const Token& t, bool level) { return level && t.type == close; }, true);
}

// ---- expressions ----

const Expression* SyntaxParser::ParseExpression() {
  // Every expression entry passes a DepthGuard, and a too-deep one yields an unknown literal, so
  // callers always get a node with a range.
  Token first = Peek();
  DepthGuard guard(*this, R(first));
  if (guard.TooDeep()) return Placeholder(R(first));
  return ParseConditional();
}

// The errors_ snapshot separates errors in this expression from earlier ones. When the condition
// or the true branch failed, the condition alone is returned and no "?" node is built. Errors in
// the false branch still leave a complete ConditionalExpr, as "a ? b : c" gives ConditionalExpr(a,
// b, c).
const Expression* SyntaxParser::ParseConditional() {
  size_t before = errors_;
  const Expression* cond = ParseBinary(0);
  if (errors_ != before || Peek().type != TokenType::kQuestion) return cond;
  Read();
  const Expression* t = ParseExpression();
  if (errors_ != before) return cond;
  Token colon = Peek();
  if (colon.type != TokenType::kColon) {
    Fail("Missing false expression in conditional",
            "The conditional operator (...?...:...) requires a false expression, delimited by a "
            "colon.",
            R(colon));
    return cond;
  }
  Read();
  const Expression* f = ParseExpression();
  auto* e = arena_.New<ConditionalExpr>(Between(cond->range, f->range), cond, t, f);
  return Finish(e, {cond, t, f});
}

// Operators of one level group to the left: "1 - 2 - 3" becomes ((1 - 2) - 3). Each operand is
// parsed one level tighter, so in "1 + 2 * 3" the "*" node sits under the "+". The loop stops as
// soon as an operand records an error.
const Expression* SyntaxParser::ParseBinary(size_t level) {
  const auto& levels = BinaryLevels();
  if (level == levels.size()) return ParseUnary();
  size_t before = errors_;
  const Expression* lhs = ParseBinary(level + 1);
  // After an error in an operand the operators around it are not parsed.
  while (errors_ == before) {
    Token t = Peek();
    const OpEntry* found = nullptr;
    for (const OpEntry& e : levels[level]) {
      // Tokens are distinct within a level, so at most one entry matches.
      if (e.token == t.type) found = &e;
    }
    if (found == nullptr) return lhs;
    Read();
    const Expression* rhs = ParseBinary(level + 1);
    auto* e = arena_.New<BinaryOpExpr>(Between(lhs->range, rhs->range), found->op, lhs, rhs);
    lhs = Finish(e, {lhs, rhs});
  }
  return lhs;
}

// Prefix "-" and "!" nest to the right, as in "- -x" or "!!a". Each one passes a DepthGuard, so a
// long run of signs ends in a too-deep error instead of unbounded recursion. symbolRange keeps the
// operator's own position apart from the node's full range.
const Expression* SyntaxParser::ParseUnary() {
  Token t = Peek();
  if (t.type != TokenType::kMinus && t.type != TokenType::kBang) return ParsePostfix();
  Read();
  DepthGuard guard(*this, R(t));
  if (guard.TooDeep()) return Placeholder(R(t));
  const Expression* operand = ParseUnary();
  auto* e = arena_.New<UnaryOpExpr>(Between(R(t), operand->range),
                                     t.type == TokenType::kMinus ? UnaryOp::kNegate : UnaryOp::kNot,
                                     operand);
  e->symbolRange = R(t);
  return Finish(e, {operand});
}

// A name that IsKeywordLiteral rejects and that is not followed by "(" is a variable, and it
// becomes the root step of a scope traversal. Everything else, including "true", "null" and
// function calls, is a term, and any traversal after it is relative to that term.
const Expression* SyntaxParser::ParsePostfix() {
  Token first = Peek();
  if (first.type == TokenType::kIdent && !IsKeywordLiteral(Text(first)) &&
      PeekAt(1).type != TokenType::kOParen) {
    Read();
    TraversalStep root(StepKind::kRoot, Text(first), R(first));
    return ParseTraversalChain(nullptr, root);
  }
  const Expression* term = ParseTerm();
  return ParseTraversalChain(term, std::nullopt);
}

// The steps after a term: attributes, indexes and splats. With `root` the
// chain starts as a variable reference; otherwise from `term`.
const Expression* SyntaxParser::ParseTraversalChain(const Expression* term,
                                                    std::optional<TraversalStep> root) {
  // Constant steps are gathered and flushed into one traversal node, either at the end or before a
  // step that needs its own node. Example: "a.b[0].c" is one ScopeTraversalExpr with the steps a,
  // b, 0 and c. "a[x].b" gives ScopeTraversalExpr(a), then an IndexExpr with key x, then a
  // RelativeTraversalExpr for ".b" on top of it.
  const Expression* cur = term;
  std::vector<TraversalStep> steps;
  bool scope = root.has_value();
  if (scope) steps.push_back(*root);

  // Turns the pending steps into a traversal node.
  auto flush = [&] {
    // Clearing scope makes every later group relative to the node built so far, so only the first
    // non-empty flush can make a scope traversal.
    if (scope) {
      auto* e = arena_.New<ScopeTraversalExpr>(Between(steps.front().range, steps.back().range));
      e->traversal = arena_.CopyArray(steps);
      cur = Finish(e, {});
      scope = false;
    } else if (!steps.empty()) {
      auto* e = arena_.New<RelativeTraversalExpr>(Between(cur->range, steps.back().range), cur);
      e->traversal = arena_.CopyArray(steps);
      cur = Finish(e, {cur});
    }
    steps.clear();
  };

  while (true) {
    Token t = Peek();
    if (t.type == TokenType::kDot) {
      Read();
      Token n = Peek();
      if (n.type == TokenType::kIdent) {
        Read();
        steps.emplace_back(StepKind::kAttr, Text(n), Between(R(t), R(n)));
        continue;
      }
      if (n.type == TokenType::kNumberLit) {
        Read();
        steps.push_back(LegacyIndexStep(t, n, false, R(n)));
        continue;
      }
      if (n.type == TokenType::kStar) {
        Read();
        flush();
        const Expression* splat = ParseAttrSplat(cur, t, n);
        // ParseAttrSplat returns its source unchanged after an error, which ends the chain there.
        if (splat == cur) return cur;  // a malformed splat
        cur = splat;
        continue;
      }
      // The pending steps are still flushed below, so the result keeps the part before the bad
      // dot.
      Fail("Invalid attribute name", "An attribute name is required after a dot.", R(n));
      break;
    }
    if (t.type == TokenType::kOBrack) {
      // "[*]" is a full splat: the whole rest of the chain becomes the splat's per-item
      // expression, parsed recursively from an anonymous item. So "a[*].b.c" gives a SplatExpr on
      // a whose each is ".b.c" applied to the item, and nothing follows the splat in this chain.
      if (PeekAt(1).type == TokenType::kStar && PeekAt(2).type == TokenType::kCBrack) {
        Read();
        Read();
        Token close = Read();
        flush();
        SrcRange marker = Between(R(t), R(close));
        auto* anon = arena_.New<AnonSymbolExpr>(marker);
        const Expression* each = ParseTraversalChain(anon, std::nullopt);
        auto* splat = arena_.New<SplatExpr>(Between(cur->range, each->range));
        splat->source = cur;
        splat->each = each;
        splat->item = anon;
        splat->markerRange = marker;
        return Finish(splat, {cur, each});
      }
      Read();
      // Newlines are not significant inside brackets, so the key may span lines.
      PushNewlines(false);
      const Expression* key = ParseExpression();
      Token close = Peek();
      if (close.type != TokenType::kCBrack) {
        Fail("Missing close bracket on index",
                "The index operator must end with a closing bracket (\"]\").", R(close));
        RecoverTo(TokenType::kCBrack);
        PopNewlines();
        close = Prev();
      } else {
        Read();
        PopNewlines();
      }
      LiteralValue constant;
      // A literal key such as 0 or "k" becomes a traversal step. Any other key, such as a
      // variable, needs an IndexExpr, and the pending steps are flushed before it.
      if (ConstantKey(key, constant)) {
        steps.emplace_back(constant, Between(R(t), R(close)));
        continue;
      }
      flush();
      auto* e = arena_.New<IndexExpr>(Between(cur->range, R(close)), cur, key);
      e->openRange = R(t);
      e->bracketRange = Between(R(t), R(close));
      cur = Finish(e, {cur, key});
      continue;
    }
    break;
  }
  flush();
  return cur;
}

// After ".*": the attribute-only splat takes the ".name" (and legacy ".0")
// steps that follow.
const Expression* SyntaxParser::ParseAttrSplat(const Expression* source, const Token& dotTok,
                                               const Token& star) {
  // Only ".name" and legacy ".N" steps belong to an attribute-only splat; the caller applies a
  // later "[...]" to the splat as a whole. Example: "a.*.b[0]" builds a splat of a with each
  // item.b, and ParseTraversalChain then indexes its result with 0. A ".*" inside it, or a dot
  // without a name, discards the splat and returns `source`.
  SrcRange marker = Between(R(dotTok), R(star));
  auto* anon = arena_.New<AnonSymbolExpr>(marker);
  std::vector<TraversalStep> steps;
  bool failed = false;
  while (Peek().type == TokenType::kDot) {
    Token dot = Read();
    Token n = Peek();
    if (n.type == TokenType::kIdent) {
      Read();
      steps.emplace_back(StepKind::kAttr, Text(n), Between(R(dot), R(n)));
      continue;
    }
    if (n.type == TokenType::kNumberLit) {
      Read();
      steps.push_back(LegacyIndexStep(dot, n, true, R(star)));
      continue;
    }
    if (n.type == TokenType::kStar) {
      Fail("Nested splat expression not allowed",
           "A splat expression (*) cannot be used inside another attribute-only splat expression.",
           R(n));
    } else {
      // Reported at the splat's star, where the attribute chain began.
      Fail("Invalid attribute name", "An attribute name is required after a dot.", R(star));
    }
    failed = true;
    break;
  }
  if (failed) return source;
  // With no steps, as in "a.*", the per-item expression is the anonymous item itself.
  const Expression* each = anon;
  if (!steps.empty()) {
    auto* rel = arena_.New<RelativeTraversalExpr>(Between(steps.front().range, steps.back().range), anon);
    rel->traversal = arena_.CopyArray(steps);
    each = Finish(rel, {anon});
  }
  auto* splat = arena_.New<SplatExpr>(Between(source->range, each->range));
  splat->source = source;
  splat->each = each;
  splat->item = anon;
  splat->markerRange = marker;
  return Finish(splat, {source, each});
}

// Example: "a.0" gives a numeric index step 0. In "a.0.1" the lexer reads "0.1" as one number,
// which is not all digits, so the chained-index error is reported. An unknown step with the same
// range is returned so the chain goes on.
TraversalStep SyntaxParser::LegacyIndexStep(const Token& dot, const Token& num, bool inSplat,
                                            SrcRange errorAt) {
  std::string_view text = Text(num);
  TraversalStep step(LiteralValue::Unknown(), Between(R(dot), R(num)));
  if (IsDigits(text)) {
    return TraversalStep(LiteralValue::Number(text), step.range);
  }
  Fail("Invalid legacy index syntax",
          inSplat ? "When using the legacy index syntax, chaining two indexes together is not "
                    "permitted. Use the proper index syntax with a full splat expression [*] "
                    "instead, like [1][2]."
                  : "When using the legacy index syntax, chaining two indexes together is not "
                    "permitted. Use the proper index syntax instead, like [0][1].",
          errorAt);
  return step;
}

// True when an index key is a constant that can be a traversal step: a
// literal, or a quoted string without interpolations.
bool SyntaxParser::ConstantKey(const Expression* key, LiteralValue& out) {
  // A quoted key counts only when its template is a single literal part, so "k" qualifies and
  // "${x}" does not. `out` is left as it was when the result is false.
  if (const auto* lit = key->If<LiteralExpr>()) {
    out = lit->value;
    return true;
  }
  if (const auto* tmpl = key->If<TemplateExpr>()) {
    if (tmpl->parts.size() == 1) {
      if (const auto* lit = tmpl->parts[0]->If<LiteralExpr>()) {
        out = lit->value;
        return true;
      }
    }
  }
  return false;
}

// Dispatches on the first token. A "(" that is never closed is reported and recovered to the next
// ")" at its level, and the node then ends at the inner expression.
const Expression* SyntaxParser::ParseTerm() {
  Token t = Peek();
  switch (t.type) {
    case TokenType::kOParen: {
      Read();
      PushNewlines(false);
      const Expression* inner = ParseExpression();
      Token close = Peek();
      if (close.type != TokenType::kCParen) {
        Fail("Unbalanced parentheses",
                "Expected a closing parenthesis to terminate the expression.", R(close));
        RecoverTo(TokenType::kCParen);
        PopNewlines();
        auto* e = arena_.New<ParenthesesExpr>(Between(R(t), inner->range), inner);
        return Finish(e, {inner});
      }
      Read();
      PopNewlines();
      auto* e = arena_.New<ParenthesesExpr>(Between(R(t), R(close)), inner);
      return Finish(e, {inner});
    }
    case TokenType::kNumberLit: {
      Read();
      std::string_view text = Text(t);
      // The lexer accepts forms such as "1.2.3", so each number literal is checked again here. One
      // that fails is replaced by an unknown placeholder.
      if (!ValidNumber(text)) {
        Error("Invalid number literal", "Failed to recognize the value of this number literal.", R(t));
        return Placeholder(R(t));
      }
      return arena_.New<LiteralExpr>(R(t), LiteralValue::Number(text));
    }
    case TokenType::kIdent: {
      std::string_view name = Text(t);
      if (name == "true" || name == "false") {
        Read();
        return arena_.New<LiteralExpr>(R(t), LiteralValue::Bool(name == "true"));
      }
      if (name == "null") {
        Read();
        return arena_.New<LiteralExpr>(R(t), LiteralValue::Null());
      }
      // Any other name is taken as a function call; ParseFunctionCall reads the name and takes the
      // token after it as the "(".
      return ParseFunctionCall();
    }
    case TokenType::kOQuote:
    case TokenType::kOHeredoc:
      return ParseTemplate();
    case TokenType::kOBrack:
      return ParseTupleOrFor();
    case TokenType::kOBrace:
      return ParseObjectOrFor();
    case TokenType::kEOF:
      Fail("Missing expression",
              "Expected the start of an expression, but found the end of the file.", R(t));
      return Placeholder(R(t));
    default:
      Fail("Invalid expression",
           "Expected the start of an expression, but found an invalid expression token.", R(t));
      return Placeholder(R(t));
  }
}

// Arguments are separated by commas, and a comma before the ")" is accepted because the loop then
// meets ")". "..." after an argument sets expandFinal and must come right before ")", as in "f(a,
// b...)". When the file ends inside the call, the close is the kEOF token. A missing separator
// skips to the next ")" at the call's level.
const Expression* SyntaxParser::ParseFunctionCall() {
  Token name = Read();
  Token open = Read();
  PushNewlines(false);
  std::vector<const Expression*> args;
  bool expand = false;
  Token close{};
  while (true) {
    Token t = Peek();
    if (t.type == TokenType::kCParen) {
      close = Read();
      break;
    }
    const Expression* arg = ParseExpression();
    args.push_back(arg);
    Token sep = Peek();
    if (sep.type == TokenType::kEllipsis) {
      Read();
      expand = true;
      Token c = Peek();
      if (c.type != TokenType::kCParen) {
        Fail("Missing closing parenthesis",
                "An expanded function argument (with ...) must be immediately followed by closing "
                "parentheses.",
                R(sep));
        RecoverTo(TokenType::kCParen);
        close = Prev();
        break;
      }
      continue;
    }
    if (sep.type == TokenType::kComma) {
      Read();
      continue;
    }
    if (sep.type == TokenType::kCParen) continue;
    if (sep.type == TokenType::kEOF) {
      Fail("Unterminated function call",
           "There is no closing parenthesis for this function call before the end of the file. "
           "This may be caused by incorrect parethesis nesting elsewhere in this file.",
           Between(R(name), R(open)));
      close = sep;
      break;
    }
    Fail("Missing argument separator",
            "A comma is required to separate each function argument from the next.", R(sep));
    RecoverTo(TokenType::kCParen);
    close = Prev();
    break;
  }
  PopNewlines();
  auto* e = arena_.New<FunctionCallExpr>(Between(R(name), R(close)), Text(name));
  e->args = arena_.CopyArray(args);
  e->expandFinal = expand;
  e->openParen = open.begin;
  e->closeParenBegin = close.begin;
  e->closeParenEnd = close.end;
  // The call's height is one more than its tallest argument, or 1 for "f()".
  return FinishHeight(e, MaxHeight(args));
}

// "[" followed by "for" is a for expression. Items are separated by commas only, since line breaks
// are not significant inside brackets. A trailing comma is accepted, as in "[1, 2,]".
const Expression* SyntaxParser::ParseTupleOrFor() {
  Token open = Read();
  PushNewlines(false);
  if (IsForStart()) {
    const Expression* e = ParseFor(open, TokenType::kCBrack);
    PopNewlines();
    return e;
  }
  std::vector<const Expression*> items;
  Token close{};
  while (true) {
    Token t = Peek();
    if (t.type == TokenType::kCBrack) {
      close = Read();
      break;
    }
    items.push_back(ParseExpression());
    Token sep = Peek();
    if (sep.type == TokenType::kComma) {
      Read();
      continue;
    }
    if (sep.type == TokenType::kCBrack) continue;
    if (sep.type == TokenType::kEOF) {
      Fail("Unterminated tuple constructor expression",
           "There is no corresponding closing bracket before the end of the file. This may be "
           "caused by incorrect bracket nesting elsewhere in this file.",
           R(open));
      close = sep;
      break;
    }
    Fail("Missing item separator", "Expected a comma to mark the beginning of the next item.",
            R(sep));
    RecoverTo(TokenType::kCBrack);
    close = Prev();
    break;
  }
  PopNewlines();
  auto* e = arena_.New<TupleExpr>(Between(R(open), R(close)));
  e->items = arena_.CopyArray(items);
  e->openRange = R(open);
  return FinishHeight(e, MaxHeight(items));
}

// The "for" test runs with newlines ignored, so "{", a line break and then "for" is still a for
// expression. The object itself then makes newlines significant, because its items may be
// separated by commas or line breaks. Both "=" and ":" separate a key from its value.
const Expression* SyntaxParser::ParseObjectOrFor() {
  Token open = Read();
  PushNewlines(false);
  if (IsForStart()) {
    const Expression* e = ParseFor(open, TokenType::kCBrace);
    PopNewlines();
    return e;
  }
  PopNewlines();
  PushNewlines(true);
  std::vector<ObjectItem> items;
  Token close{};
  uint16_t h = 0;
  while (true) {
    Token t = Peek();
    if (t.type == TokenType::kNewline) {
      Read();
      continue;
    }
    if (t.type == TokenType::kCBrace) {
      close = Read();
      break;
    }
    const Expression* keyExpr = ParseExpression();
    // A key written in parentheses is flagged with forceNonLiteral. h tracks the tallest key or
    // value for the object's height.
    bool force = keyExpr->kind == ExprKind::kParentheses;
    auto* key = arena_.New<ObjectKeyExpr>(keyExpr->range, keyExpr);
    key->forceNonLiteral = force;
    Finish(key, {keyExpr});
    Token eq = Peek();
    if (eq.type != TokenType::kEqual && eq.type != TokenType::kColon) {
      Fail("Missing key/value separator",
           "Expected an equals sign (\"=\") to mark the beginning of the attribute value.", R(eq));
      RecoverTo(TokenType::kCBrace);
      close = Prev();
      break;
    }
    Read();
    const Expression* value = ParseExpression();
    items.push_back(ObjectItem{key, value});
    h = std::max({h, key->height, value->height});
    Token sep = Peek();
    if (sep.type == TokenType::kComma || sep.type == TokenType::kNewline) {
      Read();
      continue;
    }
    if (sep.type == TokenType::kCBrace) continue;
    if (sep.type == TokenType::kEOF) {
      Fail("Unterminated object constructor expression",
           "There is no corresponding closing brace before the end of the file. This may be "
           "caused by incorrect brace nesting elsewhere in this file.",
           R(open));
      close = sep;
      break;
    }
    Fail("Missing attribute separator",
            "Expected a newline or comma to mark the beginning of the next attribute.", R(sep));
    RecoverTo(TokenType::kCBrace);
    close = Prev();
    break;
  }
  PopNewlines();
  auto* e = arena_.New<ObjectExpr>(Between(R(open), R(close)));
  e->items = arena_.CopyArray(items);
  e->openRange = R(open);
  return FinishHeight(e, h);
}

// "for" is an ordinary identifier token, so any "[" or "{" whose first token is the name for
// starts a for expression.
bool SyntaxParser::IsForStart() {
  Token t = Peek();
  return t.type == TokenType::kIdent && Text(t) == "for";
}

// At "for" after "[" or "{": [for k, v in coll : value if cond] or
// {for k, v in coll : key => value... if cond}.
const Expression* SyntaxParser::ParseFor(const Token& open, TokenType closeType) {
  // One name declares the value variable. With two, as in "[for k, v in m : v]", the first becomes
  // keyVar and the second valVar. Errors before the colon abandon the ForExpr: the parser skips to
  // the closer and returns a placeholder from the opener to the last token read. Errors after the
  // colon, such as a key expression in a tuple, are reported but leave a complete node.
  bool object = closeType == TokenType::kCBrace;
  Read();  // for
  auto* e = arena_.New<ForExpr>(R(open));
  e->openRange = R(open);
  auto fail = [&](const Token& at, std::string_view detail) -> const Expression* {
    Fail("Invalid 'for' expression", std::string(detail), R(at));
    RecoverTo(closeType);
    return Placeholder(Between(R(open), R(Prev())));
  };
  Token name1 = Peek();
  if (name1.type != TokenType::kIdent) return fail(name1, "For expression requires variable name after 'for'.");
  Read();
  e->valVar = Text(name1);
  if (Peek().type == TokenType::kComma) {
    Read();
    Token name2 = Peek();
    if (name2.type != TokenType::kIdent) {
      return fail(name2, "For expression requires value variable name after comma.");
    }
    Read();
    e->keyVar = e->valVar;
    e->valVar = Text(name2);
  }
  Token in = Peek();
  if (in.type != TokenType::kIdent || Text(in) != "in") {
    return fail(in, "For expression requires the 'in' keyword after its name declarations.");
  }
  Read();
  e->collection = ParseExpression();
  Token colon = Peek();
  if (colon.type != TokenType::kColon) {
    return fail(colon, "For expression requires a colon after the collection expression.");
  }
  Read();
  // The errors below leave a complete for expression behind.
  auto semantic = [&](SrcRange at, const char* detail) {
    Fail("Invalid 'for' expression", detail, at);
  };
  const Expression* first = ParseExpression();
  if (Peek().type == TokenType::kFatArrow) {
    Read();
    e->keyExpr = first;
    e->valueExpr = ParseExpression();
    if (!object) semantic(first->range, "Key expression is not valid when building a tuple.");
  } else {
    e->valueExpr = first;
    if (object) semantic(first->range, "Key expression is required when building an object.");
  }
  if (Peek().type == TokenType::kEllipsis) {
    Token dots = Read();
    e->group = true;
    if (!object) semantic(R(dots), "Grouping ellipsis (...) cannot be used when building a tuple.");
  }
  Token ifTok = Peek();
  if (ifTok.type == TokenType::kIdent && Text(ifTok) == "if") {
    Read();
    e->condition = ParseExpression();
  }
  Token close = Peek();
  if (close.type != closeType) {
    Fail("Invalid 'for' expression", "Extra characters after the end of the 'for' expression.",
            R(close));
    RecoverTo(closeType);
    close = Prev();
  } else {
    Read();
  }
  e->closeRange = R(close);
  e->range = Between(R(open), R(close));
  // Finish skips null children, so a missing key expression or condition does not count toward the
  // height.
  return Finish(e, {e->collection, e->keyExpr, e->valueExpr, e->condition});
}

// ---- nodes ----

void SyntaxParser::Fail(std::string summary, std::string detail, SrcRange subject) {
  // errors_ counts every failure, reported or not; the snapshots in expression parsing compare
  // against it. A diagnostic is added only when neither recovery_ nor gaveUp_ is set, and each one
  // added goes through CountShown. Setting recovery_ keeps the follow-on errors of the same
  // mistake quiet while it stays set.
  ++errors_;
  if (!recovery_ && !gaveUp_) {
    diags_.AddError(std::move(summary), std::move(detail), map_.Resolve(subject));
    CountShown();
  }
  recovery_ = true;
}

// An unknown literal stands in for a failed expression, so callers can still read its range.
const Expression* SyntaxParser::Placeholder(SrcRange r) {
  return arena_.New<LiteralExpr>(r, LiteralValue::Unknown());
}

// Null children are skipped. Example: children of heights 2 and 5 give the node height 6.
const Expression* SyntaxParser::Finish(Expression* e, std::initializer_list<const Expression*> children) {
  uint16_t h = 0;
  for (const Expression* c : children) {
    if (c != nullptr) h = std::max(h, c->height);
  }
  return FinishHeight(e, h);
}

uint16_t SyntaxParser::MaxHeight(const std::vector<const Expression*>& children) {
  uint16_t h = 0;
  for (const Expression* c : children) h = std::max(h, c->height);
  return h;
}

// A node whose tallest child already has height kMaxNestingDepth is replaced by a placeholder, and
// the too-deep error is raised.
const Expression* SyntaxParser::FinishHeight(Expression* e, uint16_t childHeight) {
  if (childHeight >= kMaxNestingDepth) {
    TooDeepError(e->range);
    return Placeholder(e->range);
  }
  e->height = static_cast<uint16_t>(childHeight + 1);
  return e;
}

// Only the first too-deep node in a parse is reported. tooDeep_ stays set, and recovery_ quiets
// the errors that follow.
void SyntaxParser::TooDeepError(SrcRange r) {
  if (!tooDeep_) {
    diags_.AddError("Nesting too deep",
                    fmt::format("This configuration is nested more than {} levels deep, which is "
                                "more than the parser accepts.",
                                kMaxNestingDepth),
                    map_.Resolve(r));
  }
  tooDeep_ = true;
  recovery_ = true;
}

// ---- entry points ----

namespace {

// The lexer's tokens without comments, filtered in place.
std::vector<Token> ParserTokens(std::vector<Token> tokens, std::string_view src) {
  // Block comments are dropped. A line comment becomes a kNewline with the comment's range, so "a
  // = 1 # note" still ends the attribute. A comment on the last line without a line break is
  // dropped too. The vector is taken by value and compacted in place.
  size_t out = 0;
  for (const Token& t : tokens) {
    if (t.type != TokenType::kComment) {
      tokens[out++] = t;
      continue;
    }
    // A line comment ends with its line break and so stands for the end of
    // the line.
    std::string_view text = t.Text(src);
    if (text.empty() || text.back() != '\n') continue;
    tokens[out++] = Token{TokenType::kNewline, t.begin, t.end};
  }
  tokens.resize(out);
  return tokens;
}

// Ranges hold 32-bit byte offsets.
bool TooLarge(const std::string& src, Diagnostics& diags) {
  // Sizes from UINT32_MAX up are rejected, since token positions are 32-bit offsets. The callers
  // then parse an empty source, and this diagnostic has no range.
  if (src.size() < UINT32_MAX) return false;
  diags.AddError("File too large", "Configuration files of 4 GiB and more are not supported.",
                 std::nullopt);
  return true;
}

// Lexes the file's source and readies a parser over the tokens with the
// error budget the lexer's errors leave. A source with too many errors is
// not read to its end; `diags` then says so.
class BoundedParse {
 public:
  // Lexer diagnostics are added before any parser error. The parser's budget is kMaxFileErrors
  // minus the lexer diagnostics shown, or 0 when the lexer stopped or already used it all. shown
  // counts diagnostics, not error tokens, so repeated semicolons count once.
  BoundedParse(File& file, Diagnostics& diags) : diags_(diags) {
    bool lexerStopped = false;
    std::vector<Token> lexed = LexConfig(file.source(), kMaxFileErrors, &lexerStopped);
    Diagnostics lexErrors = CheckTokens(lexed, file.map());
    const size_t shown = lexErrors.size();
    diags.Append(std::move(lexErrors));
    // The stop position is the zero-length kEOF that the lexer put where it stopped.
    if (lexerStopped) stopAt_ = file.map().Resolve(lexed.back().begin, lexed.back().end);
    parser_.emplace(file, ParserTokens(std::move(lexed), file.source()), diags);
    parser_->SetErrorBudget(lexerStopped || shown >= kMaxFileErrors ? 0 : kMaxFileErrors - shown);
    map_ = &file.map();
  }

  SyntaxParser& parser() { return *parser_; }

  // Adds the note that reading stopped, when it did.
  void Finish() {
    // Called after parsing. The stop position comes from the lexer when it stopped, and otherwise
    // from the parser. The diagnostics are then marked truncated.
    if (!parser_->GaveUp()) return;
    Range at = stopAt_ ? *stopAt_ : map_->Resolve(parser_->StopRange());
    diags_.AddError("Too many errors", "This file has too many errors; the rest of it was not read.", at);
    diags_.MarkTruncated();
  }

 private:
  Diagnostics& diags_;
  std::optional<SyntaxParser> parser_;
  std::optional<Range> stopAt_;
  const SourceMap* map_ = nullptr;
};

}  // namespace

// The returned File owns the source and the arena that the body's nodes and string views point
// into. An oversized source is parsed as empty, giving an empty body plus the size error.
std::shared_ptr<const File> ParseConfig(std::string src, std::string_view filename,
                                        Diagnostics& diags) {
  if (TooLarge(src, diags)) src.clear();
  auto file = std::make_shared<File>(std::string(filename), std::move(src));
  BoundedParse parse(*file, diags);
  file->set_body(parse.parser().ParseFileBody());
  parse.Finish();
  return file;
}

// The file gets an empty Body, as no configuration body is parsed here. The expression's nodes
// live in the file's arena.
ExprPtr ParseExpression(std::string src, std::string_view filename, Diagnostics& diags) {
  if (TooLarge(src, diags)) src.clear();
  auto file = std::make_shared<File>(std::string(filename), std::move(src));
  BoundedParse parse(*file, diags);
  const Expression* e = parse.parser().ParseWholeExpression();
  parse.Finish();
  auto* body = file->arena().New<Body>();
  file->set_body(body);
  return file->Share(e);
}

// Newlines are not significant, so the expression may span lines. Any token left before kEOF is
// reported as extra characters.
const Expression* SyntaxParser::ParseWholeExpression() {
  PushNewlines(false);
  const Expression* e = ParseExpression();
  Token end = Peek();
  if (end.type != TokenType::kEOF) {
    Fail("Extra characters after expression",
         "An expression was successfully parsed, but extra characters were found after it.", R(end));
  }
  PopNewlines();
  return e;
}

}  // namespace quodra::platform::hcl
