/*
 * Exercises DefaultPlanner's comparison of a desired DatabaseState against a current one. Each
 * test builds both states by hand with the Table helper and Column from test_records.h, runs
 * GeneratePlan through the fixture's Generate, and checks the ordered Change list (type, IDs, SQL,
 * risk) and the plan-level warnings. The fixture sends the run log into a string stream so tests
 * can search it for messages. The last test swaps in a fake EnhancedProvider to check how
 * GetCurrentState turns introspection results into a DatabaseState, and what it leaves out when a
 * listing or a description fails.
 */
#include "plan/planner.h"

#include <gtest/gtest.h>

#include <sstream>

#include "plan/plan_json.h"
#include "test_records.h"

namespace quodra::plan {
namespace {

// Builds a table whose Columns map is keyed by each column's Name, so a later column with the same
// name replaces an earlier one. Managed defaults to true; the drop test passes false to show that
// unmanaged tables are spared.
TableState Table(std::string name, std::string schema, std::vector<ColumnState> columns,
                 bool managed = true) {
  TableState t;
  t.Name = std::move(name);
  t.Schema = std::move(schema);
  t.Managed = managed;
  for (auto& c : columns) t.Columns[c.Name] = c;
  return t;
}

class PlannerTest : public ::testing::Test {
 protected:
  // Runs the planner with no provider, so only the two given states decide the plan. A failed
  // result is recorded as a non-fatal test failure before the value is taken.
  Plan Generate(const DatabaseState& desired, const DatabaseState& current,
                PlanOptions options = {}) {
    DefaultPlanner planner(nullptr, logger_);
    auto plan = planner.GeneratePlan(desired, current, options);
    EXPECT_TRUE(plan.ok());
    return std::move(plan).value();
  }
  // Flags a plan whose change list is absent, which tests treat as different from a present but
  // empty list.
  const std::vector<Change>& Changes(const Plan& p) {
    EXPECT_TRUE(p.Changes.has_value());
    return *p.Changes;
  }
  // Flattens warnings to their messages. An absent warning list gives an empty vector, so tests
  // can compare messages without checking has_value first.
  std::vector<std::string> Messages(const Plan& p) {
    std::vector<std::string> out;
    for (const auto& w : p.Warnings.value_or(std::vector<Warning>{})) out.push_back(w.Message);
    return out;
  }

  // The logger writes into log_, so tests can search the structured log text for messages such as
  // the start of plan generation.
  std::ostringstream log_;
  log::RunLogger logger_{&log_};
};

TEST_F(PlannerTest, CreatesAMissingTable) {
  DatabaseState desired;
  ColumnState id = Column("id", "integer", false);
  id.IsPrimaryKey = true;
  desired.Tables["users"] = Table("users", "public", {id});
  // The index is set only so the test can show that it is stripped from the table recorded in the
  // change's Desired payload.
  desired.Tables["users"].Indexes["i"].Name = "i";
  // An empty current state makes users missing, which gives exactly one CREATE change.
  const Plan p = Generate(desired, {});
  // With no provider, Version, Database and Provider carry these fixed values.
  EXPECT_EQ(p.Version, "1.0");
  EXPECT_EQ(p.Database, "default");
  EXPECT_EQ(p.Provider, "unknown");
  ASSERT_EQ(Changes(p).size(), 1u);
  const Change& c = Changes(p)[0];
  // Change IDs are deterministic, so a fixed expected value pins this one across runs.
  EXPECT_EQ(c.ID, "b1c051ac8cd73616");
  EXPECT_EQ(c.Type, "CREATE");
  EXPECT_EQ(c.Resource.Type, "TABLE");
  EXPECT_EQ(c.Resource.Identifier, "public.users");
  EXPECT_EQ(c.Reason, "Table does not exist in current state");
  EXPECT_EQ(c.Action, "Create table users");
  // The primary key is written inline on the column inside CREATE TABLE, not as a separate
  // constraint statement.
  EXPECT_EQ(c.SQL, Strings{"CREATE TABLE public.users (\n    id integer NOT NULL PRIMARY KEY\n)"});
  EXPECT_EQ(c.Risk, "LOW");  // graded
  // The desired table travels with the change, without its indexes.
  ASSERT_TRUE(c.Desired.has_value());
  const TableState& recorded = std::get<TableState>(*c.Desired);
  EXPECT_TRUE(recorded.Indexes.empty());
  EXPECT_EQ(recorded.Columns.at("id"), id);
  // A plan with no risky change leaves Warnings unset rather than holding an empty list.
  EXPECT_FALSE(p.Warnings.has_value());
  EXPECT_NE(log_.str().find("\"msg\":\"Starting plan generation\""), std::string::npos);
}

TEST_F(PlannerTest, TableDrops) {
  DatabaseState current;
  // This table is unmanaged, so only bare and old are dropped.
  current.Tables["legacy"] = Table("legacy", "app", {}, /*managed=*/false);
  current.Tables["old"] = Table("old", "app", {});
  current.Tables["bare"] = Table("bare", "", {});
  const Plan p = Generate({}, current);
  ASSERT_EQ(Changes(p).size(), 2u);
  // Drops come out in name order, bare before old. An empty schema leaves the SQL unqualified, yet
  // the identifier still starts with a dot.
  EXPECT_EQ(Changes(p)[0].SQL, Strings{"DROP TABLE bare"});
  EXPECT_EQ(Changes(p)[0].Resource.Identifier, ".bare");
  EXPECT_EQ(Changes(p)[1].SQL, Strings{"DROP TABLE app.old"});
  // The drop of a managed table is graded CRITICAL, and the plan then carries a single
  // destructive-change warning at ERROR level.
  EXPECT_EQ(Changes(p)[1].Risk, "CRITICAL");
  EXPECT_EQ(Messages(p), Strings{"Plan contains destructive changes that may result in data loss"});
  EXPECT_EQ((*p.Warnings)[0].Level, "ERROR");
}

TEST_F(PlannerTest, ColumnChanges) {
  DatabaseState desired, current;
  ColumnState email = Column("email", "varchar(100)");
  ColumnState age = Column("age", "integer", false);
  age.DefaultValue = "0";
  ColumnState note = Column("note", "text", false);
  ColumnState created = Column("created", "timestamp");
  created.DefaultValue = "now()";
  desired.Tables["users"] = Table("users", "app", {email, age, note, created});
  // Against current, age and note are new, created gains a default, email widens from 50 to 100
  // characters, and gone disappears.
  current.Tables["users"] = Table(
      "users", "app",
      {Column("email", "varchar(50)"), Column("gone", "text"), Column("created", "timestamp")});

  const Plan p = Generate(desired, current);
  struct Expected {
    std::string type, name, action, risk;
    Strings sql;
  };
  // Additions and alterations come out in column-name order (age, created, email, note), with the
  // drop last. A NOT NULL column with a default, like age, is LOW risk, while note is NOT NULL
  // with no default and is HIGH.
  const Expected expected[] = {
      {"CREATE",
       "age",
       "Add column age integer NOT NULL DEFAULT 0",
       "LOW",
       {"ALTER TABLE app.users ADD COLUMN age integer NOT NULL DEFAULT 0"}},
      {"UPDATE",
       "created",
       "ALTER COLUMN created SET DEFAULT",
       "LOW",
       {"ALTER TABLE app.users ALTER COLUMN created SET DEFAULT now()"}},
      {"UPDATE",
       "email",
       "ALTER COLUMN email TYPE varchar(100) FROM varchar(50)",
       "LOW",
       {"ALTER TABLE app.users ALTER COLUMN email TYPE varchar(100)"}},
      {"CREATE",
       "note",
       "Add column note text NOT NULL",
       "HIGH",
       {"ALTER TABLE app.users ADD COLUMN note text NOT NULL"}},
      {"DELETE",
       "gone",
       "Drop column gone",
       "CRITICAL",
       {"ALTER TABLE app.users DROP COLUMN gone"}},
  };
  ASSERT_EQ(Changes(p).size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Change& c = Changes(p)[i];
    EXPECT_EQ(c.Type, expected[i].type) << i;
    EXPECT_EQ(c.Resource.Type, "COLUMN");
    EXPECT_EQ(c.Resource.Name, expected[i].name);
    // Column changes leave Resource.Schema empty. The schema appears only inside the Identifier,
    // as in app.users.email.
    EXPECT_EQ(c.Resource.Schema, "");
    EXPECT_EQ(c.Action, expected[i].action);
    EXPECT_EQ(c.Risk, expected[i].risk) << c.Action;
    EXPECT_EQ(c.SQL, expected[i].sql);
  }
  EXPECT_EQ(Changes(p)[2].ID, "c43d04979d01bf35");
  EXPECT_EQ(Changes(p)[2].Resource.Identifier, "app.users.email");
  ASSERT_TRUE(Changes(p)[2].Desired.has_value());
  // For a column change, the Desired payload is a DesiredColumn that holds the table name, the
  // schema and the full desired column.
  EXPECT_EQ(std::get<DesiredColumn>(*Changes(p)[2].Desired), (DesiredColumn{"users", "app", email}));
  // Warnings come in a fixed order: the destructive one, raised by dropping gone, comes before the
  // high-risk one, raised by note.
  EXPECT_EQ(Messages(p), (Strings{"Plan contains destructive changes that may result in data loss",
                                  "Plan contains high-risk changes that require validation"}));
}

TEST_F(PlannerTest, UnappliedSettingsAreWarnedNotPlanned) {
  DatabaseState desired, current;
  ColumnState id = Column("id", "integer");
  id.IsPrimaryKey = true;
  TableState wanted = Table("users", "app", {id});
  wanted.Constraints["fk"].Type = "FOREIGN KEY";
  desired.Tables["users"] = wanted;
  // Current differs in schema, lacks the foreign key, and has id without the primary-key flag.
  // None of these produces a change.
  current.Tables["users"] = Table("users", "public", {Column("id", "integer")});
  const Plan p = Generate(desired, current);
  EXPECT_TRUE(Changes(p).empty());
  // Each difference becomes a warning instead, in the order schema, constraint, column key, and
  // each warning names the table as its Resource.
  EXPECT_EQ(Messages(p),
            (Strings{"Schema change of table users from \"public\" to \"app\" is not applied",
                     "Constraint fk of table users is not applied",
                     "Primary key change of column users.id is not applied"}));
  for (const auto& w : *p.Warnings) EXPECT_EQ(w.Resource, "users");

  // Once the current table holds the same constraint, key and schema, nothing is said.
  current.Tables["users"] = wanted;
  EXPECT_FALSE(Generate(desired, current).Warnings.has_value());
}

TEST_F(PlannerTest, ViewsAndMaterializedViews) {
  DatabaseState desired, current;
  desired.Views["v"] = ViewState{"v", "app", "SELECT id FROM users", "", true};
  // These definitions differ only in letter case, yet v is still replaced, with a drop followed by
  // a create using the desired text.
  current.Views["v"] = ViewState{"v", "app", "select id from users", "", true};
  // keep has its last field false and is not dropped, while old has it true and is dropped.
  current.Views["keep"] = ViewState{"keep", "", "SELECT 1", "", false};
  current.Views["old"] = ViewState{"old", "", "SELECT 1", "", true};
  desired.MaterializedViews["same"].Definition = "SELECT 1";
  desired.MaterializedViews["same"].WithData = true;
  current.MaterializedViews["same"].Definition = "SELECT 1";
  current.MaterializedViews["same"].Comment = "x";
  desired.MaterializedViews["tuned"].Definition = "SELECT 1";
  desired.MaterializedViews["tuned"].StorageParams = {{"fillfactor", "70"}};
  current.MaterializedViews["tuned"].Definition = "SELECT 1";
  const Plan p = Generate(desired, current);
  // Three changes result: v replaced, old dropped and tuned replaced. same differs only in
  // WithData and Comment and yields no change.
  ASSERT_EQ(Changes(p).size(), 3u);
  EXPECT_EQ(Changes(p)[0].Type, "UPDATE");
  EXPECT_EQ(Changes(p)[0].SQL,
            (Strings{"DROP VIEW app.v", "CREATE VIEW app.v AS SELECT id FROM users"}));
  EXPECT_EQ(Changes(p)[1].Type, "DELETE");
  EXPECT_EQ(Changes(p)[1].SQL, Strings{"DROP VIEW old"});
  EXPECT_EQ(Changes(p)[2].Action, "Replace materialized view tuned");
  // The materialized view's ID is checked against GenerateChangeID with the update kind, rather
  // than against a fixed string.
  EXPECT_EQ(Changes(p)[2].ID, GenerateChangeID("materialized_view", "tuned", "update"));
  EXPECT_EQ(
      Changes(p)[2].SQL,
      (Strings{"DROP MATERIALIZED VIEW tuned",
               "CREATE MATERIALIZED VIEW tuned WITH (fillfactor=70) AS SELECT 1 WITH NO DATA"}));
}

TEST_F(PlannerTest, Indexes) {
  auto index = [](std::string table, Strings columns, bool managed) {
    IndexState i;
    i.Name = "idx";
    i.Table = std::move(table);
    i.Columns = std::move(columns);
    i.Managed = managed;
    return i;
  };
  DatabaseState desired, current;
  // Same name and table, but the column order is reversed. Column order counts, so idx is
  // replaced.
  desired.Indexes["idx"] = index("t", {"b", "a"}, true);
  current.Indexes["idx"] = index("t", {"a", "b"}, true);
  // stray is unmanaged in the current state, yet it is still dropped, unlike the unmanaged table
  // in TableDrops.
  current.Indexes["stray"] = index("t", {"a"}, false);
  current.Indexes["stray"].Name = "stray";
  const Plan p = Generate(desired, current);
  ASSERT_EQ(Changes(p).size(), 2u);
  // Index IDs are idx_ followed by the index name. The dropped index's change has an empty
  // Identifier.
  EXPECT_EQ(Changes(p)[0].ID, "idx_idx");
  EXPECT_EQ(Changes(p)[0].Type, "UPDATE");
  EXPECT_EQ(Changes(p)[0].SQL,
            (Strings{"DROP INDEX IF EXISTS idx", "CREATE INDEX idx ON t (b, a)"}));
  EXPECT_EQ(Changes(p)[1].ID, "idx_stray");
  EXPECT_EQ(Changes(p)[1].Type, "DELETE");
  EXPECT_EQ(Changes(p)[1].Resource.Identifier, "");
  EXPECT_EQ(Changes(p)[1].SQL, Strings{"DROP INDEX IF EXISTS stray"});

  current.Indexes.erase("stray");
  // With matching column order and stray gone, a differing Schema alone produces no change.
  current.Indexes["idx"].Columns = {"b", "a"};
  current.Indexes["idx"].Schema = "other";
  EXPECT_TRUE(Changes(Generate(desired, current)).empty());
}

TEST_F(PlannerTest, Routines) {
  DatabaseState desired, current;
  // f has only a return type in desired and only a definition in current, and any such difference
  // counts as an update. g exists only in current, in schema s.
  desired.Functions["f"].ReturnType = "integer";
  current.Functions["f"].Definition = "CREATE FUNCTION f() ...";
  current.Functions["g"].Schema = "s";
  desired.Procedures["p"].Definition = "CREATE PROCEDURE p() AS $$ $$";
  desired.Aggregates["a"].Definition = "CREATE AGGREGATE a(int) (sfunc = f, stype = int)";
  current.Aggregates["a"].InputTypes = {"int"};
  const Plan p = Generate(desired, current);
  struct Expected {
    std::string id, type, action, risk;
  };
  // The expected order puts the procedure first, then the two functions, then the aggregate.
  const Expected expected[] = {
      {"proc_p", "CREATE", "Create procedure p", "LOW"},
      {"func_f", "UPDATE", "Update function f", "LOW"},
      {"func_g", "DELETE", "Drop function g", "LOW"},
      {"agg_a", "UPDATE", "Update aggregate a", "MEDIUM"},
  };
  ASSERT_EQ(Changes(p).size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(Changes(p)[i].ID, expected[i].id);
    EXPECT_EQ(Changes(p)[i].Type, expected[i].type);
    EXPECT_EQ(Changes(p)[i].Action, expected[i].action);
    EXPECT_EQ(Changes(p)[i].Risk, expected[i].risk);
    // Every routine change in this test is marked unmanaged.
    EXPECT_FALSE(Changes(p)[i].Resource.Managed);
  }
  // The function drop is qualified with g's schema and guarded with IF EXISTS.
  EXPECT_EQ(Changes(p)[2].SQL, Strings{"DROP FUNCTION IF EXISTS s.g"});
  // The aggregate's drop names its input types, which come from the current state, and the
  // recreate uses the desired definition verbatim.
  EXPECT_EQ(Changes(p)[3].SQL, (Strings{"DROP AGGREGATE IF EXISTS a(int)",
                                        "CREATE AGGREGATE a(int) (sfunc = f, stype = int)"}));
  EXPECT_EQ(Changes(p)[3].Category, "MIGRATION_REQUIRED");
}

TEST_F(PlannerTest, OptionsAttachRollbackAndNoInventedAnalysis) {
  DatabaseState desired, current;
  desired.Tables["t"] = Table("t", "", {Column("c", "text")});
  current.Tables["t"] = Table("t", "", {Column("c", "integer")});
  // n exists only in desired, in schema s, so it is created. It comes before the column change on
  // t.
  desired.Tables["n"] = Table("n", "s", {});
  PlanOptions options;
  options.DetailedAnalysis = true;
  options.IncludeRollback = true;
  const Plan p = Generate(desired, current, options);
  ASSERT_EQ(Changes(p).size(), 2u);
  // With IncludeRollback set, a table creation rolls back by dropping the table if it exists.
  EXPECT_EQ(Changes(p)[0].Rollback, Strings{"DROP TABLE IF EXISTS s.n"});
  const Change& update = Changes(p)[1];
  // Changing column c from integer to text is graded HIGH.
  EXPECT_EQ(update.Risk, "HIGH");
  // DetailedAnalysis with no provider produces no DataAnalysis. The last validation warning
  // explains why instead.
  EXPECT_FALSE(update.Validation.DataAnalysis.has_value());
  EXPECT_EQ(update.Validation.Warnings.back(),
            "Data analysis unavailable: no provider can measure the rows this change affects");
  // A column change gets only a placeholder comment as its rollback.
  EXPECT_EQ(update.Rollback, Strings{"-- TODO: Restore COLUMN t.c to original state"});
}

// A provider that describes a fixed database.
class IntrospectingProvider final : public EnhancedProvider {
 public:
  base::Error Close() override { return {}; }
  base::Error Configure(const base::Context&, const base::Value::Map&) override { return {}; }
  std::string Dialect() override { return "postgres"; }
  std::shared_ptr<provider::DialectParser> DialectParser() override { return nullptr; }
  base::Error Exec(const base::Context&, std::string_view) override { return {}; }
  base::Error Initialize(const base::Context&, const base::Value&) override { return {}; }
  base::Error Ping(const base::Context&) override { return {}; }
  base::Result<std::unique_ptr<provider::Rows>> Query(const base::Context&,
                                                      std::string_view) override {
    // Query always fails, so the current state can come only from the List and Introspect calls.
    return base::Error::New("no queries");
  }
  base::Result<provider::AggregateInfo> IntrospectAggregate(const base::Context&,
                                                            const std::string& name) override {
    // The aggregate reports state function sf and final function ff, which the test later finds
    // mapped to StateFunc and FinalFunc.
    return provider::AggregateInfo{name, "s", {"int"}, "int", "sf", "st", "ff", std::nullopt};
  }
  base::Result<provider::FunctionInfo> IntrospectFunction(const base::Context&,
                                                          const std::string&) override {
    // Describing any function fails, so the listed f never reaches the state.
    return base::Error::New("cannot describe");
  }
  base::Result<provider::IndexInfo> IntrospectIndex(const base::Context&, const std::string& table,
                                                    const std::string& index) override {
    // Every index is described as unique, of type hash, on column a.
    return provider::IndexInfo{index, table, {"a"}, true, "hash"};
  }
  base::Result<provider::ProcedureInfo> IntrospectProcedure(const base::Context&,
                                                            const std::string&) override {
    return base::Error::New("unused");
  }
  base::Result<provider::TableInfo> IntrospectTable(const base::Context&,
                                                    const std::string& name) override {
    provider::TableInfo t{name, "app", {}, {}};
    // id carries an empty default string, which the test expects to become no default at all. at
    // has the default now() and position 2.
    t.Columns.push_back(provider::ColumnInfo{"id", "integer", false, "", true, true, false, 1});
    t.Columns.push_back(
        provider::ColumnInfo{"at", "timestamp", true, "now()", false, false, false, 2});
    t.Constraints.push_back(provider::ConstraintInfo{"fk",
                                                     provider::ConstraintType("FOREIGN KEY"),
                                                     name,
                                                     {"a"},
                                                     "other",
                                                     {"id"},
                                                     "CASCADE",
                                                     ""});
    return t;
  }
  base::Result<provider::ViewInfo> IntrospectView(const base::Context&,
                                                  const std::string& name) override {
    return provider::ViewInfo{name, "app", "SELECT 1"};
  }
  base::Result<Strings> ListAggregates(const base::Context&) override { return Strings{"agg"}; }
  base::Result<Strings> ListFunctions(const base::Context&) override { return Strings{"f"}; }
  // Each table gets one index, named after the table, so users yields users_idx.
  base::Result<Strings> ListIndexes(const base::Context&, const std::string& table) override {
    return Strings{table + "_idx"};
  }
  base::Result<Strings> ListProcedures(const base::Context&) override {
    // Listing procedures fails, which leaves Procedures empty without failing the rest of the
    // state.
    return base::Error::New("not listed");
  }
  base::Result<Strings> ListTables(const base::Context&) override { return Strings{"users"}; }
  base::Result<Strings> ListViews(const base::Context&) override { return Strings{"v"}; }
};

TEST_F(PlannerTest, CurrentStateFromIntrospection) {
  const auto ctx = base::Context::Background();
  // Without a provider, introspection is not offered, GetCurrentState returns an empty state, and
  // the missing interface is logged.
  DefaultPlanner without(nullptr, logger_);
  EXPECT_FALSE(without.OffersIntrospection());
  const DatabaseState empty = without.GetCurrentState(ctx);
  EXPECT_EQ(empty, DatabaseState{});
  EXPECT_NE(log_.str().find("Provider does not implement EnhancedProvider interface"),
            std::string::npos);

  DefaultPlanner with(std::make_shared<IntrospectingProvider>(), logger_);
  ASSERT_TRUE(with.OffersIntrospection());
  const DatabaseState s = with.GetCurrentState(ctx);
  ASSERT_EQ(s.Tables.size(), 1u);
  const TableState& users = s.Tables.at("users");
  // Tables read through introspection come back marked managed.
  EXPECT_TRUE(users.Managed);
  EXPECT_EQ(users.Schema, "app");
  EXPECT_FALSE(users.Columns.at("id").DefaultValue.has_value());
  EXPECT_EQ(users.Columns.at("at").DefaultValue, std::optional<std::string>("now()"));
  EXPECT_EQ(users.Columns.at("at").Position, 2);
  EXPECT_EQ(users.Constraints.at("fk").ReferencedTable, "other");
  EXPECT_EQ(users.Constraints.at("fk").UpdateAction, "CASCADE");
  EXPECT_EQ(s.Views.at("v").Definition, "SELECT 1");
  EXPECT_EQ(s.Indexes.at("users_idx").Type, "hash");
  EXPECT_TRUE(s.Indexes.at("users_idx").Unique);
  // Functions is empty because f cannot be described, and Procedures is empty because listing them
  // failed.
  EXPECT_TRUE(s.Functions.empty());
  EXPECT_TRUE(s.Procedures.empty());
  EXPECT_EQ(s.Aggregates.at("agg").FinalFunc, "ff");
  EXPECT_EQ(s.Aggregates.at("agg").StateFunc, "sf");
}

}  // namespace
}  // namespace quodra::plan
