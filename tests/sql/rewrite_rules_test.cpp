// The dialect rewrites through the generator: every rule for every target,
// its refusals, the matches inside literals and comments that must stay,
// the SQL Server TOP placement, and a second translation of each output,
// which must change nothing and add no warning.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/generator.h"

namespace quodra::sql {
namespace {

// One rewrite expectation: the SQL sent for a target dialect, the exact SQL expected back, and the
// warnings and unsupported-feature entries it must produce, in order.
struct RuleCase {
  // Dialect name passed as the target provider, for example mysql, mssql or bigquery.
  std::string target;
  std::string input;
  // When a rewrite is refused, output equals input: the generator keeps the original text and
  // explains the refusal in a warning rather than failing the call.
  std::string output;
  // Defaults to empty, so a row that names only target, input and output also asserts that no
  // warning was produced.
  std::vector<std::string> warnings = {};
  // Compared only with the JSON_EXTRACT and MEDIAN entries of UnsupportedFeatures. There is one
  // entry per occurrence, so two JSON_EXTRACT calls on mssql give two identical entries.
  std::vector<std::string> unsupported = {};
};

// The message ValidateExpression gives for a + b. Each rule wraps it in its own prefix, which is
// how the rows show which layer refused.
const std::string kBadExpr = "invalid expression format: a + b";

const std::vector<RuleCase>& RuleCases() {
  // A function-local static, built on first call and returned by reference. Periods match as
  // written: MySQL accepts only lower-case periods, so 'Month' is refused there while Snowflake
  // passes it through, and a lower-case date_trunc call is not touched at all. NOW ( ) and LENGTH
  // ( are normalized to no inner spaces even where the name stays. Nested calls are both
  // rewritten, as in DATE(DATETIME('now')) on SQLite. Postgres lower-cases the JSON column and
  // Snowflake upper-cases it, and both accept only a single field after $.
  static const std::vector<RuleCase> cases = {
      // 1. DATE_TRUNC
      {"mysql", "SELECT DATE_TRUNC('month', created_on) FROM t",
       "SELECT DATE_FORMAT(created_on, '%Y-%m-01') FROM t"},
      {"mysql", "SELECT DATE_TRUNC('year', d) FROM t", "SELECT DATE_FORMAT(d, '%Y-01-01') FROM t"},
      {"mysql", "SELECT DATE_TRUNC('day', created_at) FROM t", "SELECT DATE(created_at) FROM t"},
      {"mysql", "SELECT DATE_TRUNC('Month', d) FROM t", "SELECT DATE_TRUNC('Month', d) FROM t",
       {"Unsupported DATE_TRUNC period for MySQL: Month"}},
      {"mysql", "SELECT DATE_TRUNC('day', a + b) FROM t", "SELECT DATE_TRUNC('day', a + b) FROM t",
       {"Invalid date expression for MySQL DATE: " + kBadExpr}},
      {"mysql", "SELECT DATE_TRUNC('month', a + b) FROM t",
       "SELECT DATE_TRUNC('month', a + b) FROM t",
       {"Failed to build secure MySQL DATE_FORMAT: invalid date expression: " + kBadExpr}},
      {"sqlite", "SELECT DATE_TRUNC('day', d) FROM t", "SELECT DATE(d) FROM t"},
      {"sqlite", "SELECT DATE_TRUNC('year', d) FROM t", "SELECT DATE(d, 'start of year') FROM t"},
      {"sqlite", "SELECT DATE_TRUNC( 'month' , d) FROM t", "SELECT DATE(d, 'start of month') FROM t"},
      {"sqlite", "SELECT DATE_TRUNC('week', d) FROM t", "SELECT DATE_TRUNC('week', d) FROM t",
       {"Unsupported DATE_TRUNC period for SQLite: week"}},
      {"sqlite", "SELECT DATE_TRUNC('week', a + b) FROM t", "SELECT DATE_TRUNC('week', a + b) FROM t",
       {"Invalid date expression for SQLite: " + kBadExpr}},
      {"sqlite", "SELECT DATE_TRUNC('day', NOW())", "SELECT DATE(DATETIME('now'))"},
      {"bigquery", "SELECT DATE_TRUNC('month', d) FROM t", "SELECT DATE_TRUNC(d, MONTH) FROM t"},
      {"bigquery", "SELECT DATE_TRUNC('fortnight', d) FROM t",
       "SELECT DATE_TRUNC('fortnight', d) FROM t",
       {"Failed to build secure BigQuery DATE_TRUNC: invalid date truncation period 'fortnight' "
        "for BigQuery"}},
      {"snowflake", "SELECT DATE_TRUNC('Month', d) FROM t", "SELECT DATE_TRUNC('Month', d) FROM t"},
      {"snowflake", "SELECT DATE_TRUNC('fortnight', d) FROM t",
       "SELECT DATE_TRUNC('fortnight', d) FROM t",
       {"Invalid DATE_TRUNC period for Snowflake: fortnight"}},
      {"snowflake", "SELECT DATE_TRUNC('day', a + b) FROM t", "SELECT DATE_TRUNC('day', a + b) FROM t",
       {"Invalid date expression for Snowflake: " + kBadExpr}},
      {"postgres", "SELECT DATE_TRUNC('month', d) FROM t", "SELECT DATE_TRUNC('month', d) FROM t"},
      {"mssql", "SELECT DATE_TRUNC('month', d) FROM t", "SELECT DATE_TRUNC('month', d) FROM t"},
      {"redshift", "SELECT DATE_TRUNC('month', d) FROM t", "SELECT DATE_TRUNC('month', d) FROM t"},
      {"mysql", "SELECT date_trunc('month', d) FROM t", "SELECT date_trunc('month', d) FROM t"},
      // 2. NOW()
      {"postgres", "SELECT NOW()", "SELECT NOW()"},
      {"postgres", "SELECT NOW ( )", "SELECT NOW()"},
      {"mysql", "SELECT NOW()", "SELECT NOW()"},
      {"mssql", "SELECT NOW()", "SELECT GETDATE()"},
      {"sqlite", "SELECT NOW()", "SELECT DATETIME('now')"},
      {"bigquery", "SELECT NOW()", "SELECT CURRENT_TIMESTAMP()"},
      {"snowflake", "SELECT NOW()", "SELECT CURRENT_TIMESTAMP()"},
      {"redshift", "SELECT NOW()", "SELECT CURRENT_TIMESTAMP"},
      // 3. CONCAT stays for BigQuery
      {"bigquery", "SELECT CONCAT(a, b) FROM t", "SELECT CONCAT(a, b) FROM t"},
      // 4. LENGTH(
      {"mssql", "SELECT LENGTH(name) FROM t", "SELECT LEN(name) FROM t"},
      {"mysql", "SELECT LENGTH(name) FROM t", "SELECT CHAR_LENGTH(name) FROM t"},
      {"postgres", "SELECT LENGTH (name) FROM t", "SELECT LENGTH(name) FROM t"},
      {"sqlite", "SELECT LENGTH(name), length(x) FROM t", "SELECT LENGTH(name), length(x) FROM t"},
      // 5. RANDOM()
      {"postgres", "SELECT RANDOM()", "SELECT RANDOM()"},
      {"sqlite", "SELECT RANDOM( )", "SELECT RANDOM()"},
      {"snowflake", "SELECT RANDOM()", "SELECT RANDOM()"},
      {"mysql", "SELECT RANDOM()", "SELECT RAND()"},
      {"mssql", "SELECT RANDOM()", "SELECT RAND()"},
      {"bigquery", "SELECT RANDOM()", "SELECT RAND()"},
      {"redshift", "SELECT RANDOM()", "SELECT RAND()"},
      // 6. JSON_EXTRACT
      {"mysql", "SELECT JSON_EXTRACT(payload, '$.status') FROM t",
       "SELECT JSON_UNQUOTE(JSON_EXTRACT(`payload`, '$.status')) FROM t"},
      {"mysql", "SELECT JSON_UNQUOTE(JSON_EXTRACT(payload, '$.a')) FROM t",
       "SELECT JSON_UNQUOTE(JSON_EXTRACT(payload, '$.a')) FROM t"},
      {"mysql", "SELECT JSON_EXTRACT(`payload`, '$.a[0]') FROM t",
       "SELECT JSON_UNQUOTE(JSON_EXTRACT(`payload`, '$.a[0]')) FROM t"},
      {"mysql", "SELECT JSON_EXTRACT(select, '$.a') FROM t", "SELECT JSON_EXTRACT(select, '$.a') FROM t",
       {"Invalid JSON column for MySQL: identifier 'select' is a reserved SQL keyword"}},
      {"mysql", "SELECT JSON_EXTRACT(\"payload\", '$.a') FROM t",
       "SELECT JSON_EXTRACT(\"payload\", '$.a') FROM t",
       {"Invalid JSON column for MySQL: invalid SQL identifier '\"payload\"': must start with "
        "letter/underscore and contain only alphanumeric characters/underscores, max 300 chars"}},
      {"mysql", "SELECT JSON_EXTRACT(p, '$.a b') FROM t", "SELECT JSON_EXTRACT(p, '$.a b') FROM t",
       {"Invalid JSON path for MySQL: invalid JSON path '$.a b': must follow JSONPath syntax "
        "($.field, $[0], etc.)"}},
      {"sqlite", "SELECT JSON_EXTRACT(payload, '$.status') FROM t",
       "SELECT JSON_EXTRACT(\"payload\", '$.status') FROM t"},
      {"sqlite", "SELECT JSON_EXTRACT(p, 'status') FROM t", "SELECT JSON_EXTRACT(p, 'status') FROM t",
       {"Invalid JSON path for SQLite: invalid JSON path 'status': must follow JSONPath syntax "
        "($.field, $[0], etc.)"}},
      {"bigquery", "SELECT JSON_EXTRACT(payload, '$.status') FROM t",
       "SELECT JSON_EXTRACT_SCALAR(`payload`, '$.status') FROM t"},
      {"bigquery", "SELECT JSON_EXTRACT(from, '$.a') FROM t", "SELECT JSON_EXTRACT(from, '$.a') FROM t",
       {"Invalid JSON column for BigQuery: identifier 'from' is a reserved SQL keyword"}},
      {"postgres", "SELECT JSON_EXTRACT(payload, '$.status') FROM t",
       "SELECT \"payload\"->>'status' FROM t"},
      {"postgres", "SELECT JSON_EXTRACT(Payload, '$.status') FROM t",
       "SELECT \"payload\"->>'status' FROM t"},
      {"postgres", "SELECT JSON_EXTRACT(payload, '$.a.b') FROM t",
       "SELECT JSON_EXTRACT(payload, '$.a.b') FROM t",
       {"Failed to build secure PostgreSQL JSON extraction: invalid JSON field name: invalid SQL "
        "identifier 'a.b': must start with letter/underscore and contain only alphanumeric "
        "characters/underscores, max 300 chars"}},
      {"postgres", "SELECT JSON_EXTRACT(payload, '$[0]') FROM t",
       "SELECT JSON_EXTRACT(payload, '$[0]') FROM t",
       {"Failed to build secure PostgreSQL JSON extraction: invalid JSON field name: invalid SQL "
        "identifier '$[0]': must start with letter/underscore and contain only alphanumeric "
        "characters/underscores, max 300 chars"}},
      {"snowflake", "SELECT JSON_EXTRACT(payload, '$.status') FROM t",
       "SELECT \"PAYLOAD\":status FROM t"},
      {"snowflake", "SELECT JSON_EXTRACT(payload, '$.a[1]') FROM t",
       "SELECT JSON_EXTRACT(payload, '$.a[1]') FROM t",
       {"Failed to build secure Snowflake JSON extraction: invalid JSON field name: invalid SQL "
        "identifier 'a[1]': must start with letter/underscore and contain only alphanumeric "
        "characters/underscores, max 300 chars"}},
      {"mssql", "SELECT JSON_EXTRACT(a, '$.x'), JSON_EXTRACT(b, '$.y') FROM t",
       "SELECT JSON_EXTRACT(a, '$.x'), JSON_EXTRACT(b, '$.y') FROM t", {},
       {"JSON_EXTRACT not supported on mssql", "JSON_EXTRACT not supported on mssql"}},
      {"redshift", "SELECT JSON_EXTRACT(a, '$.x') FROM t", "SELECT JSON_EXTRACT(a, '$.x') FROM t", {},
       {"JSON_EXTRACT not supported on redshift"}},
      // 7. MEDIAN
      {"bigquery", "SELECT MEDIAN(amount) FROM t", "SELECT PERCENTILE_CONT(amount, 0.5) OVER () FROM t"},
      {"bigquery", "SELECT MEDIAN(a + b) FROM t", "SELECT MEDIAN(a + b) FROM t",
       {"Invalid expression for BigQuery PERCENTILE_CONT: " + kBadExpr}},
      {"postgres", "SELECT MEDIAN(amount) FROM t",
       "SELECT PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY amount) FROM t"},
      {"postgres", "SELECT MEDIAN(a + b) FROM t", "SELECT MEDIAN(a + b) FROM t",
       {"Failed to build secure PostgreSQL PERCENTILE_CONT: invalid expression: " + kBadExpr}},
      {"snowflake", "SELECT MEDIAN(amount) FROM t", "SELECT MEDIAN(amount) FROM t"},
      {"snowflake", "SELECT MEDIAN(a + b) FROM t", "SELECT MEDIAN(a + b) FROM t",
       {"Invalid expression for Snowflake MEDIAN: " + kBadExpr}},
      {"mysql", "SELECT MEDIAN(amount) FROM t", "SELECT MEDIAN(amount) FROM t", {},
       {"MEDIAN function not directly supported on mysql"}},
      {"sqlite", "SELECT MEDIAN(amount) FROM t", "SELECT MEDIAN(amount) FROM t", {},
       {"MEDIAN function not directly supported on sqlite"}},
      {"mssql", "SELECT MEDIAN(amount) FROM t", "SELECT MEDIAN(amount) FROM t", {},
       {"MEDIAN function not directly supported on mssql"}},
      {"redshift", "SELECT MEDIAN(amount) FROM t", "SELECT MEDIAN(amount) FROM t", {},
       {"MEDIAN function not directly supported on redshift"}},
      // 8. trailing LIMIT/OFFSET
      {"postgres", "SELECT a FROM t LIMIT 10\n", "SELECT a FROM t LIMIT 10"},
      {"mysql", "SELECT a FROM t LIMIT 10 OFFSET 20", "SELECT a FROM t LIMIT 10 OFFSET 20"},
      {"sqlite", "SELECT a FROM t LIMIT  5   OFFSET 0 ", "SELECT a FROM t LIMIT 5 OFFSET 0"},
      {"bigquery", "SELECT a FROM t LIMIT 3", "SELECT a FROM t LIMIT 3"},
      {"snowflake", "SELECT a FROM t LIMIT 3 OFFSET 1", "SELECT a FROM t LIMIT 3 OFFSET 1"},
      {"postgres", "SELECT a FROM t LIMIT 10;", "SELECT a FROM t LIMIT 10;"},
      {"postgres", "SELECT a FROM t LIMIT 10000000000", "SELECT a FROM t LIMIT 10000000000",
       {"Failed to build secure LIMIT/OFFSET for postgres: invalid limit value: invalid numeric "
        "value '10000000000': must be a positive integer up to 10 digits"}},
      {"mysql", "SELECT a FROM t LIMIT 5 OFFSET 1000000001", "SELECT a FROM t LIMIT 5 OFFSET 1000000001",
       {"Failed to build secure LIMIT/OFFSET for mysql: invalid offset value: invalid numeric "
        "value '1000000001': exceeds maximum allowed value"}},
      {"redshift", "SELECT a FROM t LIMIT 10", "SELECT a FROM t LIMIT 10",
       {"Failed to build secure LIMIT/OFFSET for redshift: unsupported provider for LIMIT/OFFSET: "
        "redshift"}},
      {"mssql", "SELECT a FROM t ORDER BY a LIMIT 10 OFFSET 20",
       "SELECT a FROM t ORDER BY a OFFSET 20 ROWS FETCH NEXT 10 ROWS ONLY"},
      {"mssql", "SELECT a FROM t LIMIT 10 OFFSET 20", "SELECT a FROM t LIMIT 10 OFFSET 20",
       {"Failed to build secure LIMIT/OFFSET for mssql: OFFSET/FETCH needs an ORDER BY"}},
      {"mssql", "SELECT a, ROW_NUMBER() OVER (ORDER BY a) FROM t LIMIT 10 OFFSET 2",
       "SELECT a, ROW_NUMBER() OVER (ORDER BY a) FROM t LIMIT 10 OFFSET 2",
       {"Failed to build secure LIMIT/OFFSET for mssql: OFFSET/FETCH needs an ORDER BY"}},
      {"mssql", "SELECT a FROM t LIMIT 10;", "SELECT a FROM t LIMIT 10;"},
      {"mssql", "SELECT a FROM t WHERE b = 1 LIMIT 10", "SELECT TOP 10 a FROM t WHERE b = 1"},
      {"mssql", "select distinct a FROM t LIMIT 5", "select distinct TOP 5 a FROM t"},
      {"mssql", "WITH c AS (SELECT a FROM t) SELECT a FROM c LIMIT 5",
       "WITH c AS (SELECT a FROM t) SELECT TOP 5 a FROM c"},
      {"mssql", "SELECT x FROM (SELECT a AS x FROM t) s LIMIT 3",
       "SELECT TOP 3 x FROM (SELECT a AS x FROM t) s"},
      {"mssql", "/* SELECT */ SELECT*FROM t LIMIT 2", "/* SELECT */ SELECT TOP 2 *FROM t"},
      {"mssql", "SELECT a FROM t UNION SELECT a FROM u LIMIT 5",
       "SELECT a FROM t UNION SELECT a FROM u LIMIT 5",
       {"Failed to build secure LIMIT/OFFSET for mssql: TOP cannot limit this statement"}},
      {"mssql", "VALUES (1) LIMIT 5", "VALUES (1) LIMIT 5",
       {"Failed to build secure LIMIT/OFFSET for mssql: TOP cannot limit this statement"}},
      {"mssql", "SELECT a FROM t UNION SELECT a FROM u ORDER BY a LIMIT 5 OFFSET 5",
       "SELECT a FROM t UNION SELECT a FROM u ORDER BY a OFFSET 5 ROWS FETCH NEXT 5 ROWS ONLY"},
      // 9. boolean literals
      {"sqlite", "SELECT a FROM t WHERE active = TRUE AND gone = FALSE",
       "SELECT a FROM t WHERE active = 1 AND gone = 0"},
      {"mysql", "SELECT a FROM t WHERE active = TRUE", "SELECT a FROM t WHERE active = 1"},
      {"sqlite", "SELECT a FROM t WHERE active = true", "SELECT a FROM t WHERE active = true"},
      {"postgres", "SELECT a FROM t WHERE active = TRUE", "SELECT a FROM t WHERE active = TRUE"},
      {"sqlite", "SELECT TRUETH, IS_TRUE FROM t", "SELECT TRUETH, IS_TRUE FROM t"},
      // Matches inside literals and comments stay as written.
      {"sqlite", "SELECT 'TRUE', \"FALSE\" FROM t WHERE a = TRUE",
       "SELECT 'TRUE', \"FALSE\" FROM t WHERE a = 1"},
      {"sqlite", "SELECT a -- TRUE\nFROM t /* FALSE */", "SELECT a -- TRUE\nFROM t /* FALSE */"},
      {"mysql", "SELECT 'DATE_TRUNC(''month'', d)' AS s, DATE_TRUNC('month', d) FROM t",
       "SELECT 'DATE_TRUNC(''month'', d)' AS s, DATE_FORMAT(d, '%Y-%m-01') FROM t"},
      {"mysql", "-- DATE_TRUNC('day', d)\nSELECT NOW()", "-- DATE_TRUNC('day', d)\nSELECT NOW()"},
      {"mssql", "SELECT $$NOW() and LENGTH(x)$$, $f$RANDOM()$f$",
       "SELECT $$NOW() and LENGTH(x)$$, $f$RANDOM()$f$"},
      {"mysql", "SELECT `LENGTH(` FROM t", "SELECT `LENGTH(` FROM t"},
      {"sqlite", "SELECT DATE_TRUNC('day', d /* ) */ ) FROM t",
       "SELECT DATE_TRUNC('day', d /* ) */ ) FROM t"},
      {"postgres", "SELECT a FROM t -- LIMIT 5", "SELECT a FROM t -- LIMIT 5"},
      {"postgres", "SELECT 'LIMIT 5", "SELECT 'LIMIT 5"},
  };
  // In the LIMIT rows the clause must end the statement. Trailing spaces and a newline are dropped
  // and inner runs of spaces collapse, but a trailing semicolon leaves the text alone. For SQL
  // Server, a bare LIMIT becomes TOP after the outermost SELECT and any DISTINCT, past a WITH
  // clause, a subquery or a leading comment. An OFFSET needs a top-level ORDER BY, and the one
  // inside OVER does not count; with it the clause becomes OFFSET n ROWS FETCH NEXT m ROWS ONLY.
  // UNION and VALUES statements are refused for TOP, though a UNION with ORDER BY and OFFSET is
  // translated.
  return cases;
}

// Runs one translation with a background context. The call itself must succeed even for refused
// rewrites, since refusals come back as warnings. On an error it returns an empty result, so the
// comparisons that follow fail instead of reading the error as a value.
ProviderSQLResult Generate(CrossProviderSQLGenerator& gen, const std::string& sql,
                           const std::string& target) {
  // The braces set the target dialect; the second field stays empty in every call here.
  auto r = gen.GenerateProviderSQL(base::Context::Background(), sql, {target, ""});
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(*r) : ProviderSQLResult{};
}

TEST(RewriteRules, EveryRuleAndTargetAndASecondPassThatChangesNothing) {
  // One generator serves every row and both passes of each row.
  auto gen = NewCrossProviderSQLGenerator();
  for (const RuleCase& c : RuleCases()) {
    // All rows run inside one test, so each failure is labelled with its target and input.
    SCOPED_TRACE(c.target + ": " + c.input);
    const ProviderSQLResult first = Generate(*gen, c.input, c.target);
    EXPECT_EQ(first.GeneratedSQL, c.output);
    // Warnings are compared as whole vectors, so their order and count matter as well as their
    // text.
    EXPECT_EQ(first.Warnings, c.warnings);
    std::vector<std::string> unsupported;
    // The table speaks only to JSON_EXTRACT and MEDIAN entries, so any other unsupported-feature
    // entry is filtered out before comparing.
    for (const std::string& u : first.UnsupportedFeatures) {
      if (u.starts_with("JSON_EXTRACT") || u.starts_with("MEDIAN")) unsupported.push_back(u);
    }
    EXPECT_EQ(unsupported, c.unsupported);

    // A second translation of the output must return identical SQL with no transformation
    // recorded. For example, SQLite's DATE(d, 'start of month') and SQL Server's TOP 10 must not
    // be matched and rewritten again.
    const ProviderSQLResult second = Generate(*gen, first.GeneratedSQL, c.target);
    EXPECT_EQ(second.GeneratedSQL, first.GeneratedSQL);
    EXPECT_TRUE(second.Transformations.empty());
    // A refused rewrite leaves its input in place, so the second pass refuses it again with the
    // same warning. A successful rewrite must produce no new warning on its second pass.
    EXPECT_EQ(second.Warnings, first.Warnings);
  }
}

TEST(RewriteRules, TransformationRecordsTheMatchAndItsReplacement) {
  auto gen = NewCrossProviderSQLGenerator();
  // Four rewrites apply to this SQLite input: DATE_TRUNC, NOW(), the boolean and the LIMIT with
  // its trailing newline. LENGTH is kept.
  const ProviderSQLResult r = Generate(
      *gen, "SELECT DATE_TRUNC('day', d), NOW(), LENGTH(n) FROM t WHERE b = TRUE LIMIT 4\n",
      "sqlite");
  // Only three entries, because the TRUE to 1 rewrite is applied but not recorded as a
  // transformation.
  ASSERT_EQ(r.Transformations.size(), 3u);
  // Each entry holds the kind, the exact matched text, its replacement, a description naming the
  // target, and a final 0. Function rewrites have kind function.
  EXPECT_EQ(r.Transformations[0],
            (Transformation{"function", "DATE_TRUNC('day', d)", "DATE(d)",
                            "Translated DATE_TRUNC for sqlite", 0}));
  // NOW() is recorded as its own entry, apart from the DATE_TRUNC in the same SELECT list.
  EXPECT_EQ(r.Transformations[1], (Transformation{"function", "NOW()", "DATETIME('now')",
                                                  "Translated NOW() for sqlite", 0}));
  // The LIMIT rewrite has kind syntax. Its matched text includes the trailing newline that the
  // replacement drops, which is where the trimming shows up.
  EXPECT_EQ(r.Transformations[2], (Transformation{"syntax", "LIMIT 4\n", "LIMIT 4",
                                                  "Translated LIMIT/OFFSET for sqlite", 0}));
  // The result carries all four rewrites, TRUE becoming 1 among them.
  EXPECT_EQ(r.GeneratedSQL, "SELECT DATE(d), DATETIME('now'), LENGTH(n) FROM t WHERE b = 1 LIMIT 4");

  // On SQL Server with no OFFSET, the LIMIT turns into TOP.
  const ProviderSQLResult top = Generate(*gen, "SELECT a FROM t LIMIT 7", "mssql");
  ASSERT_EQ(top.Transformations.size(), 1u);
  // The entry records the LIMIT clause as the match and only TOP 7 as the replacement, even though
  // TOP is placed after SELECT rather than where LIMIT stood.
  EXPECT_EQ(top.Transformations[0], (Transformation{"syntax", "LIMIT 7", "TOP 7",
                                                    "Translated LIMIT/OFFSET for mssql", 0}));
}

TEST(RewriteRules, BigQueryCountDistinctBecomesApproximate) {
  auto gen = NewCrossProviderSQLGenerator();
  // The match ignores case and inner spacing, as in count( distinct created_at ).
  ProviderSQLResult r =
      Generate(*gen, "SELECT COUNT(DISTINCT user_id), count( distinct created_at ) FROM t", "bigquery");
  EXPECT_EQ(r.GeneratedSQL,
            "SELECT APPROX_COUNT_DISTINCT(user_id), APPROX_COUNT_DISTINCT(created_at) FROM t");
  // One optimization entry per occurrence. This rewrite is reported among the optimizations and
  // not among the transformations.
  EXPECT_EQ(r.Optimizations, (std::vector<std::string>{
                                 "Used APPROX_COUNT_DISTINCT for better performance",
                                 "Used APPROX_COUNT_DISTINCT for better performance"}));
  EXPECT_TRUE(r.Transformations.empty());

  // An argument that fails expression validation is kept as written and, unlike the other rules,
  // adds no warning. The copy inside the string literal is never touched.
  r = Generate(*gen, "SELECT COUNT(DISTINCT a + b), 'COUNT(DISTINCT x)' FROM t", "bigquery");
  EXPECT_EQ(r.GeneratedSQL, "SELECT COUNT(DISTINCT a + b), 'COUNT(DISTINCT x)' FROM t");
  EXPECT_TRUE(r.Optimizations.empty());
  EXPECT_TRUE(r.Warnings.empty());

  // The approximate count is used only for BigQuery; Snowflake keeps the exact COUNT(DISTINCT
  // ...).
  r = Generate(*gen, "SELECT COUNT(DISTINCT user_id) FROM t", "snowflake");
  EXPECT_EQ(r.GeneratedSQL, "SELECT COUNT(DISTINCT user_id) FROM t");
}

}  // namespace
}  // namespace quodra::sql
