// The `state` commands through the real binary in temporary working
// directories, over the state `apply` writes with the SQLite plug-in.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/run_log_output.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::WithoutRecords;

// The state file's path relative to the work directory.
constexpr char kStateFile[] = ".quodra/terraform.tfstate";

// Each test gets its own temporary root, with plug-in sandbox options and a copy of the apply
// fixture project at work/main.qd.
class StateCommandsTest : public ::testing::Test {
 protected:
  // options_ is built from root_, so root_ must be declared before options_; members are
  // initialised in the order they are declared.
  StateCommandsTest() : options_(testing::PluginSandbox(root_)) {
    fs::copy_file(fs::path(testing::SourceDir()) / "tests/fixtures/projects/apply/main.qd",
                  In("main.qd"));
  }

  std::string In(const std::string& name) const { return root_ / ("work/" + name); }

  // The stdin text is the only difference from the fixture's options. With an empty text, a prompt
  // reads end of input.
  testing::RunResult Run(const std::vector<std::string>& args, const std::string& stdinText = "") {
    testing::RunOptions o = options_;
    o.stdinText = stdinText;
    return testing::RunQuodra(args, o);
  }
  void ExpectSuccess(const testing::RunResult& r) const { EXPECT_EQ(r.exitCode, 0) << r.out << r.err; }
  void ExpectFailure(const testing::RunResult& r, const std::string& message) const {
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    // The message is searched only inside the application error extracted from stdout, not in the
    // whole output.
    EXPECT_THAT(testing::ApplicationError(r.out), HasSubstr(message)) << r.out;
  }

  void Apply() { ExpectSuccess(Run({"apply", "-c", "main.qd", "--auto-approve"})); }

  // An apply of one more table, waiting at its prompt with the state lock
  // held; nullptr (and a failed test) when it never asks.
  std::unique_ptr<testing::Child> ApplyWaitingAtItsPrompt() {
    // Appending a table gives the apply a change to confirm, so it stops at "Enter a value: "
    // while holding the lock. keepStdinOpen keeps it waiting there until the test writes an
    // answer.
    std::string project = *base::ReadFile(In("main.qd"));
    project += "resource \"postgres_table\" \"extra\" {\n  column \"id\" {\n    type = \"INTEGER\"\n  }\n}\n";
    // A false result from WriteFileAtomic means the write succeeded.
    EXPECT_FALSE(base::WriteFileAtomic(In("main.qd"), project));
    testing::RunOptions o = options_;
    o.keepStdinOpen = true;
    auto apply = std::make_unique<testing::Child>(testing::BuiltProgram("quodra"),
                                                  std::vector<std::string>{"apply", "-c", "main.qd"}, o);
    // Waits up to 30 seconds for the prompt. The child is returned either way.
    EXPECT_TRUE(apply->WaitForOutput("Enter a value: ", std::chrono::seconds(30)));
    return apply;
  }

  nlohmann::json State() const {
    auto text = base::ReadFile(In(kStateFile));
    // When the file cannot be read, the result is a JSON null. parse throws if the file is not
    // valid JSON.
    if (!text.ok()) return nullptr;
    return nlohmann::json::parse(*text);
  }
  // Gives each resource as "type.name", in the order of the state's resources array.
  std::vector<std::string> Addresses() const {
    std::vector<std::string> out;
    const auto state = State();
    for (const auto& r : state["resources"]) {
      out.push_back(r["type"].get<std::string>() + "." + r["name"].get<std::string>());
    }
    return out;
  }
  // Gives the backup ids as file names without extension, or nothing when the directory is
  // missing. The tests index only when there is exactly one backup, since directory order is
  // unspecified.
  std::vector<std::string> Backups() const {
    std::vector<std::string> out;
    if (!fs::exists(In(".quodra/backups"))) return out;
    for (const auto& e : fs::directory_iterator(In(".quodra/backups"))) {
      out.push_back(e.path().stem().string());
    }
    return out;
  }

  testing::TempDir root_;
  testing::RunOptions options_;
};

// None of the three read commands, with or without an address, creates a state file or a
// .quodra/state.json.
TEST_F(StateCommandsTest, NoStoredStateIsReportedAndNothingIsCreated) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"state", "list"}, {"state", "show"}, {"state", "show", "a.b"}}) {
    auto r = Run(args);
    ExpectSuccess(r);
    EXPECT_EQ(WithoutRecords(r.out), "No state file found. Run 'quodra init' to create one.\n");
  }
  EXPECT_FALSE(fs::exists(In(".quodra/state.json")));
  EXPECT_FALSE(fs::exists(In(kStateFile)));
}

// The state that apply writes starts at version 1 and serial 1, and the customers table is listed
// as created by the sqlite provider.
TEST_F(StateCommandsTest, ListAndShowReadTheStateApplyWrote) {
  Apply();
  auto text = Run({"state", "list"});
  ExpectSuccess(text);
  EXPECT_THAT(WithoutRecords(text.out), HasSubstr("State file version: 1 (serial: 1)\n"
                                                  "Quodra version: 0.1.0\n"));
  EXPECT_THAT(WithoutRecords(text.out),
              HasSubstr("\nResources:\n  postgres_table.customers (sqlite) - created\n"));
  // The "table" format and an uppercase "JSON" both produce exactly the default text.
  EXPECT_EQ(WithoutRecords(Run({"state", "list", "--format", "table"}).out), WithoutRecords(text.out));
  EXPECT_EQ(WithoutRecords(Run({"state", "list", "--format", "JSON"}).out), WithoutRecords(text.out));

  // The yaml format prints only the addresses, one per line, in state order.
  EXPECT_EQ(WithoutRecords(Run({"state", "list", "--format", "yaml"}).out),
            "postgres_table.customers\npostgres_table.orders\npostgres_view.open_orders\n"
            "postgres_index.customers_email\npostgres_index.orders_customer\n");

  // The json format with --explain wraps the data in an envelope that carries the command name,
  // metadata, explanations and a schema version.
  auto json = Run({"state", "list", "--format", "json", "--explain"});
  ExpectSuccess(json);
  auto envelope = nlohmann::json::parse(WithoutRecords(json.out));
  EXPECT_EQ(envelope["command"]["name"], "state list");
  EXPECT_EQ(envelope["data"]["resources"].size(), 5u);
  EXPECT_EQ(envelope["data"]["resources"][2]["address"], "postgres_view.open_orders");
  EXPECT_EQ(envelope["metadata"]["resource_count"], 5);
  EXPECT_EQ(envelope["explanations"][0]["description"], "Your state contains 5 managed resources");
  EXPECT_EQ(envelope["schema_version"], "v0.1");

  auto one = Run({"state", "show", "postgres_index.orders_customer"});
  ExpectSuccess(one);
  auto resource = nlohmann::json::parse(WithoutRecords(one.out));
  EXPECT_EQ(resource["type"], "postgres_index");
  EXPECT_EQ(resource["name"], "orders_customer");
  // The whole document; the local backend reads its update time from the
  // file's modification time.
  auto whole = nlohmann::json::parse(WithoutRecords(Run({"state", "show"}).out));
  auto stored = State();
  whole.erase("updated_at");
  stored.erase("updated_at");
  EXPECT_EQ(whole, stored);

  // Lookup is case-sensitive on the type, so the uppercase type is not found.
  ExpectFailure(Run({"state", "show", "x.y"}), "resource x.y not found in state");
  ExpectFailure(Run({"state", "show", "POSTGRES_VIEW.open_orders"}),
                "resource POSTGRES_VIEW.open_orders not found in state");
}

// An empty answer takes the default "no". The rm is cancelled, the state stays identical and no
// backup is made.
TEST_F(StateCommandsTest, RmAsksKeepsABackupAndRaisesTheSerialOnce) {
  Apply();
  const auto before = State();
  auto refused = Run({"state", "rm", "postgres_view.open_orders"}, "\n");
  ExpectFailure(refused, "failed to remove resource: user cancelled removal: operation cancelled by user");
  EXPECT_THAT(refused.out, HasSubstr("Do you want to proceed? (yes/no) [no]: "));
  EXPECT_EQ(State(), before);
  EXPECT_TRUE(Backups().empty());

  // Each accepted rm raises the serial by exactly one (1 to 2), keeps the lineage and leaves one
  // backup.
  auto removed = Run({"state", "rm", "postgres_view.open_orders"}, "y\n");
  ExpectSuccess(removed);
  EXPECT_THAT(testing::RecordMessages(removed.out), ::testing::Contains("AUDIT"));
  EXPECT_EQ(State()["serial"], 2);
  EXPECT_EQ(State()["lineage"], before["lineage"]);
  EXPECT_EQ(Addresses().size(), 4u);
  EXPECT_EQ(Backups().size(), 1u);

  // With -f there is no prompt. The serial goes from 2 to 3, and the remaining addresses keep
  // their order.
  auto forced = Run({"state", "rm", "-f", "postgres_index.orders_customer"});
  ExpectSuccess(forced);
  EXPECT_THAT(forced.out, Not(HasSubstr("Do you want to proceed")));
  EXPECT_EQ(State()["serial"], 3);
  EXPECT_EQ(Addresses(), (std::vector<std::string>{"postgres_table.customers", "postgres_table.orders",
                                                   "postgres_index.customers_email"}));

  // An address without a dot fails validation. "a.b" is well formed but is not in the state.
  ExpectFailure(Run({"state", "rm", "-f", "nodot"}), "removal validation failed: ");
  ExpectFailure(Run({"state", "rm", "-f", "a.b"}),
                "failed to remove resource: resource not found: resource a.b not found in state");
}

// What a killed apply leaves: the view's drop committed, its record not
// written, and the intent of a create that never ran. A state command
// cannot ask the database, so it keeps both (and says so); the next apply
// settles them before planning.
TEST_F(StateCommandsTest, UnsettledChangesOutliveStateCommandsUntilTheNextApply) {
  // Simulates a killed apply: the view is dropped in the database directly, then two pending
  // changes are written into the state.
  Apply();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(In("app.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP VIEW open_orders", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto state = State();
  // The pending changes are keyed by sequence strings. The first is a committed DELETE of the
  // view; the second is the intent of a CREATE of table ghost.
  state["metadata"]["pending_changes"] = {
      {"0000000001.000001",
       {{"id", "view_drop"}, {"type", "DELETE"}, {"kind", "VIEW"}, {"name", "open_orders"}}},
      {"0000000001.000002",
       {{"id", "table_create"}, {"type", "CREATE"}, {"kind", "TABLE"}, {"name", "ghost"}}}};
  root_.Write(std::string("work/") + kStateFile, state.dump(2));

  // The view's record goes by hand too (the database lost it already).
  auto removed = Run({"state", "rm", "-f", "postgres_view.open_orders"});
  ExpectSuccess(removed);
  EXPECT_THAT(removed.out, HasSubstr(R"("level":"WARN","msg":"The state holds changes an interrupted apply left unsettled; they are kept for the next apply, which asks the database whether they took effect","count":2)"));
  EXPECT_EQ(State()["metadata"]["pending_changes"].size(), 2u);
  EXPECT_EQ(State()["serial"], 2);

  // The apply settles both changes: the drop is recorded because the view is gone, and the ghost
  // create is dropped because the table never appeared. It then brings the addresses back to five,
  // and the plan that follows shows no changes.
  auto applied = Run({"apply", "-c", "main.qd", "--auto-approve"});
  ExpectSuccess(applied);
  const auto messages = testing::RecordMessages(applied.out);
  EXPECT_THAT(messages, ::testing::Contains(
                            "Recovered interrupted change: view open_orders was dropped (recorded in the state)"));
  EXPECT_THAT(messages, ::testing::Contains(
                            "Recovered interrupted change: table ghost was not created (intent dropped)"));
  EXPECT_FALSE(State()["metadata"].contains("pending_changes")) << State().dump(2);
  EXPECT_EQ(Addresses().size(), 5u);
  auto plan = Run({"plan", "-c", "main.qd"});
  ExpectSuccess(plan);
  EXPECT_THAT(plan.out, HasSubstr("No changes"));
}

TEST_F(StateCommandsTest, MvFollowsARenameSoThePlanShowsNoChanges) {
  const std::string project =
      "provider \"sqlite\" \"main\" {\n  database = \"app.db\"\n}\n"
      "resource \"postgres_table\" \"NAME\" {\n  column \"id\" {\n    type = \"INTEGER\"\n  }\n}\n"
      "resource \"postgres_index\" \"by_id\" {\n  table   = \"NAME\"\n  columns = [\"id\"]\n}\n";
  // Every "NAME" is replaced, so the table block and the index's table reference are renamed
  // together.
  auto write = [&](const std::string& name) {
    std::string text = project;
    for (std::size_t at; (at = text.find("NAME")) != std::string::npos;) text.replace(at, 4, name);
    ASSERT_FALSE(base::WriteFileAtomic(In("main.qd"), text));
  };
  write("orders");
  Apply();

  const auto before = State();
  // Four refused moves: a destination without a dot, an empty name, an address already in the
  // state, and a change of type. None of them changes the state.
  ExpectFailure(Run({"state", "mv", "-f", "postgres_table.orders", "purchases"}),
                "move analysis failed: resource address must be in format 'type.name'");
  ExpectFailure(Run({"state", "mv", "-f", "postgres_table.orders", "postgres_table."}),
                "resource address must be in format 'type.name'");
  ExpectFailure(Run({"state", "mv", "-f", "postgres_table.orders", "postgres_index.by_id"}),
                "resource postgres_index.by_id already exists in state");
  ExpectFailure(Run({"state", "mv", "-f", "postgres_table.orders", "postgres_view.purchases"}),
                "cannot move postgres_table.orders to postgres_view.purchases: the resource type differs");
  EXPECT_EQ(State(), before);

  // The user renames the table and the block; the move follows.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(In("app.db").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "ALTER TABLE orders RENAME TO purchases", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  write("purchases");
  // Given only an empty line on stdin, the move still succeeds. It raises the serial by one and
  // keeps the index after the renamed table.
  auto moved = Run({"state", "mv", "postgres_table.orders", "postgres_table.purchases"}, "\n");
  ExpectSuccess(moved);
  EXPECT_THAT(moved.out, HasSubstr("Resource Move Plan: postgres_table.orders → postgres_table.purchases"));
  EXPECT_EQ(State()["serial"], before["serial"].get<int>() + 1);
  EXPECT_EQ(Addresses(), (std::vector<std::string>{"postgres_table.purchases", "postgres_index.by_id"}));

  auto plan = Run({"plan", "-c", "main.qd"});
  ExpectSuccess(plan);
  EXPECT_THAT(WithoutRecords(plan.out), HasSubstr("No changes"));

  // A dry run reports the move with zero required steps and leaves the first address unchanged.
  auto dry = Run({"state", "mv", "--dry-run", "-f", "postgres_table.purchases", "postgres_table.x"});
  ExpectSuccess(dry);
  EXPECT_THAT(dry.out, HasSubstr("Would move resource: postgres_table.purchases → postgres_table.x\n"
                                 "Required Steps: 0\n"));
  EXPECT_EQ(Addresses()[0], "postgres_table.purchases");
}

// The backup id is the only file stem under .quodra/backups, and the output echoes both the id and
// the description.
TEST_F(StateCommandsTest, RestoreBringsABackupBackAboveTheCurrentSerial) {
  Apply();
  const auto lineage = State()["lineage"];
  auto backup = Run({"state", "backup", "before rm"});
  ExpectSuccess(backup);
  ASSERT_EQ(Backups().size(), 1u);
  const std::string id = Backups()[0];
  EXPECT_THAT(WithoutRecords(backup.out),
              HasSubstr("✅ Backup created successfully\nBackup ID: " + id + "\nDescription: before rm\n"));

  ExpectSuccess(Run({"state", "rm", "-f", "postgres_view.open_orders"}));
  EXPECT_EQ(State()["serial"], 2);

  // Answering "no" cancels the restore, yet the command exits 0. The removed view is still absent.
  auto declined = Run({"state", "restore", id}, "no\n");
  ExpectSuccess(declined);
  EXPECT_THAT(declined.out, HasSubstr("Continue? (yes/no): Restore cancelled.\n"));
  EXPECT_EQ(Addresses().size(), 4u);

  // The restore brings back all five resources with serial 3. That is above the current serial 2,
  // not the backup's serial 1, and the lineage is unchanged.
  ExpectSuccess(Run({"state", "restore", id}, "y\n"));
  EXPECT_EQ(Addresses().size(), 5u);
  EXPECT_EQ(State()["serial"], 3);
  EXPECT_EQ(State()["lineage"], lineage);

  // An edited backup is refused and changes nothing.
  const std::string file = In(".quodra/backups/" + id + ".json");
  std::string text = *base::ReadFile(file);
  // Replaces the first "open_orders" (11 characters) with a string of the same length, so only the
  // content changes. The hash check then refuses the restore, and the serial stays at 3.
  text.replace(text.find("open_orders"), 11, "shut_orders");
  ASSERT_FALSE(base::WriteFileAtomic(file, text));
  ExpectFailure(Run({"state", "restore", "-f", id}),
                "failed to restore backup: backup integrity verification failed: backup integrity "
                "check failed: hash mismatch");
  EXPECT_EQ(State()["serial"], 3);

  // A path-like argument is treated as an id and is reported as not found.
  ExpectFailure(Run({"state", "restore", "-f", "../../main"}), "failed to get backup info: backup ../../main not found");
  // "latest" with --force restores the newest backup and raises the serial again, from 3 to 4.
  auto latest = Run({"state", "restore", "latest", "--force"});
  ExpectSuccess(latest);
  EXPECT_EQ(State()["serial"], 4);
}

TEST_F(StateCommandsTest, RestoreLatestWithoutBackupsFails) {
  ExpectFailure(Run({"state", "restore", "latest"}), "failed to get backup info: no backups found");
}

// While an apply waits at its prompt holding the lock, each writing command (rm, mv, restore)
// fails at once. The error names the lock file and the "apply" operation.
TEST_F(StateCommandsTest, WritersFailAtOnceWhileApplyHoldsTheLock) {
  Apply();
  ExpectSuccess(Run({"state", "backup"}));
  const std::string id = Backups()[0];
  const std::string stateBefore = *base::ReadFile(In(kStateFile));
  auto apply = ApplyWaitingAtItsPrompt();

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"state", "rm", "-f", "postgres_view.open_orders"},
        {"state", "mv", "-f", "postgres_table.orders", "postgres_table.o2"},
        {"state", "restore", "-f", id}}) {
    auto r = Run(args);
    ExpectFailure(r, "failed to acquire state lock: state is locked: ");
    EXPECT_THAT(testing::ApplicationError(r.out), HasSubstr("terraform.tfstate.lock is held by"));
    EXPECT_THAT(testing::ApplicationError(r.out), HasSubstr("operation \"apply\""));
  }
  // Readers go on.
  ExpectSuccess(Run({"state", "list"}));
  // The refused writers and the reader left the state file byte for byte as it was.
  EXPECT_EQ(*base::ReadFile(In(kStateFile)), stateBefore);

  // Answering "no" lets the waiting apply end with exit code 0, so the child does not outlive the
  // test.
  apply->WriteStdin("no\n");
  EXPECT_EQ(apply->Wait().exitCode, 0);
}

TEST_F(StateCommandsTest, ValidateFailsOnDuplicatedAddresses) {
  // With no state, validate exits 1 and reports a single state_load_error.
  auto none = Run({"state", "validate"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_THAT(WithoutRecords(none.out), HasSubstr("❌ State validation failed (1 issues found)\n"
                                                  "  - state_load_error: "));

  Apply();
  // A deep validation with concurrency 1 passes and counts all five resources.
  auto good = Run({"state", "validate", "--deep", "--max-concurrency", "1"});
  ExpectSuccess(good);
  EXPECT_EQ(WithoutRecords(good.out), "✅ State validation passed (5 resources validated)\n");

  auto state = State();
  // Duplicating the first resource produces one duplicate_address issue, with a count of 2 and a
  // suggestion to use rm.
  state["resources"].push_back(state["resources"][0]);
  ASSERT_FALSE(base::WriteFileAtomic(In(kStateFile), state.dump(2)));
  auto dup = Run({"state", "validate"});
  ExpectFailure(dup, "state validation failed: 1 issues found");
  EXPECT_EQ(WithoutRecords(dup.out),
            "❌ State validation failed (1 issues found)\n"
            "  - duplicate_address: resource postgres_table.customers appears 2 times\n"
            "    Suggestion: Remove the duplicate entries with 'quodra state rm'\n");
}

// Help lists two registrations each for import and rm, and the first registration of each name is
// the one that runs.
TEST_F(StateCommandsTest, BothRegistrationsAreListedAndTheFirstIsReached) {
  auto help = Run({"state", "--help"});
  ExpectSuccess(help);
  for (const char* line : {"import      Import existing resource into state\n",
                           "import      Import existing resource into state with comprehensive validation\n",
                           "rm          Remove a resource from state\n",
                           "rm          Remove a resource from state with advanced safety features\n"}) {
    EXPECT_THAT(WithoutRecords(help.out), HasSubstr(line));
  }
  // The first `import` checks the address before anything else; the second
  // would ask first.
  auto import = Run({"state", "import", "nodot", "x"});
  ExpectFailure(import, "invalid resource address format. Use: resource_type.resource_name");
  EXPECT_THAT(import.out, Not(HasSubstr("Do you want to proceed")));
  // --dry-run is unknown to the import that is reached.
  ExpectFailure(Run({"state", "import", "--dry-run", "a.b", "x"}), "unknown flag: --dry-run");
}

TEST_F(StateCommandsTest, RefreshAndImportUseThePluginDatabaseTypeNames) {
  Apply();
  // This configuration points the database section at the sqlite plug-in and app.db. Without -c,
  // the default configuration names postgres.
  ASSERT_FALSE(base::WriteFileAtomic(In("quodra.json"),
                                     R"({"database": {"type": "sqlite", "database": "app.db"}})"));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(In("app.db").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE legacy (id INTEGER PRIMARY KEY, v TEXT)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  // Refresh selects the sqlite provider and raises the serial from 1 to 2.
  auto refreshed = Run({"state", "refresh", "-c", "quodra.json"});
  ExpectSuccess(refreshed);
  EXPECT_THAT(refreshed.out, HasSubstr(R"("msg":"Selected RPC provider for state refresh operations","provider":"sqlite")"));
  EXPECT_EQ(State()["serial"], 2);

  // The import uses the plug-in's type name "table". It appends the resource at the end with
  // serial 3, and its attributes name the existing table.
  ExpectSuccess(Run({"state", "import", "-c", "quodra.json", "table.legacy", "legacy"}));
  EXPECT_EQ(State()["serial"], 3);
  const auto state = State();
  const auto& imported = state["resources"].back();
  EXPECT_EQ(imported["type"], "table");
  EXPECT_EQ(imported["name"], "legacy");
  EXPECT_EQ(imported["instances"][0]["attributes"]["name"], "legacy");

  // Importing a table that does not exist fails. Neither this failure nor the postgres refresh
  // changes the serial from 3.
  ExpectFailure(Run({"state", "import", "-c", "quodra.json", "table.ghost", "ghost"}),
                "failed to import resource: ");
  // The default tool configuration names postgres, which is not on the PATH.
  ExpectFailure(Run({"state", "refresh"}),
                "provider 'postgres' named by database.type is not loaded");
  EXPECT_EQ(State()["serial"], 3);
}

// Refresh and import need the state lock too. With an apply waiting at its prompt, both fail at
// once and the state file stays unchanged.
TEST_F(StateCommandsTest, RefreshAndImportFailAtOnceWhileApplyHoldsTheLock) {
  Apply();
  ASSERT_FALSE(base::WriteFileAtomic(In("quodra.json"),
                                     R"({"database": {"type": "sqlite", "database": "app.db"}})"));
  const std::string stateBefore = *base::ReadFile(In(kStateFile));
  auto apply = ApplyWaitingAtItsPrompt();
  ExpectFailure(Run({"state", "refresh", "-c", "quodra.json"}), "failed to acquire state lock: state is locked: ");
  ExpectFailure(Run({"state", "import", "-c", "quodra.json", "table.orders", "orders"}),
                "failed to acquire state lock: state is locked: ");
  EXPECT_EQ(*base::ReadFile(In(kStateFile)), stateBefore);
  apply->WriteStdin("no\n");
  EXPECT_EQ(apply->Wait().exitCode, 0);
}

}  // namespace
}  // namespace quodra
