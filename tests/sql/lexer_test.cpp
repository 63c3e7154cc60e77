#include "sql/lexer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quodra::sql {
namespace {

using ::testing::HasSubstr;

constexpr SqlDialect kPg = SqlDialect::kPostgres;
constexpr SqlDialect kLite = SqlDialect::kSQLite;
constexpr SqlDialect kGen = SqlDialect::kGeneric;
constexpr SqlFragment kExpr = SqlFragment::kExpression;
constexpr SqlFragment kQuery = SqlFragment::kQuery;

// The tokens other than white space, as "K:text" with K one letter of the
// kind (C comment, W word, I quoted identifier, S string, N number, P
// parameter, Y symbol), joined by " | ".
std::string Describe(const std::vector<SqlToken>& tokens) {
  std::string out;
  for (const SqlToken& t : tokens) {
    if (t.kind == SqlTokenKind::kSpace) continue;
    const char kinds[] = "_CWISNPY";
    if (!out.empty()) out += " | ";
    out += kinds[static_cast<int>(t.kind)];
    out += ":";
    out += t.text;
  }
  return out;
}

std::string Tokens(std::string_view text, SqlDialect dialect) {
  auto tokens = LexSQL(text, dialect);
  if (!tokens.ok()) return "error: " + tokens.error().message();
  return Describe(*tokens);
}

// Where the lexer puts the token boundaries decides whether a `;` belongs
// to the statement, so each dialect's quoting is pinned token by token.
TEST(SqlLexerTest, TokenBoundariesOfEachDialect) {
  struct Case {
    SqlDialect dialect;
    const char* text;
    const char* tokens;
  };
  const Case cases[] = {
      {kPg, "'it''s;' x", "S:'it''s;' | W:x"},
      {kPg, "E'a\\';' x", "W:E | S:'a\\';' | W:x"},
      {kPg, "e'\\\\' ;", "W:e | S:'\\\\' | Y:;"},
      // Standard strings: the backslash is an ordinary character.
      {kPg, "'a\\' ;", "S:'a\\' | Y:;"},
      {kPg, "E2'x'", "W:E2 | S:'x'"},
      {kPg, "\"a\"\";\" b", "I:\"a\"\";\" | W:b"},
      {kPg, "$$a;b$$ $tag$ $$ ; $tag$ $1", "S:$$a;b$$ | S:$tag$ $$ ; $tag$ | P:$1"},
      {kPg, "a$b $x", "W:a$b | Y:$ | W:x"},
      {kPg, "/* a /* b */ ; */ x", "C:/* a /* b */ ; */ | W:x"},
      {kPg, "-- a;\nx", "C:-- a;\n | W:x"},
      {kPg, "a[1]", "W:a | Y:[ | N:1 | Y:]"},
      {kPg, "1.5e-3 .5", "N:1.5e-3 | N:.5"},
      {kLite, "E'a\\';''", "W:E | S:'a\\' | Y:; | S:''"},
      {kLite, "[a;b] `c``;` x", "I:[a;b] | I:`c``;` | W:x"},
      {kLite, "/* a /* b */ x", "C:/* a /* b */ | W:x"},
      {kLite, "$a(x;y) @b::c :d ?1 $", "P:$a(x;y) | P:@b::c | P::d | P:?1 | Y:$"},
      {kLite, "$$a;$$", "P:$$a | Y:; | P:$$"},
      {kLite, "x'00ff'", "W:x | S:'00ff'"},
      // SQL of no known dialect: the quoting of all of them that agrees.
      {kGen, "`a``;` E'\\'' $t$;$t$ [1] $1", "I:`a``;` | W:E | S:'\\'' | S:$t$;$t$ | Y:[ | N:1 | Y:] | P:$1"},
      {kGen, "/* /* */ ' */ x", "C:/* /* */ ' */ | W:x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Tokens(c.text, c.dialect), c.tokens)
        << SqlDialectName(c.dialect) << ": " << c.text;
  }
}

// A reader that must take any text: an unclosed piece runs to the end as
// one token of its kind, and the tokens always cover the whole text.
TEST(SqlLexerTest, LenientLexingTakesAnyText) {
  struct Case {
    const char* text;
    const char* tokens;
  };
  const Case cases[] = {
      {"a 'b\nc", "W:a | S:'b\nc"},
      {"x -- c", "W:x | C:-- c"},
      {"$q$ body", "S:$q$ body"},
      {"/* a", "C:/* a"},
      {"\"id", "I:\"id"},
      {"`id", "I:`id"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(LexSQLLenient(c.text, kGen)), c.tokens) << c.text;
  }
  const std::string withNul("a\0'b", 4);
  std::string joined;
  for (const SqlToken& t : LexSQLLenient(withNul, kGen)) joined += t.text;
  EXPECT_EQ(joined, withNul);
}

TEST(SqlLexerTest, UnclosedPiecesFail) {
  struct Case {
    SqlDialect dialect;
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {kPg, "'abc", "string literal at offset 0 is not closed"},
      {kPg, "E'a\\'", "string literal at offset 1 is not closed"},
      {kPg, "x \"a", "quoted identifier at offset 2 is not closed"},
      {kPg, "$q$ a $Q$", "dollar-quoted text at offset 0 is not closed"},
      {kPg, "/* /* */", "block comment at offset 0 is not closed"},
      {kPg, "a -- b", "line comment at offset 2 runs to the end of the fragment"},
      {kLite, "[a", "quoted identifier at offset 0 is not closed"},
      {kLite, "`a``", "quoted identifier at offset 0 is not closed"},
  };
  for (const Case& c : cases) {
    auto tokens = LexSQL(c.text, c.dialect);
    ASSERT_FALSE(tokens.ok()) << c.text;
    EXPECT_THAT(tokens.error().message(), HasSubstr(c.error)) << c.text;
  }
  auto nul = LexSQL(std::string_view("a\0b", 3), kPg);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message(), "NUL character at offset 1");
}

// A fragment pasted into DDL: what passes in which dialect, and why the
// rest fails. An empty `error` means the fragment passes unchanged (or as
// `result` says).
TEST(SqlFragmentTest, OnePieceOfOneStatement) {
  struct Case {
    SqlDialect dialect;
    SqlFragment kind;
    const char* text;
    const char* error;
    const char* result = nullptr;
  };
  const Case cases[] = {
      // Passing expressions.
      {kPg, kExpr, "NUMERIC(10,2)", ""},
      {kPg, kExpr, "ARRAY[1,2]", ""},
      {kPg, kExpr, "lower(email)", ""},
      {kPg, kExpr, "email DESC", ""},
      {kPg, kExpr, "'a,b;c'", ""},
      {kPg, kExpr, "E'it\\'s; fine'", ""},
      {kPg, kExpr, "$$;$$", ""},
      {kPg, kExpr, "0 -- zero; really\n", ""},
      {kPg, kExpr, "\"Weird;Name\"", ""},
      {kLite, kExpr, "[odd;name] COLLATE NOCASE", ""},
      {kLite, kExpr, "(1, 2)", ""},
      // Statement smuggling.
      {kPg, kExpr, "customer_id) ; DROP TABLE customers; --", "')' at offset 11 closes a bracket"},
      {kLite, kExpr, "x) ; DROP TABLE t; SELECT (1", "')' at offset 1 closes a bracket"},
      {kPg, kExpr, "0; DROP TABLE t", "';' at offset 1 would end the statement"},
      {kPg, kExpr, "0, DROP COLUMN x", "',' at offset 1 stands outside brackets"},
      {kPg, kExpr, "(0", "'(' at offset 0 is not closed"},
      {kPg, kExpr, "a[1)", "')' at offset 3 does not match '[' at offset 1"},
      {kPg, kExpr, "0 --", "line comment at offset 2 runs to the end"},
      {kPg, kExpr, "0 /* ", "block comment at offset 2 is not closed"},
      {kPg, kExpr, "'a\\'; DROP TABLE t; --'", "';' at offset 4 would end the statement"},
      // Quoting of one dialect is no quoting in the other.
      {kLite, kExpr, "E'\\'; DROP TABLE t; --'", "';' at offset 4 would end the statement"},
      {kPg, kExpr, "[a;b]", "';' at offset 2 would end the statement"},
      {kLite, kExpr, "$$;$$", "';' at offset 2 would end the statement"},
      {kLite, kExpr, "a]", "']' at offset 1 closes a bracket"},
      // View definitions.
      {kPg, kQuery, "SELECT 1 AS x, 2 AS y", ""},
      {kPg, kQuery, "  with t AS (SELECT 1) SELECT * FROM t", ""},
      {kLite, kQuery, "VALUES (1), (2)", ""},
      {kPg, kQuery, "SELECT 1;  \n", "", "SELECT 1"},
      {kPg, kQuery, "/* c */ SELECT 1 ;", "", "/* c */ SELECT 1"},
      {kPg, kQuery, "SELECT 1 AS x; DROP TABLE customers", "';' at offset 13 would end"},
      {kPg, kQuery, "SELECT 1;;", "';' at offset 8 would end"},
      {kPg, kQuery, "SELECT 1; 'x", "';' at offset 8 would end"},
      {kPg, kQuery, "SELECT 1; -- done\n", "';' at offset 8 would end"},
      {kPg, kQuery, "SELECT (1;)", "';' at offset 9 would end"},
      {kPg, kQuery, "DELETE FROM t RETURNING *", "must begin with SELECT, WITH or VALUES"},
      {kPg, kQuery, "(SELECT 1)", "must begin with SELECT, WITH or VALUES"},
      {kPg, kQuery, "", "must begin with SELECT, WITH or VALUES"},
  };
  for (const Case& c : cases) {
    auto checked = CheckSqlFragment(c.text, c.kind, c.dialect);
    const std::string label = std::string(SqlDialectName(c.dialect)) + ": " + c.text;
    if (*c.error == '\0') {
      ASSERT_TRUE(checked.ok()) << label << ": " << checked.error().message();
      EXPECT_EQ(*checked, c.result != nullptr ? c.result : c.text) << label;
    } else {
      ASSERT_FALSE(checked.ok()) << label;
      EXPECT_THAT(checked.error().message(), HasSubstr(c.error)) << label;
    }
  }
}

}  // namespace
}  // namespace quodra::sql
