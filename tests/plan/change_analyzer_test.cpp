/*
 * Tests the grading and rollback side of change planning. AnalyzeChange sets Risk, Category,
 * EstimatedDuration and the Validation flags and warnings of a Change from its resource type,
 * change type and action text, and, when given a database state, appends the names that depend on
 * a dropped table. Column updates written by FormatColumnAction are graded by the modification
 * ParseColumnAction reads back, and other texts by the words they contain. GenerateRollbackSQL
 * turns each change into statements that undo it, or into none when it lacks what it needs.
 */
#include "plan/change_analyzer.h"

#include <gtest/gtest.h>

#include <chrono>

#include "plan/plan_json.h"
#include "plan/column_action.h"

namespace quodra::plan {
namespace {

using namespace std::chrono_literals;
using plan::Change;

// Builds the smallest Change a grading case needs: the action defaults to empty and the name to
// "c", so each case sets only the fields it checks.
Change Make(const std::string& resourceType, const std::string& type, std::string action = "",
            std::string name = "c") {
  Change c;
  c.Type = type;
  c.Resource.Type = resourceType;
  c.Resource.Name = std::move(name);
  c.Action = std::move(action);
  return c;
}

// Expected grade of one case. The three flags default to false and follow positional order, so a
// trailing {true, true} sets dataCheck and backup, and {true, false, true} sets dataCheck and
// indexRebuild.
struct Grade {
  std::string risk;
  std::string category;
  plan::Duration duration;
  std::vector<std::string> warnings;
  bool dataCheck = false;
  bool backup = false;
  bool indexRebuild = false;
};

// Compares all seven graded fields. The label names the failing case, because every case in a loop
// runs through the same assertions.
void ExpectGrade(const Change& c, const Grade& g, const std::string& label) {
  EXPECT_EQ(c.Risk, g.risk) << label;
  EXPECT_EQ(c.Category, g.category) << label;
  EXPECT_EQ(c.EstimatedDuration, g.duration) << label;
  EXPECT_EQ(c.Validation.Warnings, g.warnings) << label;
  EXPECT_EQ(c.Validation.RequiresDataCheck, g.dataCheck) << label;
  EXPECT_EQ(c.Validation.RequiresBackup, g.backup) << label;
  EXPECT_EQ(c.Validation.RequiresIndexRebuild, g.indexRebuild) << label;
}

constexpr char kMR[] = "MIGRATION_REQUIRED";
constexpr char kNM[] = "NON_MIGRATION";

// The last three rows hit no rule. MATERIALIZED_VIEW CREATE, AGGREGATE UPDATE and lowercase
// "table" all come back MEDIUM and migration-required, so resource types are matched
// case-sensitively. Their 0s is just the duration a fresh Change starts with, not a value the
// analyzer sets. For constraints, an action naming both FOREIGN KEY and CHECK is graded as a
// foreign key (10s).
TEST(ChangeAnalyzerTest, GradingTable) {
  struct Case {
    Change change;
    Grade grade;
  };
  const Case cases[] = {
      {Make("TABLE", "CREATE"), {"LOW", kMR, 1s, {}}},
      {Make("TABLE", "DELETE"),
       {"CRITICAL", kMR, 5s, {"Dropping table will result in permanent data loss"}, true, true}},
      {Make("TABLE", "RENAME"),
       {"HIGH", kMR, 2s, {"Renaming table may break existing application code"}}},
      {Make("TABLE", "UPDATE"), {"MEDIUM", kMR, 3s, {}}},
      {Make("COLUMN", "CREATE", "Add column email text NOT NULL"),
       {"HIGH", kMR, 2s, {"Adding NOT NULL column without DEFAULT may fail on existing data"}}},
      {Make("COLUMN", "CREATE", "Add column email text NOT NULL DEFAULT ''"), {"LOW", kMR, 2s, {}}},
      {Make("COLUMN", "CREATE", "Add column email text"), {"LOW", kMR, 2s, {}}},
      {Make("COLUMN", "DELETE"),
       {"CRITICAL", kMR, 3s, {"Dropping column will result in permanent data loss"}, true, true}},
      {Make("COLUMN", "RENAME"),
       {"HIGH", kMR, 2s, {"Renaming column may break existing application code"}}},
      {Make("CONSTRAINT", "CREATE", "add FOREIGN KEY with CHECK"),
       {"HIGH",
        kMR,
        10s,
        {"Adding foreign key constraint may fail if referential integrity is violated"}}},
      {Make("CONSTRAINT", "CREATE", "add check"),
       {"HIGH",
        kMR,
        5s,
        {"Adding check constraint may fail if existing data violates the constraint"}}},
      {Make("CONSTRAINT", "CREATE", "add unique"), {"MEDIUM", kMR, 3s, {}}},
      {Make("CONSTRAINT", "DELETE"),
       {"MEDIUM", kMR, 2s, {"Dropping constraint removes data validation"}}},
      {Make("VIEW", "UPDATE"), {"LOW", kNM, 1s, {}}},
      {Make("VIEW", "DELETE"),
       {"LOW", kNM, 1s, {"Dropping view may break dependent views or applications"}}},
      {Make("INDEX", "CREATE"),
       {"LOW", kNM, 30s, {"Creating index may impact performance during creation"}}},
      {Make("INDEX", "DELETE"),
       {"MEDIUM", kNM, 5s, {"Dropping index may impact query performance"}}},
      {Make("INDEX", "UPDATE"), {"LOW", kNM, 10s, {}}},
      {Make("TRIGGER", "DELETE"),
       {"MEDIUM", kNM, 2s, {"Dropping trigger may affect data validation or business logic"}}},
      {Make("FUNCTION", "DELETE"),
       {"LOW", kNM, 2s, {"Dropping procedure/function may break dependent code"}}},
      {Make("PROCEDURE", "CREATE"), {"LOW", kNM, 2s, {}}},
      {Make("MATERIALIZED_VIEW", "CREATE"), {"MEDIUM", kMR, 0s, {}}},
      {Make("AGGREGATE", "UPDATE"), {"MEDIUM", kMR, 0s, {}}},
      {Make("table", "DELETE"), {"MEDIUM", kMR, 0s, {}}},
  };
  // One analyzer serves every case, and each case grades a copy, so the table itself stays
  // unchanged.
  ChangeAnalyzer analyzer;
  for (const auto& tc : cases) {
    Change c = tc.change;
    // A false result means success. A null state skips the dependency lookup, so only the grade is
    // set.
    EXPECT_FALSE(analyzer.AnalyzeChange(c, nullptr));
    ExpectGrade(c, tc.grade, c.Resource.Type + " " + c.Type + " " + c.Action);
  }
}

// Backs up the 0s rows above: a kind with no rule keeps whatever duration it already had instead
// of having it reset.
TEST(ChangeAnalyzerTest, OtherKindsKeepTheirDuration) {
  Change c = Make("AGGREGATE", "CREATE");
  c.EstimatedDuration = 7s;
  ASSERT_FALSE(ChangeAnalyzer().AnalyzeChange(c, nullptr));
  EXPECT_EQ(c.EstimatedDuration, 7s);
}

TEST(ChangeAnalyzerTest, ColumnModifications) {
  using N = ColumnModification::Nullability;
  using D = ColumnModification::Default;
  // Builds a COLUMN UPDATE whose action is the planner's own text for the modification. The
  // resource name is the column, so the analyzer can parse the text back. TypeChanged is set only
  // when a new type is given.
  auto planned = [](std::string column, N nulls, D def, std::string newType = "",
                    std::string oldType = "") {
    ColumnModification m;
    m.Column = column;
    m.NullChange = nulls;
    m.DefaultChange = def;
    m.TypeChanged = !newType.empty();
    m.NewType = std::move(newType);
    m.OldType = std::move(oldType);
    return Make("COLUMN", "UPDATE", FormatColumnAction(m), column);
  };
  const std::string conversion = "Data type conversion may fail or lose precision";
  const std::string notNull = "Adding NOT NULL constraint may fail if NULL values exist";
  const std::string narrowing = "Data type narrowing may result in data truncation";
  struct Case {
    Change change;
    Grade grade;
  };
  // The reading of these rows is that a narrowing type wins over everything else (CRITICAL, 30s),
  // and its warning comes before the NOT NULL one. When SET NOT NULL is combined with a widening
  // type, as in VARCHAR(50) to VARCHAR(100), the result is HIGH, 10s, with only the NOT NULL
  // warning.
  const Case cases[] = {
      // The planner's own texts, graded by what they change.
      {planned("c", N::Unchanged, D::Unchanged, "VARCHAR(100)", "VARCHAR(50)"),
       {"LOW", kMR, 5s, {}}},
      {planned("c", N::Unchanged, D::Unchanged, "int", "bigint"), {"CRITICAL", kMR, 30s, {narrowing}}},
      {planned("c", N::Unchanged, D::Unchanged, "text", "integer"),
       {"HIGH", kMR, 15s, {conversion}, true, false, true}},
      // A new type that holds less than the old one: whatever the phrases say.
      {planned("c", N::Unchanged, D::Unchanged, "VARCHAR(5)", "VARCHAR(100)"),
       {"CRITICAL", kMR, 30s, {narrowing}}},
      {planned("c", N::Unchanged, D::Unchanged, "numeric(4,0)", "NUMERIC(10,2)"),
       {"CRITICAL", kMR, 30s, {narrowing}}},
      {planned("c", N::Unchanged, D::Unchanged, "smallint", "integer"),
       {"CRITICAL", kMR, 30s, {narrowing}}},
      {planned("c", N::SetNotNull, D::Unchanged, "VARCHAR(5)", "TEXT"),
       {"CRITICAL", kMR, 30s, {narrowing, notNull}, true}},
      // A wider type outside the phrase table is an ordinary conversion.
      {planned("c", N::Unchanged, D::Unchanged, "VARCHAR(20)", "VARCHAR(10)"),
       {"HIGH", kMR, 15s, {conversion}, true, false, true}},
      {planned("c", N::SetNotNull, D::Unchanged), {"HIGH", kMR, 10s, {notNull}, true}},
      {planned("c", N::SetNotNull, D::Set), {"HIGH", kMR, 10s, {notNull}, true}},
      {planned("c", N::DropNotNull, D::Unchanged), {"LOW", kMR, 2s, {}}},
      {planned("c", N::Unchanged, D::Set), {"LOW", kMR, 2s, {}}},
      {planned("c", N::Unchanged, D::Drop), {"LOW", kMR, 2s, {}}},
      {planned("c", N::SetNotNull, D::Unchanged, "VARCHAR(100)", "VARCHAR(50)"),
       {"HIGH", kMR, 10s, {notNull}, true}},
      // A column named "type": the name is not mistaken for a type change.
      {planned("type", N::DropNotNull, D::Unchanged), {"LOW", kMR, 2s, {}}},
      // Texts of another form are graded by the words they hold.
      {Make("COLUMN", "UPDATE", "ALTER COLUMN c TYPE VARCHAR(100) TO VARCHAR(255)"),
       {"LOW", kMR, 5s, {}}},
      {Make("COLUMN", "UPDATE", "ALTER COLUMN c TYPE BIGINT TO BIGINT"), {"LOW", kMR, 5s, {}}},
      {Make("COLUMN", "UPDATE", "make it not null"), {"HIGH", kMR, 10s, {notNull}, true}},
      {Make("COLUMN", "UPDATE", "something"), {"HIGH", kMR, 30s, {}, true, false, true}},
  };
  ChangeAnalyzer analyzer;
  for (const auto& tc : cases) {
    Change c = tc.change;
    ASSERT_FALSE(analyzer.AnalyzeChange(c, nullptr));
    ExpectGrade(c, tc.grade, c.Action);
  }
}

// Dependents of a dropped table are collected by name. "archive_report" counts because its
// definition contains "orders" inside "orders_archive", so the view match is a substring match.
// "lines" is listed once for each foreign key, whichever field holds the reference. The
// self-reference from "orders" and the untyped constraint on "notes" add nothing. Views come
// before tables.
TEST(ChangeAnalyzerTest, DependenciesOfADroppedTable) {
  plan::DatabaseState current;
  current.Views["archive_report"].Definition = "SELECT * FROM orders_archive";
  current.Views["other"].Definition = "SELECT 1";
  // Puts the referenced table in ReferencedTable when introspected is true, or in RefTable
  // otherwise, so both spellings get checked.
  auto fk = [](std::string ref, bool introspected) {
    plan::ConstraintState c;
    c.Type = "FOREIGN KEY";
    (introspected ? c.ReferencedTable : c.RefTable) = std::move(ref);
    return c;
  };
  current.Tables["lines"].Constraints = {{"fk1", fk("orders", false)}, {"fk2", fk("orders", true)}};
  current.Tables["orders"].Constraints = {{"self", fk("orders", false)}};
  current.Tables["notes"].Constraints = {{"chk", plan::ConstraintState{}}};

  Change drop = Make("TABLE", "DELETE", "Drop table orders", "orders");
  ChangeAnalyzer analyzer;
  ASSERT_FALSE(analyzer.AnalyzeChange(drop, &current));
  EXPECT_EQ(drop.Dependencies, (plan::Strings{"archive_report", "lines", "lines"}));

  // Cumulative: a second analysis appends again.
  ASSERT_FALSE(analyzer.AnalyzeChange(drop, &current));
  EXPECT_EQ(drop.Dependencies.size(), 6u);
  EXPECT_EQ(drop.Validation.Warnings.size(), 2u);

  // Only a delete collects dependents; creating a table with the same name finds none.
  Change create = Make("TABLE", "CREATE", "", "orders");
  ASSERT_FALSE(analyzer.AnalyzeChange(create, &current));
  EXPECT_TRUE(create.Dependencies.empty());
}

TEST(ColumnActionTest, FormatAndParse) {
  using N = ColumnModification::Nullability;
  using D = ColumnModification::Default;
  ColumnModification m;
  m.Column = "type";
  m.NullChange = N::SetNotNull;
  m.DefaultChange = D::Drop;
  m.TypeChanged = true;
  m.NewType = "numeric(10, 2)";
  m.OldType = "text";
  const std::string action = FormatColumnAction(m);
  // Parts are joined by ", " in the order nullability, default, type, and the type part is written
  // as "TYPE new FROM old". The column name "type" is written bare.
  EXPECT_EQ(action, "ALTER COLUMN type SET NOT NULL, DROP DEFAULT, TYPE numeric(10, 2) FROM text");
  // The round trip keeps "numeric(10, 2)" whole, even though it contains the same ", " that
  // separates the parts.
  auto back = ParseColumnAction(action, "type");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->NullChange, N::SetNotNull);
  EXPECT_EQ(back->DefaultChange, D::Drop);
  EXPECT_EQ(back->NewType, "numeric(10, 2)");
  EXPECT_EQ(back->OldType, "text");

  ColumnModification typeOnly;
  typeOnly.Column = "c";
  typeOnly.TypeChanged = true;
  typeOnly.NewType = "varchar(100)";
  typeOnly.OldType = "varchar(50)";
  EXPECT_EQ(FormatColumnAction(typeOnly), "ALTER COLUMN c TYPE varchar(100) FROM varchar(50)");

  // Each of these is rejected: a different column, no parts, a trailing space, TO instead of FROM,
  // parts without a comma between them, and two nullability parts.
  for (const char* other : {"ALTER COLUMN d TYPE a FROM b", "ALTER COLUMN c", "ALTER COLUMN c ",
                            "ALTER COLUMN c TYPE a TO b", "ALTER COLUMN c SET NOT NULL SET DEFAULT",
                            "ALTER COLUMN c SET NOT NULL, DROP NOT NULL"}) {
    EXPECT_FALSE(ParseColumnAction(other, "c").has_value()) << other;
  }
}

// Reasons follow the order type, nullability, default and are joined by "; ". Only the first
// reason keeps its capital letter.
TEST(ColumnActionTest, ReasonNamesWhatChanged) {
  using N = ColumnModification::Nullability;
  using D = ColumnModification::Default;
  struct Case {
    bool type;
    N nulls;
    D def;
    const char* reason;
  };
  const Case cases[] = {
      {true, N::Unchanged, D::Unchanged, "Column data type has changed"},
      {false, N::SetNotNull, D::Unchanged, "Column no longer accepts NULL"},
      {false, N::DropNotNull, D::Unchanged, "Column now accepts NULL"},
      {false, N::Unchanged, D::Set, "Column default has changed"},
      {false, N::Unchanged, D::Drop, "Column default has been removed"},
      {true, N::SetNotNull, D::Set,
       "Column data type has changed; column no longer accepts NULL; column default has changed"},
  };
  for (const auto& c : cases) {
    ColumnModification m;
    m.Column = "c";
    m.TypeChanged = c.type;
    m.NullChange = c.nulls;
    m.DefaultChange = c.def;
    EXPECT_EQ(ColumnChangeReason(m), c.reason);
  }
}

TEST(RollbackTest, StatementsUndoingEachChange) {
  // Attaches the desired object that some rollbacks need: the argument types for an aggregate, and
  // the owning table for a column.
  auto withDesired = [](Change c, plan::DesiredObject desired) {
    c.Desired = std::move(desired);
    return c;
  };
  // The schema and identifier are set apart from the name, so each case can show which one the
  // qualified name comes from.
  auto resource = [](std::string type, std::string changeType, std::string name, std::string schema,
                     std::string identifier, std::string action = "") {
    Change c = Make(type, changeType, std::move(action), std::move(name));
    c.Resource.Schema = std::move(schema);
    c.Resource.Identifier = std::move(identifier);
    return c;
  };
  plan::AggregateState agg;
  agg.InputTypes = {"integer"};
  const plan::DesiredColumn columnDesired{"users", "app", {}};
  struct Case {
    Change change;
    std::vector<std::string> rollback;
  };
  const Case cases[] = {
      {resource("TABLE", "CREATE", "users", "", ".users"), {"DROP TABLE IF EXISTS users"}},
      {resource("TABLE", "CREATE", "users", "app", "app.users"),
       {"DROP TABLE IF EXISTS app.users"}},
      {resource("INDEX", "CREATE", "idx", "app", ""), {"DROP INDEX IF EXISTS app.idx"}},
      {resource("MATERIALIZED_VIEW", "CREATE", "mv", "", ".mv"),
       {"DROP MATERIALIZED VIEW IF EXISTS mv"}},
      {resource("FUNCTION", "CREATE", "f", "s", ""), {"DROP FUNCTION IF EXISTS s.f"}},
      {withDesired(resource("AGGREGATE", "CREATE", "a", "s", ""), agg),
       {"DROP AGGREGATE IF EXISTS s.a(integer)"}},
      {withDesired(resource("COLUMN", "CREATE", "email", "", "app.users.email"), columnDesired),
       {"ALTER TABLE app.users DROP COLUMN IF EXISTS email"}},
      {resource("COLUMN", "CREATE", "email", "", "app.users.email"), {}},
      {resource("TRIGGER", "CREATE", "t", "", ""), {}},
      {resource("TABLE", "DELETE", "users", "", ".users"), {"-- TODO: Recreate TABLE users"}},
      {resource("INDEX", "DELETE", "idx", "s", ""), {"-- TODO: Recreate INDEX s.idx"}},
      {resource("VIEW", "UPDATE", "v\nDROP TABLE x", "s", "s.v\nDROP TABLE x"),
       {"-- TODO: Restore VIEW s.v DROP TABLE x to original state"}},
      {resource("TABLE", "RENAME", "customers", "", "", "users TO customers"),
       {"ALTER TABLE customers RENAME TO users"}},
      {resource("MATERIALIZED_VIEW", "RENAME", "b", "s", "", " a TO b "),
       {"ALTER MATERIALIZED VIEW s.b RENAME TO a"}},
      {withDesired(resource("COLUMN", "RENAME", "b", "", "", "a TO b"), columnDesired),
       {"ALTER TABLE app.users RENAME COLUMN b TO a"}},
      {resource("TABLE", "RENAME", "c", "", "", "a TO b TO c"), {}},
      {resource("TABLE", "MOVE", "c", "", ""), {}},
  };
  ChangeAnalyzer analyzer;
  for (const auto& tc : cases) {
    // The null state shows that every rollback here is built from the Change alone.
    auto rollback = analyzer.GenerateRollbackSQL(tc.change, nullptr);
    ASSERT_TRUE(rollback.ok());
    EXPECT_EQ(*rollback, tc.rollback) << tc.change.Resource.Type << " " << tc.change.Type;
  }
}

}  // namespace
}  // namespace quodra::plan
