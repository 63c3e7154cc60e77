// Plug-in discovery and `providers list` against plug-ins that misbehave:
// search directories whose names hold glob characters, plug-ins that never
// send their handshake line, plug-ins that leave processes of their own
// behind, and an interrupt while the plug-ins start. After every command no
// process of the test's directory may remain.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.h"
#include "support/process.h"
#include "support/process_table.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ProcessesRunning;
using Clock = std::chrono::steady_clock;

std::string WithoutRecords(const std::string& out) {
  return std::regex_replace(out, std::regex(R"(\{"time":[^\n]*\n)"), "");
}

// A plug-in that never answers: it only sleeps.
constexpr char kSilentPlugin[] = "#!/bin/sh\nwhile :; do sleep 1; done\n";

class ProvidersHardeningTest : public ::testing::Test {
 protected:
  ProvidersHardeningTest() {
    for (const char* d : {"work", "home", "path"}) fs::create_directories(root_.path() / d);
    options_.cwd = root_ / "work";
    options_.env = {{"HOME", root_ / "home"}, {"PATH", root_ / "path"}};
  }
  ~ProvidersHardeningTest() override { EXPECT_TRUE(ProcessesRunning(root_.path().string()).empty()); }

  std::string Script(const std::string& name, const std::string& text) {
    fs::create_directories(fs::path(root_ / name).parent_path());
    std::string path = root_.Write(name, text);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  testing::RunResult Quodra(const std::vector<std::string>& args) {
    auto r = testing::RunQuodra(args, options_);
    EXPECT_TRUE(ProcessesRunning(root_.path().string()).empty()) << ::testing::PrintToString(args);
    return r;
  }

  testing::TempDir root_;
  testing::RunOptions options_;
};

TEST_F(ProvidersHardeningTest, SearchDirectoriesAreTakenLiterally) {
  // "d[x]" as a pattern would match "dx" and not itself.
  Script("d[x]/quodra-provider-inside", "#!/bin/sh\nexit 0\n");
  Script("dx/quodra-provider-elsewhere", "#!/bin/sh\nexit 0\n");
  Script("h*me/.quodra/providers/bin/quodra-provider-athome", "#!/bin/sh\nexit 0\n");
  Script("home2/.quodra/providers/bin/quodra-provider-wronghome", "#!/bin/sh\nexit 0\n");
  options_.env["PATH"] = root_ / "d[x]";
  options_.env["HOME"] = root_ / "h*me";
  auto r = Quodra({"providers", "list", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  auto rows = nlohmann::json::parse(WithoutRecords(r.out));
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"athome", "inside"}));
  EXPECT_EQ(rows[1]["path"], root_ / "d[x]/quodra-provider-inside");
}

TEST_F(ProvidersHardeningTest, PluginsThatNeverAnswerAreWaitedForTogetherAndReported) {
  for (const char* name : {"one", "two", "three"}) Script(std::string("path/quodra-provider-") + name, kSilentPlugin);
  Script("path/quodra-provider-broken", "#!/bin/sh\nexit 3\n");
  auto start = Clock::now();
  auto r = Quodra({"providers", "list"});
  auto took = Clock::now() - start;
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // Each keeps its own 30-second limit, and they run at once: far less than
  // the 90 seconds of one after the other.
  EXPECT_GE(took, std::chrono::seconds(29));
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_THAT(WithoutRecords(r.out),
              ::testing::MatchesRegex("NAME +STATUS +VERSION\n-+ +-+ +-+\n"
                                      "broken +error +unknown\none +error +unknown\n"
                                      "three +error +unknown\ntwo +error +unknown\n"));
  // One WARN record per plug-in, naming it and the reason.
  for (const char* name : {"one", "two", "three"}) {
    EXPECT_THAT(r.out, HasSubstr(std::string(R"("level":"WARN","msg":"Failed to start provider plugin","plugin":")") +
                                 name + R"(","error":"failed to start provider )" + name +
                                 ": failed to connect to plugin: timed out after 30s waiting for the plugin's "
                                 "handshake line\"}"));
  }
  EXPECT_THAT(r.out, HasSubstr(R"x("plugin":"broken","error":"failed to start provider broken: failed to connect to )x"
                               R"x(plugin: plugin exited before sending its handshake line (exit status 3)"})x"));
}

TEST_F(ProvidersHardeningTest, InterruptEndsTheWaitAndEveryPlugin) {
  for (const char* name : {"one", "two", "three"}) Script(std::string("path/quodra-provider-") + name, kSilentPlugin);
  testing::Child quodra(testing::BuiltProgram("quodra"), {"providers", "list"}, options_);
  // Wait until all three plug-ins run.
  auto until = Clock::now() + std::chrono::seconds(20);
  while (ProcessesRunning(root_ / "path/quodra-provider-").size() < 3 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(ProcessesRunning(root_ / "path/quodra-provider-").size(), 3u);
  auto start = Clock::now();
  quodra.Signal(SIGINT);
  auto r = quodra.Wait();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(R"("msg":"application error","error":"context canceled"})"));
}

TEST_F(ProvidersHardeningTest, ProcessesAPluginStartsEndWithIt) {
  // Each plug-in leaves a process of its own running in the background: one
  // exits at once, one never answers, one is a working plug-in.
  std::string keeper = Script("keeper.sh", "#!/bin/sh\nwhile :; do sleep 1; done\n");
  Script("path/quodra-provider-leaver", "#!/bin/sh\n" + keeper + " &\nexit 0\n");
  Script("path/quodra-provider-hanger", "#!/bin/sh\n" + keeper + " &\nwhile :; do sleep 1; done\n");
  Script("path/quodra-provider-sqlite", "#!/bin/sh\n" + keeper + " &\nexec " +
                                            testing::BuiltProgram("plugins/quodra-provider-sqlite") + "\n");
  testing::Child quodra(testing::BuiltProgram("quodra"), {"providers", "list"}, options_);
  auto until = Clock::now() + std::chrono::seconds(20);
  while (ProcessesRunning(keeper).empty() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  quodra.Signal(SIGINT);
  auto r = quodra.Wait();
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_TRUE(ProcessesRunning(keeper).empty());

  // Without the interrupt, the same holds at the end of the command.
  fs::remove(root_ / "path/quodra-provider-hanger");
  auto list = Quodra({"providers", "list"});
  EXPECT_EQ(list.exitCode, 0) << list.out << list.err;
  EXPECT_THAT(WithoutRecords(list.out), HasSubstr("sqlite  loaded"));
  EXPECT_TRUE(ProcessesRunning(keeper).empty());
}

}  // namespace
}  // namespace quodra
