// The fragment builder's checks and fragments, with their exact messages.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/secure_builder.h"

namespace quodra::sql {
namespace {

// One input to a check and the exact message it must produce.
struct CheckCase {
  std::string input;
  std::string error;  // empty: accepted
};

// Takes a pointer to a const check member and runs it on each input through .*. Acceptance is
// asserted by comparing message() with the empty string, so an input that passes when it should
// not, or fails when it should pass, shows its message next to the input.
void ExpectChecks(base::Error (SecureCrossProviderBuilder::*check)(std::string_view) const,
                  const std::vector<CheckCase>& cases) {
  const SecureCrossProviderBuilder b = NewSecureCrossProviderBuilder();
  for (const CheckCase& c : cases) {
    EXPECT_EQ((b.*check)(c.input).message(), c.error) << "input: " << c.input;
  }
}

// The tail shared by every identifier-format error. The builder's wrapped errors further down
// repeat it after their own prefixes.
const std::string kIdentifierRule =
    "must start with letter/underscore and contain only alphanumeric characters/underscores, max "
    "300 chars";

TEST(SecureBuilder, ValidateIdentifier) {
  // The 300-character limit is inclusive. The keyword check ignores case, as with Order, yet the
  // message quotes the name as given. Empty input has its own message rather than the format one.
  ExpectChecks(&SecureCrossProviderBuilder::ValidateIdentifier,
               {
                   {std::string(300, 'a'), ""},
                   {std::string(301, 'a'),
                    "invalid SQL identifier '" + std::string(301, 'a') + "': " + kIdentifierRule},
                   {"", "identifier cannot be empty"},
                   {"orders", ""},
                   {"_x1", ""},
                   {"select", "identifier 'select' is a reserved SQL keyword"},
                   {"Order", "identifier 'Order' is a reserved SQL keyword"},
                   {"1a", "invalid SQL identifier '1a': " + kIdentifierRule},
                   {"a-b", "invalid SQL identifier 'a-b': " + kIdentifierRule},
                   {"\"a\"", "invalid SQL identifier '\"a\"': " + kIdentifierRule},
               });
}

TEST(SecureBuilder, ValidateNumeric) {
  const std::string format = "': must be a positive integer up to 10 digits";
  // Leading zeros are allowed, and 1000000000 is the largest value accepted. Ten-digit values
  // above it get the exceeds-maximum message, while 11 digits, signs and decimals fail the format
  // rule instead, for example 10000000000.
  ExpectChecks(&SecureCrossProviderBuilder::ValidateNumeric,
               {
                   {"0", ""},
                   {"0000000001", ""},
                   {"1000000000", ""},
                   {"1000000001", "invalid numeric value '1000000001': exceeds maximum allowed value"},
                   {"9999999999", "invalid numeric value '9999999999': exceeds maximum allowed value"},
                   {"10000000000", "invalid numeric value '10000000000" + format},
                   {"-1", "invalid numeric value '-1" + format},
                   {"+1", "invalid numeric value '+1" + format},
                   {"1.5", "invalid numeric value '1.5" + format},
                   {"", "numeric value cannot be empty"},
               });
}

TEST(SecureBuilder, ValidateJSONPath) {
  const std::string rule = "': must follow JSONPath syntax ($.field, $[0], etc.)";
  // $ alone is a valid path. Each field after a dot must start like an identifier, so $.1a fails,
  // and brackets take only digits, never a quoted key.
  ExpectChecks(&SecureCrossProviderBuilder::ValidateJSONPath,
               {
                   {"$", ""},
                   {"$.a.b", ""},
                   {"$[0].name", ""},
                   {"$.items[12]", ""},
                   {"", "JSON path cannot be empty"},
                   {"a.b", "invalid JSON path 'a.b" + rule},
                   {"$.1a", "invalid JSON path '$.1a" + rule},
                   {"$['a']", "invalid JSON path '$['a']" + rule},
               });
}

TEST(SecureBuilder, ValidateExpression) {
  const std::string pattern = "expression contains potentially dangerous pattern: ";
  // Keyword matches ignore case and report the word in capitals. A dot or a leading digit still
  // sets a word apart (t.drop, 1UNION), while a following underscore or letters do not
  // (union_code, dropoff_time); execute reports EXECUTE, not the shorter EXEC. The expression must
  // also be a single token or a one-argument call, so spaces between tokens or a comma fail the
  // format rule, though outer padding is accepted. Control characters, an embedded NUL included,
  // get their own message, and 300 characters is the inclusive limit.
  ExpectChecks(
      &SecureCrossProviderBuilder::ValidateExpression,
      {
          {"t.amount", ""},
          {"COALESCE(x)", ""},
          {"lower(name)", ""},
          // Forbidden words count only as words of their own.
          {"created_at", ""},
          {"updated_at", ""},
          {"deleted_flag", ""},
          {"dropoff_time", ""},
          {"execution_id", ""},
          {"union_code", ""},
          {"t.created", ""},
          {"pre_update", ""},
          {"drop", pattern + "DROP"},
          {"t.drop", pattern + "DROP"},
          {"f(select)", pattern + "SELECT"},
          {"x.Union", pattern + "UNION"},
          {"1UNION", pattern + "UNION"},
          {"execute", pattern + "EXECUTE"},
          {"exec(x)", pattern + "EXEC"},
          {"a;b", pattern + ";"},
          {"a--b", pattern + "--"},
          {"a/*b", pattern + "/*"},
          {"a'b", pattern + "'"},
          {"a\\b", pattern + "\\"},
          {"a + b", "invalid expression format: a + b"},
          {"f(a, b)", "invalid expression format: f(a, b)"},
          {"name\n", "expression contains control characters: name\n"},
          {"a\tb", "expression contains control characters: a\tb"},
          {std::string("a\0b", 3), "expression contains control characters: " + std::string("a\0b", 3)},
          {"  padded  ", ""},
          {std::string(300, 'x'), ""},
          {std::string(301, 'x'), "expression too long: 301 characters (max 300)"},
          {"", "expression cannot be empty"},
      });
}

TEST(SecureBuilder, ValidateSQLStatementLooksPastLiterals) {
  const std::string injection = "potentially dangerous SQL pattern detected: SQL injection attempt";
  const std::string comment = "potentially dangerous SQL pattern detected: SQL comment injection";
  // Quoted strings, double-quoted and backquoted names and dollar-quoted bodies are set aside
  // before patterns are sought, so comment markers and statements inside them pass. A NUL byte is
  // caught even inside a quote. Outside literals, a line or block comment is reported as comment
  // injection. A semicolon followed by a space and DROP, DELETE or INSERT, or UNION directly
  // followed by SELECT, is reported as an injection attempt.
  ExpectChecks(&SecureCrossProviderBuilder::ValidateSQLStatement,
               {
                   {"SELECT 1", ""},
                   {"", "SQL statement cannot be empty"},
                   {"SELECT '--' AS dashes", ""},
                   {"SELECT '/* not a comment */', \"a--b\" FROM t", ""},
                   {"SELECT 'x; DROP TABLE t'", ""},
                   {"SELECT $$; DELETE FROM t$$", ""},
                   {"SELECT `a--b` FROM t", ""},
                   {"SELECT 1 -- note\n", comment},
                   {"SELECT /* note */ 1", comment},
                   {"SELECT 1; DROP TABLE t", injection},
                   {"select 1; delete from t", injection},
                   {"SELECT 'x'; INSERT INTO t VALUES (1)", injection},
                   {"SELECT 1 UNION SELECT 2", injection},
                   {"SELECT 1 UNION ALL SELECT 2", ""},
                   {"DROP TABLE t", ""},
                   {"SELECT 1;DROP TABLE t", ""},
                   {std::string("SELECT '\0'", 10), "potentially dangerous SQL pattern detected: null byte injection"},
                   // An unclosed literal runs to the end: only its opening quote stays.
                   {"SELECT 'a -- b", ""},
               });
}

TEST(SecureBuilder, QuoteIdentifierNamesWhatTheBareNameNames) {
  const SecureCrossProviderBuilder b;
  struct Case {
    std::string dialect, name, quoted;
  };
  // Quoting mirrors how each dialect folds unquoted names: postgres and redshift lower-case the
  // name and snowflake upper-cases it, so the quoted form names the same object the bare one did.
  // mysql and bigquery use backticks, and sqlite and mssql use double quotes; these four keep the
  // case as written.
  for (const Case& c : std::vector<Case>{{"mysql", "Payload", "`Payload`"},
                                         {"bigquery", "payload", "`payload`"},
                                         {"postgres", "Payload", "\"payload\""},
                                         {"redshift", "PAYLOAD", "\"payload\""},
                                         {"snowflake", "payload", "\"PAYLOAD\""},
                                         {"sqlite", "Payload", "\"Payload\""},
                                         {"mssql", "Payload", "\"Payload\""}}) {
    auto q = b.QuoteIdentifier(c.name, c.dialect);
    ASSERT_TRUE(q.ok()) << c.dialect;
    EXPECT_EQ(*q, c.quoted) << c.dialect;
  }
  // A reserved name is refused before any quoting, with the plain identifier message.
  EXPECT_EQ(b.QuoteIdentifier("table", "mysql").error().message(),
            "identifier 'table' is a reserved SQL keyword");
}

TEST(SecureBuilder, Fragments) {
  const SecureCrossProviderBuilder b;
  struct Case {
    // Each fragment is built when the vector is initialized, so every builder call runs before any
    // comparison.
    base::Result<std::string> built;
    std::string want;  // the fragment, or the error text
  };
  // Percentiles from 0.0 to 1.0 inclusive are accepted, with 1.0 printed with one decimal. Errors
  // from the nested checks are wrapped in a prefix that names which argument failed. A DATE_FORMAT
  // pattern may hold %, slashes, spaces and colons but not a quote or a semicolon. A BigQuery
  // period is upper-cased into a keyword. For LIMIT, an empty offset means none. mssql gives TOP
  // without an offset and OFFSET ... FETCH with one, and redshift is refused.
  const std::vector<Case> cases = {
      {b.BuildPercentileCont("amount", 0.5), "PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY amount)"},
      {b.BuildPercentileCont("amount", 1.0), "PERCENTILE_CONT(1.0) WITHIN GROUP (ORDER BY amount)"},
      {b.BuildPercentileCont("amount", 1.01),
       "invalid percentile value 1.01: must be between 0.0 and 1.0"},
      {b.BuildPercentileCont("a b", 0.5), "invalid expression: invalid expression format: a b"},
      {b.BuildDateFormatMySQL("d", "%Y-%m-01"), "DATE_FORMAT(d, '%Y-%m-01')"},
      {b.BuildDateFormatMySQL("d", "%d/%m/%Y %H:%i"), "DATE_FORMAT(d, '%d/%m/%Y %H:%i')"},
      {b.BuildDateFormatMySQL("d", "%Y'"), "invalid date format pattern '%Y''"},
      {b.BuildDateFormatMySQL("d", "%Y;"), "invalid date format pattern '%Y;'"},
      {b.BuildDateFormatMySQL("a;b", "%Y"),
       "invalid date expression: expression contains potentially dangerous pattern: ;"},
      {b.BuildDateTruncBigQuery("d", "week"), "DATE_TRUNC(d, WEEK)"},
      {b.BuildDateTruncBigQuery("d", "era"), "invalid date truncation period 'era' for BigQuery"},
      {b.BuildJSONExtractPostgres("Payload", "$.status"), "\"payload\"->>'status'"},
      {b.BuildJSONExtractSnowflake("payload", "$.status"), "\"PAYLOAD\":status"},
      {b.BuildJSONExtractPostgres("payload", "$.a.b"),
       "invalid JSON field name: invalid SQL identifier 'a.b': " + kIdentifierRule},
      {b.BuildJSONExtractPostgres("payload", "status"),
       "invalid JSON path: invalid JSON path 'status': must follow JSONPath syntax ($.field, $[0], "
       "etc.)"},
      {b.BuildJSONExtractSnowflake("where", "$.a"),
       "invalid JSON column name: identifier 'where' is a reserved SQL keyword"},
      {b.BuildLimitOffset("10", "", "postgres"), "LIMIT 10"},
      {b.BuildLimitOffset("10", "5", "snowflake"), "LIMIT 10 OFFSET 5"},
      {b.BuildLimitOffset("10", "", "mssql"), "TOP 10"},
      {b.BuildLimitOffset("10", "5", "mssql"), "OFFSET 5 ROWS FETCH NEXT 10 ROWS ONLY"},
      {b.BuildLimitOffset("10", "", "redshift"), "unsupported provider for LIMIT/OFFSET: redshift"},
      {b.BuildLimitOffset("x", "", "mysql"),
       "invalid limit value: invalid numeric value 'x': must be a positive integer up to 10 digits"},
      {b.BuildLimitOffset("1", "2000000000", "mysql"),
       "invalid offset value: invalid numeric value '2000000000': exceeds maximum allowed value"},
      {b.BuildApproxCountDistinct("user_id"), "APPROX_COUNT_DISTINCT(user_id)"},
      {b.BuildApproxCountDistinct("a,b"),
       "invalid expression for APPROX_COUNT_DISTINCT: invalid expression format: a,b"},
  };
  for (const Case& c : cases) {
    // A success is compared by its fragment and a failure by its message, so want holds whichever
    // one is expected.
    EXPECT_EQ(c.built.ok() ? *c.built : c.built.error().message(), c.want);
  }
}

}  // namespace
}  // namespace quodra::sql
