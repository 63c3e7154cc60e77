// `quodra plan` through the real binary in a temporary working directory,
// with the SQLite plug-in on PATH. After every run, failed ones included,
// no plug-in process may remain.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "plan/plan_json.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/run_log_output.h"
#include "support/process_table.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::WithoutRecords;

// A variable that defaults to dev and must be dev or prod, one table, and two outputs: one reads
// the variable and one is a constant. Planning alone must show both.
constexpr char kVarProject[] = R"(
provider "sqlite" "main" {
  database = "app.db"
}
variable "environment" {
  type    = string
  default = "dev"
  validation {
    condition     = one_of(var.environment, ["dev", "prod"])
    error_message = "environment must be dev or prod"
  }
}
resource "postgres_table" "items" {
  column "id" {
    type        = "INTEGER"
    primary_key = true
  }
}
output "environment" {
  value = var.environment
}
output "port" {
  value = 5432
}
)";

class PlanBinaryTest : public ::testing::Test {
 protected:
  // PATH holds only the copied SQLite plug-in and HOME is an empty sandbox directory, so plug-in
  // discovery sees exactly one provider and nothing from the user's home.
  PlanBinaryTest() {
    for (const char* d : {"work", "home", "path"}) fs::create_directories(root_.path() / d);
    fs::copy_file(testing::BuiltProgram("plugins/quodra-provider-sqlite"),
                  root_ / "path/quodra-provider-sqlite");
    fs::copy_file(fs::path(testing::SourceDir()) / "examples/quickstart/main.qd", work("main.qd"));
    root_.Write("work/vars.qd", kVarProject);
    options_.cwd = root_ / "work";
    options_.env = {{"HOME", root_ / "home"}, {"PATH", root_ / "path"}};
  }

  std::string work(const std::string& name) const { return root_ / ("work/" + name); }

  // "plan" is inserted as the subcommand, so the tests pass only its flags.
  testing::RunResult Quodra(std::vector<std::string> args) {
    args.insert(args.begin(), "plan");
    auto r = testing::RunQuodra(args, options_);
    EXPECT_TRUE(testing::ProcessesRunning(root_.path().string()).empty())
        << "a plug-in outlived: quodra " << ::testing::PrintToString(args);
    return r;
  }

  // The message is searched in stdout and stderr together, since some failures log to one and some
  // print to the other.
  void ExpectFailure(const std::vector<std::string>& args, const std::string& message) {
    auto r = Quodra(args);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(message)) << ::testing::PrintToString(args);
  }

  testing::TempDir root_;
  testing::RunOptions options_;
};

TEST_F(PlanBinaryTest, TextPlanOfTheQuickStart) {
  auto r = Quodra({"-c", "main.qd"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::string text = WithoutRecords(r.out);
  EXPECT_THAT(text, ::testing::StartsWith("Plan: 5 to create, 0 to update, 0 to destroy\n\n"));
  EXPECT_THAT(text, HasSubstr("  + TABLE.customers (CREATE - 🟢 LOW)\n"));
  EXPECT_THAT(text, HasSubstr("  + VIEW.open_orders (CREATE - 🟢 LOW)\n"));
  EXPECT_THAT(text, HasSubstr("  + INDEX.customers_email (CREATE - 🟢 LOW)\n"));
  // Outputs reading variables and locals are known before apply.
  EXPECT_THAT(text, HasSubstr("\n📋 Outputs:\napp_name = \"shop_dev\"\n"
                              "environment = \"dev\" # The environment this plan is for\n"));
  // Planning reads the state; it never writes it or the database.
  EXPECT_FALSE(fs::exists(work(".quodra/terraform.tfstate")));
  // quickstart.db is the quickstart's database file; its absence shows the plug-in did not create
  // it while planning.
  EXPECT_FALSE(fs::exists(work("quickstart.db")));
}

// Standard output on a full disk: every rendering fails the run, and the
// reason reaches standard error, since the run log shares the failed output.
TEST_F(PlanBinaryTest, AFailedWriteOfThePlanFailsTheRun) {
  for (const char* format : {"text", "table", "json"}) {
    // /dev/full makes every write to stdout fail with ENOSPC. The shell gets the binary as $0 and
    // the format as $1, and exec replaces the shell, so the exit code seen is quodra's.
    auto r = testing::Run("/bin/sh",
                          {"-c", "exec \"$0\" plan -c main.qd --format \"$1\" >/dev/full",
                           testing::BuiltProgram("quodra"), format},
                          options_);
    EXPECT_EQ(r.exitCode, 1) << format << r.err;
    EXPECT_THAT(r.err, HasSubstr("Error: failed to display plan: failed to write to standard "
                                 "output: No space left on device\n"))
        << format;
    EXPECT_TRUE(testing::ProcessesRunning(root_.path().string()).empty());
  }
}

TEST_F(PlanBinaryTest, OutputPreviewFromVarValues) {
  // --var overrides the default dev; prod passes the validation, and the output preview shows it.
  auto r = Quodra({"-c", "vars.qd", "--var", "environment=prod"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::string text = WithoutRecords(r.out);
  EXPECT_THAT(text, HasSubstr("Plan: 1 to create, 0 to update, 0 to destroy\n"));
  EXPECT_THAT(text, HasSubstr("\n📋 Outputs:\n"));
  EXPECT_THAT(text, HasSubstr("environment = \"prod\""));
  EXPECT_THAT(text, HasSubstr("port = 5432"));

  // With stored state and multi-provider planning both switched off, the same project must still
  // plan its one create.
  auto traditional = Quodra({"-c", "vars.qd", "--use-state=false", "--multi-provider=false"});
  ASSERT_EQ(traditional.exitCode, 0) << traditional.out << traditional.err;
  EXPECT_THAT(WithoutRecords(traditional.out), HasSubstr("Plan: 1 to create"));
}

TEST_F(PlanBinaryTest, TableAndJSONFormatsAndThePlanFile) {
  auto table = Quodra({"-c", "main.qd", "--format", "table"});
  ASSERT_EQ(table.exitCode, 0) << table.out << table.err;
  EXPECT_THAT(WithoutRecords(table.out), HasSubstr("📋 Execution Plan (5 changes)\n"));
  EXPECT_THAT(WithoutRecords(table.out), HasSubstr("\nSummary:\n  📊 Total changes: 5\n"));

  // plans/ does not exist beforehand, so this run must create the directory to write the file.
  auto json = Quodra({"-c", "main.qd", "--format", "json", "--out", "plans/p.json", "--explain"});
  ASSERT_EQ(json.exitCode, 0) << json.out << json.err;
  // Once the log records are removed, stdout is a single JSON document that wraps the plan with
  // metadata, command arguments and explanations.
  auto doc = nlohmann::json::parse(WithoutRecords(json.out));
  EXPECT_EQ(doc["metadata"]["resource_count"], 5);
  EXPECT_EQ(doc["metadata"]["risk_level"], "low");
  EXPECT_EQ(doc["command"]["args"], nlohmann::json::array({"main.qd"}));
  EXPECT_EQ(doc["explanations"][0]["id"], "plan_overview");
  EXPECT_EQ(doc["plan"]["metadata"]["plan_type"], "governance_aware");
  // The merged plan counts its changes by type only.
  const auto& summary = doc["plan"]["summary"];
  EXPECT_EQ(summary["changes_by_type"], nlohmann::json({{"CREATE", 5}}));
  EXPECT_TRUE(summary["changes_by_risk"].is_null()) << summary;
  EXPECT_TRUE(summary["changes_by_category"].is_null()) << summary;

  auto text = base::ReadFile(work("plans/p.json"));
  ASSERT_TRUE(text.ok());
  // The file ends in a newline and holds exactly doc["plan"]. Loading it and encoding it again
  // reproduces the same bytes, so a saved plan round-trips unchanged.
  EXPECT_EQ(text->back(), '\n');
  EXPECT_EQ(nlohmann::json::parse(*text), doc["plan"]);
  auto plan = plan::LoadPlanFromFile(work("plans/p.json"));
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(plan::EncodePlan(*plan), *text);
}

TEST_F(PlanBinaryTest, FailuresLeaveNothingBehind) {
  // Each failure is a flag or path problem caught before any plan is written; the checks after the
  // calls confirm that no p.json appeared beside work/.
  ExpectFailure({}, "config file is required (use -c flag)");
  ExpectFailure({"-c", "absent.qd"}, "config file does not exist: absent.qd");
  ExpectFailure({"-c", "main.qd", "--out", "../p.json"},
                "path traversal not allowed in filename: ../p.json");
  ExpectFailure({"-c", "main.qd", "--out", root_ / "p.json"},
                "absolute file paths not allowed for security reasons: " + (root_ / "p.json"));
  ExpectFailure({"-c", "main.qd", "--provider", "oracle"}, "no providers match filter 'oracle'");
  ExpectFailure({"-c", "main.qd", "--var", "broken"},
                "failed to process variables: invalid variable format 'broken', expected 'key=value'");
  EXPECT_FALSE(fs::exists(root_ / "p.json"));
  EXPECT_FALSE(fs::exists(root_ / "p.json"));

  // A project whose provider block names a plug-in that is not installed.
  root_.Write("work/pg.qd", "provider \"postgres\" \"main\" {\n  host = \"localhost\"\n}\n");
  ExpectFailure({"-c", "pg.qd"}, "provider 'postgres' named in the configuration is not loaded");

  // home/ holds no plug-ins, so with it as the only PATH entry, discovery finds none at all.
  options_.env["PATH"] = root_ / "home";
  ExpectFailure({"-c", "main.qd"}, "failed to discover RPC providers: no RPC provider plugins found");
}

TEST_F(PlanBinaryTest, ValidateOnlyAsksEveryProviderForItsSchema) {
  // --validate-only prints no plan text; the only output is log records, one of which reports the
  // single provider found on PATH.
  auto r = Quodra({"-c", "main.qd", "--validate-only"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(WithoutRecords(r.out), "");
  EXPECT_THAT(r.out, HasSubstr(R"("msg":"✅ Configuration validation passed","valid_providers":1)"));
}

TEST_F(PlanBinaryTest, RefreshTakesTheStateLock) {
  fs::create_directories(work(".quodra"));
  // The test process holds an exclusive flock on the lock file. Its own LOCK_NB only keeps the
  // test from waiting; quodra's attempt must then fail instead of blocking.
  int fd = ::open(work(".quodra/terraform.tfstate.lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ExpectFailure({"-c", "main.qd", "--refresh-state"}, "failed to acquire state lock: state is locked");
  ::flock(fd, LOCK_UN);
  ::close(fd);

  // Without a stored state the refresh fails, which is only a warning.
  auto r = Quodra({"-c", "main.qd", "--refresh-state"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(R"("level":"WARN","msg":"Failed to refresh state")"));
  EXPECT_THAT(WithoutRecords(r.out), HasSubstr("Plan: 5 to create"));
}

TEST_F(PlanBinaryTest, RefreshResavesTheStateWithTheNextSerial) {
  fs::create_directories(work(".quodra"));
  // A stored state with serial 7 and an empty resource list; the refresh saves it again as serial
  // 8 and keeps the lineage.
  root_.Write("work/.quodra/terraform.tfstate",
              R"({"version": 1, "serial": 7, "lineage": "plan-test", "quodra_version": "1.0.0", )"
              R"("resources": []})");
  auto r = Quodra({"-c", "main.qd", "--refresh-state"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(R"("msg":"State refreshed successfully")"));
  EXPECT_THAT(r.out, Not(HasSubstr("Failed to refresh state")));
  auto saved = nlohmann::json::parse(base::ReadFile(work(".quodra/terraform.tfstate")).value());
  EXPECT_EQ(saved["serial"], 8);
  EXPECT_EQ(saved["lineage"], "plan-test");
}

// Ctrl-C in a terminal reaches quodra and the plug-in it started. The
// project is large enough that planning is still running when it arrives.
TEST_F(PlanBinaryTest, InterruptEndsTheRunWithoutLeavingThePlugin) {
  // 3000 tables of 20 columns each, so that planning is still running when the interrupt arrives.
  std::string project = "provider \"sqlite\" \"main\" {\n  database = \"big.db\"\n}\n";
  for (int t = 0; t < 3000; ++t) {
    project += "resource \"postgres_table\" \"t" + std::to_string(t) + "\" {\n";
    for (int c = 0; c < 20; ++c) {
      project += "  column \"c" + std::to_string(c) + "\" {\n    type = \"TEXT\"\n  }\n";
    }
    project += "}\n";
  }
  root_.Write("work/big.qd", project);

  testing::Child quodra(testing::BuiltProgram("quodra"), {"plan", "-c", "big.qd"}, options_);
  std::vector<pid_t> plugins;
  // Polls every 5 ms, for up to 20 s, until quodra has a child process; that child is taken to be
  // the plug-in.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       plugins.empty() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    plugins = testing::ChildProcesses(quodra.pid());
  }
  ASSERT_FALSE(plugins.empty()) << "the plug-in never started";
  // Both quodra and its plug-ins are signalled, as a terminal's Ctrl-C does to the foreground
  // process group.
  quodra.Signal(SIGINT);
  for (pid_t p : plugins) ::kill(p, SIGINT);
  auto r = quodra.Wait();

  // The run ends by itself (no signal death): either it had finished the
  // plan, or it stops with an error.
  EXPECT_EQ(r.termSignal, 0) << r.out << r.err;
  // Exit 0 means planning finished before the signal was handled, and then the full plan must be
  // printed. Exit 1 is an orderly stop. Either way, no plug-in may remain.
  EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.exitCode << r.out << r.err;
  if (r.exitCode == 0) {
    EXPECT_THAT(WithoutRecords(r.out), HasSubstr("Plan: 3000 to create"));
  }
  EXPECT_TRUE(testing::ProcessesRunning(root_.path().string()).empty());
}

}  // namespace
}  // namespace quodra
