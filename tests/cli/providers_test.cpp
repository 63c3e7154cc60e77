// The `providers` group and the governance views, run in-process through
// the root command over real plug-in executables in temporary directories.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/root.h"
#include "cli/version_info.h"
#include "support/paths.h"
#include "support/process_table.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quodra::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using platform::cli::Command;
using quodra::testing::ChildProcesses;
using quodra::testing::ScopedEnv;
using quodra::testing::TempDir;

// Collects one in-process run: the returned error, everything written to the command's out and err
// streams, and the JSON log records kept apart from them.
struct Outcome {
  base::Error err;
  std::string out;  // the commands' own output
  std::string log;  // the run-log records
};

// A fresh root command and logger are built on each call, so flags and state never carry over
// between runs; out and err share one stream, so an empty out also shows that an error printed
// nothing.
Outcome RunCommand(const std::vector<std::string>& args,
            base::Context ctx = base::Context::Background()) {
  std::ostringstream out, log;
  log::RunLogger logger(&log);
  auto root = NewRootCommand(nullptr, &logger);
  root->SetOut(out);
  root->SetErr(out);
  Outcome o;
  o.err = root->ExecuteContext(ctx, args);
  o.out = out.str();
  o.log = log.str();
  return o;
}

// The working directory holds ./bin with the SQLite plug-in; PATH names a
// directory with the same plug-in and one with a plug-in that exits at once;
// HOME is empty.
class ProvidersCommandTest : public ::testing::Test {
 protected:
  // Members start in declaration order: root_ exists before Dir creates folders under it, and cd_
  // switches into work before the fixture body adds work/bin.
  ProvidersCommandTest()
      : cd_(Dir("work")),
        home_("HOME", Dir("home")),
        path_("PATH", Dir("good") + ":" + Dir("bad")) {
    // The result is three discoveries: sqlite in ./bin, sqlite in the good PATH directory, and
    // broken in the bad one.
    fs::create_directories(root_ / "work/bin");
    fs::create_symlink(Plugin(), root_ / "work/bin/quodra-provider-sqlite");
    fs::create_symlink(Plugin(), root_ / "good/quodra-provider-sqlite");
    std::string broken = root_.Write("bad/quodra-provider-broken", "#!/bin/sh\nexit 3\n");
    fs::permissions(broken, fs::perms::owner_all);
  }
  // Every command run must stop each plug-in it started; a leftover child process fails the test
  // when the fixture is torn down.
  ~ProvidersCommandTest() override { EXPECT_TRUE(ChildProcesses(::getpid()).empty()); }

  // Creates the folder when needed and returns its path as a string, so the result can be used
  // directly as a working directory or joined into PATH.
  std::string Dir(const std::string& name) {
    fs::create_directories(root_ / name);
    return root_ / name;
  }
  static std::string Plugin() { return testing::BuiltProgram("plugins/quodra-provider-sqlite"); }
  std::string Version() { return BuildVersionInfo().Version; }

  TempDir root_;
  quodra::testing::ChangeDir cd_;
  ScopedEnv home_, path_;
};

TEST(ProvidersTreeTest, GroupsHoldTheirViewsAndEndTheirHelpWithTheGovernanceParagraph) {
  auto root = NewRootCommand(nullptr, nullptr);
  int states = 0;
  // Counts the state entries by name so that a second command registered as state would be caught.
  for (Command* c : root->Commands()) states += c->Name() == "state";
  EXPECT_EQ(states, 1);

  Command* providers = FindCommand(*root, "providers");
  ASSERT_NE(providers, nullptr);
  std::vector<std::string> names;
  for (Command* c : providers->Commands()) names.push_back(c->Name());
  // The subcommands come back sorted by name, and quodra sits among the ordinary provider
  // commands.
  EXPECT_THAT(names, ::testing::ElementsAre("deps", "health", "install", "list", "lock", "offline", "quodra",
                                          "remove", "show", "stats", "update"));
  Command* state = FindCommand(*root, "state");
  ASSERT_NE(state, nullptr);
  ASSERT_NE(FindCommand(*state, "quodra"), nullptr);

  const std::pair<Command*, std::string> groups[] = {
      {providers,
       "\n\nGOVERNANCE PROVIDER:\n"
       "  The Quodra provider manages governance resources across all other providers.\n"
       "  Use 'quodra providers quodra' to inspect governance state and data objects."},
      {state,
       "\n\nGOVERNANCE STATE:\n"
       "  The Quodra provider maintains governance state alongside infrastructure state.\n"
       "  Use 'quodra state quodra' to inspect governance resources and drift detection."},
  };
  // Each group is checked twice: its Long text must end with the paragraph, and the rendered help
  // must put that paragraph directly before the Usage section.
  for (const auto& [group, paragraph] : groups) {
    EXPECT_TRUE(group->Long.ends_with(paragraph)) << group->Long;
    std::string help = group->HelpText();
    // The description part of the help ends with the paragraph.
    EXPECT_NE(help.find(paragraph + "\n\nUsage:"), std::string::npos) << help;
  }
}

TEST(GovernanceViewsTest, ImplementationsPrintAnEmptyList) {
  const std::string table =
      "NAME  DATA_OBJECT  PROVIDER  RESOURCE  SCHEMA  STATUS\n"
      "----  -----------  --------  --------  ------  ------\n";
  // With no implementations the JSON form prints null rather than an empty array, alongside a
  // count of 0.
  const std::string json = "{\n  \"count\": 0,\n  \"implementations\": null\n}\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Only the exact lowercase word json selects JSON: JSON and yaml fall back to the table, while
  // --provider and a stray trailing argument are accepted without effect.
  const Case cases[] = {
      {{"providers", "quodra", "implementations"}, table},
      {{"providers", "quodra", "implementations", "-o", "json", "--provider", "pg"}, json},
      {{"providers", "quodra", "implementations", "-o", "JSON"}, table},
      {{"state", "quodra", "implementations", "--output=json", "ignored"}, json},
      {{"state", "quodra", "implementations", "-o", "yaml"}, table},
  };
  for (const auto& c : cases) {
    auto r = RunCommand(c.args);
    EXPECT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args.back();
  }
}

// These views return a fixed error whatever their flags or extra arguments are, and they print
// nothing.
TEST(GovernanceViewsTest, OtherViewsRefuseWithTheirFixedMessage) {
  const std::string state = "Quodra state command not yet implemented in RPC architecture";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The three provider views each carry their own message, while every state view returns the same
  // one.
  const Case cases[] = {
      {{"providers", "quodra", "info"}, "Quodra provider commands not yet implemented in RPC architecture"},
      {{"providers", "quodra", "data-objects", "--classification", "PII", "--encrypted"},
       "Quodra provider data-objects command not yet implemented in RPC architecture"},
      {{"providers", "quodra", "resources", "-o", "json"},
       "Quodra provider resources command not yet implemented in RPC architecture"},
      {{"state", "quodra", "list", "--resource-type", "data-objects"}, state},
      {{"state", "quodra", "data-objects", "--show-columns"}, state},
      {{"state", "quodra", "drift", "extra"}, state},
  };
  for (const auto& c : cases) {
    auto r = RunCommand(c.args);
    EXPECT_EQ(r.err.message(), c.error);
    EXPECT_EQ(r.out, "");
  }
  // The groups alone print their help; so does `state` with an unknown word.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"providers", "quodra"}, {"state", "quodra"}, {"state", "nosuch"},
        {"providers"}}) {
    auto r = RunCommand(args);
    EXPECT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_THAT(r.out, HasSubstr("Usage:"));
  }
}

// Version() is the CLI's own build version, and the test expects each plug-in to report exactly
// that.
TEST_F(ProvidersCommandTest, ListShowsEachDiscoveryWithThePathStartedAndTheReportedVersion) {
  // Both sqlite rows report this PATH copy as the path that was started, even though another
  // sqlite sits in ./bin.
  const std::string started = (root_ / "good/quodra-provider-sqlite");
  auto table = RunCommand({"providers", "list"});
  ASSERT_TRUE(table.err.ok()) << table.err.message();
  // Rows are sorted by name, the broken plug-in shows as error with version unknown, and the NAME
  // column is padded to the six characters of broken.
  EXPECT_EQ(table.out, fmt::format("NAME    STATUS  VERSION\n"
                                   "----    ------  -------\n"
                                   "broken  error   unknown\n"
                                   "sqlite  loaded  {0}\n"
                                   "sqlite  loaded  {0}\n",
                                   Version()));
  EXPECT_THAT(table.log, HasSubstr(R"("msg":"Initializing Quodra RPC plugin management system")"));
  // The count of 3 includes the duplicate sqlite and the plug-in that fails to start.
  EXPECT_THAT(table.log, HasSubstr(R"("msg":"Discovered RPC plugins","count":3)"));

  // Only "json" selects JSON.
  EXPECT_EQ(RunCommand({"providers", "list", "-o", "yaml"}).out, table.out);

  auto details = RunCommand({"providers", "list", "--details"});
  EXPECT_THAT(details.out, HasSubstr("NAME    STATUS  VERSION     PATH\n"));
  EXPECT_THAT(details.out, HasSubstr("broken  error   unknown     " +
                                         (root_ / "bad/quodra-provider-broken") + "\n"));
  EXPECT_THAT(details.out,
              HasSubstr(fmt::format("sqlite  loaded  {}  {}\n", Version(), started)));

  auto json = RunCommand({"providers", "list", "-o", "json"});
  ASSERT_TRUE(json.err.ok());
  // In fmt::format the doubled braces print as literal JSON braces, and {0}, {1} and {2} fill in
  // the paths and the version.
  EXPECT_EQ(json.out, fmt::format(R"([
  {{
    "name": "broken",
    "path": "{0}",
    "status": "error",
    "version": "unknown"
  }},
  {{
    "name": "sqlite",
    "path": "{1}",
    "status": "loaded",
    "version": "{2}"
  }},
  {{
    "name": "sqlite",
    "path": "{1}",
    "status": "loaded",
    "version": "{2}"
  }}
]
)",
                                  root_ / "bad/quodra-provider-broken", started, Version()));
}

// show runs one plug-in by name and prints its fields, or fails without printing anything.
TEST_F(ProvidersCommandTest, ShowPrintsOnePluginOrFails) {
  auto text = RunCommand({"providers", "show", "sqlite"});
  ASSERT_TRUE(text.err.ok()) << text.err.message();
  EXPECT_EQ(text.out, fmt::format("Plugin: sqlite\nStatus: loaded\nPath: {}\nVersion: {}\n",
                                  root_ / "good/quodra-provider-sqlite", Version()));
  EXPECT_THAT(text.log, HasSubstr(R"("msg":"Loading RPC plugin information","plugin":"sqlite")"));

  auto json = RunCommand({"providers", "show", "sqlite", "--output=json"});
  EXPECT_EQ(json.out, fmt::format("{{\n  \"name\": \"sqlite\",\n  \"path\": \"{}\",\n  "
                                  "\"status\": \"loaded\",\n  \"version\": \"{}\"\n}}\n",
                                  root_ / "good/quodra-provider-sqlite", Version()));

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Names match exactly, so SQLITE is not found; a plug-in that is found but fails to start wraps
  // the whole startup error chain; the argument count is checked before any lookup.
  const Case cases[] = {
      {{"providers", "show", "nope"}, "plugin 'nope' not found"},
      {{"providers", "show", "SQLITE"}, "plugin 'SQLITE' not found"},
      {{"providers", "show", "broken"},
       "failed to load plugin 'broken': failed to start provider broken: failed to connect to "
       "plugin: plugin exited before sending its handshake line (exit status 3)"},
      {{"providers", "show"}, "accepts 1 arg(s), received 0"},
      {{"providers", "show", "a", "b"}, "accepts 1 arg(s), received 2"},
  };
  for (const auto& c : cases) {
    auto r = RunCommand(c.args);
    EXPECT_EQ(r.err.message(), c.error);
    EXPECT_EQ(r.out, "");
  }
}

// Health visits each discovery once, and the two sqlite plug-ins come before broken here, unlike
// the name-sorted list.
TEST_F(ProvidersCommandTest, HealthChecksEveryDiscoveryOnce) {
  const std::string expected =
      "🏥 Checking RPC plugin health...\n"
      "✅ sqlite: HEALTHY\n"
      "✅ sqlite: HEALTHY\n"
      "❌ broken: UNHEALTHY - failed to start provider broken: failed to connect to plugin: "
      "plugin exited before sending its handshake line (exit status 3)\n"
      "\n📊 Summary: 2 healthy, 1 unhealthy\n";
  auto once = RunCommand({"providers", "health"});
  ASSERT_TRUE(once.err.ok()) << once.err.message();
  EXPECT_EQ(once.out, expected);
  // The interval matters only with --watch.
  EXPECT_EQ(RunCommand({"providers", "health", "-i", "0"}).out, expected);

  // With --watch both 0 and a negative interval are refused before the banner or anything else is
  // printed.
  for (const char* interval : {"0", "-5"}) {
    auto r = RunCommand({"providers", "health", "--watch", "--interval", interval});
    EXPECT_EQ(r.err.message(),
              fmt::format("invalid --interval {}: the watch interval must be at least 1 second",
                          interval));
    EXPECT_EQ(r.out, "");
  }
}

// Runs `health --watch -i 1` and cancels its context after `after`.
Outcome WatchFor(std::chrono::milliseconds after) {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread cancel([ctx, after] {
    std::this_thread::sleep_for(after);
    ctx.Cancel();
  });
  auto r = RunCommand({"providers", "health", "-w", "-i", "1"}, ctx);
  cancel.join();
  return r;
}

// Cancellation ends the watch with no error, and output is built from the banner followed by one
// check block per tick.
TEST_F(ProvidersCommandTest, HealthWatchTicksUntilTheContextIsCancelled) {
  const std::string banner =
      "👀 Watching RPC plugin health (interval: 1s, press Ctrl+C to stop)...\n\n";
  // No check runs before the first tick.
  auto early = WatchFor(std::chrono::milliseconds(500));
  EXPECT_TRUE(early.err.ok()) << early.err.message();
  EXPECT_EQ(early.out, banner);

  auto start = std::chrono::steady_clock::now();
  auto r = WatchFor(std::chrono::milliseconds(2500));
  // Ends soon after the cancellation, even on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  // The output starts with the banner, then an empty line, then the first tick header.
  EXPECT_EQ(r.out.rfind(banner + "\n🕐 Health check at ", 0), 0u) << r.out;
  std::size_t ticks = 0;
  for (auto at = r.out.find("🕐 Health check at"); at != std::string::npos;
       at = r.out.find("🕐 Health check at", at + 1)) {
    ++ticks;
  }
  // Two ticks in 2.5 s at a 1 s interval; a loaded machine may run the
  // second one late, after the cancellation.
  EXPECT_GE(ticks, 1u) << r.out;
  EXPECT_LE(ticks, 2u) << r.out;
  // Each tick header carries a 24-hour HH:MM:SS time followed by a colon.
  EXPECT_THAT(r.out, ::testing::ContainsRegex("Health check at [0-2][0-9]:[0-5][0-9]:[0-5][0-9]:\n"));
  EXPECT_THAT(r.out, HasSubstr("📊 Summary: 2 healthy, 1 unhealthy\n"));
}

// stats reports 3 in total, 2 loaded and 1 in error, then lists every discovery sorted by name,
// the duplicate included.
TEST_F(ProvidersCommandTest, StatsCountsLoadedAndFailedPlugins) {
  auto r = RunCommand({"providers", "stats"});
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.out,
            "🔌 Quodra RPC Plugin Ecosystem Statistics\n"
            "=========================================\n"
            "Total Plugins: 3\n\n"
            "Plugin Status:\n"
            "  ✅ Loaded: 2\n"
            "  ❌ Errors: 1\n"
            "\nAvailable Plugins:\n"
            "  - broken\n"
            "  - sqlite\n"
            "  - sqlite\n");
  EXPECT_THAT(r.log, HasSubstr(R"("msg":"Gathering RPC plugin statistics")"));
}

// With HOME unset and PATH empty nothing is discovered, yet every view succeeds and prints only
// its empty frame; list in JSON prints [] here, where implementations prints null.
TEST(ProvidersEmptyTest, NothingDiscoveredStillSucceeds) {
  TempDir dir;
  quodra::testing::ChangeDir cd(dir.path());
  ScopedEnv home("HOME", std::nullopt), path("PATH", std::nullopt);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"providers", "list"}, "NAME  STATUS  VERSION\n----  ------  -------\n"},
      {{"providers", "list", "-o", "json"}, "[]\n"},
      {{"providers", "health"},
       "🏥 Checking RPC plugin health...\n\n📊 Summary: 0 healthy, 0 unhealthy\n"},
      {{"providers", "stats"},
       "🔌 Quodra RPC Plugin Ecosystem Statistics\n=========================================\n"
       "Total Plugins: 0\n\nPlugin Status:\n  ✅ Loaded: 0\n  ❌ Errors: 0\n\nAvailable Plugins:\n"},
  };
  for (const auto& c : cases) {
    auto r = RunCommand(c.args);
    EXPECT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_EQ(r.out, c.out);
  }
}

}  // namespace
}  // namespace quodra::cli
