/*
 * Rewrites SQL text for a target dialect with regular-expression rules that fire only outside
 * string literals, quoted identifiers and comments. Matcher finds non-overlapping matches, lexing
 * the text lazily to skip those that start or end inside such spans, and ReplaceMatches splices
 * each replacement into a copy. Each rule records changed text in the result's Transformations and
 * reports problems in Warnings or UnsupportedFeatures, leaving that match as written; the
 * SecureCrossProviderBuilder checks or builds expressions, identifiers and fragments.
 * translateFunctions chains the DATE_TRUNC and NOW, LENGTH, RANDOM, JSON_EXTRACT and MEDIAN rules
 * over each other's output, translateSyntax rewrites a trailing LIMIT clause and then boolean
 * literals, and applyProviderOptimizations rewrites COUNT(DISTINCT ...) for BigQuery only.
 */
#include "sql/rewrite_rules.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "sql/lexer.h"

namespace quodra::sql {

namespace {

using base::Error;

// ---- matching outside literals and comments ----

// Where the string literals, quoted identifiers, dollar-quoted bodies and
// comments of a text lie.
class LiteralSpans {
 public:
  // The spans come from the generic dialect's lenient lexer; EndOfSpanAt's binary search relies on
  // its tokens arriving in text order.
  explicit LiteralSpans(std::string_view text) {
    for (const SqlToken& t : LexSQLLenient(text, SqlDialect::kGeneric)) {
      if (t.kind == SqlTokenKind::kString || t.kind == SqlTokenKind::kQuotedIdentifier ||
          t.kind == SqlTokenKind::kComment) {
        spans_.emplace_back(t.offset, t.offset + t.text.size());
      }
    }
  }

  // The end of the span holding byte `pos`, or 0 when `pos` lies outside
  // every span.
  std::size_t EndOfSpanAt(std::size_t pos) const {
    // upper_bound finds the first span beginning after pos, so the one before it is the last span
    // beginning at or before pos. With a single span [4, 9), pos 6 gives 9, while pos 9 and pos 2
    // give 0.
    auto it = std::upper_bound(spans_.begin(), spans_.end(), pos,
                               [](std::size_t p, const auto& s) { return p < s.first; });
    if (it == spans_.begin()) return 0;
    --it;
    return pos < it->second ? it->second : 0;
  }

 private:
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // [begin, end), in order
};

// Only the whole match and the first two capture groups are read; no pattern in this file has more
// than two.
constexpr int kMaxGroups = 2;

struct Match {
  std::string_view whole;
  std::array<std::string_view, kMaxGroups + 1> groups;  // [0] is the whole match
  std::size_t offset = 0;                               // of the match in the text
  // A group that took no part in the match, such as an absent OFFSET, reads as empty.
  std::string_view group(int i) const { return groups[static_cast<std::size_t>(i)]; }
};

// Finds the matches of `pattern` in `text` that begin and end outside
// literals and comments, left to right and without overlap.
class Matcher {
 public:
  Matcher(std::string_view text, const RE2& pattern) : text_(text), pattern_(pattern) {}

  // The next match at or after `from`, or nullopt.
  std::optional<Match> Next(std::size_t from) {
    const int groups = std::min(pattern_.NumberOfCapturingGroups(), kMaxGroups);
    std::array<re2::StringPiece, kMaxGroups + 1> sub;
    const re2::StringPiece input(text_.data(), text_.size());
    while (from <= text_.size() &&
           pattern_.Match(input, from, text_.size(), RE2::UNANCHORED, sub.data(), groups + 1)) {
      const std::size_t begin = static_cast<std::size_t>(sub[0].data() - text_.data());
      const std::size_t end = begin + sub[0].size();
      // The text is lexed only once a candidate match exists, so texts with no match are never
      // lexed.
      if (!spans_) spans_.emplace(text_);
      const std::size_t beginSpan = spans_->EndOfSpanAt(begin);
      // A match starting inside a literal or comment resumes the search after that span, so a
      // NOW() written inside a string is skipped.
      if (beginSpan != 0) {
        from = beginSpan;
        continue;
      }
      // A match starting outside but ending inside a span is retried one byte later, where a
      // shorter or later match may fit; an empty match skips this test.
      if (end > begin && spans_->EndOfSpanAt(end - 1) != 0) {
        from = begin + 1;
        continue;
      }
      Match m;
      m.offset = begin;
      m.whole = text_.substr(begin, end - begin);
      for (int i = 0; i <= groups; ++i) {
        m.groups[static_cast<std::size_t>(i)] =
            sub[static_cast<std::size_t>(i)].data() == nullptr
                ? std::string_view()
                : std::string_view(sub[static_cast<std::size_t>(i)].data(),
                                   sub[static_cast<std::size_t>(i)].size());
      }
      return m;
    }
    return std::nullopt;
  }

 private:
  std::string_view text_;
  const RE2& pattern_;
  std::optional<LiteralSpans> spans_;  // lexed on the first candidate match
};

// Replaces every match of `pattern` outside literals and comments with what
// `replace` returns for it. `required` is a text every match contains,
// checked first so that texts without it are not searched.
template <typename F>
std::string ReplaceMatches(std::string_view text, const RE2& pattern, std::string_view required,
                           F&& replace) {
  // The pre-check is case-sensitive like most patterns here. An empty required text turns it off,
  // which the case-insensitive COUNT DISTINCT rule needs.
  if (!required.empty() && text.find(required) == std::string_view::npos) {
    return std::string(text);
  }
  Matcher matcher(text, pattern);
  std::string out;
  std::size_t copied = 0;
  std::size_t from = 0;
  while (auto m = matcher.Next(from)) {
    if (out.empty()) out.reserve(text.size() + 16);
    out.append(text.substr(copied, m->offset - copied));
    out.append(replace(*m));
    copied = m->offset + m->whole.size();
    // After an empty match the search moves one byte on, so it cannot stall at the same offset.
    from = m->whole.empty() ? copied + 1 : copied;
  }
  // When nothing matched, copied is still 0 and the input comes back unchanged.
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

// ---- recording ----

void Record(ProviderSQLResult& result, std::string_view type, std::string_view from,
            std::string_view to, const std::string& description) {
  // A replacement equal to the match, such as NOW() kept as NOW() for Postgres, is not recorded.
  if (from == to) return;
  result.Transformations.push_back(
      Transformation{std::string(type), std::string(from), std::string(to), description, 0});
}

// The replacement of a function rule: the new text, recorded, or the match
// unchanged when `out` holds no text.
std::string Replaced(ProviderSQLResult& result, const Match& m, std::optional<std::string> out,
                     const std::string& description) {
  // nullopt means the rule declined, so the match stays exactly as written.
  if (!out) return std::string(m.whole);
  Record(result, "function", m.whole, *out, description);
  return std::move(*out);
}

// The text of a successful build, or nullopt after adding `warning` around
// its error.
std::optional<std::string> Built(ProviderSQLResult& result, base::Result<std::string> built,
                                 std::string_view warning) {
  if (built.ok()) return std::move(*built);
  // The warning text is a format with one {} for the error message, hence fmt::runtime.
  result.Warnings.push_back(fmt::format(fmt::runtime(warning), built.error().message()));
  return std::nullopt;
}

// ---- the patterns, compiled once ----

const RE2& DateTruncPattern() {
  // The pattern is case-sensitive. The period is the quoted word and the expression runs to the
  // first closing bracket, so DATE_TRUNC('month', created_at) gives month and created_at.
  static const RE2 p(R"(DATE_TRUNC\s*\(\s*'([^']+)'\s*,\s*([^)]+)\))");
  return p;
}
const RE2& NowPattern() {
  static const RE2 p(R"(\bNOW\s*\(\s*\))");
  return p;
}
const RE2& LengthPattern() {
  // Only the name and its bracket are matched, so the arguments stay in place. An earlier
  // CHAR_LENGTH( is not matched again, because '_' is a word character and \b finds no boundary
  // before LENGTH.
  static const RE2 p(R"(\bLENGTH\s*\()");
  return p;
}
const RE2& RandomPattern() {
  static const RE2 p(R"(\bRANDOM\s*\(\s*\))");
  return p;
}
const RE2& JSONExtractPattern() {
  // The column runs to the first comma and the path is a single-quoted string, so
  // JSON_EXTRACT(data, '$.a') gives data and $.a.
  static const RE2 p(R"(JSON_EXTRACT\s*\(\s*([^,]+)\s*,\s*'([^']+)'\s*\))");
  return p;
}
const RE2& MedianPattern() {
  static const RE2 p(R"(\bMEDIAN\s*\(([^)]+)\))");
  return p;
}
const RE2& LimitOffsetPattern() {
  // Only a clause that ends the text, trailing blanks aside, matches, and its OFFSET part is
  // optional.
  static const RE2 p(R"(\bLIMIT\s+(\d+)(?:\s+OFFSET\s+(\d+))?\s*$)");
  return p;
}
const RE2& TruePattern() {
  static const RE2 p(R"(\bTRUE\b)");
  return p;
}
const RE2& FalsePattern() {
  static const RE2 p(R"(\bFALSE\b)");
  return p;
}
const RE2& CountDistinctPattern() {
  // This is the only case-insensitive pattern in the file.
  static const RE2 p(R"((?i)COUNT\s*\(\s*DISTINCT\s+([^)]+)\s*\))");
  return p;
}

// ---- 1. DATE_TRUNC ----

std::optional<std::string> DateTruncFor(std::string_view target, std::string_view period,
                                        std::string_view expr,
                                        const SecureCrossProviderBuilder& b,
                                        ProviderSQLResult& result) {
  // Each warning path yields nullopt, which leaves the DATE_TRUNC as written.
  auto warn = [&](std::string text) {
    result.Warnings.push_back(std::move(text));
    return std::nullopt;
  };
  if (target == "mysql") {
    // MySQL periods are compared case-sensitively. day becomes DATE(expr) after validation, year
    // and month go to the builder with the format %Y-01-01 or %Y-%m-01, and any other period is
    // refused.
    if (period == "day") {
      if (Error err = b.ValidateExpression(expr)) {
        return warn(fmt::format("Invalid date expression for MySQL DATE: {}", err));
      }
      return fmt::format("DATE({})", expr);
    }
    if (period == "year" || period == "month") {
      return Built(result, b.BuildDateFormatMySQL(expr, period == "year" ? "%Y-01-01" : "%Y-%m-01"),
                   "Failed to build secure MySQL DATE_FORMAT: {}");
    }
    return warn(fmt::format("Unsupported DATE_TRUNC period for MySQL: {}", period));
  }
  if (target == "sqlite") {
    // SQLite validates the expression first, then maps day, year and month to DATE with the
    // matching modifier; month, for example, gives DATE(expr, 'start of month').
    if (Error err = b.ValidateExpression(expr)) {
      return warn(fmt::format("Invalid date expression for SQLite: {}", err));
    }
    if (period == "day") return fmt::format("DATE({})", expr);
    if (period == "year") return fmt::format("DATE({}, 'start of year')", expr);
    if (period == "month") return fmt::format("DATE({}, 'start of month')", expr);
    return warn(fmt::format("Unsupported DATE_TRUNC period for SQLite: {}", period));
  }
  if (target == "bigquery") {
    return Built(result, b.BuildDateTruncBigQuery(expr, period),
                 "Failed to build secure BigQuery DATE_TRUNC: {}");
  }
  if (target == "snowflake") {
    if (Error err = b.ValidateExpression(expr)) {
      return warn(fmt::format("Invalid date expression for Snowflake: {}", err));
    }
    static constexpr std::array<std::string_view, 8> kPeriods = {
        "second", "minute", "hour", "day", "week", "month", "quarter", "year"};
    // The period is checked in lower case against the list but written back as given, so Month
    // stays Month.
    const std::string lower = base::ToLowerASCII(period);
    if (std::find(kPeriods.begin(), kPeriods.end(), lower) != kPeriods.end()) {
      return fmt::format("DATE_TRUNC('{}', {})", period, expr);
    }
    return warn(fmt::format("Invalid DATE_TRUNC period for Snowflake: {}", period));
  }
  // Other targets get no rewrite; TranslateDateTimeFunctions calls this only for the four above.
  return std::nullopt;
}

std::string TranslateDateTimeFunctions(std::string_view sql, std::string_view target,
                                       const SecureCrossProviderBuilder& b,
                                       ProviderSQLResult& result) {
  std::string out;
  if (target == "mysql" || target == "sqlite" || target == "bigquery" || target == "snowflake") {
    const std::string description = fmt::format("Translated DATE_TRUNC for {}", target);
    out = ReplaceMatches(sql, DateTruncPattern(), "DATE_TRUNC", [&](const Match& m) {
      return Replaced(result, m, DateTruncFor(target, m.group(1), m.group(2), b, result),
                      description);
    });
    // sql now views out, which lives until the function returns, so the NOW rule reads the
    // DATE_TRUNC output.
    sql = out;
  }

  // 2. NOW()
  std::string_view now = "NOW()";
  // Targets not named here keep NOW(), and Record skips the unchanged text.
  if (target == "mssql") now = "GETDATE()";
  if (target == "sqlite") now = "DATETIME('now')";
  if (target == "bigquery" || target == "snowflake") now = "CURRENT_TIMESTAMP()";
  if (target == "redshift") now = "CURRENT_TIMESTAMP";
  const std::string description = fmt::format("Translated NOW() for {}", target);
  return ReplaceMatches(sql, NowPattern(), "NOW", [&](const Match& m) {
    return Replaced(result, m, std::string(now), description);
  });
}

// ---- 3. CONCAT and 4. LENGTH ----

std::string TranslateStringFunctions(std::string_view sql, std::string_view target,
                                     ProviderSQLResult& result) {
  // CONCAT(...) reads the same in BigQuery: no rule changes it.
  std::string_view length = "LENGTH(";
  // MySQL's LENGTH counts bytes; PostgreSQL's counts characters.
  if (target == "mysql") length = "CHAR_LENGTH(";
  if (target == "mssql") length = "LEN(";
  const std::string description = fmt::format("Translated LENGTH for {}", target);
  return ReplaceMatches(sql, LengthPattern(), "LENGTH", [&](const Match& m) {
    return Replaced(result, m, std::string(length), description);
  });
}

// ---- 5. RANDOM() ----

std::string TranslateMathFunctions(std::string_view sql, std::string_view target,
                                   ProviderSQLResult& result) {
  // RANDOM() stays for postgres, sqlite and snowflake. Every other target, such as mysql, bigquery
  // or mssql, gets RAND().
  const bool random = target == "postgres" || target == "sqlite" || target == "snowflake";
  const std::string description = fmt::format("Translated RANDOM() for {}", target);
  return ReplaceMatches(sql, RandomPattern(), "RANDOM", [&](const Match& m) {
    return Replaced(result, m, std::string(random ? "RANDOM()" : "RAND()"), description);
  });
}

// ---- 6. JSON_EXTRACT ----

// The column for a JSON function of `target`: a name already quoted in the
// target's form that is otherwise a valid identifier is taken as written
// (the rules' own output), any other must pass the identifier check and is
// quoted.
base::Result<std::string> TargetColumn(std::string_view column, std::string_view target,
                                       const SecureCrossProviderBuilder& b) {
  // For mysql, a column already in backticks whose inner name is valid is kept. A bare name is
  // validated and then quoted by the builder, and a name quoted in the other style goes through
  // the identifier check as written.
  const char quote = target == "mysql" || target == "bigquery" ? '`' : '"';
  if (column.size() >= 2 && column.front() == quote && column.back() == quote &&
      b.ValidateIdentifier(column.substr(1, column.size() - 2)).ok()) {
    return std::string(column);
  }
  QUODRA_RETURN_IF_ERROR(b.ValidateIdentifier(column));
  return b.QuoteIdentifier(column, target);
}

// Whether the text before `offset` ends with "JSON_UNQUOTE(" (blanks
// allowed before the match).
bool InsideJSONUnquote(std::string_view sql, std::size_t offset) {
  // Only space, tab, newline and carriage return are skipped, and the function name must be in
  // upper case.
  std::string_view before = sql.substr(0, offset);
  while (!before.empty() && (before.back() == ' ' || before.back() == '\t' ||
                             before.back() == '\n' || before.back() == '\r')) {
    before.remove_suffix(1);
  }
  return before.ends_with("JSON_UNQUOTE(");
}

std::optional<std::string> JSONExtractFor(std::string_view target, std::string_view column,
                                          std::string_view path,
                                          const SecureCrossProviderBuilder& b,
                                          ProviderSQLResult& result) {
  // Postgres and Snowflake are built by the builder, and sqlite and bigquery use their own
  // formats. Every other target reaching here uses the MySQL form, since the caller stops mssql
  // and redshift.
  if (target == "postgres") {
    return Built(result, b.BuildJSONExtractPostgres(column, path),
                 "Failed to build secure PostgreSQL JSON extraction: {}");
  }
  if (target == "snowflake") {
    return Built(result, b.BuildJSONExtractSnowflake(column, path),
                 "Failed to build secure Snowflake JSON extraction: {}");
  }
  std::string_view name = "MySQL";
  std::string_view format = "JSON_UNQUOTE(JSON_EXTRACT({}, '{}'))";
  if (target == "sqlite") {
    name = "SQLite";
    format = "JSON_EXTRACT({}, '{}')";
  } else if (target == "bigquery") {
    name = "BigQuery";
    format = "JSON_EXTRACT_SCALAR({}, '{}')";
  }
  auto quoted = TargetColumn(column, target, b);
  if (!quoted.ok()) {
    result.Warnings.push_back(fmt::format("Invalid JSON column for {}: {}", name, quoted.error()));
    return std::nullopt;
  }
  if (Error err = b.ValidateJSONPath(path)) {
    result.Warnings.push_back(fmt::format("Invalid JSON path for {}: {}", name, err));
    return std::nullopt;
  }
  // For mysql, JSON_EXTRACT(data, '$.a') becomes JSON_UNQUOTE(JSON_EXTRACT(quoted data, '$.a')).
  return fmt::format(fmt::runtime(format), *quoted, path);
}

std::string TranslateJSONFunctions(std::string_view sql, std::string_view target,
                                   const SecureCrossProviderBuilder& b,
                                   ProviderSQLResult& result) {
  const std::string description = fmt::format("Translated JSON_EXTRACT for {}", target);
  return ReplaceMatches(sql, JSONExtractPattern(), "JSON_EXTRACT", [&](const Match& m) {
    // mssql and redshift note one unsupported feature per occurrence and keep the text. The
    // JSON_UNQUOTE test below reads this pass's input text, not the partly built output.
    if (target == "mssql" || target == "redshift") {
      result.UnsupportedFeatures.push_back(fmt::format("JSON_EXTRACT not supported on {}", target));
      return std::string(m.whole);
    }
    // The MySQL form is already unquoted: it must not be wrapped twice.
    if (target == "mysql" && InsideJSONUnquote(sql, m.offset)) return std::string(m.whole);
    return Replaced(result, m, JSONExtractFor(target, m.group(1), m.group(2), b, result),
                    description);
  });
}

// ---- 7. MEDIAN ----

std::string TranslateAggregateFunctions(std::string_view sql, std::string_view target,
                                        const SecureCrossProviderBuilder& b,
                                        ProviderSQLResult& result) {
  const std::string description = fmt::format("Translated MEDIAN for {}", target);
  return ReplaceMatches(sql, MedianPattern(), "MEDIAN", [&](const Match& m) {
    const std::string_view expr = m.group(1);
    std::optional<std::string> out;
    // BigQuery gets the window form PERCENTILE_CONT(expr, 0.5) OVER (). Snowflake keeps MEDIAN
    // after validation, and when that output equals the match, Record stores nothing.
    if (target == "bigquery" || target == "snowflake") {
      if (Error err = b.ValidateExpression(expr)) {
        result.Warnings.push_back(
            target == "bigquery"
                ? fmt::format("Invalid expression for BigQuery PERCENTILE_CONT: {}", err)
                : fmt::format("Invalid expression for Snowflake MEDIAN: {}", err));
      } else {
        out = target == "bigquery" ? fmt::format("PERCENTILE_CONT({}, 0.5) OVER ()", expr)
                                   : fmt::format("MEDIAN({})", expr);
      }
    } else if (target == "postgres") {
      out = Built(result, b.BuildPercentileCont(expr, 0.5),
                  "Failed to build secure PostgreSQL PERCENTILE_CONT: {}");
    } else {
      // Other targets note the feature as unsupported and keep the text.
      result.UnsupportedFeatures.push_back(
          fmt::format("MEDIAN function not directly supported on {}", target));
    }
    return Replaced(result, m, std::move(out), description);
  });
}

// ---- 8. trailing LIMIT/OFFSET ----

bool IsWord(const SqlToken& t, std::string_view upper) {
  // Compares the whole token case-insensitively; the size test rejects most tokens before the
  // uppercase copy is made.
  return t.kind == SqlTokenKind::kWord && t.text.size() == upper.size() &&
         base::ToUpperASCII(t.text) == upper;
}

// What the tokens before the LIMIT clause say about the statement's top
// level (outside brackets): where "TOP n" would go, whether queries are
// combined there, whether it is ordered.
struct TopLevel {
  std::optional<std::size_t> topAt;  // just after the first SELECT (and its DISTINCT or ALL)
  bool combined = false;             // UNION, INTERSECT or EXCEPT
  bool ordered = false;              // ORDER BY
};

// Only the text before the clause is lexed, with blanks and comments dropped, so the token after
// SELECT is its next word. Bracket depth keeps subqueries out. For SELECT DISTINCT a FROM (SELECT
// b FROM t UNION SELECT c FROM u) x ORDER BY a, topAt falls just after DISTINCT, combined stays
// false and ordered is true.
TopLevel ReadTopLevel(std::string_view sql, std::size_t clauseAt) {
  TopLevel top;
  std::vector<SqlToken> tokens;
  for (const SqlToken& t : LexSQLLenient(sql.substr(0, clauseAt), SqlDialect::kGeneric)) {
    if (t.kind != SqlTokenKind::kSpace && t.kind != SqlTokenKind::kComment) tokens.push_back(t);
  }
  int depth = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const SqlToken& t = tokens[i];
    if (t.kind == SqlTokenKind::kSymbol && t.text == "(") ++depth;
    if (t.kind == SqlTokenKind::kSymbol && t.text == ")") --depth;
    if (depth != 0 || t.kind != SqlTokenKind::kWord) continue;
    // Only the first top-level SELECT sets topAt.
    if (!top.topAt && IsWord(t, "SELECT")) {
      const SqlToken* after = &t;
      if (i + 1 < tokens.size() && (IsWord(tokens[i + 1], "DISTINCT") || IsWord(tokens[i + 1], "ALL"))) {
        after = &tokens[i + 1];
      }
      top.topAt = after->offset + after->text.size();
    } else if (IsWord(t, "UNION") || IsWord(t, "INTERSECT") || IsWord(t, "EXCEPT")) {
      top.combined = true;
    } else if (IsWord(t, "ORDER") && i + 1 < tokens.size() && IsWord(tokens[i + 1], "BY")) {
      top.ordered = true;
    }
  }
  return top;
}

std::string TranslateLimitOffset(std::string_view sql, std::string_view target,
                                 const SecureCrossProviderBuilder& b, ProviderSQLResult& result) {
  // This quick test is case-sensitive, so a lower-case limit is never rewritten.
  if (sql.find("LIMIT") == std::string_view::npos) return std::string(sql);
  Matcher matcher(sql, LimitOffsetPattern());
  // Because the pattern is anchored at the end, the first match outside literals is the trailing
  // clause.
  const std::optional<Match> m = matcher.Next(0);
  if (!m) return std::string(sql);
  const std::string_view limit = m->group(1);
  const std::string_view offset = m->group(2);
  auto warn = [&](const std::string& why) {
    result.Warnings.push_back(fmt::format("Failed to build secure LIMIT/OFFSET for {}: {}", target, why));
    return std::string(sql);
  };
  // A failed build keeps the whole text unchanged and adds one warning.
  auto fragment = b.BuildLimitOffset(limit, offset, target);
  if (!fragment.ok()) return warn(fragment.error().message());
  const std::string description = fmt::format("Translated LIMIT/OFFSET for {}", target);
  std::string_view before = sql.substr(0, m->offset);

  if (target == "mssql") {
    const TopLevel top = ReadTopLevel(sql, m->offset);
    // On mssql an OFFSET needs an ORDER BY before it; when one exists, the clause is replaced at
    // the end as for other targets.
    if (!offset.empty() && !top.ordered) return warn("OFFSET/FETCH needs an ORDER BY");
    // With no OFFSET the fragment goes after SELECT. SELECT a FROM t LIMIT 5 trims to SELECT a
    // FROM t, and topAt is 6. The result is SELECT, a blank, the fragment and " a FROM t", with no
    // extra blank because the rest already begins with one.
    if (offset.empty()) {
      // T-SQL takes TOP n right after SELECT (and DISTINCT), not at the end.
      if (!top.topAt || top.combined) return warn("TOP cannot limit this statement");
      while (!before.empty() && (before.back() == ' ' || before.back() == '\t' ||
                                 before.back() == '\n' || before.back() == '\r')) {
        before.remove_suffix(1);
      }
      std::string out(before.substr(0, *top.topAt));
      out += " " + *fragment;
      const std::string_view rest = before.substr(*top.topAt);
      if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t' && rest.front() != '\n' &&
          rest.front() != '\r') {
        out += ' ';
      }
      out.append(rest);
      result.Transformations.push_back(
          Transformation{"syntax", std::string(m->whole), *fragment, description, 0});
      return out;
    }
  }
  // Everything from the clause's start is replaced by the fragment, and the blanks before it are
  // kept; identical text is not recorded.
  if (m->whole != *fragment) {
    result.Transformations.push_back(
        Transformation{"syntax", std::string(m->whole), *fragment, description, 0});
  }
  return std::string(before) + *fragment;
}

// ---- 9. boolean literals ----

std::string TranslateBooleanLiterals(std::string_view sql, std::string_view target) {
  // Only mysql and sqlite change, and only upper-case whole words. No transformation is recorded.
  if (target != "mysql" && target != "sqlite") return std::string(sql);
  const std::string withTrue =
      ReplaceMatches(sql, TruePattern(), "TRUE", [](const Match&) { return std::string("1"); });
  return ReplaceMatches(withTrue, FalsePattern(), "FALSE",
                        [](const Match&) { return std::string("0"); });
}

}  // namespace

// The rules run in this order, each on the previous one's output, all adding to the same result.
std::string translateFunctions(std::string_view sql, std::string_view target,
                               const SecureCrossProviderBuilder& builder,
                               ProviderSQLResult& result) {
  std::string out = TranslateDateTimeFunctions(sql, target, builder, result);
  out = TranslateStringFunctions(out, target, result);
  out = TranslateMathFunctions(out, target, result);
  out = TranslateJSONFunctions(out, target, builder, result);
  return TranslateAggregateFunctions(out, target, builder, result);
}

// The LIMIT clause is rewritten before boolean literals.
std::string translateSyntax(std::string_view sql, std::string_view target,
                            const SecureCrossProviderBuilder& builder, ProviderSQLResult& result) {
  const std::string out = TranslateLimitOffset(sql, target, builder, result);
  return TranslateBooleanLiterals(out, target);
}

// Only BigQuery is optimised. The argument is trimmed, a failed build keeps the match silently,
// and each rewritten occurrence adds one Optimizations entry but no transformation.
std::string applyProviderOptimizations(std::string_view sql, const ProviderCapabilities& caps,
                                       const SecureCrossProviderBuilder& builder,
                                       ProviderSQLResult& result) {
  if (caps.Dialect != "bigquery") return std::string(sql);
  return ReplaceMatches(sql, CountDistinctPattern(), "", [&](const Match& m) {
    auto built = builder.BuildApproxCountDistinct(base::TrimSpace(m.group(1)));
    if (!built.ok()) return std::string(m.whole);
    result.Optimizations.push_back("Used APPROX_COUNT_DISTINCT for better performance");
    return std::move(*built);
  });
}

}  // namespace quodra::sql
