/*
 * Turns HCL native-syntax source into a flat token vector in one forward pass. A Scanner keeps a
 * stack of modes, and the top mode picks the scan routine for each step: ScanNormal for expression
 * syntax, ScanQuoted for quoted templates, ScanHeredoc for heredocs. A quote, a heredoc header,
 * "${" or "%{" pushes a mode, and the matching closer pops it. Emit counts error tokens as it
 * appends them, so the bounded LexConfig overload can stop early. CheckTokens then walks the
 * finished list and turns error tokens into diagnostics placed through a SourceMap.
 */
#include "platform/hcl/lexer.h"

#include <string>

#include "base/strings.h"
#include "platform/hcl/unicode.h"

namespace quodra::platform::hcl {

// The "?" fallback is reached only by a value that matches no enumerator, such as an integer cast
// to TokenType.
std::string_view TokenTypeName(TokenType t) {
  switch (t) {
    case TokenType::kOBrace: return "OBrace";
    case TokenType::kCBrace: return "CBrace";
    case TokenType::kOBrack: return "OBrack";
    case TokenType::kCBrack: return "CBrack";
    case TokenType::kOParen: return "OParen";
    case TokenType::kCParen: return "CParen";
    case TokenType::kOQuote: return "OQuote";
    case TokenType::kCQuote: return "CQuote";
    case TokenType::kOHeredoc: return "OHeredoc";
    case TokenType::kCHeredoc: return "CHeredoc";
    case TokenType::kStar: return "Star";
    case TokenType::kSlash: return "Slash";
    case TokenType::kPlus: return "Plus";
    case TokenType::kMinus: return "Minus";
    case TokenType::kPercent: return "Percent";
    case TokenType::kEqual: return "Equal";
    case TokenType::kEqualOp: return "EqualOp";
    case TokenType::kNotEqual: return "NotEqual";
    case TokenType::kLessThan: return "LessThan";
    case TokenType::kLessThanEq: return "LessThanEq";
    case TokenType::kGreaterThan: return "GreaterThan";
    case TokenType::kGreaterThanEq: return "GreaterThanEq";
    case TokenType::kAnd: return "And";
    case TokenType::kOr: return "Or";
    case TokenType::kBang: return "Bang";
    case TokenType::kDot: return "Dot";
    case TokenType::kComma: return "Comma";
    case TokenType::kEllipsis: return "Ellipsis";
    case TokenType::kFatArrow: return "FatArrow";
    case TokenType::kQuestion: return "Question";
    case TokenType::kColon: return "Colon";
    case TokenType::kTemplateInterp: return "TemplateInterp";
    case TokenType::kTemplateControl: return "TemplateControl";
    case TokenType::kTemplateSeqEnd: return "TemplateSeqEnd";
    case TokenType::kQuotedLit: return "QuotedLit";
    case TokenType::kStringLit: return "StringLit";
    case TokenType::kNumberLit: return "NumberLit";
    case TokenType::kIdent: return "Ident";
    case TokenType::kComment: return "Comment";
    case TokenType::kNewline: return "Newline";
    case TokenType::kEOF: return "EOF";
    case TokenType::kBitwiseAnd: return "BitwiseAnd";
    case TokenType::kBitwiseOr: return "BitwiseOr";
    case TokenType::kBitwiseNot: return "BitwiseNot";
    case TokenType::kBitwiseXor: return "BitwiseXor";
    case TokenType::kApostrophe: return "Apostrophe";
    case TokenType::kBacktick: return "Backtick";
    case TokenType::kSemicolon: return "Semicolon";
    case TokenType::kInvalid: return "Invalid";
    case TokenType::kBadUTF8: return "BadUTF8";
    case TokenType::kQuotedNewline: return "QuotedNewline";
  }
  return "?";
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The scanner keeps a stack of modes: plain expression syntax (at the top of
// the file or inside an interpolation or directive), quoted templates and
// heredoc templates.
enum class ModeKind { kTop, kInterp, kQuoted, kHeredoc };

// One entry of the mode stack. The heredoc constructor starts with lineStart true, so the very
// first body line can already be the closing marker.
struct Mode {
  explicit Mode(ModeKind k) : kind(k) {}
  Mode(ModeKind k, std::string_view heredocMarker) : kind(k), marker(heredocMarker), lineStart(true) {}

  ModeKind kind;
  // Example: in "${ {a = 1} }" the inner "{" raises this to 1 and its "}" lowers it back to 0. The
  // last "}" then finds 0 and ends the sequence instead of emitting kCBrace.
  int braces = 0;             // open braces inside an interpolation
  // A view into the scanned source, taken from the heredoc header; it holds the name only, without
  // "<<" or "-".
  std::string_view marker;    // heredoc closing marker
  bool lineStart = false;     // heredoc: at the beginning of a line
};

// Run moves tokens_ out, so each Scanner is run once, as both LexConfig overloads do.
class Scanner {
 public:
  // The default limit of SIZE_MAX leaves the error-count check in Run unreachable in practice.
  explicit Scanner(std::string_view src, size_t maxErrorTokens = SIZE_MAX)
      : src_(src), maxErrorTokens_(maxErrorTokens) {}

  // Loops until the source is consumed, and each scan routine advances i_ by at least one byte per
  // call, which is what ends the loop. The bottom kTop mode is never popped, because pops happen
  // only in kInterp, kQuoted and kHeredoc modes, so modes_.back() is always valid.
  std::vector<Token> Run() {
    // Rough guess: one token per five bytes.
    tokens_.reserve(src_.size() / 5 + 16);
    // The three skipped bytes belong to no token, so the first token can start at offset 3.
    if (src_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;  // a byte-order mark is skipped
    modes_.emplace_back(ModeKind::kTop);
    while (i_ < src_.size()) {
      // Checked before each step, so lexing stops right after the token that reached the limit.
      // The zero-length kEOF at the stop offset marks where the unread rest begins.
      if (errorTokens_ >= maxErrorTokens_) {
        stopped_ = true;
        const uint32_t at = static_cast<uint32_t>(i_);
        tokens_.push_back(Token{TokenType::kEOF, at, at});
        return std::move(tokens_);
      }
      switch (modes_.back().kind) {
        case ModeKind::kTop:
        case ModeKind::kInterp:
          ScanNormal();
          break;
        case ModeKind::kQuoted:
          ScanQuoted();
          break;
        case ModeKind::kHeredoc:
          ScanHeredoc();
          break;
      }
    }
    // An unterminated quote or heredoc just runs to the end: no closing token is made up, and the
    // list still ends with one kEOF at the source size.
    const uint32_t end = static_cast<uint32_t>(src_.size());
    tokens_.push_back(Token{TokenType::kEOF, end, end});
    return std::move(tokens_);
  }

 private:
  // Reading past the end yields '\0', which matches none of the characters the scanner tests for,
  // so lookahead such as At(i_ + 2) needs no bounds check.
  char At(size_t i) const { return i < src_.size() ? src_[i] : '\0'; }
  bool Has(size_t i) const { return i < src_.size(); }

  // Appends a token of `len` bytes at the current place and moves past it.
  void Emit(TokenType type, size_t len) {
    // Relies on the enum order: every token type from kBitwiseAnd on is an error token, the same
    // rule CheckTokens uses to skip the others.
    if (type >= TokenType::kBitwiseAnd) ++errorTokens_;
    tokens_.push_back(Token{type, static_cast<uint32_t>(i_), static_cast<uint32_t>(i_ + len)});
    i_ += len;
  }

  // The length of a line break at `i` ("\n" or "\r\n"), or 0.
  size_t NewlineAt(size_t i) const {
    // A lone "\r" is not a line break and gives 0.
    if (At(i) == '\n') return 1;
    if (At(i) == '\r' && At(i + 1) == '\n') return 2;
    return 0;
  }

  // The length of an identifier at `i`, or 0.
  size_t IdentAt(size_t i) const {
    // ASCII bytes are taken directly, and other bytes are decoded with base::DecodeRune. A
    // replacement result of length 1 marks an invalid byte, which ends the identifier. The first
    // character must pass IsIdentStart and the rest IsIdentContinue, so 0 means no identifier
    // starts at i.
    size_t start = i;
    bool first = true;
    while (i < src_.size()) {
      unsigned char c = static_cast<unsigned char>(src_[i]);
      char32_t r;
      int size = 1;
      if (c < 0x80) {
        r = c;
      } else {
        r = base::DecodeRune(src_.substr(i), size);
        if (r == 0xFFFD && size == 1) break;
      }
      if (first ? !IsIdentStart(r) : !IsIdentContinue(r)) break;
      first = false;
      i += size;
    }
    return i - start;
  }

  // A number: a digit followed by digits, "." and exponents ("e", an optional
  // sign and a digit), not ending in ".".
  size_t NumberAt(size_t i) const {
    // Called only at a digit, so good starts one past it. good moves only after a digit, so a
    // trailing "." or an exponent without digits is left out of the token. Examples: "1.2.3" takes
    // all 5 bytes, and "1." takes 1 byte, leaving "." as kDot. "2e10" takes 4 bytes, and "1e+"
    // takes 1, leaving "e" to be lexed as an identifier.
    size_t start = i;
    size_t good = i + 1;
    ++i;
    while (i < src_.size()) {
      char c = src_[i];
      if (IsDigit(c)) {
        ++i;
        good = i;
      } else if (c == '.') {
        ++i;
      } else if ((c == 'e' || c == 'E')) {
        size_t j = i + 1;
        if (At(j) == '+' || At(j) == '-') ++j;
        if (!IsDigit(At(j))) break;
        i = j + 1;
        good = i;
      } else {
        break;
      }
    }
    return good - start;
  }

  // Emits one token or skips one blank per call. The reference to the top mode stays valid across
  // Emit, which touches only tokens_, and each push comes after the reference's last use.
  void ScanNormal() {
    Mode& mode = modes_.back();
    char c = src_[i_];
    switch (c) {
      case ' ':
      case '\t':
        ++i_;
        return;
      case '\n':
        Emit(TokenType::kNewline, 1);
        return;
      // A "\r" without a following "\n" is a one-byte invalid character.
      case '\r':
        Emit(At(i_ + 1) == '\n' ? TokenType::kNewline : TokenType::kInvalid,
             At(i_ + 1) == '\n' ? 2 : 1);
        return;
      // Both comment forms run through their "\n" via LineComment.
      case '#':
        LineComment();
        return;
      case '/':
        if (At(i_ + 1) == '/') {
          LineComment();
        } else if (At(i_ + 1) == '*') {
          size_t close = src_.find("*/", i_ + 2);
          if (close == std::string_view::npos) {
            Emit(TokenType::kSlash, 1);
          } else {
            Emit(TokenType::kComment, close + 2 - i_);
          }
        } else {
          Emit(TokenType::kSlash, 1);
        }
        return;
      case '"':
        Emit(TokenType::kOQuote, 1);
        modes_.emplace_back(ModeKind::kQuoted);
        return;
      case '<':
        // When "<<" does not start a valid heredoc header, only the first "<" is consumed here,
        // and the second is lexed on its own in the next step.
        if (At(i_ + 1) == '<' && Heredoc()) return;
        Emit(At(i_ + 1) == '=' ? TokenType::kLessThanEq : TokenType::kLessThan,
             At(i_ + 1) == '=' ? 2 : 1);
        return;
      case '>':
        Emit(At(i_ + 1) == '=' ? TokenType::kGreaterThanEq : TokenType::kGreaterThan,
             At(i_ + 1) == '=' ? 2 : 1);
        return;
      case '=':
        if (At(i_ + 1) == '=') {
          Emit(TokenType::kEqualOp, 2);
        } else if (At(i_ + 1) == '>') {
          Emit(TokenType::kFatArrow, 2);
        } else {
          Emit(TokenType::kEqual, 1);
        }
        return;
      case '!':
        Emit(At(i_ + 1) == '=' ? TokenType::kNotEqual : TokenType::kBang, At(i_ + 1) == '=' ? 2 : 1);
        return;
      // A single "&" or "|" becomes an error token, which CheckTokens reports as a bitwise
      // operator.
      case '&':
        Emit(At(i_ + 1) == '&' ? TokenType::kAnd : TokenType::kBitwiseAnd, At(i_ + 1) == '&' ? 2 : 1);
        return;
      case '|':
        Emit(At(i_ + 1) == '|' ? TokenType::kOr : TokenType::kBitwiseOr, At(i_ + 1) == '|' ? 2 : 1);
        return;
      case '.':
        if (At(i_ + 1) == '.' && At(i_ + 2) == '.') {
          Emit(TokenType::kEllipsis, 3);
        } else {
          Emit(TokenType::kDot, 1);
        }
        return;
      case '~':
        // "~}" is always a sequence end (an error outside templates); it
        // closes braces like "}".
        if (At(i_ + 1) == '}') {
          Emit(TokenType::kTemplateSeqEnd, 2);
          if (mode.kind == ModeKind::kInterp) {
            if (mode.braces == 0) {
              modes_.pop_back();
            } else {
              --mode.braces;
            }
          }
        } else {
          Emit(TokenType::kBitwiseNot, 1);
        }
        return;
      case '{':
        // Counting the braces opened inside an interpolation lets object constructors appear in
        // "${...}" without their "}" ending the sequence.
        if (mode.kind == ModeKind::kInterp) ++mode.braces;
        Emit(TokenType::kOBrace, 1);
        return;
      // A "}" at brace count 0 closes the interpolation or directive and returns to the enclosing
      // template mode.
      case '}':
        if (mode.kind == ModeKind::kInterp) {
          if (mode.braces == 0) {
            Emit(TokenType::kTemplateSeqEnd, 1);
            modes_.pop_back();
            return;
          }
          --mode.braces;
        }
        Emit(TokenType::kCBrace, 1);
        return;
      case '[': Emit(TokenType::kOBrack, 1); return;
      case ']': Emit(TokenType::kCBrack, 1); return;
      case '(': Emit(TokenType::kOParen, 1); return;
      case ')': Emit(TokenType::kCParen, 1); return;
      case ',': Emit(TokenType::kComma, 1); return;
      case '?': Emit(TokenType::kQuestion, 1); return;
      case ':': Emit(TokenType::kColon, 1); return;
      case '+': Emit(TokenType::kPlus, 1); return;
      case '-': Emit(TokenType::kMinus, 1); return;
      case '*': Emit(TokenType::kStar, 1); return;
      case '%': Emit(TokenType::kPercent, 1); return;
      case '^': Emit(TokenType::kBitwiseXor, 1); return;
      case ';': Emit(TokenType::kSemicolon, 1); return;
      case '\'': Emit(TokenType::kApostrophe, 1); return;
      case '`': Emit(TokenType::kBacktick, 1); return;
      default:
        break;
    }
    // Past the single-character cases, a digit starts a number, then identifiers are tried, and
    // whatever remains is an error token. A valid non-ASCII character that cannot start an
    // identifier becomes one kInvalid token of its full encoded length. An undecodable byte
    // becomes a one-byte kBadUTF8.
    if (IsDigit(c)) {
      Emit(TokenType::kNumberLit, NumberAt(i_));
      return;
    }
    if (size_t n = IdentAt(i_)) {
      Emit(TokenType::kIdent, n);
      return;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      Emit(TokenType::kInvalid, 1);
      return;
    }
    int size = 1;
    char32_t r = base::DecodeRune(src_.substr(i_), size);
    if (r == 0xFFFD && size == 1) {
      Emit(TokenType::kBadUTF8, 1);
    } else {
      Emit(TokenType::kInvalid, static_cast<size_t>(size));
    }
  }

  // The token includes the line break, and for "\r\n" that means both bytes, since the "\r" comes
  // before the "\n" that is found. A comment on the last line without a break runs to the end of
  // the source and so does not end in "\n".
  void LineComment() {
    size_t nl = src_.find('\n', i_);
    Emit(TokenType::kComment, nl == std::string_view::npos ? src_.size() - i_ : nl + 1 - i_);
  }

  // At "<<": a heredoc opener is "<<" or "<<-", a name and a line break.
  bool Heredoc() {
    // Example: at "<<-EOT\n", j skips the "-", n is 3 and nl is 1, so the opener token is 7 bytes
    // and the marker is "EOT". Blanks between the name and the line break make this return false,
    // and the "<" is then lexed as an operator.
    size_t j = i_ + 2;
    if (At(j) == '-') ++j;
    size_t n = IdentAt(j);
    if (n == 0) return false;
    size_t nl = NewlineAt(j + n);
    if (nl == 0) return false;
    std::string_view marker = src_.substr(j, n);
    Emit(TokenType::kOHeredoc, j + n + nl - i_);
    modes_.emplace_back(ModeKind::kHeredoc, marker);
    return true;
  }

  // In a template at "$" or "%": an interpolation or directive opener, an
  // escaped opener ("$${", "%%{") or a lone sign. Returns false when the byte
  // is neither sign.
  bool TemplateSign(TokenType litType) {
    // "${~" and "%{~" include the "~" in a 3-byte opener token. An escaped "$${" or "%%{" becomes
    // one 3-byte token of type litType and opens no mode. A sign followed by anything else is a
    // 1-byte literal.
    char c = src_[i_];
    if (c != '$' && c != '%') return false;
    if (At(i_ + 1) == '{') {
      size_t len = At(i_ + 2) == '~' ? 3 : 2;
      Emit(c == '$' ? TokenType::kTemplateInterp : TokenType::kTemplateControl, len);
      modes_.emplace_back(ModeKind::kInterp);
      return true;
    }
    if (At(i_ + 1) == c && At(i_ + 2) == '{') {
      Emit(litType, 3);
      return true;
    }
    Emit(litType, 1);
    return true;
  }

  // TemplateSign for heredocs, where the literal tokens around a sign are cut
  // differently at the end of a line: an escaped opener directly before the
  // line break takes the line break along, and a lone sign followed by one
  // last character of the line forms one token with that character.
  bool HeredocSign() {
    // Example of the last case: in "a$x\n" the literal run before it stopped at "$", so here "$x"
    // becomes one 2-byte kStringLit and the "\n" is left for the next step. Setting lineStart
    // after a consumed line break lets the next line still be the closing marker.
    char c = src_[i_];
    if (c != '$' && c != '%') return false;
    if (At(i_ + 1) == '{') return TemplateSign(TokenType::kStringLit);
    if (At(i_ + 1) == c && At(i_ + 2) == '{') {
      size_t nl = NewlineAt(i_ + 3);
      Emit(TokenType::kStringLit, 3 + nl);
      if (nl != 0) modes_.back().lineStart = true;
      return true;
    }
    // The next byte must exist and must not start a line break. CharAt gives 0 on a bad byte,
    // which sends this to the 1-byte case.
    if (Has(i_ + 1) && NewlineAt(i_ + 1) == 0) {
      size_t n = CharAt(i_ + 1);
      if (n != 0 && NewlineAt(i_ + 1 + n) != 0) {
        Emit(TokenType::kStringLit, 1 + n);
        return true;
      }
    }
    Emit(TokenType::kStringLit, 1);
    return true;
  }

  // The length of a bad UTF-8 byte at `i` (1), or 0 when a valid character
  // (or ASCII) starts there.
  size_t BadByteAt(size_t i) const {
    if (static_cast<unsigned char>(src_[i]) < 0x80) return 0;
    int size = 1;
    char32_t r = base::DecodeRune(src_.substr(i), size);
    return (r == 0xFFFD && size == 1) ? 1 : 0;
  }

  // The length of the valid UTF-8 character at `i`, or 0 at a bad byte.
  size_t CharAt(size_t i) const {
    if (static_cast<unsigned char>(src_[i]) < 0x80) return 1;
    int size = 1;
    char32_t r = base::DecodeRune(src_.substr(i), size);
    return (r == 0xFFFD && size == 1) ? 0 : static_cast<size_t>(size);
  }

  // The checks run in a fixed order: the closing quote, line breaks, template signs, bad bytes,
  // then a backslash with nothing to escape. Each run of line breaks inside quotes becomes one
  // kQuotedNewline error token. Quoted mode stays open after it, so the string goes on into the
  // next line.
  void ScanQuoted() {
    char c = src_[i_];
    if (c == '"') {
      Emit(TokenType::kCQuote, 1);
      modes_.pop_back();
      return;
    }
    if (NewlineAt(i_) != 0) {
      // A run of line breaks is one token.
      size_t j = i_;
      while (size_t nl = NewlineAt(j)) j += nl;
      Emit(TokenType::kQuotedNewline, j - i_);
      return;
    }
    if (TemplateSign(TokenType::kQuotedLit)) return;
    if (BadByteAt(i_)) {
      Emit(TokenType::kBadUTF8, 1);
      return;
    }
    // A backslash at the end of the source or just before a line break has nothing to escape, so
    // it becomes a 1-byte kInvalid.
    if (c == '\\' && (!Has(i_ + 1) || NewlineAt(i_ + 1))) {
      Emit(TokenType::kInvalid, 1);
      return;
    }
    // A run of literal text, escapes included.
    size_t j = i_;
    // The run always takes at least one byte, since the cases above removed every start that would
    // stop it at once. A backslash carries the next character into the run, so in a\"b" the run
    // covers a\"b and stops at the last quote. A bad byte stops the run and is emitted by the next
    // step.
    while (j < src_.size()) {
      char d = src_[j];
      if (d == '"' || d == '$' || d == '%' || NewlineAt(j)) break;
      if (d == '\\') {
        if (!Has(j + 1) || NewlineAt(j + 1)) break;
        ++j;
      }
      size_t n = CharAt(j);
      if (n == 0) break;
      j += n;
    }
    Emit(TokenType::kQuotedLit, j - i_);
  }

  // At the start of each line the closing marker is tried first. Otherwise the text is emitted up
  // to a template sign, an invalid byte or the line's "\n". Since only "\n" is looked for, a
  // "\r\n" ending stays inside the literal token.
  void ScanHeredoc() {
    Mode& mode = modes_.back();
    if (mode.lineStart) {
      mode.lineStart = false;
      // The closing marker may have blanks around it, and ends its line.
      size_t j = i_;
      while (At(j) == ' ' || At(j) == '\t') ++j;
      // The kCHeredoc token covers the leading blanks, the marker and the trailing blanks, but not
      // the line break. That break is lexed as kNewline after the pop. A longer name such as
      // "EOTX" does not match. Neither does a marker with no line break after it, as at the very
      // end of the source.
      if (src_.substr(j, mode.marker.size()) == mode.marker) {
        size_t k = j + mode.marker.size();
        while (At(k) == ' ' || At(k) == '\t') ++k;
        if (NewlineAt(k) != 0) {
          Emit(TokenType::kCHeredoc, k - i_);
          modes_.pop_back();
          return;
        }
      }
    }
    if (HeredocSign()) return;
    if (BadByteAt(i_)) {
      Emit(TokenType::kBadUTF8, 1);
      return;
    }
    size_t j = i_;
    while (j < src_.size()) {
      char d = src_[j];
      if (d == '\n') {
        ++j;
        Emit(TokenType::kStringLit, j - i_);
        // Emit may not invalidate `mode`: only pushes and pops do.
        modes_.back().lineStart = true;
        return;
      }
      if (d == '$' || d == '%') break;
      size_t n = CharAt(j);
      if (n == 0) break;
      j += n;
    }
    Emit(TokenType::kStringLit, j - i_);
  }

  std::string_view src_;
  // Offset of the next unscanned byte. Emit narrows it to uint32_t for token positions.
  size_t i_ = 0;
  std::vector<Mode> modes_;
  std::vector<Token> tokens_;
  size_t maxErrorTokens_;
  // Counted by Emit and compared with maxErrorTokens_ before each step of Run.
  size_t errorTokens_ = 0;
  bool stopped_ = false;

 public:
  bool stopped() const { return stopped_; }
};

}  // namespace

// With no limit the whole source is always lexed.
std::vector<Token> LexConfig(std::string_view src) { return Scanner(src).Run(); }

// `stopped` may be null when the caller does not need it.
std::vector<Token> LexConfig(std::string_view src, size_t maxErrorTokens, bool* stopped) {
  Scanner scanner(src, maxErrorTokens);
  std::vector<Token> tokens = scanner.Run();
  if (stopped != nullptr) *stopped = scanner.stopped();
  return tokens;
}

// Each error token yields at most one diagnostic, in token order, and all other tokens are
// skipped. Apostrophes and backticks toggle a flag, so only every other one is reported: in 'a'
// 'b' the first and third apostrophes are reported. Semicolons and bad UTF-8 report only their
// first occurrence. kInvalid, the bitwise operators and kQuotedNewline report every token.
Diagnostics CheckTokens(const std::vector<Token>& tokens, const SourceMap& map) {
  Diagnostics diags;
  // Quote characters of other languages come in pairs: only the opening one
  // of each pair is reported. A semicolon and bad UTF-8 are reported once.
  bool inApostrophes = false, inBackticks = false, toldSemicolon = false, toldBadUTF8 = false;
  for (const Token& t : tokens) {
    if (t.type < TokenType::kBitwiseAnd) continue;  // not an error token
    // Byte offsets are resolved into a Range only for error tokens.
    Range r = map.Resolve(t.begin, t.end);
    switch (t.type) {
      case TokenType::kBitwiseAnd:
        diags.AddError("Unsupported operator",
                       "Bitwise operators are not supported. Did you mean boolean AND (\"&&\")?", r);
        break;
      case TokenType::kBitwiseOr:
        diags.AddError("Unsupported operator",
                       "Bitwise operators are not supported. Did you mean boolean OR (\"||\")?", r);
        break;
      case TokenType::kBitwiseNot:
        diags.AddError("Unsupported operator",
                       "Bitwise operators are not supported. Did you mean boolean NOT (\"!\")?", r);
        break;
      case TokenType::kBitwiseXor:
        diags.AddError("Unsupported operator", "Bitwise operators are not supported.", r);
        break;
      case TokenType::kApostrophe:
        inApostrophes = !inApostrophes;
        if (!inApostrophes) break;
        diags.AddError("Invalid character",
                       "Single quotes are not valid. Use double quotes (\") to enclose strings.", r);
        break;
      case TokenType::kBacktick:
        inBackticks = !inBackticks;
        if (!inBackticks) break;
        diags.AddError("Invalid character",
                       "The \"`\" character is not valid. To create a multi-line string, use the "
                       "\"heredoc\" syntax, like \"<<EOT\".",
                       r);
        break;
      case TokenType::kSemicolon:
        if (toldSemicolon) break;
        toldSemicolon = true;
        diags.AddError("Invalid character",
                       "The \";\" character is not valid. Use newlines to separate arguments and "
                       "blocks, and commas to separate items in collection values.",
                       r);
        break;
      case TokenType::kInvalid:
        diags.AddError("Invalid character", "This character is not used within the language.", r);
        break;
      case TokenType::kBadUTF8:
        if (toldBadUTF8) break;
        toldBadUTF8 = true;
        diags.AddError("Invalid character encoding",
                       "All input files must be UTF-8 encoded. Ensure that UTF-8 encoding is "
                       "selected in your editor.",
                       r);
        break;
      case TokenType::kQuotedNewline:
        diags.AddError("Invalid multi-line string",
                       "Quoted strings may not be split over multiple lines. To produce a "
                       "multi-line string, either use the \\n escape to represent a newline "
                       "character or use the \"heredoc\" multi-line template syntax.",
                       r);
        break;
      default:
        break;
    }
  }
  return diags;
}

}  // namespace quodra::platform::hcl
