// The entry sequence and the root command, run through the real binary.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "support/paths.h"
#include "support/process.h"
#include "support/run_log_output.h"

namespace quodra {
namespace {

using testing::RunQuodra;

using testing::RecordMessages;
using testing::WithoutRecords;

// Runs the built binary with different argument lists and checks its exit status, its plain text
// once the run-log records are stripped by WithoutRecords, and the ordered record messages pulled
// out by RecordMessages. Checking these two apart lets each test pin the user-facing text and the
// log sequence separately. The last test runs a separate signal_probe program instead of the main
// binary, to see how signals end a run.
TEST(EntryTest, VersionForms) {
  auto flag = RunQuodra({"--version"});
  EXPECT_EQ(flag.exitCode, 0);
  EXPECT_EQ(WithoutRecords(flag.out), "quodra version 0.1.2-beta\n");

  auto line = RunQuodra({"version"});
  EXPECT_EQ(line.exitCode, 0);
  // The trailing \w+ alternative lets any one-word architecture match. So this pins only the
  // version text, a digit-only build number and the linux/ prefix.
  EXPECT_TRUE(std::regex_match(WithoutRecords(line.out),
                               std::regex(R"re(Quodra v0\.1\.2-beta \(build \d+\) linux/(amd64|arm64|386|\w+)\n)re")))
      << line.out;

  // Extra positional arguments after the flags are accepted and ignored; the run still exits 0.
  auto detailed = RunQuodra({"version", "--detailed", "extra", "args"});
  EXPECT_EQ(detailed.exitCode, 0);
  std::string text = WithoutRecords(detailed.out);
  // The detailed block is exactly seven lines. The checks below pin the header and first two
  // fields as a prefix, and only require the Build Number and Platform lines to appear somewhere
  // after them.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7) << text;
  // rfind(prefix, 0) == 0 is a starts-with test: it only looks for a match beginning at position
  // 0.
  EXPECT_EQ(text.rfind("Quodra Version Information:\n  Version:      0.1.2-beta\n  Git Commit:   ", 0), 0u)
      << text;
  EXPECT_NE(text.find("\n  Build Number: "), std::string::npos);
  EXPECT_NE(text.find("\n  Platform:     linux/"), std::string::npos);

  // -v is --verbose, never the version.
  auto verbose = RunQuodra({"-v", "version"});
  EXPECT_EQ(verbose.exitCode, 0);
  EXPECT_EQ(WithoutRecords(verbose.out).rfind("Quodra v", 0), 0u);
}

TEST(EntryTest, RunLogRecordsOfASuccessfulRun) {
  // With no arguments the root command itself runs and exits 0.
  auto r = RunQuodra({});
  EXPECT_EQ(r.exitCode, 0);
  auto msgs = RecordMessages(r.out);
  // At least the start and shutdown records are needed for the front and back checks to mean
  // anything.
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs.front(), "Starting Quodra");
  EXPECT_EQ(msgs.back(), "Shutting down");
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Integrating Quodra provider"), msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Quodra provider integration completed"), msgs.end());
  // The root alone prints its help between the records.
  EXPECT_NE(WithoutRecords(r.out).find("Available Commands:"), std::string::npos) << r.out;
  // The start record carries version, commit, build_date as a UTC timestamp to the second, and
  // build_number as a quoted string. They must come in this key order and end the record object.
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex(R"re("msg":"Starting Quodra","version":"0\.1\.2-beta","commit":"[^"]+","build_date":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","build_number":"\d+"\})re")))
      << r.out;
}

TEST(EntryTest, ParserErrorsEndWithApplicationErrorAndStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The expected texts hold backslash-escaped quotes because the error appears inside a JSON
  // record.
  const std::vector<Case> cases = {
      {{"nosuch"}, R"re(unknown command \"nosuch\" for \"quodra\")re"},
      {{"version", "--nosuch"}, "unknown flag: --nosuch"},
      {{"version", "--detailed=maybe"}, "invalid argument"},
  };
  for (const auto& c : cases) {
    auto r = RunQuodra(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.args[0];
    // A parser failure prints no plain text at all; everything is in the records.
    EXPECT_EQ(WithoutRecords(r.out), "") << r.out;
    auto msgs = RecordMessages(r.out);
    ASSERT_GE(msgs.size(), 2u);
    // Shutdown is still logged, and the error record comes after it as the very last one.
    EXPECT_EQ(msgs[msgs.size() - 2], "Shutting down");
    EXPECT_EQ(msgs.back(), "application error");
    // Everything from the last record start to the end of output, that is the final record. This
    // assumes each record begins with its time key.
    auto last = r.out.substr(r.out.rfind("{\"time\""));
    EXPECT_NE(last.find(R"re("level":"ERROR")re"), std::string::npos);
    EXPECT_NE(last.find(c.error), std::string::npos) << last;
  }
}

TEST(EntryTest, HelpRequestsSucceed) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"help"}, {"help", "version"}, {"version", "--help"}}) {
    auto r = RunQuodra(args);
    EXPECT_EQ(r.exitCode, 0) << args[0];
    EXPECT_NE(WithoutRecords(r.out).find("Usage:"), std::string::npos) << r.out;
  }
}

TEST(EntryTest, SignalsOnlyCancelTheContext) {
  testing::Child probe(testing::BuiltProgram("signal_probe"), {"sleep", "1500"});
  ASSERT_TRUE(probe.WaitForOutput("ready", std::chrono::seconds(20)));
  // Two SIGINTs 100 ms apart and then a SIGTERM: none may kill the probe. It must exit by itself
  // with status 0, report a canceled context, and still log "Shutting down" last.
  probe.Signal(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  probe.Signal(SIGINT);
  probe.Signal(SIGTERM);
  auto r = probe.Wait();
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("finished; context: context canceled"), std::string::npos) << r.out;
  auto msgs = RecordMessages(r.out);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), "Shutting down");
}

}  // namespace
}  // namespace quodra
