/*
 * Tests the stub SQL dialect parser and the adapter that picks a dialect's keyword tables, both
 * working on lists of base::Value tokens and a start index. Each Parse call returns a value, an
 * error and a next index: on success next is one past what was consumed, and on failure the value
 * is null and next equals the start. The adapter's CanParseStatement and CanParseDataType answer
 * from a table chosen by the dialect name. Its Parse methods and CanParseExpression behave the
 * same in every dialect. The last test pins the map keys of the parse records' value form.
 */
#include "rpc/dialect_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

namespace quodra::rpc {
namespace {

using Tokens = std::vector<base::Value>;
using Texts = std::vector<std::string>;

// Splits on runs of whitespace, so the keyword lists below can be written as single strings; an
// empty or blank text gives an empty list.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Only the second field of the description carries the dialect name that the tests vary; the other
// two stay fixed.
std::shared_ptr<RPCDialectParserAdapter> Adapter(const std::string& dialect) {
  return NewRPCDialectParserAdapter(DialectParserInfo{"parser", dialect, "1.0"});
}

// A failed parse must leave the position where it was, so next is compared with the start that was
// passed in, not with any index past it.
void ExpectFailure(const provider::ParseResult& r, std::int64_t start, const std::string& message) {
  EXPECT_EQ(r.error.message(), message);
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(r.next, start);
}

TEST(StubDialectParserTest, CanParseLooksAtTheExactText) {
  struct Case {
    base::Value token;
    bool statement, dataType, expression;
  };
  // Matching is case-sensitive and on the rendered text: "SELECT" is a statement but "select" is
  // not, and "int" is no data type. The stub's statement table has WITH and ANALYZE but not COPY,
  // and its types include BOOLEAN and JSONB but not SERIAL. An empty text, a lone ")", an operator
  // and "-1" cannot start an expression, while "(", quoted text and identifiers can.
  const Case cases[] = {
      {"SELECT", true, false, true},
      {"select", false, false, true},
      {"WITH", true, false, true},
      {"ANALYZE", true, false, true},
      {"COPY", false, false, true},
      {"BOOLEAN", false, true, true},
      {"JSONB", false, true, true},
      {"SERIAL", false, false, true},
      {"int", false, false, true},
      {"", false, false, false},
      {"(", false, false, true},
      {")", false, false, false},
      {"+", false, false, false},
      {"-1", false, false, false},
      {"'text'", false, false, true},
      {"\"quoted\"", false, false, true},
      {"_col", false, false, true},
      {"COUNT", false, false, true},
      {42, false, false, true},  // rendered as "42": a literal
      {base::Value(), false, false, false},  // rendered as "<nil>"
  };
  StubDialectParser parser;
  for (const auto& c : cases) {
    // Labels each failure with the token as text, so the failing case can be found in the table.
    std::string label = tokenToString(c.token);
    EXPECT_EQ(parser.CanParseStatement(c.token, {}), c.statement) << label;
    EXPECT_EQ(parser.CanParseDataType(c.token, {}), c.dataType) << label;
    EXPECT_EQ(parser.CanParseExpression(c.token, {}), c.expression) << label;
  }
}

TEST(StubDialectParserTest, ParseStatement) {
  struct Case {
    Tokens tokens;
    std::int64_t start;
    SQLStatement want;
    std::int64_t next;
  };
  // The type is the first token, and the tokens run up to the ";", which is consumed but left out
  // of the list. In the first case the list holds two tokens, and next is 3, one past the ";" at
  // index 2. Without a ";" the rest of the list is taken, and non-text tokens come back as text (7
  // as "7"). A leading ";" gives an empty statement of type ";". An empty token after the start is
  // kept.
  const Case cases[] = {
      {{"SELECT", "a", ";", "SELECT"}, 0, {"SELECT", {"SELECT", "a"}}, 3},
      {{"SELECT", "a", ";", "SELECT"}, 3, {"SELECT", {"SELECT"}}, 4},
      {{"DELETE", "FROM", "t", "WHERE", "id", "=", 7, true}, 0,
       {"DELETE", {"DELETE", "FROM", "t", "WHERE", "id", "=", "7", "true"}}, 8},
      {{";", "SELECT"}, 0, {";", {}}, 1},
      {{"x", "", ";"}, 0, {"x", {"x", ""}}, 3},
  };
  StubDialectParser parser;
  for (const auto& c : cases) {
    auto r = parser.ParseStatement(c.tokens, c.start);
    ASSERT_TRUE(r.ok()) << r.error.message();
    EXPECT_EQ(r.value, c.want.ToValue()) << c.want.Type;
    EXPECT_EQ(r.next, c.next) << c.want.Type;
  }
}

TEST(StubDialectParserTest, ParseDataType) {
  struct Case {
    Tokens tokens;
    std::int64_t start;
    SQLDataType want;
    std::int64_t next;
  };
  // After the base type an optional "(" opens the parameters, which run to ")" or to the end of
  // the list. The "," and whitespace-only tokens are dropped, but an empty token is kept. In the
  // NUMERIC case parsing starts at 1 and the ")" sits at index 8, so next is 9 and "x" is left.
  // Without "(" only the base type is consumed, as for INT NOT NULL with next 1.
  const Case cases[] = {
      {{"VARCHAR", "(", 255, ")"}, 0, {"VARCHAR", {"255"}}, 4},
      {{"DECIMAL", "(", 10, ",", 2, ")"}, 0, {"DECIMAL", {"10", "2"}}, 6},
      {{"INT"}, 0, {"INT", {}}, 1},
      {{"INT", "(", 5}, 0, {"INT", {"5"}}, 3},
      {{"INT", "NOT", "NULL"}, 0, {"INT", {}}, 1},
      {{"a", "NUMERIC", "(", " ", "8", ",", " ", "3", ")", "x"}, 1, {"NUMERIC", {"8", "3"}}, 9},
      {{"ENUM", "(", "'a'", "", ")"}, 0, {"ENUM", {"'a'", ""}}, 5},
  };
  StubDialectParser parser;
  for (const auto& c : cases) {
    auto r = parser.ParseDataType(c.tokens, c.start);
    ASSERT_TRUE(r.ok()) << r.error.message();
    EXPECT_EQ(r.value, c.want.ToValue()) << c.want.BaseType;
    EXPECT_EQ(r.next, c.next) << c.want.BaseType;
  }
}

TEST(StubDialectParserTest, ParseExpression) {
  struct Case {
    Tokens tokens;
    SQLExpression want;
    std::int64_t next;
  };
  // The kind comes from the first token: "COUNT" gives function, 42 and upper-case NULL give
  // literal, and "(", ")" and "-1" give complex; anything else is identifier. At depth zero,
  // WHERE, FROM and an unmatched ")" end the expression without being consumed. The ",", AND and
  // OR tokens are consumed and then end it. A boundary at the start yields an empty expression
  // with next 0, and that still counts as success.
  const Case cases[] = {
      {{"a", "+", "b", "WHERE"}, {"identifier", {"a", "+", "b"}}, 3},
      {{"COUNT", "(", "x", ")", ",", "y"}, {"function", {"COUNT", "(", "x", ")", ","}}, 5},
      {{")"}, {"complex", {}}, 0},
      {{42}, {"literal", {"42"}}, 1},
      {{"-1"}, {"complex", {"-1"}}, 1},
      {{"NULL"}, {"literal", {"NULL"}}, 1},
      {{"null"}, {"identifier", {"null"}}, 1},
      {{"a", "AND", "b"}, {"identifier", {"a", "AND"}}, 2},
      {{"x", ")", "y"}, {"identifier", {"x"}}, 1},
      {{"WHERE", "x"}, {"identifier", {}}, 0},
      // Boundaries inside parentheses belong to the expression.
      {{"f", "(", "a", ",", "b", "FROM", "t", ")", "OR", "c"},
       {"identifier", {"f", "(", "a", ",", "b", "FROM", "t", ")", "OR"}}, 9},
      // A missing ")" consumes the rest of the list.
      {{"(", "a", "WHERE", "b"}, {"complex", {"(", "a", "WHERE", "b"}}, 4},
  };
  StubDialectParser parser;
  for (const auto& c : cases) {
    auto r = parser.ParseExpression(c.tokens, 0);
    ASSERT_TRUE(r.ok()) << r.error.message();
    EXPECT_EQ(r.value, c.want.ToValue()) << tokenToString(c.tokens.front());
    EXPECT_EQ(r.next, c.next) << tokenToString(c.tokens.front());
  }
}

TEST(StubDialectParserTest, ParseFailures) {
  StubDialectParser parser;
  const Tokens tokens = {"SELECT", ""};
  // A start equal to the list's size, one past it or a negative one all count as running out of
  // tokens, and none of them moves next.
  for (std::int64_t start : {std::int64_t{2}, std::int64_t{9}, std::int64_t{-1}}) {
    ExpectFailure(parser.ParseStatement(tokens, start), start, "unexpected end of tokens");
    ExpectFailure(parser.ParseDataType(tokens, start), start, "unexpected end of tokens");
    ExpectFailure(parser.ParseExpression(tokens, start), start, "unexpected end of tokens");
  }
  // The empty token at index 1 is in range, but no method accepts it as a first token, and each
  // method names the position in its own wording.
  ExpectFailure(parser.ParseStatement(tokens, 1), 1, "invalid token at position 1");
  ExpectFailure(parser.ParseDataType(tokens, 1), 1, "invalid data type token at position 1");
  ExpectFailure(parser.ParseExpression(tokens, 1), 1, "invalid expression token at position 1");
}

TEST(RPCDialectParserAdapterTest, DialectTablesAreComplete) {
  struct Case {
    std::string dialect;
    std::string statements;
    std::string ownTypes;
  };
  // Every statement word and own type listed for a dialect must be accepted by that dialect's
  // adapter; only acceptance is checked, so extra words in a table do not fail the test.
  const Case cases[] = {
      {"postgres",
       "SELECT INSERT UPDATE DELETE CREATE DROP ALTER TRUNCATE COPY VACUUM ANALYZE REINDEX "
       "CLUSTER LOCK LISTEN NOTIFY",
       "SERIAL BIGSERIAL SMALLSERIAL JSONB UUID INET CIDR MACADDR TSQUERY TSVECTOR INTERVAL "
       "BYTEA BIT VARBIT"},
      {"mysql",
       "SELECT INSERT UPDATE DELETE CREATE DROP ALTER TRUNCATE SHOW DESCRIBE DESC EXPLAIN "
       "OPTIMIZE REPAIR CHECK ANALYZE",
       "TINYINT MEDIUMINT YEAR TINYTEXT MEDIUMTEXT LONGTEXT TINYBLOB MEDIUMBLOB LONGBLOB ENUM SET "
       "GEOMETRY POINT"},
      {"sqlserver",
       "SELECT INSERT UPDATE DELETE CREATE DROP ALTER TRUNCATE EXEC EXECUTE PRINT DECLARE IF "
       "WHILE RETURN THROW",
       "UNIQUEIDENTIFIER MONEY SMALLMONEY NCHAR NVARCHAR NTEXT IMAGE XML HIERARCHYID GEOGRAPHY "
       "GEOMETRY"},
      {"sqlite",
       "SELECT INSERT UPDATE DELETE CREATE DROP ALTER ATTACH DETACH PRAGMA VACUUM ANALYZE "
       "REINDEX EXPLAIN BEGIN COMMIT ROLLBACK",
       "NULL INTEGER REAL TEXT BLOB INT VARCHAR CHAR DATETIME"},
  };
  // These types must be accepted by every non-SQLite dialect on top of its own types; the SQLite
  // table keeps only its short list, so it refuses BOOLEAN.
  const std::string generic =
      "INT INTEGER BIGINT SMALLINT VARCHAR CHAR TEXT LONGTEXT DECIMAL NUMERIC FLOAT DOUBLE DATE "
      "TIME TIMESTAMP DATETIME BOOLEAN BOOL JSON JSONB BINARY VARBINARY BLOB";
  for (const auto& c : cases) {
    auto adapter = Adapter(c.dialect);
    for (const auto& word : Words(c.statements)) {
      EXPECT_TRUE(adapter->CanParseStatement(word, {})) << c.dialect << " " << word;
    }
    for (const auto& word : Words(c.ownTypes)) {
      EXPECT_TRUE(adapter->CanParseDataType(word, {})) << c.dialect << " " << word;
    }
    if (c.dialect != "sqlite") {
      for (const auto& word : Words(generic)) {
        EXPECT_TRUE(adapter->CanParseDataType(word, {})) << c.dialect << " " << word;
      }
    }
  }
}

TEST(RPCDialectParserAdapterTest, DialectSelection) {
  struct Case {
    std::optional<std::string> dialect;  // nullopt: no parser description
    std::string token;
    bool statement, dataType;
  };
  // A recognised name replaces the generic statement table, so postgres refuses WITH, which the
  // generic table accepts. The names postgresql and postgres select the same table, as do mssql
  // and sqlserver. Names are matched exactly, so "Postgres" and "pg" fall back to the generic
  // tables. Tokens are case-sensitive too, so sqlserver refuses "select", and both kinds of table
  // refuse an empty token.
  const Case cases[] = {
      {"postgres", "WITH", false, false},
      {"postgresql", "COPY", true, false},
      {"postgres", "BOOLEAN", false, true},
      {"postgres", "TINYINT", false, false},
      {"sqlite", "BOOLEAN", false, false},
      {"sqlite", "NULL", false, true},
      {"sqlite", "PRAGMA", true, false},
      {"sqlite", "TRUNCATE", false, false},
      {"mysql", "WITH", false, false},
      {"mysql", "SHOW", true, false},
      {"mysql", "SERIAL", false, false},
      {"mssql", "THROW", true, false},
      {"mssql", "JSON", false, true},
      {"sqlserver", "XML", false, true},
      {"sqlserver", "select", false, false},
      // Names that select no dialect leave the generic tables to answer.
      {"Postgres", "WITH", true, false},
      {"pg", "COPY", false, false},
      {"", "WITH", true, false},
      {"oracle", "BOOLEAN", false, true},
      {std::nullopt, "WITH", true, false},
      {std::nullopt, "SERIAL", false, false},
      {"postgres", "", false, false},
  };
  for (const auto& c : cases) {
    auto adapter = c.dialect ? Adapter(*c.dialect) : NewRPCDialectParserAdapter(std::nullopt);
    std::string label = c.dialect.value_or("<none>") + " " + c.token;
    EXPECT_EQ(adapter->CanParseStatement(c.token, {}), c.statement) << label;
    EXPECT_EQ(adapter->CanParseDataType(c.token, {}), c.dataType) << label;
  }
}

TEST(RPCDialectParserAdapterTest, ParsesWithTheGenericParser) {
  // The name "nope" selects no dialect, yet parsing gives the same results as in postgres and
  // sqlite, because the Parse methods never consult the dialect tables.
  for (const std::string dialect : {"postgres", "sqlite", "nope"}) {
    auto adapter = Adapter(dialect);
    // Expressions are the generic parser's in every dialect.
    EXPECT_TRUE(adapter->CanParseExpression("x", {})) << dialect;
    EXPECT_FALSE(adapter->CanParseExpression(")", {})) << dialect;

    auto stmt = adapter->ParseStatement({"WITH", "x", ";"}, 0);
    ASSERT_TRUE(stmt.ok()) << dialect;
    EXPECT_EQ(stmt.value, (SQLStatement{"WITH", {"WITH", "x"}}.ToValue())) << dialect;
    EXPECT_EQ(stmt.next, 3);

    // BOOLEAN parses under sqlite too, even though that dialect's CanParseDataType refuses it.
    auto type = adapter->ParseDataType({"BOOLEAN", "(", 1, ")"}, 0);
    ASSERT_TRUE(type.ok()) << dialect;
    EXPECT_EQ(type.value, (SQLDataType{"BOOLEAN", {"1"}}.ToValue())) << dialect;
    EXPECT_EQ(type.next, 4);

    auto expr = adapter->ParseExpression({"SUM", "(", "a", ")", "FROM"}, 0);
    ASSERT_TRUE(expr.ok()) << dialect;
    EXPECT_EQ(expr.value, (SQLExpression{"function", {"SUM", "(", "a", ")"}}.ToValue()));
    EXPECT_EQ(expr.next, 4);

    // On a one-token list, start 1 is the end and -3 lies before the beginning; both fail without
    // moving next.
    for (std::int64_t start : {std::int64_t{1}, std::int64_t{-3}}) {
      ExpectFailure(adapter->ParseStatement({"SELECT"}, start), start, "unexpected end of tokens");
      ExpectFailure(adapter->ParseDataType({"INT"}, start), start, "unexpected end of tokens");
      ExpectFailure(adapter->ParseExpression({"a"}, start), start, "unexpected end of tokens");
    }
    ExpectFailure(adapter->ParseStatement({""}, 0), 0, "invalid token at position 0");
  }
}

TEST(SQLParseRecordTest, ValueFormUsesTheJSONKeys) {
  // ToValue builds a map keyed "type" and "tokens" for a statement and "base_type" and
  // "parameters" for a data type; an empty parameter list stays as an empty list rather than being
  // left out.
  base::Value::Map stmt{{"type", "SELECT"}, {"tokens", base::Value::List{"SELECT", "1"}}};
  EXPECT_EQ((SQLStatement{"SELECT", {"SELECT", "1"}}.ToValue()), base::Value(stmt));
  base::Value::Map type{{"base_type", "INT"}, {"parameters", base::Value::List{}}};
  EXPECT_EQ((SQLDataType{"INT", {}}.ToValue()), base::Value(type));
}

}  // namespace
}  // namespace quodra::rpc
