/*
 * Splits SQL text into tokens of kind, text and byte offset for the PostgreSQL, SQLite and generic
 * dialects, then checks that a fragment stays one piece of one statement. A single Lexer object
 * walks the text once: Run calls Next until the end, and Next dispatches on the current character
 * to a helper that emits exactly one token and moves pos_ past it. Strict mode stops at the first
 * unclosed construct. Lenient mode emits the rest of the text as one token, so the tokens always
 * cover the whole input. CheckSqlFragment reads the strict token list, including the tokens before
 * a lexing error, to judge brackets, semicolons and commas.
 */
#include "sql/lexer.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace quodra::sql {

namespace {

using base::Error;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Bytes 0x80 and above count as letters, so every byte of a multi-byte UTF-8 character stays
// inside one identifier word.
bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
// Characters after the first of an unquoted identifier, in both dialects.
bool IsWordChar(char c) { return IsLetter(c) || IsDigit(c) || c == '$'; }

class Lexer {
 public:
  Lexer(std::string_view text, SqlDialect dialect, bool lenient = false)
      : text_(text), dialect_(dialect), lenient_(lenient) {}

  // Lexes up to the end or to the first error; `tokens()` holds the tokens
  // before it.
  Error Run() {
    // Each successful Next emits a token whose end lies beyond pos_, so this loop always advances;
    // an error leaves pos_ at the construct that failed.
    while (pos_ < text_.size()) {
      QUODRA_RETURN_IF_ERROR(Next());
    }
    return {};
  }
  std::vector<SqlToken>& tokens() { return tokens_; }

 private:
  bool sqlite() const { return dialect_ == SqlDialect::kSQLite; }
  // PostgreSQL's constructs: E'...', $tag$...$tag$, $1, nested comments.
  bool postgresForms() const { return dialect_ != SqlDialect::kSQLite; }
  char At(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }
  bool StartsWith(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }

  // Tokens are views into text_, so the caller's text must outlive them; Emit is the only place
  // pos_ moves.
  void Emit(SqlTokenKind kind, std::size_t end) {
    tokens_.push_back(SqlToken{kind, text_.substr(pos_, end - pos_), pos_});
    pos_ = end;
  }

  // An unclosed construct: an error, or in lenient mode a token of `kind`
  // running to the end of the text.
  Error Unclosed(std::string_view what, SqlTokenKind kind) {
    if (lenient_) {
      Emit(kind, text_.size());
      return {};
    }
    return Error::Format("{} at offset {} is not closed", what, pos_);
  }

  Error Next() {
    const char c = text_[pos_];
    // A NUL is a strict-mode error; in lenient mode it becomes a one-character symbol so the
    // tokens still have no gaps.
    if (c == '\0') {
      if (!lenient_) return Error::Format("NUL character at offset {}", pos_);
      Emit(SqlTokenKind::kSymbol, pos_ + 1);
      return {};
    }
    if (IsSpace(c)) {
      std::size_t end = pos_;
      while (end < text_.size() && IsSpace(text_[end])) ++end;
      Emit(SqlTokenKind::kSpace, end);
      return {};
    }
    if (StartsWith("--")) return LineComment();
    if (StartsWith("/*")) return BlockComment();
    if (c == '\'') return Quoted(SqlTokenKind::kString, '\'', "string literal", false);
    if (c == '"') return Quoted(SqlTokenKind::kQuotedIdentifier, '"', "quoted identifier", false);
    // Backticks quote identifiers in SQLite and generic SQL; in PostgreSQL a backtick falls
    // through to a plain symbol.
    if (c == '`' && dialect_ != SqlDialect::kPostgres) {
      return Quoted(SqlTokenKind::kQuotedIdentifier, '`', "quoted identifier", false);
    }
    if (sqlite()) {
      if (c == '[') return BracketIdentifier();
      // When no identifier character follows the sigil, SQLiteParameter consumes nothing and the
      // character falls through to become a one-character symbol.
      if (c == '$' || c == '@' || c == '#' || c == ':') {
        if (SQLiteParameter()) return {};
      }
      if (c == '?') {
        // Covers both a bare ? and the numbered form, so ?12 becomes one parameter token.
        std::size_t end = pos_ + 1;
        while (IsDigit(At(end))) ++end;
        Emit(SqlTokenKind::kParameter, end);
        return {};
      }
    } else if (c == '$') {
      return Dollar();
    }
    if (IsDigit(c) || (c == '.' && IsDigit(At(pos_ + 1)))) {
      Number();
      return {};
    }
    if (IsLetter(c)) {
      std::size_t end = pos_ + 1;
      while (end < text_.size() && IsWordChar(text_[end])) ++end;
      // Only a word of exactly one character E or e with a quote right after it starts an escape
      // string. The prefix is emitted as its own word token, and then the string is lexed from the
      // quote with backslash escapes on. For E'a\'b', this gives the word E and the string 'a\'b'.
      const bool escapeString =
          postgresForms() && end == pos_ + 1 && (c == 'E' || c == 'e') && At(end) == '\'';
      Emit(SqlTokenKind::kWord, end);
      if (escapeString) return Quoted(SqlTokenKind::kString, '\'', "string literal", true);
      return {};
    }
    Emit(SqlTokenKind::kSymbol, pos_ + 1);
    return {};
  }

  Error LineComment() {
    const std::size_t newline = text_.find('\n', pos_);
    if (newline == std::string_view::npos) {
      if (lenient_) {
        Emit(SqlTokenKind::kComment, text_.size());
        return {};
      }
      return Error::Format(
          "line comment at offset {} runs to the end of the fragment; end it with a line break",
          pos_);
    }
    // The line feed belongs to the comment token, so a following token never starts inside the
    // comment's line.
    Emit(SqlTokenKind::kComment, newline + 1);
    return {};
  }

  // PostgreSQL block comments nest; SQLite's end at the first "*/".
  Error BlockComment() {
    int depth = 0;
    std::size_t i = pos_;
    while (i < text_.size()) {
      if (text_.substr(i, 2) == "/*" && (depth == 0 || postgresForms())) {
        ++depth;
        i += 2;
      } else if (text_.substr(i, 2) == "*/") {
        i += 2;
        if (--depth == 0) {
          Emit(SqlTokenKind::kComment, i);
          return {};
        }
      } else {
        ++i;
      }
    }
    return Unclosed("block comment", SqlTokenKind::kComment);
  }

  // A text between two `quote`s, the quote doubled inside; with
  // `backslashEscapes` a backslash also escapes the character after it.
  Error Quoted(SqlTokenKind kind, char quote, std::string_view what, bool backslashEscapes) {
    std::size_t i = pos_ + 1;
    while (i < text_.size()) {
      const char c = text_[i];
      if (backslashEscapes && c == '\\') {
        // Skipping two characters keeps an escaped quote from closing the text, as in 'it\'s'.
        i += 2;
      } else if (c == quote && At(i + 1) == quote) {
        i += 2;
      } else if (c == quote) {
        Emit(kind, i + 1);
        return {};
      } else {
        ++i;
      }
    }
    return Unclosed(what, kind);
  }

  Error BracketIdentifier() {
    // The first ] closes the identifier; a bracket identifier has no escape for ].
    const std::size_t close = text_.find(']', pos_ + 1);
    if (close == std::string_view::npos) {
      return Unclosed("quoted identifier", SqlTokenKind::kQuotedIdentifier);
    }
    Emit(SqlTokenKind::kQuotedIdentifier, close + 1);
    return {};
  }

  // SQLite's named parameters: the sigil, then identifier characters, which
  // may go on with "::" or end in a parenthesised suffix running to the
  // next ")" or white space. False (nothing consumed) when no identifier
  // character follows the sigil.
  bool SQLiteParameter() {
    std::size_t i = pos_ + 1;
    std::size_t chars = 0;
    while (i < text_.size()) {
      const char c = text_[i];
      if (IsWordChar(c)) {
        ++chars;
        ++i;
      } else if (c == '(' && chars > 0) {
        ++i;
        while (i < text_.size() && !IsSpace(text_[i]) && text_[i] != ')') ++i;
        if (At(i) == ')') ++i;
        break;
      } else if (c == ':' && At(i + 1) == ':') {
        i += 2;
      } else {
        break;
      }
    }
    if (chars == 0) return false;
    Emit(SqlTokenKind::kParameter, i);
    return true;
  }

  // PostgreSQL: $1 is a parameter, $tag$ or $$ opens a dollar-quoted text
  // closed by the same tag; any other $ is a symbol.
  Error Dollar() {
    if (IsDigit(At(pos_ + 1))) {
      std::size_t end = pos_ + 1;
      while (IsDigit(At(end))) ++end;
      Emit(SqlTokenKind::kParameter, end);
      return {};
    }
    std::size_t i = pos_ + 1;
    // The tag is empty or a letter followed by letters and digits, so $$, $body$ and $t1$ open
    // dollar-quoted text. In $1x$ the digit path above has already taken $1.
    if (IsLetter(At(i))) {
      ++i;
      while (IsLetter(At(i)) || IsDigit(At(i))) ++i;
    }
    if (At(i) != '$') {
      Emit(SqlTokenKind::kSymbol, pos_ + 1);
      return {};
    }
    const std::string_view tag = text_.substr(pos_, i + 1 - pos_);
    // The closing tag must repeat the opening one exactly; the search starts after the opening tag
    // so the two cannot overlap.
    const std::size_t close = text_.find(tag, i + 1);
    if (close == std::string_view::npos) {
      return Unclosed("dollar-quoted text", SqlTokenKind::kString);
    }
    Emit(SqlTokenKind::kString, close + tag.size());
    return {};
  }

  void Number() {
    std::size_t i = pos_;
    while (i < text_.size()) {
      const char c = text_[i];
      // A sign is consumed only when e or E is followed by a sign and a digit, so 1e-5 is one
      // number while 1e-x ends the number before the minus.
      if ((c == 'e' || c == 'E') && (At(i + 1) == '+' || At(i + 1) == '-') && IsDigit(At(i + 2))) {
        i += 2;
      } else if (IsDigit(c) || IsLetter(c) || c == '.') {
        ++i;
      } else {
        break;
      }
    }
    Emit(SqlTokenKind::kNumber, i);
  }

  std::string_view text_;
  SqlDialect dialect_;
  bool lenient_;
  std::size_t pos_ = 0;
  std::vector<SqlToken> tokens_;
};

bool IsTrivia(const SqlToken& t) {
  return t.kind == SqlTokenKind::kSpace || t.kind == SqlTokenKind::kComment;
}

bool IsSymbol(const SqlToken& t, char c) {
  return t.kind == SqlTokenKind::kSymbol && t.text.size() == 1 && t.text[0] == c;
}

}  // namespace

std::string_view SqlDialectName(SqlDialect dialect) {
  switch (dialect) {
    // A switch with a break, falling through to the final return, gives "generic" for kGeneric and
    // for any value outside the enum.
    case SqlDialect::kPostgres: return "postgres";
    case SqlDialect::kSQLite: return "sqlite";
    case SqlDialect::kGeneric: break;
  }
  return "generic";
}

base::Result<std::vector<SqlToken>> LexSQL(std::string_view text, SqlDialect dialect) {
  Lexer lexer(text, dialect);
  QUODRA_RETURN_IF_ERROR(lexer.Run());
  return std::move(lexer.tokens());
}

std::vector<SqlToken> LexSQLLenient(std::string_view text, SqlDialect dialect) {
  Lexer lexer(text, dialect, /*lenient=*/true);
  (void)lexer.Run();  // lenient lexing has no error
  return std::move(lexer.tokens());
}

base::Result<std::string> CheckSqlFragment(std::string_view text, SqlFragment kind,
                                           SqlDialect dialect) {
  // The first problem in reading order is reported: a `;` before an
  // unclosed quote rather than the quote.
  Lexer lexer(text, dialect);
  const Error lexError = lexer.Run();
  const std::vector<SqlToken>& tokens = lexer.tokens();
  if (kind == SqlFragment::kQuery) {
    const SqlToken* first = nullptr;
    for (const SqlToken& t : tokens) {
      if (!IsTrivia(t)) {
        first = &t;
        break;
      }
    }
    // A non-word first token, or no token at all, leaves word empty so the test below rejects it.
    const std::string word =
        first != nullptr && first->kind == SqlTokenKind::kWord ? base::ToUpperASCII(first->text)
                                                               : std::string();
    // The begin-word error is skipped only when lexing failed before any token formed; the lexing
    // error is then reported after the loop.
    if (word != "SELECT" && word != "WITH" && word != "VALUES" && !(first == nullptr && lexError)) {
      return Error::New("a view definition must begin with SELECT, WITH or VALUES");
    }
  }
  std::vector<const SqlToken*> open;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const SqlToken& t = tokens[i];
    if (t.kind != SqlTokenKind::kSymbol) continue;
    // Every symbol token is a single character, so its first character identifies it.
    const char c = t.text[0];
    // Only the PostgreSQL dialect pushes [ as an opener.
    if (c == '(' || (c == '[' && dialect == SqlDialect::kPostgres)) {
      open.push_back(&t);
    } else if (c == ')' || c == ']') {
      const char opener = c == ')' ? '(' : '[';
      if (open.empty()) {
        return Error::Format("'{}' at offset {} closes a bracket the fragment did not open", c,
                             t.offset);
      }
      // A closer must match the innermost opener, so in (a] the ] is reported against the ( at its
      // offset.
      if (!IsSymbol(*open.back(), opener)) {
        return Error::Format("'{}' at offset {} does not match '{}' at offset {}", c, t.offset,
                             open.back()->text, open.back()->offset);
      }
      open.pop_back();
    } else if (c == ';') {
      // A semicolon is accepted only in a query, at bracket depth zero, with no lexing error, and
      // followed only by space tokens. A comment after it is still a rejection.
      bool last = kind == SqlFragment::kQuery && open.empty() && !lexError;
      for (std::size_t j = i + 1; last && j < tokens.size(); ++j) {
        last = tokens[j].kind == SqlTokenKind::kSpace;
      }
      if (last) {
        // Space before the semicolon is trimmed too, so "SELECT 1 ;\n" returns "SELECT 1".
        std::string_view kept = text.substr(0, t.offset);
        while (!kept.empty() && IsSpace(kept.back())) kept.remove_suffix(1);
        return std::string(kept);
      }
      return Error::Format(
          "';' at offset {} would end the statement; it may stand only inside quotes or "
          "comments",
          t.offset);
    } else if (c == ',' && kind == SqlFragment::kExpression && open.empty()) {
      return Error::Format(
          "',' at offset {} stands outside brackets, so the fragment is not one expression",
          t.offset);
    }
  }
  // A lexing error outranks an unclosed bracket because the tokens after the failed construct were
  // never read.
  if (lexError) return lexError;
  if (!open.empty()) {
    return Error::Format("'{}' at offset {} is not closed", open.back()->text,
                         open.back()->offset);
  }
  return std::string(text);
}

}  // namespace quodra::sql
