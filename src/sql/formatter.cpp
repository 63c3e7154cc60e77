/*
 * Formats a SQL body in passes over a copy of the text that carries one mark per byte: Mark flags
 * string and quoted-identifier bytes, NormalizeWhitespace trims lines and drops empty ones,
 * CapitalizeKeywords upper-cases listed keywords, and AddIndentation indents continuation lines.
 * Every pass skips marked bytes. The passes that rebuild the text copy each byte's mark along with
 * it, and CapitalizeKeywords only swaps text of equal length, so text and marks stay aligned
 * throughout.
 */
#include "sql/formatter.h"

#include <array>
#include <cctype>

#include "base/strings.h"
#include "sql/lexer.h"

namespace quodra::sql {

namespace {

// Matched in lower case only, except at the very start of the text, where the comparison ignores
// case; a keyword counts only when a space follows it, so one that ends a line is left as written.
constexpr std::array<std::string_view, 64> kKeywords = {
    "select", "from",     "where",   "join",     "inner",  "left",       "right",    "outer",
    "group",  "by",       "having",  "order",    "limit",  "offset",     "union",    "all",
    "insert", "into",     "values",  "update",   "set",    "delete",     "create",   "table",
    "view",   "index",    "drop",    "alter",    "add",    "column",     "primary",  "key",
    "foreign", "references", "unique", "not",    "null",   "default",    "check",    "constraint",
    "database", "schema", "and",     "or",       "in",     "exists",     "between",  "like",
    "is",     "as",       "distinct", "count",   "sum",    "avg",        "min",      "max",
    "case",   "when",     "then",    "else",     "end",    "if",         "coalesce", "nullif"};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A text with a mark per byte: true where the byte belongs to a string
// literal or quoted identifier, which no step may change.
struct Marked {
  std::string text;
  std::vector<bool> literal;

  void Append(const Marked& from, std::size_t begin, std::size_t end) {
    text.append(from.text, begin, end - begin);
    literal.insert(literal.end(), from.literal.begin() + begin, from.literal.begin() + end);
  }
  void AppendCode(std::string_view s) {
    text += s;
    literal.insert(literal.end(), s.size(), false);
  }
  bool Code(std::size_t begin, std::size_t end) const {
    for (std::size_t i = begin; i < end; ++i) {
      if (literal[i]) return false;
    }
    return true;
  }
};

// Token offsets index into `sql`, so each string or quoted-identifier token flags exactly its own
// bytes; everything else, comments included, stays code.
Marked Mark(std::string_view sql) {
  Marked m{std::string(sql), std::vector<bool>(sql.size(), false)};
  for (const SqlToken& t : LexSQLLenient(sql, SqlDialect::kGeneric)) {
    if (t.kind == SqlTokenKind::kString || t.kind == SqlTokenKind::kQuotedIdentifier) {
      std::fill(m.literal.begin() + t.offset, m.literal.begin() + t.offset + t.text.size(), true);
    }
  }
  return m;
}

// The lines of `m`: split at line feeds outside literals, each line trimmed
// of white space outside literals; `each(begin, end)`.
template <typename F>
void ForEachLine(const Marked& m, F each) {
  std::size_t start = 0;
  // Runs to size() inclusive so a last line without a line feed is still reported; an empty text
  // yields one empty line (0, 0).
  for (std::size_t i = 0; i <= m.text.size(); ++i) {
    if (i < m.text.size() && (m.text[i] != '\n' || m.literal[i])) continue;
    std::size_t b = start;
    std::size_t e = i;
    while (b < e && !m.literal[b] && IsSpace(m.text[b])) ++b;
    while (e > b && !m.literal[e - 1] && IsSpace(m.text[e - 1])) --e;
    each(b, e);
    start = i + 1;
  }
}

// Blank lines are dropped and the rest joined by code-marked line feeds with none at the end, so "
// select 1", "", "  from t  " become "select 1" and "from t".
Marked NormalizeWhitespace(const Marked& m) {
  Marked out;
  ForEachLine(m, [&](std::size_t b, std::size_t e) {
    if (b == e) return;
    if (!out.text.empty()) out.AppendCode("\n");
    out.Append(m, b, e);
  });
  return out;
}

// Replaces, left to right and without overlap, every occurrence of
// `pattern` that lies wholly outside literals by `replacement` (same length).
void ReplaceOutsideLiterals(Marked& m, const std::string& pattern, const std::string& replacement) {
  std::size_t pos = 0;
  while ((pos = m.text.find(pattern, pos)) != std::string::npos) {
    // A match touching a literal byte is skipped by only one byte, so an occurrence starting
    // inside it can still be found.
    if (m.Code(pos, pos + pattern.size())) {
      m.text.replace(pos, pattern.size(), replacement);
      pos += pattern.size();
    } else {
      ++pos;
    }
  }
}

void CapitalizeKeywords(Marked& m) {
  for (std::string_view keyword : kKeywords) {
    const std::string lower(keyword);
    const std::string upper = base::ToUpperASCII(keyword);
    // Line-initial keywords are found through the preceding line feed, which works because every
    // line is already trimmed; the first line has no line feed before it and is handled below.
    ReplaceOutsideLiterals(m, " " + lower + " ", " " + upper + " ");
    ReplaceOutsideLiterals(m, "\n" + lower + " ", "\n" + upper + " ");
    const std::size_t n = keyword.size();
    if (m.text.size() > n && m.text[n] == ' ' && m.Code(0, n + 1) &&
        base::ToLowerASCII(std::string_view(m.text).substr(0, n)) == lower) {
      m.text.replace(0, n, upper);
    }
  }
}

// The flag carries over lines that start with no listed word: after an AND line, following lines
// stay indented until a FROM, WHERE, GROUP BY, HAVING, ORDER BY or JOIN line clears it.
Marked AddIndentation(const Marked& m, int tabWidth) {
  const std::string indent(static_cast<std::size_t>(tabWidth), ' ');
  Marked out;
  bool continuation = false;
  bool first = true;
  ForEachLine(m, [&](std::size_t b, std::size_t e) {
    if (!first) out.AppendCode("\n");
    first = false;
    if (b == e) return;
    // Only the first ten bytes, upper-cased here, are tested, so detection works without
    // capitalization; ORDER BY is tested before OR, so such a line clears the flag instead of
    // setting it.
    const std::string head = base::ToUpperASCII(std::string_view(m.text).substr(b, std::min<std::size_t>(e - b, 10)));
    auto starts = [&](std::string_view p) { return head.starts_with(p); };
    if (starts("FROM") || starts("WHERE") || starts("GROUP BY") || starts("HAVING") ||
        starts("ORDER BY")) {
      continuation = false;
    } else if (starts("JOIN") || starts("LEFT JOIN") || starts("RIGHT JOIN") ||
               starts("INNER JOIN")) {
      continuation = false;
    } else if (starts("AND") || starts("OR")) {
      continuation = true;
    }
    if (continuation) out.AppendCode(indent);
    out.Append(m, b, e);
  });
  return out;
}

}  // namespace

// Marking comes first so later passes know the literal bytes; capitalizing needs the trimmed lines
// that normalization produces.
base::Result<std::string> SQLFormatter::FormatSQL(std::string_view sql) const {
  Marked m = NormalizeWhitespace(Mark(sql));
  CapitalizeKeywords(m);
  return AddIndentation(m, tabWidth_).text;
}

}  // namespace quodra::sql
