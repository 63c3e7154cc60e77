// The destroy plan made from a stored state (selection, order, batches,
// risk, recovery information, report) and the walk that carries it out.
#include "plan/destroy.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plan/plan_json.h"
#include "plan/recorded_objects.h"
#include "state/manager.h"

namespace quodra::plan {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const base::Time kNow = base::Time::FromUnix(1800000000);

// Resource builds a bare state entry that has only a type and a name: no pattern, not managed, no
// provider and no instances. The plans below turn such entries into state-only steps that carry no
// drop statement.
state::ResourceState Resource(const std::string& type, const std::string& name) {
  state::ResourceState r;
  r.Type = type;
  r.Name = name;
  return r;
}

// A table, view or index as apply records it.
state::ResourceState Recorded(const std::string& type, const std::string& name,
                              const std::string& schema = "", const std::string& table = "") {
  // Recorded marks the entry as created and managed under the postgres provider, then stores
  // exactly one instance whose attributes are the serialized record, so the planner can rebuild a
  // drop statement from it.
  state::ResourceState r = Resource(type, name);
  r.Pattern = state::kPatternCreate;
  r.QuodraManaged = true;
  r.Provider = "postgres";
  base::Value v;
  // The calls below pass literal type names, and the expected DROP TABLE and DROP VIEW statements
  // show that these literals reach the table and view branches; any other type falls through to an
  // index record.
  if (type == kTableResourceType) {
    TableState t;
    t.Name = name;
    t.Schema = schema;
    v = ToValue(t);
  } else if (type == kViewResourceType) {
    ViewState view;
    view.Name = name;
    view.Schema = schema;
    view.Definition = "SELECT 1";
    v = ToValue(view);
  } else {
    IndexState i;
    i.Name = name;
    i.Schema = schema;
    i.Table = table;
    i.Columns = {"id"};
    v = ToValue(i);
  }
  state::ResourceInstance instance;
  // The record is converted to a map and becomes the attributes of the entry's only instance.
  instance.Attributes = v.as_map();
  r.Instances.push_back(std::move(instance));
  return r;
}

// Fixture shared by the plan and execution tests: stored_ stands in for the loaded state, the
// logger writes into log_ so tests can search its messages, and the manual clock keeps
// time-derived values fixed.
class DestroyPlanTest : public ::testing::Test {
 protected:
  // The loader lambda returns a pointer to stored_ rather than a copy, so a test may change
  // stored_ between calls and each plan sees the current contents. On failure it records a test
  // failure and returns an empty plan so the calling test can go on.
  DestroyPlan Plan(const EnhancedDestroyOptions& options = {}) {
    auto p = GenerateDestroyPlan([this] { return base::Result<const std::optional<state::State>*>(&stored_); },
                                 options, logger_, clock_);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? *p : DestroyPlan{};
  }
  // emplace replaces any earlier state with a fresh one before the resources are set;
  // stored_.reset() is the other case, meaning no state at all.
  void Store(std::vector<state::ResourceState> resources) {
    stored_.emplace();
    stored_->Resources = std::move(resources);
  }
  // Flattens the plan's steps into addresses in the order the walk will visit them.
  std::vector<std::string> Order(const DestroyPlan& p) {
    std::vector<std::string> out;
    for (const auto& s : p.Steps) out.push_back(s.Address);
    return out;
  }

  std::optional<state::State> stored_;
  std::ostringstream log_;
  log::RunLogger logger_{&log_};
  // Fixed at kNow, which is why the plan ID is "destroy-1800000000" and the backup name below
  // holds the same number.
  base::ManualClock clock_{kNow};
};

// Only "*" is special: it matches any run of characters, including full stops and the empty run,
// and a pattern must cover the whole address, so "postgres_table.user" does not match
// "postgres_table.users".
TEST(DestroyPatternTest, GlobsMatchWholeAddresses) {
  struct Case {
    const char* pattern;
    const char* address;
    bool matches;
  } cases[] = {
      {"*", "postgres_table.users", true},
      {"postgres_table.users", "postgres_table.users", true},
      {"postgres_table.user", "postgres_table.users", false},
      {"postgres_table.*", "postgres_table.users", true},
      {"postgres_table.*", "postgres_view.users", false},
      {"*_view", "postgres_table.order_view", true},
      {"*_view", "postgres_view.v", false},
      // A star matches full stops too, anywhere in the pattern.
      {"*.production.*", "postgres_table.production.users", true},
      {"*.production.*", "postgres_table.users", false},
      {"postgres_*.customers*", "postgres_index.customers_email", true},
      {"postgres_*.customers*", "postgres_table.orders", false},
      {"*prod*", "postgres_table.prod_users", true},
      // "?" and "[" are ordinary characters.
      {"postgres_table.?", "postgres_table.a", false},
      {"postgres_table.?", "postgres_table.?", true},
      {"postgres_table.[ab]", "postgres_table.a", false},
      {"postgres_table.[ab]", "postgres_table.[ab]", true},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    // The pattern and address are printed on failure so a failing case can be told apart from the
    // others.
    EXPECT_EQ(matchPattern(c.pattern, c.address), c.matches) << c.pattern << " ~ " << c.address;
  }
}

TEST_F(DestroyPlanTest, NoStateOrNoResourcesGivesAnEmptyLowRiskPlan) {
  // Two passes with identical expectations: first with no stored state at all, then with a stored
  // state holding no resources.
  for (bool withState : {false, true}) {
    stored_.reset();
    if (withState) Store({});
    DestroyPlan p = Plan();
    EXPECT_EQ(p.TotalResources, 0);
    EXPECT_TRUE(p.DestroyBatches.empty());
    EXPECT_EQ(p.RiskAnalysis.OverallRisk, "LOW");
    EXPECT_FALSE(p.RecoveryInfo);
    EXPECT_EQ(p.PlanID, "destroy-1800000000");

    std::ostringstream out;
    ShowDryRunReport(p, out, logger_);
    // The escape sequences colour the count red and the LOW level green; with no steps the report
    // lists zero batches and a zero duration.
    EXPECT_THAT(out.str(), HasSubstr("  Resources to destroy: \033[31m0\033[0m\n"
                                     "  Risk Level: \033[32mLOW\033[0m\n"
                                     "  Estimated Duration: 0s\n\n"
                                     "⚙️  Execution Plan (0 batches):\n"));
    // The per-provider section is left out completely when there is nothing to group.
    EXPECT_THAT(out.str(), Not(HasSubstr("Resources by Provider")));
  }
  // Checked once after the loop because log_ accumulates across both passes.
  EXPECT_THAT(log_.str(), HasSubstr("No resources found in state - nothing to destroy"));
}

// Empty targets select everything; excludes are then removed from whatever targets selected, and
// the selection keeps the stored order rather than the destroy order.
TEST_F(DestroyPlanTest, SelectionTakesTargetsThenExcludes) {
  Store({Recorded("postgres_table", "customers"), Recorded("postgres_table", "orders"),
         Recorded("postgres_view", "open_orders"),
         Recorded("postgres_index", "customers_email", "", "customers")});
  struct Case {
    std::vector<std::string> targets, excludes;
    std::vector<std::string> selected;  // stored order
  } cases[] = {
      {{}, {}, {"postgres_table.customers", "postgres_table.orders", "postgres_view.open_orders",
                "postgres_index.customers_email"}},
      {{"postgres_table.*"}, {}, {"postgres_table.customers", "postgres_table.orders"}},
      {{"postgres_table.*"}, {"postgres_table.customers"}, {"postgres_table.orders"}},
      // An address given both ways is excluded.
      {{"postgres_table.orders"}, {"postgres_table.orders"}, {}},
      {{}, {"postgres_*.customers*"}, {"postgres_table.orders", "postgres_view.open_orders"}},
      {{}, {"*"}, {}},
  };
  for (const auto& c : cases) {
    EnhancedDestroyOptions o;
    o.Targets = c.targets;
    o.Excludes = c.excludes;
    DestroyPlan p = Plan(o);
    EXPECT_EQ(p.TargetResources, c.selected) << ::testing::PrintToString(c.targets)
                                             << ::testing::PrintToString(c.excludes);
    EXPECT_EQ(p.TotalResources, static_cast<std::int64_t>(c.selected.size()));
    // An empty selection yields no batches, no type groups and no recovery information.
    if (c.selected.empty()) {
      EXPECT_TRUE(p.DestroyBatches.empty());
      EXPECT_TRUE(p.ResourcesByType.empty());
      EXPECT_FALSE(p.RecoveryInfo);
    }
  }
}

// Traced: the stored order reversed is i2 v2 x b mv i1 v1 m a. Stably ranking that gives indexes
// (i2 i1), the materialized view (mv), views (v2 v1), tables of either provider (b m a) and
// finally the custom type (x).
TEST_F(DestroyPlanTest, OrderIsReverseStoredOrderWithIndexesViewsTablesThenOthers) {
  Store({Recorded("postgres_table", "a"), Resource("mysql_table", "m"),
         Recorded("postgres_view", "v1"), Recorded("postgres_index", "i1", "", "a"),
         Resource("postgres_materialized_view", "mv"), Recorded("postgres_table", "b"),
         Resource("custom", "x"), Recorded("postgres_view", "v2"),
         Recorded("postgres_index", "i2", "", "b")});
  DestroyPlan p = Plan();
  EXPECT_THAT(Order(p),
              ElementsAre("postgres_index.i2", "postgres_index.i1", "postgres_materialized_view.mv",
                          "postgres_view.v2", "postgres_view.v1", "postgres_table.b",
                          "mysql_table.m", "postgres_table.a", "custom.x"));
  // The batches show the same order.
  ASSERT_EQ(p.DestroyBatches.size(), 1u);
  // Nine steps fit in a single batch, and that batch lists them in exactly the step order.
  EXPECT_EQ(p.DestroyBatches[0].Resources, Order(p));
}

// The imported postgres_table has no instance record, so, like the mysql entry, it is only removed
// from the state.
TEST_F(DestroyPlanTest, RecordedObjectsAreDroppedWithQuotedIfExistsStatementsOthersLeaveTheStateOnly) {
  state::ResourceState imported = Resource("postgres_table", "imported");  // not recorded
  Store({Recorded("postgres_table", "Order Items", "sales"), Recorded("postgres_view", "v", "s"),
         Recorded("postgres_index", "idx", "s", "t"), imported, Resource("mysql_table", "m")});
  DestroyPlan p = Plan();
  std::map<std::string, std::string> statements;
  // Steps without a drop statement are mapped to a marker so that every address has an entry to
  // compare.
  for (const auto& s : p.Steps) statements[s.Address] = s.Drop ? s.Drop->Statement : "(state only)";
  // The name with a space and capitals is double-quoted while the plain schema name is not, and
  // every statement uses IF EXISTS.
  EXPECT_EQ(statements["postgres_table.Order Items"], "DROP TABLE IF EXISTS sales.\"Order Items\"");
  EXPECT_EQ(statements["postgres_view.v"], "DROP VIEW IF EXISTS s.v");
  EXPECT_EQ(statements["postgres_index.idx"], "DROP INDEX IF EXISTS s.idx");
  EXPECT_EQ(statements["postgres_table.imported"], "(state only)");
  EXPECT_EQ(statements["mysql_table.m"], "(state only)");
  // True here because at least one step carries a drop statement.
  EXPECT_TRUE(p.NeedsDatabase());

  std::ostringstream out;
  ShowDryRunReport(p, out, logger_);
  // The report adds "(state only)" after steps that run no statement and nothing after steps that
  // do.
  EXPECT_THAT(out.str(), HasSubstr("destroy\033[0m mysql_table.m (state only)\n"));
  EXPECT_THAT(out.str(), HasSubstr("destroy\033[0m postgres_view.v\n"));

  // A recorded object whose record does not read fails the plan, naming it.
  state::ResourceState broken = Recorded("postgres_view", "broken");
  // The definition attribute becomes a number and every other attribute is dropped, so the view
  // record can no longer be read back.
  broken.Instances.front().Attributes = base::Value::Map{{"definition", base::Value(7)}};
  Store({broken});
  auto failed = GenerateDestroyPlan([this] { return base::Result<const std::optional<state::State>*>(&stored_); },
                                    {}, logger_, clock_);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), HasSubstr("failed to read recorded postgres_view.broken"));
}

// Twenty-five plain entries split 10, 10, 5 whether Parallel is 10, zero or negative, so
// non-positive values give the same batch size as 10. Batch numbers start at 1, each resource is
// estimated at one second (5s for the last batch, 25s in total), and the first batch starts with
// r24 because the order is reversed.
TEST_F(DestroyPlanTest, BatchesFollowParallel) {
  std::vector<state::ResourceState> many;
  for (int i = 0; i < 25; ++i) many.push_back(Resource("custom", "r" + std::to_string(i)));
  Store(many);
  for (std::int64_t parallel : {10, 0, -3}) {
    EnhancedDestroyOptions o;
    o.Parallel = parallel;
    DestroyPlan p = Plan(o);
    ASSERT_EQ(p.DestroyBatches.size(), 3u);
    EXPECT_EQ(p.DestroyBatches[0].Resources.size(), 10u);
    EXPECT_EQ(p.DestroyBatches[2].Resources.size(), 5u);
    EXPECT_EQ(p.DestroyBatches[2].BatchNumber, 3);
    EXPECT_EQ(p.DestroyBatches[2].EstimatedTime, std::chrono::seconds(5));
    EXPECT_EQ(p.EstimatedDuration, std::chrono::seconds(25));
    EXPECT_EQ(p.DestroyBatches[0].Resources.front(), "custom.r24");
  }
}

TEST_F(DestroyPlanTest, RiskWarningsAndRecoveryInformation) {
  struct Case {
    std::vector<state::ResourceState> resources;
    const char* risk;
    std::vector<std::string> warningLevels;
    bool recovery;
    bool backupRequired;
  };
  // fifty is the first 50 entries of fiftyOne, so the two cases differ only in count: 51 entries
  // rank MEDIUM and bring recovery information, 50 rank LOW and bring none.
  std::vector<state::ResourceState> fiftyOne, fifty;
  for (int i = 0; i < 51; ++i) fiftyOne.push_back(Resource("custom", "r" + std::to_string(i)));
  fifty.assign(fiftyOne.begin(), fiftyOne.begin() + 50);
  // The first case is CRITICAL from names alone yet needs no backup, while a lone mysql_table
  // ranks HIGH and does need one; the recorded prod_users table collects both warning levels.
  const Case cases[] = {
      {{Resource("custom", "Main_Users"), Resource("custom", "domain_list")},
       "CRITICAL", {"ERROR"}, true, false},
      {{Resource("mysql_table", "harmless")}, "HIGH", {"CRITICAL"}, true, true},
      {{Recorded("postgres_table", "prod_users")}, "CRITICAL", {"CRITICAL", "ERROR"}, true, true},
      {fiftyOne, "MEDIUM", {}, true, false},
      {fifty, "LOW", {}, false, false},
      // Only the name counts: a "prod" type does not.
      {{Resource("prod_thing", "x")}, "LOW", {}, false, false},
  };
  for (const auto& c : cases) {
    Store(c.resources);
    DestroyPlan p = Plan();
    // The first resource's address labels the failing case.
    EXPECT_EQ(p.RiskAnalysis.OverallRisk, c.risk) << c.resources.front().Address();
    std::vector<std::string> levels;
    for (const auto& w : p.SafetyWarnings) levels.push_back(w.Level);
    EXPECT_EQ(levels, c.warningLevels) << c.resources.front().Address();
    ASSERT_EQ(p.RecoveryInfo.has_value(), c.recovery) << c.resources.front().Address();
    if (c.recovery) {
      EXPECT_EQ(p.RecoveryInfo->BackupRequired, c.backupRequired);
    }
  }
  Store({Resource("custom", "Main_Users"), Resource("custom", "domain_list")});
  DestroyPlan p = Plan();
  // The critical warning counts the matching resources, here both names.
  EXPECT_EQ(p.SafetyWarnings.at(0).Message, "Found 2 critical resources that will be destroyed");
}

// The provider is the part of the type before the first underscore; a type with no underscore,
// such as "plain", is its own provider.
TEST_F(DestroyPlanTest, GroupsByTypeAndProviderPrefix) {
  Store({Recorded("postgres_table", "a"), Recorded("postgres_view", "v"), Resource("plain", "p"),
         Resource("mysql_table", "m")});
  DestroyPlan p = Plan();
  EXPECT_EQ(p.ResourcesByProvider,
            (std::map<std::string, std::int64_t>{{"mysql", 1}, {"plain", 1}, {"postgres", 2}}));
  EXPECT_EQ(p.ResourcesByType.at("postgres_table"), 1);
  std::ostringstream out;
  ShowDryRunReport(p, out, logger_);
  // Providers are listed in ascending name order, one line each.
  EXPECT_THAT(out.str(), HasSubstr("📋 Resources by Provider:\n  mysql: 1 resources\n"
                                   "  plain: 1 resources\n  postgres: 2 resources\n\n"));
}

// Full blocks are width times current over total, truncated: 30/3 gives 10 full and 20 light, 2 of
// 3 over 10 gives 6.67 and so 6, and 0 of 0 counts as a full bar.
TEST(DestroyProgressBarTest, FullBlocksTruncateTowardZero) {
  auto count = [](const std::string& bar, const std::string& block) {
    std::size_t n = 0;
    for (auto at = bar.find(block); at != std::string::npos; at = bar.find(block, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(generateProgressBar(1, 3, 30), "█"), 10u);
  EXPECT_EQ(count(generateProgressBar(1, 3, 30), "░"), 20u);
  EXPECT_EQ(count(generateProgressBar(2, 3, 10), "█"), 6u);
  EXPECT_EQ(count(generateProgressBar(0, 0, 5), "█"), 5u);
}

// Answers prompts from a list and records what the walk asked for; fails
// the removals named in `failing`.
class RecordingActions final : public DestroyActions {
 public:
  // An empty queue returns nullopt, which the walk treats like end of input.
  std::optional<std::string> ReadAnswer() override {
    if (answers.empty()) return std::nullopt;
    std::string a = answers.front();
    answers.pop_front();
    return a;
  }
  base::Error Prepare(const DestroyPlan&) override {
    calls.push_back("prepare");
    return {};
  }
  base::Error BackupTable(const DestroyStep& step, const std::string& backup) override {
    calls.push_back("backup " + step.Address + " " + backup);
    return {};
  }
  // The index runs across all batches rather than restarting per batch, as the 0, 1, 2 sequence
  // over two batches shows.
  base::Error DestroyResource(std::size_t index, const DestroyStep& step) override {
    calls.push_back(std::to_string(index) + " " + step.Address);
    if (failing.contains(step.Address)) return base::Error::New("refused");
    return {};
  }
  base::Error Finish() override {
    calls.push_back("finish");
    return {};
  }

  std::deque<std::string> answers;
  std::set<std::string> failing;
  std::vector<std::string> calls;
};

class DestroyExecutionTest : public DestroyPlanTest {
 protected:
  // Clears the captured output, builds a fresh plan from stored_ with the same options and runs
  // the walk against the recording actions.
  base::Error Execute(const EnhancedDestroyOptions& options = {}) {
    out_.str("");
    plan_ = Plan(options);
    return ExecuteDestroy(plan_, options, actions_, out_, logger_, clock_);
  }
  // A recorded "finish" means the walk ran through; it is recorded even when a removal failed.
  bool Walked() const {
    return std::find(actions_.calls.begin(), actions_.calls.end(), "finish") != actions_.calls.end();
  }

  RecordingActions actions_;
  std::ostringstream out_;
  DestroyPlan plan_;
};

// For LOW and HIGH plans a yes in any case is accepted even after leading spaces or before more
// words, while "y", an empty line and end of input cancel. CRITICAL plans accept only the exact
// phrase, with no trailing space and in capitals.
TEST_F(DestroyExecutionTest, ConfirmationAnswers) {
  struct Case {
    std::vector<state::ResourceState> resources;
    std::optional<std::string> answer;
    bool approved;
    const char* refusal;
  };
  const std::vector<state::ResourceState> low = {Resource("custom", "a")};
  const std::vector<state::ResourceState> high = {Resource("mysql_table", "a")};
  const std::vector<state::ResourceState> critical = {Resource("custom", "prod")};
  const Case cases[] = {
      {low, "YES", true, ""},
      {low, "  yes and more", true, ""},
      {low, "y", false, "Destroy cancelled.\n"},
      {low, "", false, "Destroy cancelled.\n"},
      {low, std::nullopt, false, "Destroy cancelled.\n"},
      {high, "Yes", true, ""},
      {high, "no", false, "Destroy cancelled.\n"},
      {critical, "DELETE ALL RESOURCES", true, ""},
      {critical, "delete all resources", false, "Confirmation failed. Destroy cancelled.\n"},
      {critical, "DELETE ALL RESOURCES ", false, "Confirmation failed. Destroy cancelled.\n"},
      {critical, "yes", false, "Confirmation failed. Destroy cancelled.\n"},
  };
  for (const auto& c : cases) {
    Store(c.resources);
    // Fresh actions per case so recorded calls and leftover answers do not carry over.
    actions_ = RecordingActions();
    if (c.answer) actions_.answers.push_back(*c.answer);
    EnhancedDestroyOptions o;
    // Force is set so the CRITICAL cases reach the prompt instead of failing validation.
    o.Force = true;
    // A cancelled destroy is not an error, and only Prepare ran, so the prompt comes after Prepare
    // and before any removal.
    EXPECT_FALSE(Execute(o));
    EXPECT_EQ(Walked(), c.approved) << c.answer.value_or("<eof>");
    if (!c.approved) {
      EXPECT_THAT(out_.str(), ::testing::EndsWith(c.refusal)) << out_.str();
      EXPECT_EQ(actions_.calls, std::vector<std::string>{"prepare"});
    }
  }
}

// AutoApprove does not bypass the critical check: validation fails before Prepare and nothing is
// printed.
TEST_F(DestroyExecutionTest, CriticalRiskNeedsForceEvenWithAutoApprove) {
  Store({Resource("custom", "main_db")});
  EnhancedDestroyOptions o;
  o.AutoApprove = true;
  base::Error err = Execute(o);
  EXPECT_EQ(err.message(), "pre-execution validation failed: critical risk detected, use --force to override");
  EXPECT_TRUE(actions_.calls.empty());
  EXPECT_EQ(out_.str(), "");
}

TEST_F(DestroyExecutionTest, WalkReportsProgressAndWithForceGoesOnAfterFailures) {
  Store({Resource("custom", "a"), Resource("custom", "b"), Resource("custom", "c")});
  actions_.failing = {"custom.b"};
  EnhancedDestroyOptions o;
  o.AutoApprove = true;
  // Batches of 2 give [c, b] then [a].
  o.Parallel = 2;
  base::Error err = Execute(o);
  // Without Force the walk stops after the first failing removal, never reaches a, yet still calls
  // Finish, and the error names the address.
  EXPECT_EQ(err.message(), "destroy failed for custom.b: refused");
  EXPECT_THAT(actions_.calls, ElementsAre("prepare", "0 custom.c", "1 custom.b", "finish"));
  EXPECT_THAT(out_.str(), Not(HasSubstr("Destroy completed")));

  actions_ = RecordingActions();
  actions_.failing = {"custom.b"};
  o.Force = true;
  // With Force every step is attempted and the error reports how many failed instead of naming
  // one.
  err = Execute(o);
  EXPECT_EQ(err.message(), "1 resources failed to destroy");
  EXPECT_THAT(actions_.calls,
              ElementsAre("prepare", "0 custom.c", "1 custom.b", "2 custom.a", "finish"));
  // One of three done over a 30-wide bar gives 10 full blocks and 33.3%.
  EXPECT_THAT(out_.str(), HasSubstr("\rBatch 1/2: [██████████░░░░░░░░░░░░░░░░░░░░] 33.3% - Destroying custom.c"));
  // The completion line counts the batch's two resources even though one of them failed.
  EXPECT_THAT(out_.str(), HasSubstr("\rBatch 1/2: ✅ Completed (2 resources)\n"));
  EXPECT_THAT(out_.str(), HasSubstr("   Total resources: 3\n   Successfully destroyed: 2\n   Failed: 1\n"));
}

TEST_F(DestroyExecutionTest, BackupsRunBeforeTheWalkOnlyWhenAskedAndNeeded) {
  Store({Recorded("postgres_table", "orders"), Recorded("postgres_index", "o_idx", "", "orders")});
  EnhancedDestroyOptions o;
  o.AutoApprove = true;
  EXPECT_FALSE(Execute(o));
  // Without BackupFirst no backup is taken although the plan needs one.
  EXPECT_THAT(actions_.calls, ElementsAre("prepare", "0 postgres_index.o_idx", "1 postgres_table.orders", "finish"));

  actions_ = RecordingActions();
  o.BackupFirst = true;
  EXPECT_FALSE(Execute(o));
  // Only the table is backed up, not the index; it happens after Prepare and before the first
  // removal, under a name built from the clock time and the table name.
  EXPECT_THAT(actions_.calls,
              ElementsAre("prepare", "backup postgres_table.orders quodra_backup_1800000000_orders",
                          "0 postgres_index.o_idx", "1 postgres_table.orders", "finish"));
  EXPECT_THAT(out_.str(), HasSubstr("💾 Creating backups (estimated 5m0s)...\n"));
  EXPECT_THAT(out_.str(), HasSubstr("✅ Backups created successfully\n"));

  // A plan graded only by its size needs no backup.
  std::vector<state::ResourceState> many;
  for (int i = 0; i < 51; ++i) many.push_back(Resource("custom", "r" + std::to_string(i)));
  Store(many);
  actions_ = RecordingActions();
  // The 51-entry plan is MEDIUM by size only, so BackupFirst alone does not start a backup step.
  EXPECT_FALSE(Execute(o));
  EXPECT_THAT(out_.str(), Not(HasSubstr("Creating backups")));
}

}  // namespace
}  // namespace quodra::plan
