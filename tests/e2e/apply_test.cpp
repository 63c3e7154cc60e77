// `quodra apply` through the real binary in temporary working directories,
// with the SQLite plug-in on PATH: what lands in the database file, what the
// stored state records, and that no plug-in process outlives any run.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/run_log_output.h"
#include "support/process_table.h"
#include "support/sqlite_db.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kStateFile[] = ".quodra/terraform.tfstate";

using testing::WithoutRecords;

const std::vector<std::string> kFixtureObjects = {
    "index customers_email", "index orders_customer", "table customers", "table orders",
    "view open_orders"};

class ApplyBinaryTest : public ::testing::Test {
 protected:
  ApplyBinaryTest() {
    for (const char* d : {"home", "path"}) fs::create_directories(root_.path() / d);
    fs::copy_file(testing::BuiltProgram("plugins/quodra-provider-sqlite"),
                  root_ / "path/quodra-provider-sqlite");
    NewProject("work");
    options_.env = {{"HOME", root_ / "home"}, {"PATH", root_ / "path"}};
  }

  // A project directory holding the fixture as main.qd.
  void NewProject(const std::string& dir) {
    fs::create_directories(root_.path() / dir);
    fs::copy_file(fs::path(testing::SourceDir()) / "tests/fixtures/projects/apply/main.qd",
                  root_ / (dir + "/main.qd"));
  }

  std::string In(const std::string& name, const std::string& dir = "work") const {
    return root_ / (dir + "/" + name);
  }

  testing::RunResult Run(const std::vector<std::string>& args, const std::string& stdinText = "",
                         const std::string& dir = "work") {
    testing::RunOptions o = options_;
    o.cwd = root_ / dir;
    o.stdinText = stdinText;
    return testing::RunQuodra(args, o);
  }

  // Run, then no plug-in process may remain.
  testing::RunResult Quodra(const std::vector<std::string>& args, const std::string& stdinText = "",
                            const std::string& dir = "work") {
    auto r = Run(args, stdinText, dir);
    EXPECT_TRUE(testing::ProcessesRunning(root_.path().string()).empty())
        << "a plug-in outlived: quodra " << ::testing::PrintToString(args);
    return r;
  }

  void ExpectSuccess(const testing::RunResult& r) const {
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }
  void ExpectFailure(const testing::RunResult& r, const std::string& message) const {
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(message)) << r.out << r.err;
  }

  void SavePlan(const std::string& file = "p.json") {
    ExpectSuccess(Quodra({"plan", "-c", "main.qd", "--format", "json", "--out", file}));
  }

  nlohmann::json State(const std::string& dir = "work") const {
    auto text = base::ReadFile(In(kStateFile, dir));
    if (!text.ok()) return nullptr;
    return nlohmann::json::parse(*text);
  }

  // "type name" of every recorded resource, in stored order.
  std::vector<std::string> Recorded(const std::string& dir = "work") const {
    std::vector<std::string> names;
    auto state = State(dir);
    if (state.is_null()) return names;
    for (const auto& r : state["resources"]) {
      names.push_back(r["type"].get<std::string>() + " " + r["name"].get<std::string>());
    }
    return names;
  }

  std::vector<std::string> Objects(const std::string& dir = "work") const {
    if (!fs::exists(In("app.db", dir))) return {};
    return testing::SQLiteObjects(In("app.db", dir));
  }

  testing::TempDir root_;
  testing::RunOptions options_;
};

constexpr char kFixturePrompt[] =
    "\nPlan: 5 to add, 0 to change, 0 to destroy.\n\n"
    "  Create table customers TABLE.customers\n"
    "  Create table orders TABLE.orders\n"
    "  Create view open_orders VIEW.open_orders\n"
    "  Create index customers_email INDEX.customers_email\n"
    "  Create index orders_customer INDEX.orders_customer\n"
    "\nDo you want to perform these actions?\nOnly 'yes' will be accepted to approve.\n\n"
    "Enter a value: ";

TEST_F(ApplyBinaryTest, PlanFileIsAppliedOnlyAfterYes) {
  SavePlan();
  // The plan file's changes are shown with the question; anything but
  // exactly "yes" as the first word declines, changes nothing and succeeds.
  for (const char* answer : {"Yes\n", "\n", "no yes\n", "no"}) {
    auto r = Quodra({"apply", "--plan", "p.json"}, answer);
    ExpectSuccess(r);
    EXPECT_EQ(WithoutRecords(r.out), std::string(kFixturePrompt) + "Apply cancelled.\n")
        << ::testing::PrintToString(answer);
    EXPECT_EQ(Objects(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(In(kStateFile)));
  }

  auto r = Quodra({"apply", "--plan", "p.json"}, "yes please\n");
  ExpectSuccess(r);
  EXPECT_THAT(r.out, HasSubstr(R"("msg":"Executing change","step":3,"total":5,)"
                               R"("action":"Create view open_orders","resource":"VIEW.open_orders")"));
  EXPECT_THAT(r.out, HasSubstr(R"("msg":"Apply completed successfully")"));
  EXPECT_EQ(Objects(), kFixtureObjects);
  EXPECT_THAT(testing::SQLiteRows(In("app.db"), "SELECT name, \"notnull\", dflt_value FROM "
                                                "pragma_table_info('orders') ORDER BY cid"),
              ElementsAre("id|1|NULL", "customer_id|1|NULL", "status|1|'new'"));
  EXPECT_THAT(Recorded(), ElementsAre("postgres_table customers", "postgres_table orders",
                                      "postgres_view open_orders", "postgres_index customers_email",
                                      "postgres_index orders_customer"));
  auto state = State();
  EXPECT_EQ(state["serial"], 1);
  for (const auto& resource : state["resources"]) {
    EXPECT_EQ(resource["provider"], "sqlite");
    EXPECT_EQ(resource["pattern"], "create");
  }

  // The state now mirrors the database: nothing left to plan.
  auto again = Quodra({"plan", "-c", "main.qd"});
  ExpectSuccess(again);
  EXPECT_THAT(WithoutRecords(again.out), HasSubstr("Plan: 0 to create, 0 to update, 0 to destroy"));

  // The same plan file again: the state it was made from has changed since.
  ExpectFailure(Quodra({"apply", "--plan", "p.json", "--auto-approve"}), "run plan again");
  EXPECT_EQ(State(), state);
}

// The outputs after apply are evaluated once, with the variables, the locals
// and the applied resources in one context: none of them falls back to
// null, and no warning about their evaluation is logged.
TEST_F(ApplyBinaryTest, OutputsReadVariablesLocalsAndAppliedResourcesTogether) {
  root_.Write("work/main.qd", R"(
provider "sqlite" "main" {
  database = "app.db"
}
variable "env" {
  type    = string
  default = "dev"
}
locals = {
  prefix = "shop"
}
resource "postgres_table" "items" {
  column "id" {
    type        = "INTEGER"
    primary_key = true
  }
}
output "label" { value = "${local.prefix}-${var.env}-${postgres_table.items.name}" }
output "env" { value = var.env }
)");
  auto r = Quodra({"apply", "-c", "main.qd", "--auto-approve", "--var", "env=prod"});
  ExpectSuccess(r);
  EXPECT_THAT(WithoutRecords(r.out),
              HasSubstr("\nOutputs:\n\nenv = \"prod\"\nlabel = \"shop-prod-items\"\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Failed to evaluate outputs"))) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("Failed to load variables"))) << r.out;
}

// An output that fails to evaluate after apply fails alone: the outputs
// before and after it are shown, and its own diagnostic is logged.
TEST_F(ApplyBinaryTest, AFailingOutputFailsAlone) {
  root_.Write("work/main.qd", R"(
provider "sqlite" "main" {
  database = "app.db"
}
resource "postgres_table" "items" {
  column "id" {
    type        = "INTEGER"
    primary_key = true
  }
}
output "a" { value = postgres_table.items.name }
output "b" { value = postgres_table.items.missing }
output "c" { value = "after" }
)");
  auto r = Quodra({"apply", "-c", "main.qd", "--auto-approve"});
  ExpectSuccess(r);
  EXPECT_THAT(WithoutRecords(r.out), HasSubstr("\nOutputs:\n\na = \"items\"\nc = \"after\"\n"));
  EXPECT_THAT(r.out, HasSubstr(R"("level":"WARN","msg":"Failed to evaluate outputs with state data",)"
                               R"("output":"b","error":"failed to evaluate output b: main.qd:)"));
  EXPECT_THAT(r.out, HasSubstr("Unsupported attribute"));
}

TEST_F(ApplyBinaryTest, ConfigurationRoadGivesWhatThePlanFileRoadGives) {
  SavePlan();
  ExpectSuccess(Quodra({"apply", "--plan", "p.json", "--auto-approve"}));

  NewProject("other");
  auto r = Quodra({"apply", "-c", "main.qd", "--auto-approve"}, "", "other");
  ExpectSuccess(r);
  EXPECT_THAT(r.out, HasSubstr(R"("msg":"Applying change","step":1,"total":5,)"
                               R"("action":"Create table customers","resource":"customers")"));
  EXPECT_THAT(r.out, HasSubstr(R"("msg":"Successfully applied execution plan","applied_changes":5)"));
  // Outputs are shown, one of them read from the state just written.
  EXPECT_THAT(WithoutRecords(r.out),
              HasSubstr("\nOutputs:\n\norders_view = \"postgres_view.open_orders\"\nregion = \"eu\"\n"));

  EXPECT_EQ(Objects("other"), Objects("work"));
  auto resources = [](const nlohmann::json& state) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : state["resources"]) {
      out.push_back({r["type"], r["name"], r["instances"][0]["attributes"]});
    }
    return out;
  };
  EXPECT_EQ(resources(State("other")), resources(State("work")));

  // Applied again: nothing to do, no prompt, nothing written.
  auto state = State("other");
  auto again = Quodra({"apply", "-c", "main.qd"}, "", "other");
  ExpectSuccess(again);
  EXPECT_THAT(again.out, HasSubstr("No changes to apply - infrastructure is up to date"));
  EXPECT_THAT(again.out, Not(HasSubstr("Enter a value")));
  EXPECT_EQ(State("other"), state);

  // --refresh-state re-saves the state under the run's own lock.
  auto refreshed = Quodra({"apply", "-c", "main.qd", "--refresh-state"}, "", "other");
  ExpectSuccess(refreshed);
  EXPECT_THAT(refreshed.out, HasSubstr(R"("msg":"State refreshed successfully")"));
  EXPECT_EQ(State("other")["serial"], state["serial"].get<int>() + 1);
  EXPECT_EQ(State("other")["resources"], state["resources"]);
}

TEST_F(ApplyBinaryTest, ConfigurationRoadAsksFirst) {
  auto r = Quodra({"apply", "-c", "main.qd"}, "nope\n");
  ExpectSuccess(r);
  EXPECT_THAT(WithoutRecords(r.out),
              HasSubstr("\nPlan: 5 to add, 0 to change, 0 to destroy.\n\n"
                        "  Create table customers TABLE.customers\n"));
  EXPECT_THAT(WithoutRecords(r.out), HasSubstr("Only 'yes' will be accepted to approve.\n\n"
                                               "Enter a value: "));
  EXPECT_THAT(r.out, HasSubstr(R"("msg":"Apply cancelled by user")"));
  EXPECT_EQ(Objects(), std::vector<std::string>{});
  EXPECT_EQ(Recorded(), std::vector<std::string>{});
}

TEST_F(ApplyBinaryTest, RefusalsBeforeAnythingRuns) {
  ExpectFailure(Quodra({"apply"}), "either --plan or --config must be specified");

  // A governance block fails the gate before any plug-in is looked for.
  root_.Write("work/gov.qd",
              "provider \"sqlite\" \"main\" {\n  database = \"app.db\"\n}\n"
              "create \"quodra_role\" \"analyst\" {\n}\n");
  auto noPlugins = options_;
  options_.env["PATH"] = root_ / "home";
  ExpectFailure(Quodra({"apply", "-c", "gov.qd", "--auto-approve"}),
                "failed to process Quodra governance resources: failed to create Quodra provider: "
                "Quodra provider initialization not yet implemented");
  // Without the plug-in, the configuration road stops before the state is touched.
  ExpectFailure(Quodra({"apply", "-c", "main.qd", "--auto-approve"}),
                "failed to discover RPC providers: no RPC provider plugins found");
  EXPECT_FALSE(fs::exists(In(".quodra")));
  options_ = noPlugins;

  // A plan file with a change of an unknown type: refused before the first
  // change runs, though the known changes come first.
  SavePlan();
  auto plan = nlohmann::json::parse(base::ReadFile(In("p.json")).value());
  plan["changes"].back()["type"] = "RENAME";
  root_.Write("work/rename.json", plan.dump(2));
  ExpectFailure(Quodra({"apply", "--plan", "rename.json", "--auto-approve"}),
                "failed to execute plan: unknown change type: RENAME");
  // A plan file that does not say where its connection settings are: it
  // records neither its target nor the configuration.
  plan = nlohmann::json::parse(base::ReadFile(In("p.json")).value());
  plan["metadata"].erase("config_path");
  plan["metadata"].erase("target");
  root_.Write("work/bare.json", plan.dump(2));
  ExpectFailure(Quodra({"apply", "--plan", "bare.json", "--auto-approve"}),
                "the plan file records no configuration path");

  // A project whose provider plug-in is not installed.
  root_.Write("work/pg.qd", "provider \"postgres\" \"main\" {\n  host = \"localhost\"\n}\n"
                            "resource \"postgres_table\" \"t\" {\n  column \"id\" {\n"
                            "    type = \"INTEGER\"\n  }\n}\n");
  ExpectFailure(Quodra({"apply", "-c", "pg.qd", "--auto-approve"}), "provider 'postgres' is not loaded");

  EXPECT_EQ(Objects(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(In(kStateFile)));

  // A state file that does not read is never taken for "no state".
  root_.Write(std::string("work/") + kStateFile, "{not json");
  ExpectFailure(Quodra({"apply", "-c", "main.qd", "--auto-approve"}), "failed to load state: ");
  ExpectFailure(Quodra({"apply", "--plan", "p.json", "--auto-approve"}), "failed to load state: ");
  EXPECT_EQ(base::ReadFile(In(kStateFile)).value(), "{not json");
  EXPECT_EQ(Objects(), std::vector<std::string>{});
}

TEST_F(ApplyBinaryTest, FailedChangeStopsWithEarlierChangesRecorded) {
  root_.Write("work/broken.qd",
              "provider \"sqlite\" \"main\" {\n  database = \"app.db\"\n}\n"
              "resource \"postgres_table\" \"a\" {\n  column \"id\" {\n    type = \"INTEGER\"\n  }\n}\n"
              "resource \"postgres_index\" \"bad\" {\n  table   = \"a\"\n"
              "  columns = [\"missing_column\"]\n}\n");
  auto r = Quodra({"apply", "-c", "broken.qd", "--auto-approve"});
  ExpectFailure(r, "failed to apply infrastructure change bad: ");
  EXPECT_THAT(r.out, HasSubstr(R"("level":"ERROR","msg":"Failed to apply infrastructure change")"));
  EXPECT_THAT(r.out, Not(HasSubstr("Successfully applied execution plan")));
  EXPECT_EQ(Objects(), std::vector<std::string>{"table a"});
  EXPECT_EQ(Recorded(), std::vector<std::string>{"postgres_table a"});
}

// Column changes name their table in the plan's text and table renderings
// and in the approval question, so equal column names in two tables differ.
TEST_F(ApplyBinaryTest, ColumnChangesNameTheirTable) {
  ExpectSuccess(Quodra({"apply", "-c", "main.qd", "--auto-approve"}));
  std::string project = base::ReadFile(In("main.qd")).value();
  for (const char* table : {"customers", "orders"}) {
    const std::string head = std::string("resource \"postgres_table\" \"") + table + "\" {\n";
    project.replace(project.find(head), head.size(), head + "  column \"note\" {\n    type = \"TEXT\"\n  }\n");
  }
  root_.Write("work/main.qd", project);

  auto text = Quodra({"plan", "-c", "main.qd"});
  ExpectSuccess(text);
  EXPECT_THAT(WithoutRecords(text.out), HasSubstr("  + COLUMN.customers.note (CREATE - "));
  EXPECT_THAT(WithoutRecords(text.out), HasSubstr("  + COLUMN.orders.note (CREATE - "));
  auto table = Quodra({"plan", "-c", "main.qd", "--format", "table"});
  ExpectSuccess(table);
  EXPECT_THAT(WithoutRecords(table.out), HasSubstr(" COLUMN.customers.note "));
  EXPECT_THAT(WithoutRecords(table.out), HasSubstr(" COLUMN.orders.note "));
  auto asked = Quodra({"apply", "-c", "main.qd"}, "no\n");
  ExpectSuccess(asked);
  EXPECT_THAT(WithoutRecords(asked.out), HasSubstr("  Add column note TEXT COLUMN.customers.note\n"));
  EXPECT_THAT(WithoutRecords(asked.out), HasSubstr("  Add column note TEXT COLUMN.orders.note\n"));
}

// The database drops a table's indexes with it; so does the state, also
// when the plan drops the table alone (a plan that leaves the index to the
// table's drop, as a destroy does).
TEST_F(ApplyBinaryTest, DroppingATableDropsItsIndexRecords) {
  constexpr char kProvider[] = "provider \"sqlite\" \"main\" {\n  database = \"app.db\"\n}\n";
  constexpr char kKept[] =
      "resource \"postgres_table\" \"kept\" {\n  column \"id\" {\n    type = \"INTEGER\"\n  }\n}\n";
  root_.Write("work/main.qd",
              std::string(kProvider) + kKept +
                  "resource \"postgres_table\" \"items\" {\n  column \"id\" {\n    type = "
                  "\"INTEGER\"\n  }\n  column \"name\" {\n    type = \"TEXT\"\n  }\n  index "
                  "\"items_name\" {\n    columns = [\"name\"]\n  }\n}\n");
  ExpectSuccess(Quodra({"apply", "-c", "main.qd", "--auto-approve"}));
  EXPECT_EQ(Objects(), (std::vector<std::string>{"index items_name", "table items", "table kept"}));
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"postgres_table items", "postgres_table kept",
                                                  "postgres_index items_name"}));

  root_.Write("work/main.qd", std::string(kProvider) + kKept);
  SavePlan();
  auto plan = nlohmann::json::parse(base::ReadFile(In("p.json")).value());
  auto& changes = plan["changes"];
  ASSERT_EQ(changes.size(), 2u) << changes.dump();
  changes.erase(std::remove_if(changes.begin(), changes.end(),
                               [](const nlohmann::json& c) { return c["resource"]["type"] == "INDEX"; }),
                changes.end());
  ASSERT_EQ(changes.size(), 1u);
  root_.Write("work/p.json", plan.dump());
  auto dropped = Quodra({"apply", "--plan", "p.json", "--auto-approve"});
  ExpectSuccess(dropped);
  EXPECT_EQ(Objects(), std::vector<std::string>{"table kept"});
  EXPECT_EQ(Recorded(), std::vector<std::string>{"postgres_table kept"});
  auto again = Quodra({"plan", "-c", "main.qd"});
  ExpectSuccess(again);
  EXPECT_THAT(again.out, HasSubstr("No changes")) << again.out;
}

// No answer at all (end of input) cancels on both roads: exit status 1,
// nothing applied, nothing stored.
TEST_F(ApplyBinaryTest, EndOfInputAtThePromptCancels) {
  SavePlan();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"apply", "--plan", "p.json"},
        std::vector<std::string>{"apply", "-c", "main.qd"}}) {
    auto r = Quodra(args, "");
    ExpectFailure(r, "apply cancelled: no answer before end of input");
    EXPECT_THAT(WithoutRecords(r.out), HasSubstr("Enter a value: \nApply cancelled.\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Executing change")));
    EXPECT_THAT(r.out, Not(HasSubstr("Applying change")));
    EXPECT_EQ(Objects(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(In(kStateFile)));
  }
}

// Ctrl-C at the prompt of either road cancels at once: exit status 1,
// nothing applied, the state untouched, and its lock released.
TEST_F(ApplyBinaryTest, InterruptAtThePromptCancels) {
  SavePlan();
  testing::RunOptions o = options_;
  o.cwd = root_ / "work";
  o.keepStdinOpen = true;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"apply", "--plan", "p.json"},
        std::vector<std::string>{"apply", "-c", "main.qd"}}) {
    for (int sig : {SIGINT, SIGTERM}) {
      testing::Child child(testing::BuiltProgram("quodra"), args, o);
      ASSERT_TRUE(child.WaitForOutput("Enter a value: ", std::chrono::seconds(30)));
      child.Signal(sig);
      // Waiting closes the input: the run must end before that.
      ASSERT_TRUE(child.WaitForOutput("Apply cancelled.", std::chrono::seconds(10)));
      auto r = child.Wait();
      ExpectFailure(r, "apply cancelled: interrupted");
      EXPECT_THAT(WithoutRecords(r.out), HasSubstr(std::string(kFixturePrompt) + "\nApply cancelled.\n"));
      EXPECT_TRUE(testing::ProcessesRunning(root_.path().string()).empty());
      EXPECT_EQ(Objects(), std::vector<std::string>{});
      EXPECT_FALSE(fs::exists(In(kStateFile)));
    }
  }
  // The lock went with the cancelled runs.
  ExpectSuccess(Quodra({"apply", "--plan", "p.json", "--auto-approve"}));
  EXPECT_EQ(Objects(), kFixtureObjects);
}

// The first apply waits at its approval prompt, holding the state lock.
TEST_F(ApplyBinaryTest, SecondApplyFailsWhileTheFirstHoldsTheLock) {
  testing::RunOptions o = options_;
  o.cwd = root_ / "work";
  o.keepStdinOpen = true;
  testing::Child first(testing::BuiltProgram("quodra"), {"apply", "-c", "main.qd"}, o);
  ASSERT_TRUE(first.WaitForOutput("Enter a value: ", std::chrono::seconds(30)));

  // The first run's plug-in still runs, so these runs are checked by their
  // own children.
  auto second = Run({"apply", "-c", "main.qd", "--auto-approve"});
  ExpectFailure(second, "failed to acquire state lock: ");
  EXPECT_THAT(second.out, HasSubstr("terraform.tfstate.lock"));
  ExpectSuccess(Run({"plan", "-c", "main.qd", "--format", "json", "--out", "q.json"}));
  ExpectFailure(Run({"apply", "--plan", "q.json", "--auto-approve"}), "failed to acquire state lock: ");
  EXPECT_EQ(testing::ProcessesRunning(root_.path().string()).size(),
            testing::ChildProcesses(first.pid()).size());

  first.WriteStdin("yes\n");
  auto r = first.Wait();
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Successfully applied execution plan"));
  EXPECT_TRUE(testing::ProcessesRunning(root_.path().string()).empty());
  EXPECT_EQ(Recorded().size(), 5u);
  EXPECT_EQ(Objects(), kFixtureObjects);
}

}  // namespace
}  // namespace quodra
