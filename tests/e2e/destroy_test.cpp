// `quodra destroy` through the real binary in temporary working directories,
// with the SQLite plug-in on PATH: the project of the apply fixture is
// applied, then destroyed; what remains in the database file and in the
// stored state is read back, and no plug-in process may outlive a run.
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
#include "support/process_table.h"
#include "support/run_log_output.h"
#include "support/sandbox.h"
#include "support/sqlite_db.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::WithoutRecords;

// Relative to the temporary root; the project itself lives in work/.
constexpr char kStateFile[] = "work/.quodra/terraform.tfstate";

// Every object the apply fixture creates, as "kind name", in the form Objects() returns after a
// full apply.
const std::vector<std::string> kAllObjects = {"index customers_email", "index orders_customer",
                                              "table customers", "table orders", "view open_orders"};

class DestroyBinaryTest : public ::testing::Test {
 protected:
  DestroyBinaryTest() {
    // The default sandbox places the SQLite plug-in at path/quodra-provider-sqlite, which one test
    // removes.
    options_ = testing::PluginSandbox(root_);
    options_.cwd = root_ / "work";
    auto text = base::ReadFile(testing::SourceDir() + "/tests/fixtures/projects/apply/main.qd");
    EXPECT_TRUE(text.ok());
    // A failed read writes an empty project, so the later steps fail visibly instead of running on
    // a stale file.
    root_.Write("work/main.qd", text.ok() ? *text : "");
  }

  // Runs quodra in the project; no plug-in process may remain afterwards.
  testing::RunResult Quodra(const std::vector<std::string>& args, const std::string& input = "") {
    // The fixture's options are copied so stdin text is given to this run only.
    testing::RunOptions o = options_;
    o.stdinText = input;
    auto r = testing::RunQuodra(args, o);
    // The whole temporary root is searched for processes, covering the plug-in on path/.
    EXPECT_TRUE(testing::ProcessesRunning(root_.path().string()).empty())
        << "a plug-in outlived: quodra " << ::testing::PrintToString(args);
    return r;
  }
  void Apply() {
    auto r = Quodra({"apply", "-c", "main.qd", "--auto-approve"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }
  static void ExpectSuccess(const testing::RunResult& r) { EXPECT_EQ(r.exitCode, 0) << r.out << r.err; }
  static void ExpectFailure(const testing::RunResult& r, const std::string& message) {
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    // ApplicationError takes the error text out of stdout, which is where failures are checked.
    EXPECT_THAT(testing::ApplicationError(r.out), HasSubstr(message)) << r.out << r.err;
  }

  std::string StateText() const {
    auto text = base::ReadFile(root_ / kStateFile);
    // A missing state file reads as empty, which Recorded() treats as nothing recorded.
    return text.ok() ? *text : "";
  }
  nlohmann::json State() const { return nlohmann::json::parse(StateText()); }
  // The state is written back indented, in place of the stored file.
  void WriteState(const nlohmann::json& state) { root_.Write(kStateFile, state.dump(2)); }
  // "type.name" of every stored resource, in stored order.
  std::vector<std::string> Recorded() const {
    std::vector<std::string> out;
    if (StateText().empty()) return out;
    const nlohmann::json state = State();
    for (const auto& r : state["resources"]) {
      out.push_back(r["type"].get<std::string>() + "." + r["name"].get<std::string>());
    }
    return out;
  }
  std::vector<std::string> Objects() const {
    return testing::SQLiteObjects(root_ / "work/app.db");
  }

  testing::TempDir root_;
  testing::RunOptions options_;
};

TEST_F(DestroyBinaryTest, DryRunAndRefusalChangeNothingYesDropsEverything) {
  Apply();
  ASSERT_EQ(Objects(), kAllObjects);
  const std::string applied = StateText();
  // The serial is kept to prove below that a full destroy raises it by exactly one.
  const std::int64_t serial = State()["serial"].get<std::int64_t>();

  auto dry = Quodra({"destroy", "--dry-run"});
  ExpectSuccess(dry);
  const std::string report = WithoutRecords(dry.out);
  // All five drops fall in one parallel batch, dependents before what they depend on; the escape
  // sequences are the red colouring of "destroy".
  EXPECT_THAT(report, HasSubstr("  Batch 1 (5 resources, 5s) [parallel]:\n"
                                "    - \033[31mdestroy\033[0m postgres_index.orders_customer\n"
                                "    - \033[31mdestroy\033[0m postgres_index.customers_email\n"
                                "    - \033[31mdestroy\033[0m postgres_view.open_orders\n"
                                "    - \033[31mdestroy\033[0m postgres_table.orders\n"
                                "    - \033[31mdestroy\033[0m postgres_table.customers\n"));
  // Dropping every resource is reported as high risk, which still only needs "yes" rather than
  // --force.
  EXPECT_THAT(report, HasSubstr("  Risk Level: \033[31mHIGH\033[0m\n"));
  EXPECT_EQ(StateText(), applied);
  EXPECT_EQ(Objects(), kAllObjects);

  // The end of input refuses too, the refusal on a line of its own.
  for (const auto& [answer, shown] : std::vector<std::pair<std::string, std::string>>{
           {"y\n", ""}, {"no\n", ""}, {"", "\n"}}) {
    auto refused = Quodra({"destroy"}, answer);
    ExpectSuccess(refused);
    EXPECT_THAT(WithoutRecords(refused.out),
                HasSubstr("Type 'yes' to confirm: " + shown + "Destroy cancelled.\n")) << answer;
    EXPECT_EQ(StateText(), applied);
    EXPECT_EQ(Objects(), kAllObjects);
  }

  auto r = Quodra({"destroy"}, "yes\n");
  ExpectSuccess(r);
  EXPECT_THAT(WithoutRecords(r.out), HasSubstr("   Successfully destroyed: 5\n"));
  EXPECT_EQ(Objects(), std::vector<std::string>{});
  EXPECT_EQ(Recorded(), std::vector<std::string>{});
  // A successful destroy writes the emptied state with its serial one higher.
  EXPECT_EQ(State()["serial"].get<std::int64_t>(), serial + 1);

  // The state is empty but kept, so plan sees all five as new and apply can rebuild them.
  auto planned = Quodra({"plan", "-c", "main.qd"});
  ExpectSuccess(planned);
  EXPECT_THAT(planned.out, HasSubstr("5 to create"));
  Apply();
  EXPECT_EQ(Objects(), kAllObjects);
}

TEST_F(DestroyBinaryTest, TargetedTableTakesItsIndexOtherTypesLeaveTheStateOnly) {
  Apply();
  auto r = Quodra({"destroy", "--target", "postgres_table.orders", "--auto-approve"});
  ExpectSuccess(r);
  // Destroying orders also drops orders_customer, an index on orders; open_orders stays because
  // SQLite does not tie a view to its table.
  EXPECT_EQ(Objects(), (std::vector<std::string>{"index customers_email", "table customers",
                                                 "view open_orders"}));
  // The remaining records keep their stored order: customers, the view, then customers_email.
  EXPECT_THAT(Recorded(), ElementsAre("postgres_table.customers", "postgres_view.open_orders",
                                      "postgres_index.customers_email"));

  // A resource of another type is removed from the state alone: no plug-in
  // is needed (none is on PATH now).
  nlohmann::json state = State();
  // A resource whose type no installed plug-in serves; its instances list is empty.
  state["resources"].push_back({{"type", "mysql_table"},
                                {"name", "legacy"},
                                {"provider", "mysql"},
                                {"mode", "managed"},
                                {"pattern", "create"},
                                {"instances", nlohmann::json::array()}});
  WriteState(state);
  // With the SQLite plug-in gone from PATH, only runs that need no plug-in can succeed.
  fs::remove(root_ / "path/quodra-provider-sqlite");
  // The "-t" glob selects only mysql_table.legacy, so the run touches the state alone.
  auto stateOnly = Quodra({"destroy", "-t", "mysql_*"}, "yes\n");
  ExpectSuccess(stateOnly);
  EXPECT_THAT(WithoutRecords(stateOnly.out),
              HasSubstr("  -  \033[31mdestroy\033[0m mysql_table.legacy (state only)\n"));
  EXPECT_THAT(Recorded(), ElementsAre("postgres_table.customers", "postgres_view.open_orders",
                                      "postgres_index.customers_email"));
  // The three SQLite objects are untouched by the state-only removal.
  EXPECT_EQ(Objects().size(), 3u);

  // Dropping needs the plug-in: its absence fails the run as it fails apply.
  ExpectFailure(Quodra({"destroy", "--auto-approve"}),
                "failed to discover RPC providers: no RPC provider plugins found");
  EXPECT_EQ(Objects().size(), 3u);
}

TEST_F(DestroyBinaryTest, ExcludesApplyAfterTargets) {
  Apply();
  // With no target every resource is selected, then postgres_*.customers* removes
  // postgres_table.customers and postgres_index.customers_email from the selection.
  ExpectSuccess(Quodra({"destroy", "--exclude", "postgres_*.customers*", "--auto-approve"}));
  EXPECT_EQ(Objects(), (std::vector<std::string>{"index customers_email", "table customers"}));
  EXPECT_THAT(Recorded(), ElementsAre("postgres_table.customers", "postgres_index.customers_email"));

  Apply();
  // The target keeps the two tables; the exclude then leaves orders alone, which takes its index
  // orders_customer with it.
  ExpectSuccess(Quodra({"destroy", "--target", "postgres_table.*", "--exclude",
                        "postgres_table.customers", "--auto-approve"}));
  // SQLite lets a table go while a view reads it; the view was not
  // selected, so it stays, and so does its record.
  EXPECT_EQ(Objects(), (std::vector<std::string>{"index customers_email", "table customers",
                                                 "view open_orders"}));
  EXPECT_THAT(Recorded(), Not(::testing::Contains("postgres_table.orders")));
  EXPECT_THAT(Recorded(), Not(::testing::Contains("postgres_index.orders_customer")));
}

TEST_F(DestroyBinaryTest, CriticalTablesNeedForceAndTheExactPhrase) {
  // A project of one table; the run below rates its destroy as critical.
  root_.Write("work/main.qd",
              "provider \"sqlite\" \"main\" {\n  database = \"app.db\"\n}\n"
              "resource \"postgres_table\" \"prod_accounts\" {\n"
              "  column \"id\" {\n    type = \"INTEGER\"\n  }\n}\n");
  Apply();
  const std::vector<std::string> kept = {"table prod_accounts"};
  // --auto-approve cannot pass a critical destroy; the run fails before any drop.
  ExpectFailure(Quodra({"destroy", "--auto-approve"}),
                "pre-execution validation failed: critical risk detected, use --force to override");
  EXPECT_EQ(Objects(), kept);

  // With --force the phrase must match exactly; the lower-case version is refused and nothing is
  // dropped.
  auto lower = Quodra({"destroy", "--force"}, "delete all resources\n");
  ExpectSuccess(lower);
  EXPECT_THAT(WithoutRecords(lower.out),
              HasSubstr("Type 'DELETE ALL RESOURCES' to confirm: Confirmation failed. Destroy cancelled.\n"));
  EXPECT_EQ(Objects(), kept);

  ExpectSuccess(Quodra({"destroy", "--force"}, "DELETE ALL RESOURCES\n"));
  EXPECT_EQ(Objects(), std::vector<std::string>{});
  EXPECT_EQ(Recorded(), std::vector<std::string>{});
}

TEST_F(DestroyBinaryTest, DestroyAndApplyExcludeEachOtherThroughTheLock) {
  Apply();
  testing::RunOptions o = options_;
  // Stdin stays open so the child waits at its prompt while holding the lock.
  o.keepStdinOpen = true;
  {
    testing::Child destroy(testing::BuiltProgram("quodra"), {"destroy"}, o);
    // Reaching the prompt shows destroy holds the lock while it waits for an answer.
    ASSERT_TRUE(destroy.WaitForOutput("Type 'yes' to confirm: ", std::chrono::seconds(30)));
    auto apply = testing::RunQuodra({"apply", "-c", "main.qd", "--auto-approve"}, options_);
    EXPECT_EQ(apply.exitCode, 1) << apply.out;
    EXPECT_THAT(testing::ApplicationError(apply.out),
                HasSubstr("failed to acquire state lock: state is locked: "));
    // The lock error names the operation that holds it.
    EXPECT_THAT(testing::ApplicationError(apply.out), HasSubstr("(operation \"destroy\""));
    destroy.WriteStdin("no\n");
    ExpectSuccess(destroy.Wait());
  }
  // A new project that apply would change, so apply stops at its own prompt and holds the lock in
  // turn.
  root_.Write("work/main.qd", "provider \"sqlite\" \"main\" {\n  database = \"app.db\"\n}\n"
                              "resource \"postgres_table\" \"extra\" {\n"
                              "  column \"id\" {\n    type = \"INTEGER\"\n  }\n}\n");
  {
    testing::Child apply(testing::BuiltProgram("quodra"), {"apply", "-c", "main.qd"}, o);
    ASSERT_TRUE(apply.WaitForOutput("Enter a value: ", std::chrono::seconds(30)));
    auto destroy = testing::RunQuodra({"destroy", "--auto-approve"}, options_);
    EXPECT_EQ(destroy.exitCode, 1) << destroy.out;
    EXPECT_THAT(testing::ApplicationError(destroy.out),
                HasSubstr("failed to acquire state lock: state is locked: "));
    EXPECT_THAT(testing::ApplicationError(destroy.out), HasSubstr("(operation \"apply\""));
    apply.WriteStdin("no\n");
    ExpectSuccess(apply.Wait());
  }
  // Both waiting runs were answered "no", so the first project's objects remain and extra was
  // never created.
  EXPECT_EQ(Objects(), kAllObjects);
  EXPECT_TRUE(testing::ProcessesRunning(root_.path().string()).empty());
}

TEST_F(DestroyBinaryTest, CorruptStateFailsMissingStateIsEmpty) {
  // Without a state file both a dry run and a real destroy succeed with nothing to do and create
  // no state file.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"destroy", "--dry-run"},
                                               std::vector<std::string>{"destroy", "--auto-approve"}}) {
    auto r = Quodra(args);
    ExpectSuccess(r);
    EXPECT_THAT(r.out, HasSubstr("No resources found in state - nothing to destroy"));
    EXPECT_FALSE(fs::exists(root_ / kStateFile));
  }
  // Unparsable state fails both runs, and the file is left byte for byte as written.
  root_.Write(kStateFile, "{ not json");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"destroy", "--dry-run"},
                                               std::vector<std::string>{"destroy", "--auto-approve"}}) {
    ExpectFailure(Quodra(args), "failed to generate destroy plan: failed to load state: ");
    EXPECT_EQ(StateText(), "{ not json");
  }
}

TEST_F(DestroyBinaryTest, ConfigurationNamingAnotherDatabaseIsRefused) {
  Apply();
  // other.qd names other.db, which does not match the database the state records.
  root_.Write("work/other.qd", "provider \"sqlite\" \"main\" {\n  database = \"other.db\"\n}\n");
  ExpectFailure(Quodra({"destroy", "-c", "other.qd", "--auto-approve"}),
                "the state belongs to another database");
  // The refusal comes before any drop.
  EXPECT_EQ(Objects(), kAllObjects);
  // The project's own configuration names the recorded database.
  ExpectSuccess(Quodra({"destroy", "-c", "main.qd", "--auto-approve"}));
  EXPECT_EQ(Objects(), std::vector<std::string>{});
}

TEST_F(DestroyBinaryTest, ResourceRecordedForAnotherProviderIsRefusedBeforeAnythingRuns) {
  Apply();
  nlohmann::json state = State();
  for (auto& r : state["resources"]) {
    // Only postgres_table.orders has the name orders in the fixture; its provider becomes postgres
    // while the target database stays SQLite.
    if (r["name"] == "orders") r["provider"] = "postgres";
  }
  WriteState(state);
  ExpectFailure(Quodra({"destroy", "--auto-approve"}),
                "postgres_table.orders was recorded for provider 'postgres', not for 'sqlite' of the "
                "target database");
  EXPECT_EQ(Objects(), kAllObjects);
  // The check runs before anything, so all five records and all five objects stay.
  EXPECT_EQ(Recorded().size(), 5u);
}

}  // namespace
}  // namespace quodra
