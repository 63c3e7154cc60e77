// Templates: quoted strings and heredocs, with interpolations, directives
// and strip markers.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/format.h"
#include "base/hex.h"
#include "base/strings.h"
#include "platform/hcl/suggest.h"
#include "platform/hcl/syntax_parser.h"
#include "platform/hcl/unicode.h"

namespace quodra::platform::hcl {

namespace {

using base::HexValue;

// ASCII takes a fast path: space and the controls tab through carriage return (\t \n \v \f \r);
// any other character is checked against ICU's White_Space property.
bool IsSpaceRune(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(r));
}

// The byte length of the leading white space of `s`, and how many
// characters it holds.
size_t LeadingSpace(std::string_view s, size_t* chars) {
  // Characters are counted too because FlushHeredoc measures indentation in characters, so a
  // leading U+00A0 (two bytes in UTF-8) counts as 1.
  size_t i = 0, n = 0;
  while (i < s.size()) {
    int size = 1;
    char32_t r = base::DecodeRune(s.substr(i), size);
    if (!IsSpaceRune(r)) break;
    i += static_cast<size_t>(size);
    ++n;
  }
  if (chars != nullptr) *chars = n;
  return i;
}

std::string TrimLeftSpace(const std::string& s) { return s.substr(LeadingSpace(s, nullptr)); }

std::string TrimRightSpace(const std::string& s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    int size = 1;
    char32_t r = base::DecodeRune(std::string_view(s).substr(start, end - start), size);
    if (!IsSpaceRune(r)) break;
    end = start;
  }
  return s.substr(0, end);
}

// Replaces the escaped openers "$${" and "%%{" by "${" and "%{".
std::string UnescapeOpeners(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Two bytes must follow the first: "$${" becomes "${", while "$$" at the end or "$$x" is
    // copied unchanged.
    if ((s[i] == '$' || s[i] == '%') && i + 2 < s.size() && s[i + 1] == s[i] && s[i + 2] == '{') {
      out += s[i];
      out += '{';
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::string DecodeQuotedLit(std::string_view text, uint32_t begin, Diagnostics& diags,
                            const SourceMap& map) {
  std::string out;
  out.reserve(text.size());
  // Token offsets become source offsets, so an error points at the escape itself, not at the whole
  // string.
  auto escapeRange = [&](size_t from, size_t to) {
    return map.Resolve(begin + static_cast<uint32_t>(from), begin + static_cast<uint32_t>(to));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if ((c == '$' || c == '%') && i + 2 < text.size() && text[i + 1] == c && text[i + 2] == '{') {
      out += c;
      out += '{';
      i += 2;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    char e = text[i + 1];
    switch (e) {
      case 'n': out += '\n'; ++i; continue;
      case 'r': out += '\r'; ++i; continue;
      case 't': out += '\t'; ++i; continue;
      case '"': out += '"'; ++i; continue;
      case '\\': out += '\\'; ++i; continue;
      case 'u':
      case 'U': {
        size_t want = e == 'u' ? 4 : 8;
        size_t j = i + 2;
        uint32_t cp = 0;
        while (j < text.size() && j - (i + 2) < want && HexValue(text[j]) >= 0) {
          cp = cp * 16 + static_cast<uint32_t>(HexValue(text[j]));
          ++j;
        }
        if (j - (i + 2) < want) {
          diags.AddError("Invalid escape sequence",
                         fmt::format("The \\{} escape sequence must be followed by {} hexadecimal "
                                     "digits.",
                                     e, e == 'u' ? "four" : "eight"),
                         escapeRange(i, j));
          out.append(text.substr(i, j - i));  // kept as written
          i = j - 1;
          continue;
        }
        // Surrogate halves and values past U+10FFFF have no UTF-8 encoding, so "\U00110000" is
        // reported and kept as written.
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
          diags.AddError("Invalid escape sequence",
                         fmt::format("Cannot encode character U+{:04x} in UTF-8.", cp),
                         escapeRange(i, j));
          out.append(text.substr(i, j - i));
          i = j - 1;
          continue;
        }
        base::AppendRune(out, static_cast<char32_t>(cp));
        i = j - 1;
        continue;
      }
      default: {
        // The selector is decoded as a whole character so that a multi-byte one is quoted and
        // skipped intact; "\q" reports an error and leaves just "q".
        int size = 1;
        base::DecodeRune(text.substr(i + 1), size);
        diags.AddError("Invalid escape sequence",
                       fmt::format("The symbol {} is not a valid escape sequence selector.",
                                   base::Quote(text.substr(i + 1, static_cast<size_t>(size)))),
                       escapeRange(i, i + 1 + static_cast<size_t>(size)));
        out.append(text.substr(i + 1, static_cast<size_t>(size)));  // the selector alone
        i += static_cast<size_t>(size);
        continue;
      }
    }
  }
  return NormalizeNFC(out);
}

// One piece of a template, in source order. Directives are flat items here; BuildParts later pairs
// if/else/endif and for/endfor into nested expressions.
struct SyntaxParser::TemplateItem {
  enum Kind { kLiteral, kInterp, kIf, kElse, kEndIf, kFor, kEndFor };
  TemplateItem(Kind k, SrcRange r) : kind(k), range(r) {}
  Kind kind;
  // Literal: its token (less any indentation a flush heredoc removed);
  // interpolation: the expression's; directive: "%{" through "}".
  SrcRange range;
  std::string value;                 // literal text
  std::string_view raw;              // literal: the source text it was decoded from
  const Expression* expr = nullptr;  // interpolation, if condition, for collection
  std::string_view keyVar, valVar;   // for
  bool stripLeft = false;            // "${~" / "%{~"
  bool stripRight = false;           // "~}"
  bool lineStart = false;            // heredoc literal at the start of a line
};

namespace {

// The numbers are TemplateItem::Kind values, kIf at 2 through kEndFor at 6; a literal or
// interpolation gives an empty name.
std::string_view DirectiveName(int kind) {
  switch (kind) {
    case 2: return "if";
    case 3: return "else";
    case 4: return "endif";
    case 5: return "for";
    case 6: return "endfor";
  }
  return "";
}

}  // namespace

const Expression* SyntaxParser::ParseTemplate() {
  Token open = Read();
  bool heredoc = open.type == TokenType::kOHeredoc;
  std::vector<TemplateItem> items;
  Token close = open;
  // Line breaks count as tokens while the template is read; each ${ } and %{ } turns this off for
  // its own contents.
  PushNewlines(true);
  bool closed = ReadTemplateItems(heredoc, items, close);
  PopNewlines();
  // Indentation is removed before strip markers trim, so a "~" trims what is left once the common
  // indent is gone.
  if (heredoc && Text(open).substr(0, 3) == "<<-") FlushHeredoc(items);
  StripMarkers(items);

  size_t i = 0;
  std::vector<const Expression*> parts = BuildParts(items, i, /*nested=*/false, close);
  SrcRange range = Between(R(open), R(close));
  // An unclosed template ends at the last token consumed, because `close` is then not a closing
  // marker.
  if (!closed) range = Between(R(open), R(Prev()));
  // A quoted string that is exactly one interpolation, such as "${var.x}", becomes a wrap of that
  // expression rather than a one-part template; heredocs never take this path.
  if (!heredoc && parts.size() == 1 && items.size() == 1 && items[0].kind == TemplateItem::kInterp) {
    auto* wrap = arena_.New<TemplateWrapExpr>(range, parts[0]);
    return Finish(wrap, {parts[0]});
  }
  auto* t = arena_.New<TemplateExpr>(range);
  // An empty template, "" for instance, still gets one part: an empty string of zero width at the
  // end of the closing token.
  if (parts.empty()) {
    parts.push_back(arena_.New<LiteralExpr>(map_.Src(close.end, close.end),
                                            LiteralValue::String({})));
  }
  t->parts = arena_.CopyArray(parts);
  return FinishHeight(t, MaxHeight(parts));
}

// Reads the template's tokens into items, up to and including the closing
// quote or heredoc marker (`close`). Returns false when the template is not
// closed; `close` is then the token found instead.
bool SyntaxParser::ReadTemplateItems(bool heredoc, std::vector<TemplateItem>& items, Token& close) {
  TokenType litType = heredoc ? TokenType::kStringLit : TokenType::kQuotedLit;
  TokenType endType = heredoc ? TokenType::kCHeredoc : TokenType::kCQuote;
  while (true) {
    Token t = PeekRaw();
    if (t.type == litType) {
      ++next_;
      TemplateItem item(TemplateItem::kLiteral, R(t));
      // Heredoc literals only turn "$${" and "%%{" back into openers; quoted literals also decode
      // backslash escapes.
      item.value = heredoc ? NormalizeNFC(UnescapeOpeners(Text(t)))
                           : DecodeQuotedLit(Text(t), t.begin, diags_, map_);
      item.raw = Text(t);
      item.lineStart = heredoc && (t.begin == 0 || src_[t.begin - 1] == '\n');
      items.push_back(std::move(item));
      continue;
    }
    if (t.type == endType) {
      ++next_;
      close = t;
      return true;
    }
    if (t.type == TokenType::kTemplateInterp) {
      ++next_;
      TemplateItem item(TemplateItem::kInterp, R(t));
      // The opener is "${" or, with a strip marker, the three bytes "${~"; likewise "~}" is the
      // two-byte closer.
      item.stripLeft = Text(t).size() == 3;
      // The expression inside the braces may span lines, so line breaks are skipped until the
      // closing brace has been peeked.
      PushNewlines(false);
      item.expr = ParseExpression();
      item.range = item.expr->range;
      Token end = Peek();
      PopNewlines();
      if (end.type == TokenType::kTemplateSeqEnd) {
        ++next_;
        item.stripRight = Text(end).size() == 2;
        items.push_back(std::move(item));
        continue;
      }
      items.push_back(std::move(item));
      // The closing brace is missing entirely: the rest up to the template's closer is skipped and
      // the template is reported unclosed, with `close` the last token consumed.
      if (end.type == TokenType::kOQuote || end.type == TokenType::kCQuote ||
          end.type == TokenType::kEOF) {
        Fail("Unclosed template interpolation sequence",
                fmt::format("There is no closing brace for this interpolation sequence before the "
                            "end of the {}. This might be caused by incorrect nesting inside the "
                            "given expression.",
                            end.type == TokenType::kEOF ? "file" : "quoted template"),
                R(t));
        RecoverTo(endType);
        close = Prev();
        return false;
      }
      Fail("Extra characters after interpolation expression",
              "Expected a closing brace to end the interpolation expression, but found extra "
              "characters.\n\nThis can happen when you include interpolation syntax for another "
              "language, such as shell scripting, but forget to escape the interpolation start "
              "token. If this is an embedded sequence for another language, escape it by starting "
              "with \"$${\" instead of just \"${\".",
              R(end));
      // Extra tokens before the brace: skip to the "}" and keep reading items, since this item is
      // already recorded.
      RecoverTo(TokenType::kTemplateSeqEnd);
      continue;
    }
    if (t.type == TokenType::kTemplateControl) {
      ReadDirective(items);
      continue;
    }
    // Any token other than a literal, the closer, an interpolation or a directive means the closer
    // never came.
    Fail("Unterminated template string", "No closing marker was found for the string.", R(t));
    RecoverTo(endType);
    close = Prev();
    return false;
  }
}

// At "%{": reads one directive into `items` (nothing when it is malformed).
void SyntaxParser::ReadDirective(std::vector<TemplateItem>& items) {
  Token open = PeekRaw();
  ++next_;
  // Directive contents may span lines; every return path pops this mode again, the error paths
  // through `bad`.
  PushNewlines(false);
  // The kind is a placeholder until the keyword is read; a malformed directive is never pushed, so
  // it leaves no item.
  TemplateItem item(TemplateItem::kIf, R(open));
  item.stripLeft = Text(open).size() == 3;
  Token kw = Peek();
  if (kw.type != TokenType::kIdent) {
    Fail("Invalid template directive",
            "A template directive keyword (\"if\", \"for\", etc) is expected at the beginning of a "
            "%{ sequence.",
            R(kw));
    RecoverTo(TokenType::kTemplateSeqEnd);
    PopNewlines();
    return;
  }
  std::string_view name = Text(kw);
  auto bad = [&](std::string_view summary, std::string detail, const Token& at) {
    Fail(std::string(summary), std::move(detail), R(at));
    RecoverTo(TokenType::kTemplateSeqEnd);
    PopNewlines();
  };
  Read();
  if (name == "if") {
    item.kind = TemplateItem::kIf;
    item.expr = ParseExpression();
  } else if (name == "else") {
    item.kind = TemplateItem::kElse;
  } else if (name == "endif") {
    item.kind = TemplateItem::kEndIf;
  } else if (name == "endfor") {
    item.kind = TemplateItem::kEndFor;
  } else if (name == "for") {
    item.kind = TemplateItem::kFor;
    Token n1 = Peek();
    if (n1.type != TokenType::kIdent) {
      return bad("Invalid 'for' directive", "For directive requires variable name after 'for'.", n1);
    }
    Read();
    item.valVar = Text(n1);
    if (Peek().type == TokenType::kComma) {
      Read();
      Token n2 = Peek();
      if (n2.type != TokenType::kIdent) {
        return bad("Invalid 'for' directive", "For directive requires value variable name after comma.",
                   n2);
      }
      Read();
      // With two names the first is the key: "%{ for k, v in m }" gives keyVar k and valVar v;
      // with one name it is the value.
      item.keyVar = item.valVar;
      item.valVar = Text(n2);
    }
    Token in = Peek();
    if (in.type != TokenType::kIdent || Text(in) != "in") {
      return bad("Invalid 'for' directive", "For directive requires 'in' keyword after names.", in);
    }
    Read();
    item.expr = ParseExpression();
  } else {
    std::string detail = fmt::format("{} is not a valid template control keyword.", base::Quote(name));
    // "iff" is one edit from "if", which the detail then suggests.
    std::string_view suggestion = NameSuggestion(name, {"if", "else", "endif", "for", "endfor"});
    if (!suggestion.empty()) detail += fmt::format(" Did you mean {}?", base::Quote(suggestion));
    return bad("Invalid template control keyword", detail, kw);
  }
  Token end = Peek();
  // Extra characters are reported but the item is still kept, its range ending at the last skipped
  // token, so if/endif pairing stays balanced.
  if (end.type != TokenType::kTemplateSeqEnd) {
    Fail(fmt::format("Extra characters in {} marker", name),
            "Expected a closing brace to end the sequence, but found extra characters.", R(end));
    RecoverTo(TokenType::kTemplateSeqEnd);
    item.range = Between(R(open), R(Prev()));
  } else {
    Read();
    item.stripRight = Text(end).size() == 2;
    item.range = Between(R(open), R(end));
  }
  PopNewlines();
  items.push_back(std::move(item));
}

// "<<-" heredocs lose the indentation their lines share: the least leading
// white space of the lines that are not blank is removed from every such
// line. A line that starts with an interpolation or directive has none.
void SyntaxParser::FlushHeredoc(std::vector<TemplateItem>& items) {
  // First pass: the least indentation, in characters, over literals that start a line and are not
  // blank. Any interpolation or directive at a line start makes it 0, and then nothing is removed.
  size_t minIndent = SIZE_MAX;
  // Blank means only white space, up to and including a final line break.
  auto blankLine = [](const std::string& v) {
    return !v.empty() && v.back() == '\n' && LeadingSpace(v, nullptr) == v.size();
  };
  bool atLineStart = true;
  for (const TemplateItem& it : items) {
    if (atLineStart) {
      if (it.kind == TemplateItem::kLiteral) {
        if (!blankLine(it.value)) {
          size_t chars = 0;
          LeadingSpace(it.value, &chars);
          minIndent = std::min(minIndent, chars);
        }
      } else {
        minIndent = 0;
      }
    }
    // The next item starts a line only when this one is a literal ending in a line break.
    atLineStart = it.kind == TemplateItem::kLiteral && !it.value.empty() && it.value.back() == '\n';
  }
  if (minIndent == SIZE_MAX || minIndent == 0) return;
  atLineStart = true;
  // Lines "    a\n" and "  b\n" give minIndent 2 and become "  a\n" and "b\n".
  for (TemplateItem& it : items) {
    bool wasStart = atLineStart;
    if (it.kind == TemplateItem::kLiteral) {
      atLineStart = !it.value.empty() && it.value.back() == '\n';
    } else {
      atLineStart = false;
    }
    if (!wasStart || it.kind != TemplateItem::kLiteral || blankLine(it.value)) continue;
    // Remove minIndent characters of white space.
    size_t i = 0;
    // Every literal counted in the first pass has at least minIndent leading white-space
    // characters, so only white space is removed; stepping by character keeps a multi-byte space
    // whole.
    for (size_t n = 0; n < minIndent && i < it.value.size(); ++n) {
      int size = 1;
      base::DecodeRune(std::string_view(it.value).substr(i), size);
      i += static_cast<size_t>(size);
    }
    // Range and raw move by the same bytes, so a literal whose value equalled its source text
    // still does and can be stored as a view of it.
    it.range.begin += static_cast<uint32_t>(i);
    it.value.erase(0, i);
    it.raw = it.raw.substr(std::min(i, it.raw.size()));
  }
}

// "~" markers remove the white space of the literal text next to them.
void SyntaxParser::StripMarkers(std::vector<TemplateItem>& items) {
  for (size_t k = 0; k < items.size(); ++k) {
    const TemplateItem& it = items[k];
    if (it.kind == TemplateItem::kLiteral) continue;
    // "a  ${~ x ~}  b" gives the parts "a", x and "b". Only `value` is trimmed, so a trimmed
    // literal no longer equals `raw` and is copied into the arena.
    if (it.stripLeft && k > 0 && items[k - 1].kind == TemplateItem::kLiteral) {
      items[k - 1].value = TrimRightSpace(items[k - 1].value);
    }
    if (it.stripRight && k + 1 < items.size() && items[k + 1].kind == TemplateItem::kLiteral) {
      items[k + 1].value = TrimLeftSpace(items[k + 1].value);
    }
  }
}

// Builds the parts from items[i] on. Nested (inside a directive) it stops at
// the first else, endif or endfor; at the top level those are unbalanced.
std::vector<const Expression*> SyntaxParser::BuildParts(const std::vector<TemplateItem>& items,
                                                        size_t& i, bool nested, const Token& close) {
  // `i` is shared with the caller: BuildIf and BuildFor advance it past their closing directive,
  // and a nested call returns with `i` on the else, endif or endfor it stopped at, not consumed.
  std::vector<const Expression*> parts;
  while (i < items.size()) {
    const TemplateItem& it = items[i];
    switch (it.kind) {
      case TemplateItem::kLiteral:
        // Literal texts are held with 32-bit lengths; decoding (NFC) can make
        // a text longer than its source, so the limit is checked here too.
        if (it.value.size() >= UINT32_MAX) {
          Error("String too long", "Strings of 4 GiB and more are not supported.", it.range);
          parts.push_back(Placeholder(it.range));
        } else {
          // StoreString reuses the source text when decoding left the literal unchanged, and
          // copies into the arena otherwise.
          parts.push_back(
              arena_.New<LiteralExpr>(it.range, LiteralValue::String(StoreString(it.value, it.raw))));
        }
        ++i;
        break;
      case TemplateItem::kInterp:
        parts.push_back(it.expr);
        ++i;
        break;
      case TemplateItem::kIf:
        parts.push_back(BuildIf(items, i, close));
        break;
      case TemplateItem::kFor:
        parts.push_back(BuildFor(items, i, close));
        break;
      default:
        // At the top level a stray else, endif or endfor becomes a placeholder and is skipped, so
        // building goes on with the next item.
        if (nested) return parts;
        Error(fmt::format("Unexpected {} directive", DirectiveName(it.kind)),
                "The control directives within this template are unbalanced.", it.range);
        parts.push_back(Placeholder(it.range));
        ++i;
        break;
    }
  }
  return parts;
}

// A template of `parts`, or of one empty string at `emptyAt` when there are
// none.
const Expression* SyntaxParser::PartsTemplate(const std::vector<const Expression*>& parts,
                                              uint32_t emptyAt) {
  // In "%{if c}%{endif}" the true branch has no parts and becomes an empty string of zero width at
  // the endif's start.
  if (parts.empty()) {
    SrcRange r = map_.Src(emptyAt, emptyAt);
    auto* t = arena_.New<TemplateExpr>(r);
    std::vector<const Expression*> one{arena_.New<LiteralExpr>(r, LiteralValue::String({}))};
    t->parts = arena_.CopyArray(one);
    return Finish(t, {one[0]});
  }
  auto* t = arena_.New<TemplateExpr>(Between(parts.front()->range, parts.back()->range));
  t->parts = arena_.CopyArray(parts);
  return FinishHeight(t, MaxHeight(parts));
}

const Expression* SyntaxParser::BuildIf(const std::vector<TemplateItem>& items, size_t& i,
                                        const Token& close) {
  const TemplateItem& ifItem = items[i++];
  // Each nested if or for counts one level; past the limit the guard has already reported the
  // error and the if becomes a placeholder.
  DepthGuard guard(*this, ifItem.range);
  if (guard.TooDeep()) return Placeholder(ifItem.range);
  // Only messages name the directive's position: working out lines and
  // columns is left to them.
  auto where = [&] { return Where(ifItem.range); };
  // A malformed if leaves a placeholder where the problem was found.
  auto missingEnd = [&] {
    // Items ran out before an endif: this is reported as a syntax error at the template's closing
    // token, so only the first such error is shown.
    Fail("Unexpected end of template",
            fmt::format("The if directive at {} is missing its corresponding endif directive.", where()),
            R(close));
    return Placeholder(R(close));
  };
  // A wrong closer is reported through Error, which is always shown, and has already been
  // consumed, so the caller does not meet it again.
  auto wrongEnd = [&](const TemplateItem& end) {
    {
      if (end.kind == TemplateItem::kElse) {
        Error("Unexpected else directive",
              fmt::format("Already in the else clause for the if started at {}.", where()), end.range);
      } else {
        Error(fmt::format("Unexpected {} directive", DirectiveName(end.kind)),
              fmt::format("Expecting an endif directive for the if started at {}.", where()), end.range);
      }
    }
    return Placeholder(end.range);
  };
  // "%{if a}x%{else}y%{endif}" gives a conditional of a, "x" and "y"; without an else the false
  // branch is an empty template at the endif.
  std::vector<const Expression*> trueParts = BuildParts(items, i, true, close);
  if (i == items.size()) return missingEnd();
  const TemplateItem& closer = items[i++];
  const Expression* trueTmpl = PartsTemplate(trueParts, closer.range.begin);
  const Expression* falseTmpl;
  uint32_t endPos = closer.range.end;
  if (closer.kind == TemplateItem::kElse) {
    std::vector<const Expression*> falseParts = BuildParts(items, i, true, close);
    if (i == items.size()) return missingEnd();
    const TemplateItem& end = items[i++];
    if (end.kind != TemplateItem::kEndIf) return wrongEnd(end);
    falseTmpl = PartsTemplate(falseParts, end.range.begin);
    endPos = end.range.end;
  } else if (closer.kind == TemplateItem::kEndIf) {
    falseTmpl = PartsTemplate({}, closer.range.begin);
  } else {
    return wrongEnd(closer);
  }
  SrcRange r = map_.Src(ifItem.range.begin, endPos);
  auto* e = arena_.New<ConditionalExpr>(r, ifItem.expr, trueTmpl, falseTmpl);
  return Finish(e, {ifItem.expr, trueTmpl, falseTmpl});
}

const Expression* SyntaxParser::BuildFor(const std::vector<TemplateItem>& items, size_t& i,
                                         const Token& close) {
  const TemplateItem& forItem = items[i++];
  DepthGuard guard(*this, forItem.range);
  if (guard.TooDeep()) return Placeholder(forItem.range);
  auto where = [&] { return Where(forItem.range); };
  std::vector<const Expression*> body = BuildParts(items, i, true, close);
  if (i == items.size()) {
    Fail("Unexpected end of template",
            fmt::format("The for directive at {} is missing its corresponding endfor directive.",
                        where()),
            R(close));
    return Placeholder(R(close));
  }
  const TemplateItem& closer = items[i++];
  // An else or endif where the endfor belongs is consumed, and the for becomes a placeholder.
  if (closer.kind != TemplateItem::kEndFor) {
    {
      if (closer.kind == TemplateItem::kElse) {
        Error("Unexpected else directive", "An else clause is not expected for a for directive.",
              closer.range);
      } else {
        Error("Unexpected endif directive",
              fmt::format("Expecting an endfor directive corresponding to the for directive at {}.",
                          where()),
              closer.range);
      }
    }
    return Placeholder(closer.range);
  }
  auto* f = arena_.New<ForExpr>(map_.Src(forItem.range.begin, closer.range.end));
  f->keyVar = forItem.keyVar;
  f->valVar = forItem.valVar;
  f->collection = forItem.expr;
  f->valueExpr = PartsTemplate(body, closer.range.begin);
  f->openRange = forItem.range;
  f->closeRange = closer.range;
  const Expression* forExpr = Finish(f, {f->collection, f->valueExpr});
  // The ForExpr is wrapped in a TemplateJoinExpr with the same range, and both go through Finish
  // for their height and depth checks.
  auto* join = arena_.New<TemplateJoinExpr>(f->range, forExpr);
  return Finish(join, {forExpr});
}

}  // namespace quodra::platform::hcl
