/*
 * Tests the builders that turn state records into SQL text. The quoting helpers decide when a name
 * can stay bare. Table, column, view, index and routine builders put the schema in front only when
 * it is set, and fill in placeholders for parts that are missing.
 */
#include "plan/ddl.h"
#include "test_records.h"

#include <gtest/gtest.h>

namespace quodra::plan {
namespace {

// A name stays bare only if it starts with a letter or underscore, holds only letters, digits and
// underscores, and is not reserved in any letter case. Mixed case such as "Users_2" is left as is.
// An embedded quote is doubled, so the injection row stays a single identifier.
TEST(QuoteIdentifierTest, OnlyPlainUnreservedNamesStayBare) {
  const std::pair<const char*, const char*> cases[] = {
      {"users", "users"},     {"Users_2", "Users_2"},
      {"_x", "_x"},           {"user", "\"user\""},
      {"ORDER", "\"ORDER\""}, {"Group", "\"Group\""},
      {"2fast", "\"2fast\""}, {"my table", "\"my table\""},
      {"a-b", "\"a-b\""},     {"x\"; DROP TABLE y; --", "\"x\"\"; DROP TABLE y; --\""},
      {"", "\"\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(QuoteIdentifier(in), out) << in;
  // An empty schema drops the dot, and the name part is quoted on its own. QuoteLiteral doubles
  // single quotes.
  EXPECT_EQ(QualifiedName("", "t"), "t");
  EXPECT_EQ(QualifiedName("s", "user"), "s.\"user\"");
  EXPECT_EQ(QuoteLiteral("it's"), "'it''s'");
}

TEST(TableSqlTest, CreateTable) {
  TableState users;
  users.Schema = "public";
  // The Column helper's arguments are name, type, nullable and position. Passing false for
  // nullable produces NOT NULL.
  ColumnState id = Column("id", "integer", false, 1);
  id.IsPrimaryKey = true;
  users.Columns["id"] = id;
  EXPECT_EQ(CreateTableSQL("users", users),
            "CREATE TABLE public.users (\n    id integer NOT NULL PRIMARY KEY\n)");

  TableState bare;
  // With no columns, the body is a single empty line between the parentheses.
  EXPECT_EQ(CreateTableSQL("t", bare), "CREATE TABLE t (\n\n)");

  // Declaration order, not name order; reserved names quoted.
  TableState order;
  // Positions 1, 2, 3 set the output order b, "user", a, whatever the map's key order is.
  order.Columns["b"] = Column("b", "text", true, 1);
  order.Columns["a"] = Column("a", "text", true, 3);
  order.Columns["user"] = Column("user", "text", true, 2);
  EXPECT_EQ(CreateTableSQL("order", order),
            "CREATE TABLE \"order\" (\n    b text,\n    \"user\" text,\n    a text\n)");
}

TEST(TableSqlTest, ColumnDefinitions) {
  ColumnState both = Column("k", "int", false);
  both.IsPrimaryKey = both.IsUnique = true;
  ColumnState unique = Column("u", "text", true);
  unique.IsUnique = true;
  ColumnState withDefault = Column("at", "timestamp", false);
  withDefault.DefaultValue = "now()";
  ColumnState emptyDefault = Column("e", "text", true);
  emptyDefault.DefaultValue = "";
  // PRIMARY KEY hides UNIQUE on the same column, and an empty default is left out entirely.
  const std::pair<ColumnState, const char*> cases[] = {
      {both, "k int NOT NULL PRIMARY KEY"},
      {unique, "u text UNIQUE"},
      {Column("n", "text", true), "n text"},
      {withDefault, "at timestamp NOT NULL DEFAULT now()"},
      {emptyDefault, "e text"},
  };
  for (const auto& [column, text] : cases) EXPECT_EQ(ColumnDefinition(column), text);
}

TEST(TableSqlTest, AlterStatementsAreQualified) {
  EXPECT_EQ(DropTableSQL("app", "users"), "DROP TABLE app.users");
  EXPECT_EQ(DropTableSQL("", "users"), "DROP TABLE users");
  ColumnState email = Column("email", "text", false);
  email.DefaultValue = "''";
  EXPECT_EQ(AddColumnSQL("app", "users", email),
            "ALTER TABLE app.users ADD COLUMN email text NOT NULL DEFAULT ''");
  EXPECT_EQ(DropColumnSQL("app", "users", "group"), "ALTER TABLE app.users DROP COLUMN \"group\"");
  // The fourth argument adds IF EXISTS, as the column rollback relies on.
  EXPECT_EQ(DropColumnSQL("", "users", "c", true), "ALTER TABLE users DROP COLUMN IF EXISTS c");
}

// AlterColumnSQL takes the desired column first and the current one second. It emits one statement
// per difference, in the order type, nullability, default. An empty default counts as no default,
// so emptyDefault yields no statements.
TEST(TableSqlTest, AlterColumnStatementsPerDifference) {
  ColumnState from = Column("c", "varchar(50)", true);
  struct Case {
    ColumnState to;
    std::vector<std::string> sql;
  };
  ColumnState typeOnly = Column("c", "varchar(100)", true);
  ColumnState notNull = Column("c", "varchar(50)", false);
  ColumnState withDefault = Column("c", "varchar(50)", true);
  withDefault.DefaultValue = "'x'";
  ColumnState all = Column("c", "text", false);
  all.DefaultValue = "'y'";
  ColumnState emptyDefault = from;
  emptyDefault.DefaultValue = "";
  const Case cases[] = {
      {typeOnly, {"ALTER TABLE s.t ALTER COLUMN c TYPE varchar(100)"}},
      {notNull, {"ALTER TABLE s.t ALTER COLUMN c SET NOT NULL"}},
      {withDefault, {"ALTER TABLE s.t ALTER COLUMN c SET DEFAULT 'x'"}},
      {all,
       {"ALTER TABLE s.t ALTER COLUMN c TYPE text", "ALTER TABLE s.t ALTER COLUMN c SET NOT NULL",
        "ALTER TABLE s.t ALTER COLUMN c SET DEFAULT 'y'"}},
      {emptyDefault, {}},
  };
  for (const auto& tc : cases) EXPECT_EQ(AlterColumnSQL("s", "t", tc.to, from), tc.sql);
  ColumnState hadDefault = from;
  hadDefault.DefaultValue = "'x'";
  ColumnState nullable = Column("c", "varchar(50)", true);
  // Swapping which side is nullable turns SET NOT NULL into DROP NOT NULL, and losing the default
  // gives DROP DEFAULT.
  EXPECT_EQ(AlterColumnSQL("", "t", nullable, Column("c", "varchar(50)", false)),
            std::vector<std::string>{"ALTER TABLE t ALTER COLUMN c DROP NOT NULL"});
  EXPECT_EQ(AlterColumnSQL("", "t", from, hadDefault),
            std::vector<std::string>{"ALTER TABLE t ALTER COLUMN c DROP DEFAULT"});
}

TEST(ViewSqlTest, ViewsAndMaterializedViews) {
  ViewState v;
  v.Schema = "app";
  v.Definition = "SELECT 1";
  EXPECT_EQ(CreateViewSQL("v", v), "CREATE VIEW app.v AS SELECT 1");
  EXPECT_EQ(DropViewSQL("", "v"), "DROP VIEW v");

  MaterializedViewState mv;
  mv.Definition = "SELECT 1";
  mv.WithData = true;
  mv.StorageParams = {{"fillfactor", "70"}};
  mv.Tablespace = "fast";
  // Clause order is WITH (key=value), then TABLESPACE, then AS and the query. WithData picks WITH
  // DATA, and leaving it unset gives WITH NO DATA.
  EXPECT_EQ(
      CreateMaterializedViewSQL("name", mv),
      "CREATE MATERIALIZED VIEW name WITH (fillfactor=70) TABLESPACE fast AS SELECT 1 WITH DATA");
  MaterializedViewState plain;
  plain.Schema = "s";
  plain.Definition = "SELECT 1";
  EXPECT_EQ(CreateMaterializedViewSQL("name", plain),
            "CREATE MATERIALIZED VIEW s.name AS SELECT 1 WITH NO DATA");
  EXPECT_EQ(DropMaterializedViewSQL("s", "name"), "DROP MATERIALIZED VIEW s.name");
}

TEST(IndexSqlTest, CreateAndDrop) {
  IndexState idx;
  idx.Name = "name";
  idx.Schema = "s";
  idx.Table = "t";
  idx.Columns = {"a", "b"};
  idx.Unique = true;
  idx.Where = "a > 0";
  struct Case {
    std::string type;
    const char* sql;
  };
  // Only the exact lowercase "btree" and the empty type leave out USING. "BTREE" is written as
  // given.
  const Case cases[] = {
      {"btree", "CREATE UNIQUE INDEX name ON s.t (a, b) WHERE a > 0"},
      {"", "CREATE UNIQUE INDEX name ON s.t (a, b) WHERE a > 0"},
      {"gin", "CREATE UNIQUE INDEX name ON s.t USING gin (a, b) WHERE a > 0"},
      {"BTREE", "CREATE UNIQUE INDEX name ON s.t USING BTREE (a, b) WHERE a > 0"},
  };
  for (const auto& tc : cases) {
    idx.Type = tc.type;
    EXPECT_EQ(CreateIndexSQL(idx), tc.sql);
  }
  IndexState bare;
  bare.Name = "i";
  bare.Table = "t";
  bare.Columns = {"lower(email)"};
  EXPECT_EQ(CreateIndexSQL(bare), "CREATE INDEX i ON t (lower(email))");
  // Plain names are identifiers; anything else is written as given.
  bare.Columns = {"order", "Email", "email DESC", "\"order\""};
  // Index columns are quoted by the same rules as identifiers, so "order" is quoted and Email
  // stays bare. An expression, a DESC suffix or an already-quoted name is passed through
  // untouched.
  EXPECT_EQ(CreateIndexSQL(bare), "CREATE INDEX i ON t (\"order\", Email, email DESC, \"order\")");
  bare.Columns.clear();
  // An index with no columns falls back to (id).
  EXPECT_EQ(CreateIndexSQL(bare), "CREATE INDEX i ON t (id)");
  EXPECT_EQ(DropIndexSQL(idx), "DROP INDEX IF EXISTS s.name");
  EXPECT_EQ(DropIndexSQL(bare), "DROP INDEX IF EXISTS i");
}

TEST(RoutineSqlTest, Placeholders) {
  FunctionState f;
  f.Schema = "s";
  f.ReturnType = "integer";
  // With no definition, a function gets a plpgsql body that returns NULL. The procedure below
  // takes its Language field and has no RETURN.
  EXPECT_EQ(CreateFunctionSQL("f", f),
            "CREATE FUNCTION s.f() RETURNS integer AS $$\nBEGIN\n    -- Function body placeholder\n"
            "    RETURN NULL;\nEND;\n$$ LANGUAGE plpgsql");
  // rfind from position 0 returning 0 checks only the prefix, since the placeholder body matches
  // the create form.
  EXPECT_EQ(ReplaceFunctionSQL("f", f).rfind(
                "CREATE OR REPLACE FUNCTION s.f() RETURNS integer AS $$\n", 0),
            0u);
  EXPECT_EQ(DropFunctionSQL("", "f"), "DROP FUNCTION IF EXISTS f");

  ProcedureState p;
  p.Language = "sql";
  EXPECT_EQ(CreateProcedureSQL("p", p),
            "CREATE PROCEDURE p() AS $$\nBEGIN\n    -- Procedure body placeholder\nEND;\n$$ "
            "LANGUAGE sql");
  EXPECT_EQ(DropProcedureSQL("s", "p"), "DROP PROCEDURE IF EXISTS s.p");
}

// A definition is used as written. Replace rewrites only an uppercase CREATE PROCEDURE or CREATE
// FUNCTION at the very start. A lowercase opening, or the same words inside a string literal, is
// left alone.
TEST(RoutineSqlTest, DefinitionsAreUsedAsWritten) {
  ProcedureState lower;
  lower.Definition = "create procedure p() LANGUAGE sql AS $$ SELECT 1 $$";
  EXPECT_EQ(ReplaceProcedureSQL("p", lower), lower.Definition);
  ProcedureState upper;
  upper.Definition = "CREATE PROCEDURE p() AS 'CREATE PROCEDURE'";
  EXPECT_EQ(ReplaceProcedureSQL("p", upper),
            "CREATE OR REPLACE PROCEDURE p() AS 'CREATE PROCEDURE'");
  EXPECT_EQ(CreateProcedureSQL("p", upper), upper.Definition);
  FunctionState f;
  f.Definition = "CREATE FUNCTION f() RETURNS int AS $$ SELECT 1 $$ LANGUAGE sql";
  EXPECT_EQ(ReplaceFunctionSQL("f", f),
            "CREATE OR REPLACE FUNCTION f() RETURNS int AS $$ SELECT 1 $$ LANGUAGE sql");
}

// Arguments are listed in parentheses for both create and drop. finalfunc appears only when it is
// set, and initcond goes through literal quoting. With nothing set, the placeholders are
// anyelement, placeholder_func and stype text.
TEST(RoutineSqlTest, Aggregates) {
  AggregateState a;
  a.InputTypes = {"integer", "text"};
  a.StateFunc = "f";
  a.StateType = "integer";
  a.FinalFunc = "g";
  a.InitCond = "0";
  EXPECT_EQ(CreateAggregateSQL("a", a),
            "CREATE AGGREGATE a(integer, text) (\n    sfunc = f,\n    stype = integer,\n"
            "    finalfunc = g,\n    initcond = '0'\n)");
  EXPECT_EQ(DropAggregateSQL("a", a), "DROP AGGREGATE IF EXISTS a(integer, text)");

  AggregateState none;
  none.Schema = "s";
  none.InitCond = "it's";
  EXPECT_EQ(CreateAggregateSQL("a", none),
            "CREATE AGGREGATE s.a(anyelement) (\n    sfunc = placeholder_func,\n    stype = text,\n"
            "    initcond = 'it''s'\n)");
  EXPECT_EQ(DropAggregateSQL("a", none), "DROP AGGREGATE IF EXISTS s.a(anyelement)");
}

}  // namespace
}  // namespace quodra::plan
