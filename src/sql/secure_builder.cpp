/*
 * Checks pieces of caller text against fixed patterns and builds dialect-specific SQL fragments
 * from text that passes. Each Build method first runs the Validate method that fits each input and
 * wraps any refusal with what that piece was for. Only then does it format the fragment, so text
 * that fails a check never reaches the output. The patterns are function-local statics compiled
 * once on first use. The word lists are constant arrays searched in order, and the first match
 * decides the error. ValidateSQLStatement alone examines whole statements, blanking quoted
 * contents through the lenient lexer before it searches.
 */
#include "sql/secure_builder.h"

#include <array>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "sql/lexer.h"

namespace quodra::sql {

namespace {

using base::Error;

// A letter or underscore plus up to 299 more gives the 300-character limit the error message
// names.
const RE2& IdentifierPattern() {
  static const RE2 pattern("^[a-zA-Z_][a-zA-Z0-9_]{0,299}$");
  return pattern;
}
// At most ten digits, so any match fits in a 64-bit integer and the later parse cannot overflow;
// RE2's \d matches ASCII digits only.
const RE2& NumericPattern() {
  static const RE2 pattern(R"(^\d{1,10}$)");
  return pattern;
}
// Matches "$" alone as well as chains such as "$.a[0].b"; the JSON extractions later narrow this
// to one ".field" member.
const RE2& JSONPathPattern() {
  static const RE2 pattern(R"(^\$(\.[a-zA-Z_][a-zA-Z0-9_]*|\[\d+\])*$)");
  return pattern;
}
// No spaces, operators or commas: a name, a dotted name or a call with one bare argument such as
// lower(t.name) fits, while count(*) and f(a, b) do not.
const RE2& ExpressionPattern() {
  static const RE2 pattern(R"(^[a-zA-Z_][a-zA-Z0-9_.()]*$)");
  return pattern;
}

// Compared against the whole upper-cased identifier only, so "select" is refused while "selected"
// passes.
constexpr std::array<std::string_view, 40> kReservedWords = {
    "SELECT", "INSERT",    "UPDATE", "DELETE",   "DROP",      "CREATE",   "ALTER", "TABLE",
    "DATABASE", "INDEX",   "VIEW",   "TRIGGER",  "PROCEDURE", "FUNCTION", "WHERE", "FROM",
    "JOIN",   "UNION",     "GROUP",  "ORDER",    "HAVING",    "LIMIT",    "OFFSET", "AND",
    "OR",     "NOT",       "NULL",   "TRUE",     "FALSE",     "LIKE",     "IN",    "EXISTS",
    "CASE",   "WHEN",      "THEN",   "ELSE",     "END",       "CAST",     "CONVERT", "DISTINCT"};

// The forbidden patterns of an expression, in the order they are sought. A
// symbol counts wherever it stands; a word only where it is not part of a
// longer name (see ContainsWord).
struct ForbiddenPattern {
  // Upper-case text, since expressions are upper-cased before the search.
  std::string_view text;
  // True means the pattern is matched only as a whole word through ContainsWord; false means it is
  // matched anywhere.
  bool word;
};
constexpr std::array<ForbiddenPattern, 17> kForbiddenExpressionPatterns = {{
    {";", false},     {"--", false},     {"/*", false},     {"*/", false},    {"'", false},
    {"\"", false},    {"\\", false},     {"DROP", true},    {"DELETE", true}, {"INSERT", true},
    {"UPDATE", true}, {"ALTER", true},   {"EXEC", true},    {"EXECUTE", true}, {"UNION", true},
    {"SELECT", true}, {"CREATE", true},
}};

// The format and the tokens are both upper-cased before removal, so %m and %M are handled alike.
constexpr std::array<std::string_view, 21> kDateFormatTokens = {
    "%Y", "%y", "%m", "%M", "%d", "%D", "%H", "%h", "%i", "%s", "%S",
    "%p", "%W", "%w", "%j", "%U", "%u", "%V", "%v", "%X", "%x"};

// The only periods BuildDateTruncBigQuery accepts, matched after the caller's period is
// upper-cased.
constexpr std::array<std::string_view, 10> kBigQueryPeriods = {
    "MICROSECOND", "MILLISECOND", "SECOND", "MINUTE",  "HOUR",
    "DAY",         "WEEK",        "MONTH",  "QUARTER", "YEAR"};

struct StatementPattern {
  // Searched for in the upper-cased, quote-blanked statement, spaces included.
  std::string_view text;
  // Only this text reaches the error message, not the matched pattern.
  std::string_view description;
};
constexpr std::array<StatementPattern, 6> kStatementPatterns = {{
    {"; DROP", "SQL injection attempt"},
    {"; DELETE", "SQL injection attempt"},
    {"'; INSERT", "SQL injection attempt"},
    {"UNION SELECT", "SQL injection attempt"},
    {"--", "SQL comment injection"},
    {"/*", "SQL comment injection"},
}};

// ASCII only: any other byte, including non-ASCII letters, counts as a boundary.
bool IsLetterOrUnderscore(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `word` occurs in `text` with no letter or underscore right before
// it and no letter, digit or underscore right after it. A digit before it
// still counts, since some engines read "1UNION" as 1 UNION.
bool ContainsWord(std::string_view text, std::string_view word) {
  // The search restarts one byte past each hit, so a rejected occurrence does not hide a later
  // whole-word one: in "SELECTED SELECT" the hit at 0 fails and the one at 9 counts.
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    // For "UNION", "1UNION" passes this test because a digit comes before the word, while "XUNION"
    // fails it.
    const bool startOk = at == 0 || !IsLetterOrUnderscore(text[at - 1]);
    const std::size_t end = at + word.size();
    // After the word, digits also block a match, so "UNION1" and "UNIONS" are not the word.
    const bool endOk =
        end == text.size() || !(IsLetterOrUnderscore(text[end]) || IsDigit(text[end]));
    if (startOk && endOk) return true;
  }
  return false;
}

// The statement with the inside of every string literal, dollar-quoted
// body and quoted identifier replaced by blanks; quote characters, dollar
// tags and comments stay as they are.
std::string BlankQuotedContents(std::string_view statement) {
  // Characters are only overwritten, so the copy keeps the input's length and token offsets index
  // it directly.
  std::string out(statement);
  // Only string and quoted-identifier tokens are touched; comments and all other tokens keep their
  // text.
  for (const SqlToken& t : LexSQLLenient(statement, SqlDialect::kGeneric)) {
    if (t.kind != SqlTokenKind::kString && t.kind != SqlTokenKind::kQuotedIdentifier) continue;
    // Plain quotes open and close with one character.
    std::size_t open = 1;
    std::size_t close = 1;
    // For a dollar-quoted body the opening tag runs through the second "$". For "$fn$body$fn$",
    // find gives 3, so open and close are both 4 and "body" (offsets 4 to 7) is blanked.
    if (t.text.front() == '$') {
      open = t.text.find('$', 1) + 1;
      close = open;
    }
    // An unclosed quote runs to the end of the text: only its opening stays.
    const bool closed = t.text.size() >= open + close &&
                        t.text.substr(t.text.size() - close) == t.text.substr(0, close);
    // The token counts as closed only if it is long enough for both delimiters and ends with its
    // opening one. A lone "'" of size 1 therefore blanks nothing. For 'abc', innerEnd is 4, so
    // offsets 1 to 3 are blanked.
    const std::size_t innerEnd = closed ? t.text.size() - close : t.text.size();
    // Offsets within the token are shifted by the token's position in the statement.
    for (std::size_t i = open; i < innerEnd; ++i) out[t.offset + i] = ' ';
  }
  return out;
}

}  // namespace

// The builder holds no state, so a default-constructed one is all there is to return.
SecureCrossProviderBuilder NewSecureCrossProviderBuilder() { return SecureCrossProviderBuilder(); }

Error SecureCrossProviderBuilder::ValidateIdentifier(std::string_view name) const {
  if (name.empty()) return Error::New("identifier cannot be empty");
  // FullMatch applies the pattern to the whole name; the reserved-word check runs only on names
  // that pass it.
  if (!RE2::FullMatch(name, IdentifierPattern())) {
    return Error::Format(
        "invalid SQL identifier '{}': must start with letter/underscore and contain only "
        "alphanumeric characters/underscores, max 300 chars",
        name);
  }
  const std::string upper = base::ToUpperASCII(name);
  for (std::string_view reserved : kReservedWords) {
    if (upper == reserved) return Error::Format("identifier '{}' is a reserved SQL keyword", name);
  }
  return {};
}

Error SecureCrossProviderBuilder::ValidateNumeric(std::string_view value) const {
  if (value.empty()) return Error::New("numeric value cannot be empty");
  if (!RE2::FullMatch(value, NumericPattern())) {
    return Error::Format("invalid numeric value '{}': must be a positive integer up to 10 digits",
                         value);
  }
  std::int64_t n = 0;
  // The pattern has already limited the text to ten ASCII digits. Parsing supplies the value for
  // the range check, and a parse that stops early is refused too.
  const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || ptr != value.data() + value.size()) {
    return Error::Format("invalid numeric value '{}': not a decimal number", value);
  }
  // One billion itself passes, while "1000000001" and every ten-digit value above it fail; "0"
  // matches the pattern and passes.
  if (n > 1000000000) {
    return Error::Format("invalid numeric value '{}': exceeds maximum allowed value", value);
  }
  return {};
}

Error SecureCrossProviderBuilder::ValidateJSONPath(std::string_view path) const {
  if (path.empty()) return Error::New("JSON path cannot be empty");
  if (!RE2::FullMatch(path, JSONPathPattern())) {
    return Error::Format(
        "invalid JSON path '{}': must follow JSONPath syntax ($.field, $[0], etc.)", path);
  }
  return {};
}

Error SecureCrossProviderBuilder::ValidateExpression(std::string_view expression) const {
  if (expression.empty()) return Error::New("expression cannot be empty");
  // The explicit length 4 puts the NUL byte in the set, where a plain string literal would end
  // before it. The check runs on the untrimmed text, so a trailing newline is refused rather than
  // trimmed away.
  if (expression.find_first_of(std::string_view("\n\t\r\0", 4)) != std::string_view::npos) {
    return Error::Format("expression contains control characters: {}", expression);
  }
  // Forbidden patterns, length and format are all judged on the trimmed text, and the first
  // forbidden pattern found in table order is the one reported.
  const std::string_view trimmed = base::TrimSpace(expression);
  const std::string upper = base::ToUpperASCII(trimmed);
  for (const ForbiddenPattern& p : kForbiddenExpressionPatterns) {
    // For example, "a.select" is refused because "." is not a letter, while "selected_at" passes
    // the word test for SELECT.
    const bool found = p.word ? ContainsWord(upper, p.text) : upper.find(p.text) != std::string::npos;
    if (found) return Error::Format("expression contains potentially dangerous pattern: {}", p.text);
  }
  // The length is checked after the patterns, so an over-long text that also holds a forbidden
  // pattern reports the pattern.
  if (trimmed.size() > 300) {
    return Error::Format("expression too long: {} characters (max 300)", trimmed.size());
  }
  if (!RE2::FullMatch(trimmed, ExpressionPattern())) {
    return Error::Format("invalid expression format: {}", expression);
  }
  return {};
}

Error SecureCrossProviderBuilder::ValidateSQLStatement(std::string_view statement) const {
  if (statement.empty()) return Error::New("SQL statement cannot be empty");
  // Upper-casing after blanking leaves offsets unchanged. "SELECT '--x'" becomes "SELECT '   '"
  // and passes, while "SELECT 1 -- x" is refused as comment injection.
  const std::string upper = base::ToUpperASCII(BlankQuotedContents(statement));
  for (const StatementPattern& p : kStatementPatterns) {
    if (upper.find(p.text) != std::string::npos) {
      return Error::Format("potentially dangerous SQL pattern detected: {}", p.description);
    }
  }
  // Searched for in the original text, because blanking may have overwritten a NUL inside quotes;
  // a statement that also holds a pattern reports the pattern first.
  if (statement.find('\0') != std::string_view::npos) {
    return Error::New("potentially dangerous SQL pattern detected: null byte injection");
  }
  return {};
}

base::Result<std::string> SecureCrossProviderBuilder::QuoteIdentifier(
    std::string_view name, std::string_view dialect) const {
  QUODRA_RETURN_IF_ERROR(ValidateIdentifier(name));
  // For "Orders": mysql and bigquery give `Orders`, postgres and redshift give "orders", snowflake
  // gives "ORDERS", and any other dialect, an empty one included, gives "Orders".
  if (dialect == "mysql" || dialect == "bigquery") return fmt::format("`{}`", name);
  if (dialect == "postgres" || dialect == "redshift") {
    return fmt::format("\"{}\"", base::ToLowerASCII(name));
  }
  if (dialect == "snowflake") return fmt::format("\"{}\"", base::ToUpperASCII(name));
  return fmt::format("\"{}\"", name);
}

bool SecureCrossProviderBuilder::isValidDateFormat(std::string_view format) const {
  // Removes every token, then every separator, and judges what is left, so other text may remain.
  // "%Y-%m-%d" leaves "" and "%Y at" leaves "AT", both valid, while "%Y'" leaves "'".
  std::string rest = base::ToUpperASCII(format);
  for (std::string_view token : kDateFormatTokens) {
    rest = base::ReplaceAll(rest, base::ToUpperASCII(token), "");
  }
  for (std::string_view sep : {"-", " ", ":", "/"}) rest = base::ReplaceAll(rest, sep, "");
  // Refusing quotes keeps the format from closing the single-quoted literal that
  // BuildDateFormatMySQL wraps it in.
  return rest.find_first_of("'\";") == std::string::npos;
}

base::Result<std::string> SecureCrossProviderBuilder::BuildDateFormatMySQL(
    std::string_view expression, std::string_view format) const {
  if (Error err = ValidateExpression(expression)) {
    return Error::Wrap(err, "invalid date expression");
  }
  if (!isValidDateFormat(format)) {
    return Error::Format("invalid date format pattern '{}'", format);
  }
  // The format goes into the output as given, not in the upper-cased form used for the check.
  return fmt::format("DATE_FORMAT({}, '{}')", expression, format);
}

base::Result<std::string> SecureCrossProviderBuilder::BuildDateTruncBigQuery(
    std::string_view expression, std::string_view period) const {
  if (Error err = ValidateExpression(expression)) {
    return Error::Wrap(err, "invalid date expression");
  }
  const std::string upper = base::ToUpperASCII(period);
  for (std::string_view p : kBigQueryPeriods) {
    // The output carries the upper-cased period, so "day" yields DATE_TRUNC(x, DAY).
    if (upper == p) return fmt::format("DATE_TRUNC({}, {})", expression, upper);
  }
  return Error::Format("invalid date truncation period '{}' for BigQuery", period);
}

namespace {

// The column quoted for `dialect` and the field of a "$.field" path, the
// checks shared by the PostgreSQL and Snowflake extractions.
base::Result<std::pair<std::string, std::string_view>> JSONColumnAndField(
    const SecureCrossProviderBuilder& b, std::string_view column, std::string_view path,
    std::string_view dialect) {
  // Column, path and field are checked in that order, and the first failure decides the wrapped
  // message.
  if (Error err = b.ValidateIdentifier(column)) return Error::Wrap(err, "invalid JSON column name");
  if (Error err = b.ValidateJSONPath(path)) return Error::Wrap(err, "invalid JSON path");
  std::string_view field = path;
  // Only a "$." prefix is removed, so "$.a.b" leaves "a.b" and "$[0]" stays "$[0]". Both then fail
  // the identifier check, which leaves only single-member paths.
  if (field.starts_with("$.")) field.remove_prefix(2);
  if (Error err = b.ValidateIdentifier(field)) return Error::Wrap(err, "invalid JSON field name");
  // QuoteIdentifier repeats the column check and applies the dialect's case folding.
  auto quoted = b.QuoteIdentifier(column, dialect);
  if (!quoted.ok()) return Error::Wrap(quoted.error(), "invalid JSON column name");
  // The field is a view into the caller's path, which must outlive the returned pair.
  return std::pair<std::string, std::string_view>(std::move(*quoted), field);
}

}  // namespace

base::Result<std::string> SecureCrossProviderBuilder::BuildJSONExtractPostgres(
    std::string_view column, std::string_view path) const {
  auto parts = JSONColumnAndField(*this, column, path, "postgres");
  if (!parts.ok()) return parts.error();
  // For example, "Data" and "$.name" give "data"->>'name'.
  return fmt::format("{}->>'{}'", parts->first, parts->second);
}

base::Result<std::string> SecureCrossProviderBuilder::BuildJSONExtractSnowflake(
    std::string_view column, std::string_view path) const {
  auto parts = JSONColumnAndField(*this, column, path, "snowflake");
  if (!parts.ok()) return parts.error();
  // For example, "Data" and "$.name" give "DATA":name.
  return fmt::format("{}:{}", parts->first, parts->second);
}

base::Result<std::string> SecureCrossProviderBuilder::BuildPercentileCont(
    std::string_view expression, double fraction) const {
  if (Error err = ValidateExpression(expression)) return Error::Wrap(err, "invalid expression");
  // The range test is written in negated form so that NaN, which fails both comparisons, is
  // refused too.
  if (!(fraction >= 0.0 && fraction <= 1.0)) {
    return Error::Format("invalid percentile value {:.2f}: must be between 0.0 and 1.0", fraction);
  }
  // The fraction is printed rounded to one decimal, so 0.5 appears as PERCENTILE_CONT(0.5).
  return fmt::format("PERCENTILE_CONT({:.1f}) WITHIN GROUP (ORDER BY {})", fraction, expression);
}

base::Result<std::string> SecureCrossProviderBuilder::BuildLimitOffset(
    std::string_view limit, std::string_view offset, std::string_view dialect) const {
  // The limit is always required; the offset is checked only when given.
  if (Error err = ValidateNumeric(limit)) return Error::Wrap(err, "invalid limit value");
  if (!offset.empty()) {
    if (Error err = ValidateNumeric(offset)) return Error::Wrap(err, "invalid offset value");
  }
  // With limit "10" and offset "20", this branch gives "LIMIT 10 OFFSET 20", and the mssql branch
  // gives "OFFSET 20 ROWS FETCH NEXT 10 ROWS ONLY".
  if (dialect == "postgres" || dialect == "mysql" || dialect == "sqlite" || dialect == "bigquery" ||
      dialect == "snowflake") {
    if (offset.empty()) return fmt::format("LIMIT {}", limit);
    return fmt::format("LIMIT {} OFFSET {}", limit, offset);
  }
  if (dialect == "mssql") {
    if (offset.empty()) return fmt::format("TOP {}", limit);
    return fmt::format("OFFSET {} ROWS FETCH NEXT {} ROWS ONLY", offset, limit);
  }
  // Dialect names match exactly and in lower case; any other name, "redshift" included, is refused
  // after the values have passed.
  return Error::Format("unsupported provider for LIMIT/OFFSET: {}", dialect);
}

base::Result<std::string> SecureCrossProviderBuilder::BuildApproxCountDistinct(
    std::string_view expression) const {
  if (Error err = ValidateExpression(expression)) {
    return Error::Wrap(err, "invalid expression for APPROX_COUNT_DISTINCT");
  }
  return fmt::format("APPROX_COUNT_DISTINCT({})", expression);
}

}  // namespace quodra::sql
