// The `providers` commands through the real binary, in a temporary working
// directory with HOME and PATH pointing at temporary directories that hold
// the SQLite plug-in and a plug-in that exits at once. After every command
// no plug-in process may remain.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.h"
#include "support/process.h"
#include "support/run_log_output.h"
#include "support/process_table.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ProcessesRunning;

using testing::WithoutRecords;

// Fixture for the `providers` commands. HOME's providers/bin holds a copy of the SQLite plug-in,
// and PATH holds a shell script named as a plug-in that exits with status 3, so discovery finds
// one loaded and one failing plug-in.
class ProvidersBinaryTest : public ::testing::Test {
 protected:
  ProvidersBinaryTest() {
    for (const char* d : {"work", "home/.quodra/providers/bin", "path"}) {
      fs::create_directories(root_.path() / d);
    }
    fs::copy_file(testing::BuiltProgram("plugins/quodra-provider-sqlite"), sqlite_);
    std::string broken = root_.Write("path/quodra-provider-broken", "#!/bin/sh\nexit 3\n");
    // owner_all grants execute permission, so the script actually starts and exits with status 3.
    fs::permissions(broken, fs::perms::owner_all);
    options_.cwd = root_ / "work";
    options_.env = {{"HOME", root_ / "home"}, {"PATH", root_ / "path"}};
  }
  // After each test, no process matched by the temporary root's path may remain.
  ~ProvidersBinaryTest() override { EXPECT_TRUE(ProcessesRunning(root_.path().string()).empty()); }

  testing::RunResult Quodra(const std::vector<std::string>& args) {
    auto r = testing::RunQuodra(args, options_);
    // The same check runs after each command and names its subcommand, so a leaked plug-in is tied
    // to the command that left it.
    EXPECT_TRUE(ProcessesRunning(root_.path().string()).empty()) << args[1];
    return r;
  }

  testing::TempDir root_;
  // Declared after root_, so root_ is built before this path is formed from it.
  const std::string sqlite_ = root_ / "home/.quodra/providers/bin/quodra-provider-sqlite";
  testing::RunOptions options_;
};

TEST_F(ProvidersBinaryTest, ListShowAndStats) {
  auto list = Quodra({"providers", "list"});
  EXPECT_EQ(list.exitCode, 0) << list.out;
  // Rows are sorted by name, so broken comes first. Its status is "error" with version "unknown",
  // while sqlite's version starts with a digit.
  EXPECT_THAT(WithoutRecords(list.out),
              ::testing::MatchesRegex("NAME +STATUS +VERSION\n-+ +-+ +-+\n"
                                      "broken +error +unknown\nsqlite +loaded +[0-9][^ ]*\n"));

  auto json = Quodra({"providers", "list", "-o", "json"});
  EXPECT_EQ(json.exitCode, 0);
  auto rows = nlohmann::json::parse(WithoutRecords(json.out));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["name"], "sqlite");
  EXPECT_EQ(rows[1]["path"], sqlite_);
  EXPECT_EQ(rows[1]["status"], "loaded");
  EXPECT_EQ(rows[0]["status"], "error");
  EXPECT_EQ(rows[0]["path"], root_ / "path/quodra-provider-broken");

  auto nope = Quodra({"providers", "show", "nope"});
  EXPECT_EQ(nope.exitCode, 1);
  // The error goes only into a log record, so stdout is empty once records are stripped.
  EXPECT_EQ(WithoutRecords(nope.out), "");
  EXPECT_THAT(nope.out, HasSubstr(R"("msg":"application error","error":"plugin 'nope' not found"})"));

  auto stats = Quodra({"providers", "stats"});
  EXPECT_EQ(stats.exitCode, 0);
  EXPECT_THAT(WithoutRecords(stats.out),
              HasSubstr("Total Plugins: 2\n\nPlugin Status:\n  ✅ Loaded: 1\n  ❌ Errors: 1\n"
                        "\nAvailable Plugins:\n  - broken\n  - sqlite\n"));
}

TEST_F(ProvidersBinaryTest, HealthReportsABrokenPluginWithoutWaitingForTheStartTimeOut) {
  auto start = std::chrono::steady_clock::now();
  auto r = Quodra({"providers", "health"});
  // The bound of 20 seconds shows that a plug-in exiting before its handshake is reported at once
  // rather than after the start timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(WithoutRecords(r.out),
            "🏥 Checking RPC plugin health...\n"
            "✅ sqlite: HEALTHY\n"
            "❌ broken: UNHEALTHY - failed to start provider broken: failed to connect to plugin: "
            "plugin exited before sending its handshake line (exit status 3)\n"
            "\n📊 Summary: 1 healthy, 1 unhealthy\n");
}

// Runs health in watch mode with a 1-second interval. A sampler thread counts the SQLite plug-in's
// processes every 10 ms, and the watch must never have more than one at a time; SIGINT must then
// end it cleanly with exit status 0.
TEST_F(ProvidersBinaryTest, HealthWatchStopsEachTicksPluginsAndEndsOnSigint) {
  testing::Child quodra(testing::BuiltProgram("quodra"),
                        {"providers", "health", "--watch", "-i", "1"}, options_);
  ASSERT_TRUE(quodra.WaitForOutput("👀 Watching RPC plugin health (interval: 1s",
                                   std::chrono::seconds(20)));
  // Count the SQLite plug-in's processes while the watch ticks.
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> most{0}, samples{0};
  std::thread sampler([&] {
    // Only this thread writes most and samples, so the separate load and store in the comparison
    // do not race.
    while (!stop) {
      std::size_t n = ProcessesRunning(sqlite_).size();
      if (n > most) most = n;
      ++samples;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // Three ticks, however long a loaded machine takes to show them.
  const bool ticked = quodra.WaitForOutput("🕐 Health check at", std::chrono::seconds(60), 3);
  // Sampling stops before the signal, so processes seen during shutdown are not counted.
  stop = true;
  sampler.join();
  quodra.Signal(SIGINT);
  auto r = quodra.Wait();

  EXPECT_TRUE(ticked) << r.out;
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // More than ten samples shows the sampler really ran during the ticks.
  EXPECT_GT(samples, 10u);
  EXPECT_LE(most, 1u);
  std::string plain = WithoutRecords(r.out);
  std::size_t ticks = 0;
  // Each search resumes one character after the last match, so every occurrence is counted once.
  for (auto at = plain.find("🕐 Health check at"); at != std::string::npos;
       at = plain.find("🕐 Health check at", at + 1)) {
    ++ticks;
  }
  EXPECT_GE(ticks, 3u) << plain;
  EXPECT_THAT(r.out, HasSubstr(R"("msg":"Shutting down")"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("application error")));
  EXPECT_TRUE(ProcessesRunning(root_.path().string()).empty());
}

TEST_F(ProvidersBinaryTest, GovernanceViewsAndHelp) {
  auto json = Quodra({"providers", "quodra", "implementations", "-o", "json"});
  EXPECT_EQ(json.exitCode, 0);
  // With no governance data, the JSON view reports a count of 0 and a null list.
  EXPECT_EQ(WithoutRecords(json.out), "{\n  \"count\": 0,\n  \"implementations\": null\n}\n");

  const std::pair<const char*, const char*> groups[] = {
      {"providers",
       "  Use 'quodra providers quodra' to inspect governance state and data objects.\n\nUsage:"},
      {"state",
       "  Use 'quodra state quodra' to inspect governance resources and drift detection.\n\nUsage:"},
  };
  // Each group's help must end its description with the given hint, right before the Usage
  // section.
  for (const auto& [group, ending] : groups) {
    auto help = Quodra({group, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_THAT(help.out, HasSubstr(ending));
  }
}

}  // namespace
}  // namespace quodra
