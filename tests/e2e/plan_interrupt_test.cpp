// `plan` under its time limit and under Ctrl-C, through the real binary: a
// project whose evaluation takes several seconds stops soon after the
// time-out or the interrupt, with status 1, and writes no plan file.
#include <csignal>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "support/paths.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/process_table.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A small file whose locals take many seconds to evaluate: each runs a
// million comparisons and reads the one before.
std::string SlowProject() {
  std::string project = fmt::format(
      "provider \"sqlite\" \"main\" {{\n  database = \"app.db\"\n}}\nlocals = {{\n"
      "  s = split(\"\", \"{}\")\n",
      std::string(1000, 'x'));
  std::string previous = "s";
  for (int k = 0; k < 60; ++k) {
    project += fmt::format(
        "  l{} = [for i in local.s : length([for j in local.s : j if i != j]) + length(local.{})]\n", k,
        previous);
    previous = fmt::format("l{}", k);
  }
  return project + "}\n";
}

class PlanInterruptTest : public ::testing::Test {
 protected:
  PlanInterruptTest() {
    options_ = testing::PluginSandbox(root_, {"quodra-provider-sqlite"});
    root_.Write("work/main.qd", SlowProject());
  }

  void ExpectNothingWritten() {
    EXPECT_FALSE(fs::exists(root_ / "work/plan.json"));
    EXPECT_FALSE(fs::exists(root_ / "work/app.db"));
    EXPECT_TRUE(testing::ProcessesRunning(root_.path().string()).empty());
  }

  testing::TempDir root_;
  testing::RunOptions options_;
};

TEST_F(PlanInterruptTest, TheTimeLimitStopsEvaluation) {
  const auto start = Clock::now();
  auto r = testing::RunQuodra(
      {"plan", "-c", "main.qd", "--timeout", "1s", "--format", "json", "--out", "plan.json"}, options_);
  const auto took = Clock::now() - start;

  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("context deadline exceeded"));
  EXPECT_LT(took, std::chrono::seconds(5)) << "the time limit was not observed";
  ExpectNothingWritten();
}

TEST_F(PlanInterruptTest, CtrlCStopsEvaluation) {
  testing::Child quodra(testing::BuiltProgram("quodra"),
                        {"plan", "-c", "main.qd", "--format", "json", "--out", "plan.json"}, options_);
  // Let the run get into the evaluation of the locals.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto signalled = Clock::now();
  quodra.Signal(SIGINT);
  auto r = quodra.Wait();
  const auto took = Clock::now() - signalled;

  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("context canceled"));
  EXPECT_LT(took, std::chrono::seconds(2)) << "Ctrl-C was not observed";
  ExpectNothingWritten();
}

}  // namespace
}  // namespace quodra
