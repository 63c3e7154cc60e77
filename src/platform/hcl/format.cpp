#include "platform/hcl/format.h"

#include <algorithm>
#include <vector>

#include "platform/hcl/lexer.h"
#include "platform/hcl/unicode.h"

namespace quodra::platform::hcl {

namespace {

struct FmtToken {
  TokenType type;
  std::string_view text;
  size_t spaces = 0;  // blanks written before the token
};

// One line of output: tokens up to and including its line break. Within
// the line, [0, assign) is the lead (the name of an attribute, say),
// [assign, comment) the "=" and its value, [comment, end) a trailing
// comment; assign == comment when there is no assignment cell and comment
// == end when there is no comment cell.
struct FmtLine {
  size_t begin;
  size_t end;
  size_t assign;
  size_t comment;
};

bool EndsLine(const FmtToken& t) {
  return t.type == TokenType::kNewline ||
         (t.type == TokenType::kComment && !t.text.empty() && t.text.back() == '\n');
}

int BracketChange(TokenType t) {
  switch (t) {
    case TokenType::kOBrace:
    case TokenType::kOBrack:
    case TokenType::kOParen:
    case TokenType::kTemplateInterp:
    case TokenType::kTemplateControl:
      return 1;
    case TokenType::kCBrace:
    case TokenType::kCBrack:
    case TokenType::kCParen:
    case TokenType::kTemplateSeqEnd:
      return -1;
    default:
      return 0;
  }
}

// The bracket balance of toks[from, to); with `stopAtHeredoc` not looking
// into a heredoc.
int NetBrackets(const std::vector<FmtToken>& toks, size_t from, size_t to, bool stopAtHeredoc) {
  int net = 0;
  for (size_t i = from; i < to; ++i) {
    net += BracketChange(toks[i].type);
    if (stopAtHeredoc && toks[i].type == TokenType::kOHeredoc) break;
  }
  return net;
}

// Tokens after which a "-" is a negation rather than a subtraction (with
// the start of a line).
bool NegationContext(TokenType t) {
  switch (t) {
    case TokenType::kNewline:  // the start of the line
    case TokenType::kOParen:
    case TokenType::kOBrace:
    case TokenType::kOBrack:
    case TokenType::kEqual:
    case TokenType::kColon:
    case TokenType::kComma:
    case TokenType::kQuestion:
    case TokenType::kPlus:
    case TokenType::kMinus:
    case TokenType::kStar:
    case TokenType::kSlash:
    case TokenType::kPercent:
    case TokenType::kEqualOp:
    case TokenType::kNotEqual:
    case TokenType::kLessThan:
    case TokenType::kLessThanEq:
    case TokenType::kGreaterThan:
    case TokenType::kGreaterThanEq:
    case TokenType::kAnd:
    case TokenType::kOr:
    case TokenType::kBang:
      return true;
    default:
      return false;
  }
}

bool IsTemplateText(TokenType t) {
  return t == TokenType::kQuotedLit || t == TokenType::kStringLit;
}

// Blanks between `prev` and `next` on one line. `prevPrev` is the token
// before `prev` (kNewline at the start of the line), `prevText` the text of
// `prev`.
size_t SpacesBetween(TokenType prevPrev, TokenType prev, std::string_view prevText,
                     TokenType next) {
  if (prev == TokenType::kIdent && next == TokenType::kOParen) return 0;  // a call
  if (prev == TokenType::kDot || next == TokenType::kDot) return 0;
  if (next == TokenType::kComma || next == TokenType::kEllipsis) return 0;
  if (prev == TokenType::kComma) return 1;
  // Template text and its delimiters are written as they are.
  if (IsTemplateText(prev) || prev == TokenType::kOQuote || prev == TokenType::kOHeredoc ||
      IsTemplateText(next) || next == TokenType::kCQuote || next == TokenType::kCHeredoc) {
    return 0;
  }
  if (next == TokenType::kOBrack) {
    // "for x in [a, b]": "in" is a keyword, not a value being indexed.
    if (prev == TokenType::kIdent && prevText == "in" && prevPrev == TokenType::kIdent) return 1;
    if (prev == TokenType::kIdent || prev == TokenType::kNumberLit || BracketChange(prev) < 0) {
      return 0;  // an index
    }
  }
  if (prev == TokenType::kMinus) return NegationContext(prevPrev) ? 0 : 1;
  if (prev == TokenType::kBang) return 0;
  if (prev == TokenType::kOBrace || next == TokenType::kCBrace) {
    return prev == TokenType::kOBrace && next == TokenType::kCBrace ? 0 : 1;
  }
  // An object alone in an interpolation keeps its braces apart from the
  // interpolation's: "${ { a = 1 } }".
  if ((prev == TokenType::kTemplateInterp || prev == TokenType::kTemplateControl) &&
      next == TokenType::kOBrace) {
    return 1;
  }
  if (prev == TokenType::kCBrace && next == TokenType::kTemplateSeqEnd) return 1;
  if (prev == TokenType::kTemplateSeqEnd &&
      (next == TokenType::kTemplateInterp || next == TokenType::kTemplateControl)) {
    return 0;
  }
  if (BracketChange(prev) > 0 || BracketChange(next) < 0) return 0;
  return 1;
}

// The width of a token as the reader sees it.
size_t Columns(std::string_view text) { return CountGraphemes(text); }

class Formatter {
 public:
  explicit Formatter(std::string_view src) {
    uint32_t prevEnd = 0;
    for (const Token& t : LexConfig(src)) {
      if (t.type == TokenType::kEOF) {
        // Blanks at the very end of the file are kept (each as one space),
        // as the reference layout does.
        size_t blanks = 0;
        for (uint32_t i = prevEnd; i < t.begin; ++i) {
          if (src[i] == ' ' || src[i] == '\t') ++blanks;
        }
        toks_.push_back(FmtToken{t.type, {}, blanks});
        break;
      }
      toks_.push_back(FmtToken{t.type, t.Text(src)});
      prevEnd = t.end;
    }
  }

  std::string Run() {
    SplitLines();
    Indent();
    Space();
    AlignAssignments();
    AlignComments();
    std::string out;
    out.reserve(toks_.size() * 6);
    for (const FmtToken& t : toks_) {
      out.append(t.spaces, ' ');
      out.append(t.text);
    }
    return out;
  }

 private:
  void SplitLines() {
    size_t begin = 0;
    for (size_t i = 0; i <= toks_.size(); ++i) {
      if (i < toks_.size() && !EndsLine(toks_[i])) continue;
      size_t end = i < toks_.size() ? i + 1 : i;
      if (end > begin) lines_.push_back(MakeLine(begin, end));
      begin = end;
    }
  }

  FmtLine MakeLine(size_t begin, size_t end) {
    FmtLine line{begin, end, end, end};
    // The content ends before the line break (or the end of the file).
    size_t content = end;
    if (content > begin && (toks_[content - 1].type == TokenType::kNewline ||
                            toks_[content - 1].type == TokenType::kEOF)) {
      --content;
    }
    line.assign = line.comment = content;
    // A comment that ends the line after something else is the comment
    // cell. (A line comment carries the line break with it; a block comment
    // followed by a line break stays part of the content.)
    if (content - begin > 1 && toks_[content - 1].type == TokenType::kComment &&
        (content == end || toks_[content].type == TokenType::kEOF)) {
      line.assign = line.comment = content - 1;
    }
    // The first "=" (not at the start) opens the assignment cell, when the
    // value is complete on this line.
    for (size_t i = begin + 1; i < line.comment; ++i) {
      if (toks_[i].type != TokenType::kEqual) continue;
      if (NetBrackets(toks_, i, line.comment, false) == 0) line.assign = i;
      break;
    }
    return line;
  }

  // Indentation follows the brackets a line leaves open: a line that opens
  // brackets indents the following lines one level, however many it
  // opened; lines that close them return to the level of the line that
  // opened them.
  void Indent() {
    std::vector<int> open;  // per indent level: brackets still open
    for (const FmtLine& line : lines_) {
      FmtToken& first = toks_[line.begin];
      if (first.type == TokenType::kNewline || first.type == TokenType::kEOF) continue;
      int net = NetBrackets(toks_, line.begin, line.assign, true) +
                NetBrackets(toks_, line.assign, line.comment, true);
      if (net > 0) {
        first.spaces = 2 * open.size();
        open.push_back(net);
        continue;
      }
      int closed = -net;
      while (closed > 0 && !open.empty()) {
        if (closed >= open.back()) {
          closed -= open.back();
          open.pop_back();
        } else {
          open.back() -= closed;
          closed = 0;
        }
      }
      first.spaces = 2 * open.size();
    }
  }

  void Space() {
    for (const FmtLine& line : lines_) {
      for (size_t i = line.begin + 1; i < line.end; ++i) {
        FmtToken& t = toks_[i];
        if (t.type == TokenType::kEOF) continue;
        if (t.type == TokenType::kNewline) {
          t.spaces = 0;
          continue;
        }
        TokenType prevPrev = i >= line.begin + 2 ? toks_[i - 2].type : TokenType::kNewline;
        t.spaces = SpacesBetween(prevPrev, toks_[i - 1].type, toks_[i - 1].text, t.type);
        if (t.spaces == 0 && WouldJoinNumber(i)) t.spaces = 1;
      }
    }
  }

  // True when writing the number before toks_[i] (a ".") and what follows
  // without blanks would read as one number: "x.0 .1" must not become
  // "x.0.1", whose "0.1" is a fraction, nor "1 .e3" become "1.e3".
  bool WouldJoinNumber(size_t i) const {
    if (toks_[i].type != TokenType::kDot || toks_[i - 1].type != TokenType::kNumberLit) return false;
    if (i + 1 >= toks_.size()) return false;
    const FmtToken& after = toks_[i + 1];
    return after.type == TokenType::kNumberLit ||
           (after.type == TokenType::kIdent && (after.text[0] == 'e' || after.text[0] == 'E'));
  }

  size_t Width(size_t from, size_t to) const {
    size_t w = 0;
    for (size_t i = from; i < to; ++i) w += toks_[i].spaces + Columns(toks_[i].text);
    return w;
  }

  // Consecutive lines with an assignment cell get their "=" in one column;
  // then consecutive lines with a trailing comment get their comments in
  // one column.
  void AlignAssignments() {
    AlignColumn([](const FmtLine& l) { return l.assign < l.comment; },
                [](const FmtLine& l) { return l.assign; });
  }
  void AlignComments() {
    AlignColumn([this](const FmtLine& l) { return l.comment < ContentEnd(l); },
                [](const FmtLine& l) { return l.comment; });
  }

  // Within each run of consecutive lines that `has` a cell, pads the token
  // `cell` starts with so that all those tokens start one blank after the
  // widest text before them.
  template <typename Has, typename Cell>
  void AlignColumn(Has has, Cell cell) {
    size_t start = 0;
    for (size_t k = 0; k <= lines_.size(); ++k) {
      if (k < lines_.size() && has(lines_[k])) continue;
      size_t widest = 0;
      for (size_t j = start; j < k; ++j) widest = std::max(widest, Width(lines_[j].begin, cell(lines_[j])));
      for (size_t j = start; j < k; ++j) {
        toks_[cell(lines_[j])].spaces = 1 + widest - Width(lines_[j].begin, cell(lines_[j]));
      }
      start = k + 1;
    }
  }

  size_t ContentEnd(const FmtLine& line) const {
    size_t end = line.end;
    if (end > line.begin && (toks_[end - 1].type == TokenType::kNewline ||
                             toks_[end - 1].type == TokenType::kEOF)) {
      --end;
    }
    return end;
  }

  std::vector<FmtToken> toks_;
  std::vector<FmtLine> lines_;
};

}  // namespace

std::string Format(std::string_view src) {
  // Token offsets are 32-bit; such a file cannot have been parsed either.
  if (src.size() >= UINT32_MAX) return std::string(src);
  return Formatter(src).Run();
}

}  // namespace quodra::platform::hcl
