// `quodra apply` killed with SIGKILL at random moments of a 400-object run,
// on SQLite and on the PostgreSQL test server: the next
// `apply --auto-approve` must succeed and leave the stored state naming
// exactly the tables and indexes the database holds. Runs alternate between
// creating every object and dropping them all, so that both creates and
// drops are interrupted. (scripts/crash-apply.sh does the same with many
// more kills.)
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "postgres/pg_test_support.h"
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
using ::testing::HasSubstr;

constexpr int kTables = 200;  // each with one index: 400 objects
constexpr int kKills = 3;

// The resources of a project holding every table and index, or none.
std::string Resources(bool all) {
  std::string out;
  for (int t = 0; all && t < kTables; ++t) {
    out += fmt::format(
        "resource \"postgres_table\" \"t{0:03}\" {{\n  column \"id\" {{\n    type        = "
        "\"INTEGER\"\n    primary_key = true\n  }}\n  column \"note\" {{\n    type = \"TEXT\"\n  "
        "}}\n}}\n\nresource \"postgres_index\" \"t{0:03}_note\" {{\n  table   = \"t{0:03}\"\n  "
        "columns = [\"note\"]\n}}\n\n",
        t);
  }
  return out;
}

class ApplyCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_ = testing::PluginSandbox(root_, {"quodra-provider-sqlite", "quodra-provider-postgres"});
    options_.cwd = root_ / "work";
  }

  // "table t000", "index t000_note", ... of the stored state, sorted. The
  // state is read as the tool reads it (the document with its journal): a
  // run killed after its last change but before its final save leaves the
  // records in the journal, and a next run with nothing to do keeps them
  // there.
  std::vector<std::string> Recorded() {
    std::vector<std::string> names;
    auto shown = testing::RunQuodra({"state", "show"}, options_);
    EXPECT_EQ(shown.exitCode, 0) << shown.out << shown.err;
    const std::string text = testing::WithoutRecords(shown.out);
    if (shown.exitCode != 0 || text.rfind("No state file found", 0) == 0) return names;
    const nlohmann::json state = nlohmann::json::parse(text);
    for (const auto& r : state["resources"]) {
      std::string type = r["type"].get<std::string>();
      type = type.substr(type.find('_') + 1);
      names.push_back(type + " " + r["name"].get<std::string>());
    }
    EXPECT_FALSE(state.contains("metadata") && state["metadata"].contains("pending_changes"))
        << "intents left after a successful apply";
    std::sort(names.begin(), names.end());
    return names;
  }

  // Waits (generously) until no plug-in started from the sandbox runs: a
  // killed run's plug-in finishes the statement it was sent, then exits.
  void WaitForPluginsToExit() {
    const std::string path = (root_.path() / "path").string();
    for (int i = 0; i < 600 && !testing::ProcessesRunning(path).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(testing::ProcessesRunning(path).empty()) << "a plug-in outlived its killed run";
  }

  // Kills an apply of `all` (every object, or none) once it has reached a
  // random change, then applies again and compares state and database.
  template <typename DatabaseObjects>
  void KillAndRecover(const std::string& provider, bool all, std::mt19937& random,
                      DatabaseObjects databaseObjects) {
    root_.Write("work/main.qd", provider + Resources(all));
    const int total = 2 * kTables;
    const int step = std::uniform_int_distribution<int>(2, total - 2)(random);
    {
      testing::Child run(testing::BuiltProgram("quodra"), {"apply", "-c", "main.qd", "--auto-approve"},
                         options_);
      // The step's record comes before its change runs; a little more time
      // lands the kill anywhere in that change's handling.
      if (!run.WaitForOutput(fmt::format("\"step\":{},", step), std::chrono::minutes(5))) {
        auto r = run.Wait();
        FAIL() << "apply ended before step " << step << ": " << r.out << r.err;
      }
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
      run.Signal(SIGKILL);
      auto killed = run.Wait();
      EXPECT_EQ(killed.termSignal, SIGKILL) << killed.out << killed.err;
    }
    WaitForPluginsToExit();

    auto again = testing::RunQuodra({"apply", "-c", "main.qd", "--auto-approve"}, options_);
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_EQ(Recorded(), databaseObjects()) << again.out;
    EXPECT_EQ(Recorded().size(), all ? static_cast<std::size_t>(total) : 0u);
    auto plan = testing::RunQuodra({"plan", "-c", "main.qd"}, options_);
    EXPECT_EQ(plan.exitCode, 0) << plan.out << plan.err;
    EXPECT_THAT(plan.out, HasSubstr("No changes")) << plan.out;
  }

  testing::TempDir root_;
  testing::RunOptions options_;
};

TEST_F(ApplyCrashTest, SQLiteRecoversFromKillsAtRandomMoments) {
  std::mt19937 random(std::random_device{}());
  const std::string db = root_ / "work/app.db";
  auto objects = [&] {
    auto names = testing::SQLiteRows(
        db, "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
    std::sort(names.begin(), names.end());
    return names;
  };
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE(fmt::format("kill {}", kill + 1));
    KillAndRecover("provider \"sqlite\" \"main\" {\n  database = \"app.db\"\n}\n\n", kill % 2 == 0,
                   random, objects);
    if (HasFatalFailure()) return;
  }
}

TEST_F(ApplyCrashTest, PostgresRecoversFromKillsAtRandomMoments) {
  QUODRA_REQUIRE_PG_SERVER();
  testing::pg::ScratchDatabase database(*testing::pg::TestServer());
  auto check = database.Connect();
  const auto& ep = database.endpoint();
  const std::string provider = fmt::format(
      "provider \"postgres\" \"main\" {{\n  host     = \"{}\"\n  port     = {}\n  database = "
      "\"{}\"\n  username = \"{}\"\n  password = \"{}\"\n  sslmode  = \"disable\"\n}}\n\n",
      ep.host, ep.port, database.name(), ep.user, ep.password);
  auto objects = [&] {
    std::vector<std::string> names;
    for (const auto& row : check->Query(
             "SELECT CASE c.relkind WHEN 'i' THEN 'index ' ELSE 'table ' END || c.relname FROM "
             "pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = "
             "'public' AND c.relkind IN ('r', 'i') AND c.relname NOT LIKE '%\\_pkey'")) {
      names.push_back(row[0]);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  std::mt19937 random(std::random_device{}());
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE(fmt::format("kill {}", kill + 1));
    KillAndRecover(provider, kill % 2 == 0, random, objects);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace quodra
