/*
 * Tests the command-line Command tree on a fixture shaped like the real program. Tree builds a
 * root with a persistent -v, a plan leaf with -c, a state group with a persistent -s, two groups
 * both named "scan", and an apply leaf. Output and errors go to string streams, and each leaf's
 * Run records its path and arguments. Each test executes argument lists and checks: which command
 * ran, the flag variables, error texts, help and version output, hook order, context passing, flag
 * conflicts, and shell completion, including one run of the generated bash script.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cli/command.h"
#include "support/process.h"

namespace quodra::platform::cli {
namespace {

using base::Error;

// A tree shaped like the product's: a root with a persistent -v, leaves,
// groups, and two children named "scan".
class Tree {
 public:
  // Errors and usage are silenced on the root, so failures are only returned and the streams stay
  // empty unless a test turns silencing off.
  Tree() {
    root = std::make_unique<Command>("quodra");
    root->Short = "Schema management";
    root->Version = "0.1.2-beta";
    root->SilenceErrors = true;
    root->SilenceUsage = true;
    root->SetOut(out);
    root->SetErr(err);
    root->PersistentFlags().BoolVar(&verbose, "verbose", "v", false, "enable verbose output");

    plan = Leaf(*root, "plan", "Plan changes");
    plan->Flags().StringVar(&config, "config", "c", "", "configuration file");

    Command* state = Group(*root, "state", "Manage state");
    state->PersistentFlags().StringVar(&state_path, "state", "s", "state.json", "state file");
    Leaf(*state, "list", "List resources");

    // The governance "scan" group is added before the scanners' one. Which of the two a lookup
    // finds depends on whether the child list has been sorted.
    Command* gov_scan = Group(*root, "scan", "Governance scan");
    Leaf(*gov_scan, "database", "Scan a database");
    Command* scan = Group(*root, "scan", "Scanners");
    Leaf(*scan, "quick", "Quick scan");

    Leaf(*root, "apply", "Apply changes");
  }

  // A leaf's Run stores the full command path in ran and its positional arguments in ran_args. An
  // empty ran therefore means nothing ran. The returned pointer is owned by the parent.
  Command* Leaf(Command& parent, const std::string& name, const std::string& short_help) {
    auto cmd = std::make_unique<Command>(name);
    cmd->Short = short_help;
    cmd->Run = [this](Command& c, const std::vector<std::string>& args) -> Error {
      ran = c.CommandPath();
      ran_args = args;
      return {};
    };
    return parent.AddCommand(std::move(cmd));
  }

  // Groups have no Run, so executing one shows its help.
  Command* Group(Command& parent, const std::string& name, const std::string& short_help) {
    auto cmd = std::make_unique<Command>(name);
    cmd->Short = short_help;
    return parent.AddCommand(std::move(cmd));
  }

  Error Execute(std::vector<std::string> args) { return root->Execute(args); }

  std::unique_ptr<Command> root;
  Command* plan = nullptr;
  std::ostringstream out, err;
  bool verbose = false;
  std::string config, state_path;
  std::string ran;
  std::vector<std::string> ran_args;
};

// Renders commands as "name:short" so the order of same-named commands is visible.
std::vector<std::string> Shorts(const std::vector<Command*>& cmds) {
  std::vector<std::string> out;
  for (const Command* c : cmds) out.push_back(c->Name() + ":" + c->Short);
  return out;
}

// Listing sorts children by name, and equal names put the later-added one first, so "Scanners"
// precedes "Governance scan". The lookup then returns the scanners' group.
TEST(CliTree, SortingPutsTheLaterAddedOfEqualNamesFirst) {
  Tree t;
  EXPECT_EQ(t.root->FindCommand("providers"), nullptr);
  EXPECT_EQ(Shorts(t.root->Commands()),
            (std::vector<std::string>{"apply:Apply changes", "plan:Plan changes",
                                      "scan:Scanners", "scan:Governance scan",
                                      "state:Manage state"}));
  EXPECT_EQ(t.root->FindCommand("scan")->Short, "Scanners");

  // Adding clears the sorted mark; the next listing sorts again.
  t.Leaf(*t.root, "aaa", "First");
  EXPECT_EQ(t.root->Commands().front()->Name(), "aaa");
  EXPECT_EQ(t.root->Commands()[3]->Short, "Scanners");
}

TEST(CliTree, ResolutionUsesTheListAsItStands) {
  // Sorted first (as the product's start-up does): "scan" is the scanners'.
  Tree sorted;
  // This lookup leaves the list sorted before Execute, so "scan" resolves to the scanners' group.
  ASSERT_NE(sorted.root->FindCommand("scan"), nullptr);
  EXPECT_TRUE(sorted.Execute({"scan", "quick"}).ok());
  EXPECT_EQ(sorted.ran, "quodra scan quick");
  sorted.out.str("");
  // "database" is not a child of the scanners' group, so the group's help, which lists quick, is
  // printed and ran is not touched.
  EXPECT_TRUE(sorted.Execute({"scan", "database"}).ok());  // the group's help, nothing run
  EXPECT_EQ(sorted.ran, "quodra scan quick");
  EXPECT_NE(sorted.out.str().find("quick"), std::string::npos);

  // Never sorted: the command line meets the children in adding order.
  Tree unsorted;
  // Execute alone does not sort, so the first-added governance "scan" is found and its "database"
  // leaf runs.
  EXPECT_TRUE(unsorted.Execute({"scan", "database"}).ok());
  EXPECT_EQ(unsorted.ran, "quodra scan database");
}

TEST(CliTree, NestedPathsAndAliases) {
  Tree t;
  Command* list = t.root->FindCommand("state")->FindCommand("list");
  EXPECT_EQ(list->CommandPath(), "quodra state list");
  EXPECT_EQ(list->Parent()->Name(), "state");
  EXPECT_EQ(&list->Root(), t.root.get());
  list->Aliases = {"ls"};

  // The alias "ls" resolves to list, and the words after it become its arguments.
  ASSERT_TRUE(t.Execute({"state", "ls", "a", "b"}).ok());
  EXPECT_EQ(t.ran, "quodra state list");
  EXPECT_EQ(t.ran_args, (std::vector<std::string>{"a", "b"}));
}

TEST(CliTree, FlagsAnywhereOnTheLine) {
  struct Case {
    std::vector<std::string> args;
    std::string ran;
    std::vector<std::string> positional;
    bool verbose;
    std::string config;
    std::string state;
  };
  // Each case uses a fresh Tree because the flag variables keep values between executions. Flags
  // may stand before, between or after command names. The last setting of a flag wins, and "--"
  // ends flag parsing.
  const Case cases[] = {
      {{"-v", "plan"}, "quodra plan", {}, true, "", "state.json"},
      {{"plan", "-v"}, "quodra plan", {}, true, "", "state.json"},
      {{"--verbose=false", "plan"}, "quodra plan", {}, false, "", "state.json"},
      {{"plan", "-v", "--verbose=false"}, "quodra plan", {}, false, "", "state.json"},
      {{"plan", "x", "-c", "a.qd", "y"}, "quodra plan", {"x", "y"}, false, "a.qd", "state.json"},
      {{"plan", "--config=b.qd", "--", "-v"}, "quodra plan", {"-v"}, false, "b.qd", "state.json"},
      // A group's persistent flag reaches its children, before or after them.
      {{"state", "-s", "x.json", "list"}, "quodra state list", {}, false, "", "x.json"},
      {{"state", "list", "--state", "y.json", "-v"}, "quodra state list", {}, true, "", "y.json"},
      // An unknown flag takes the next word as its value while resolving.
      {{"--config", "a.qd", "plan"}, "quodra plan", {}, false, "a.qd", "state.json"},
  };
  for (const auto& c : cases) {
    Tree t;
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // On failure, the command line is executed a second time only to print its message.
    ASSERT_TRUE(t.Execute(c.args).ok()) << t.Execute(c.args).message();
    EXPECT_EQ(t.ran, c.ran);
    EXPECT_EQ(t.ran_args, c.positional);
    EXPECT_EQ(t.verbose, c.verbose);
    EXPECT_EQ(t.config, c.config);
    EXPECT_EQ(t.state_path, c.state);
  }
}

// Flags are read by name from the command that ran, including the persistent ones it inherits.
// FlagChanged is false for a flag left at its default. Asking for an undefined flag or the wrong
// type returns the shown messages.
TEST(CliTree, PersistentFlagReadByNameFromADescendant) {
  Tree t;
  Command* list = t.root->FindCommand("state")->FindCommand("list");
  ASSERT_TRUE(t.Execute({"state", "list", "-v"}).ok());
  EXPECT_EQ(*list->GetBool("verbose"), true);
  EXPECT_TRUE(list->FlagChanged("verbose"));
  EXPECT_FALSE(list->FlagChanged("state"));
  EXPECT_EQ(*list->GetString("state"), "state.json");
  EXPECT_EQ(list->GetBool("nosuch").error().message(), "flag accessed but not defined: nosuch");
  EXPECT_EQ(list->GetString("verbose").error().message(),
            "trying to get string value of flag of type bool");
  // The persistent flag of "state" does not reach its siblings.
  EXPECT_EQ(t.plan->LookupFlag("state"), nullptr);
}

TEST(CliTree, ArgumentRules) {
  struct Case {
    ArgsValidator rule;
    std::vector<std::string> args;
    std::string error;  // "" = accepted
  };
  // Each rule is attached to plan, and the words after "plan" are its arguments. NoArgs reports a
  // stray word as an unknown command of "quodra plan".
  const Case cases[] = {
      {NoArgs(), {}, ""},
      {NoArgs(), {"x"}, "unknown command \"x\" for \"quodra plan\""},
      {ArbitraryArgs(), {"a", "b", "c"}, ""},
      {ExactArgs(2), {"a", "b"}, ""},
      {ExactArgs(2), {"a"}, "accepts 2 arg(s), received 1"},
      {MinimumNArgs(1), {}, "requires at least 1 arg(s), only received 0"},
      {MinimumNArgs(1), {"a", "b"}, ""},
      {MaximumNArgs(1), {"a", "b"}, "accepts at most 1 arg(s), received 2"},
      {RangeArgs(1, 2), {"a", "b"}, ""},
      {RangeArgs(1, 2), {"a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3"},
      {RangeArgs(1, 2), {}, "accepts between 1 and 2 arg(s), received 0"},
  };
  for (const auto& c : cases) {
    Tree t;
    t.plan->Args = c.rule;
    std::vector<std::string> line = {"plan"};
    line.insert(line.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(line));
    const Error err = t.Execute(line);
    EXPECT_EQ(err.message(), c.error);
    // Run happens exactly when the rule accepts the arguments.
    EXPECT_EQ(t.ran.empty(), !c.error.empty());
  }
}

TEST(CliTree, ParserErrorsAreReturnedWithTheirTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Parse errors come back as messages with nothing printed. A misspelling gets a suggestion. A
  // prefix lists every visible command starting with it, so "scan" appears twice.
  const Case cases[] = {
      {{"nosuch"}, "unknown command \"nosuch\" for \"quodra\""},
      {{"-v", "nosuch", "--bad"}, "unknown command \"nosuch\" for \"quodra\""},
      {{"plna"}, "unknown command \"plna\" for \"quodra\"\n\nDid you mean this?\n\tplan\n"},
      // Suggestions by prefix, every available command of that name.
      {{"sc"}, "unknown command \"sc\" for \"quodra\"\n\nDid you mean this?\n\tscan\n\tscan\n"},
      {{"plan", "--nosuch"}, "unknown flag: --nosuch"},
      {{"plan", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"--version", "plan"}, "unknown flag: --version"},
      {{"plan", "--config"}, "flag needs an argument: --config"},
      {{"plan", "-c"}, "flag needs an argument: 'c' in -c"},
  };
  for (const auto& c : cases) {
    Tree t;
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(t.Execute(c.args).message(), c.error);
    EXPECT_EQ(t.ran, "");
    // Silenced: nothing printed anywhere.
    EXPECT_EQ(t.out.str(), "");
    EXPECT_EQ(t.err.str(), "");
  }
}

// Without silencing, a flag error prints "Error:" and the command's usage to err. An unknown
// command prints a pointer to --help instead of usage. Nothing goes to out in either case.
TEST(CliTree, UnsilencedErrorsPrintErrorAndUsage) {
  Tree t;
  t.root->SilenceErrors = false;
  t.root->SilenceUsage = false;
  EXPECT_FALSE(t.Execute({"plan", "--nosuch"}).ok());
  EXPECT_EQ(t.err.str().rfind("Error: unknown flag: --nosuch\nUsage:\n  quodra plan [flags]\n", 0), 0u)
      << t.err.str();
  EXPECT_EQ(t.out.str(), "");

  Tree u;
  u.root->SilenceErrors = false;
  EXPECT_FALSE(u.Execute({"nosuch"}).ok());
  EXPECT_EQ(u.err.str(), "Error: unknown command \"nosuch\" for \"quodra\"\nRun 'quodra --help' for usage.\n");
}

TEST(CliTree, VersionFlag) {
  Tree t;
  // The automatically added --version prints the root's name and Version string.
  ASSERT_TRUE(t.Execute({"--version"}).ok());
  EXPECT_EQ(t.out.str(), "quodra version 0.1.2-beta\n");

  // -v is --verbose; alone on the root it shows the root's help.
  Tree v;
  // -v belongs to --verbose, so it sets verbose. The root alone, with nothing to run, then prints
  // its help rather than the version.
  ASSERT_TRUE(v.Execute({"-v"}).ok());
  EXPECT_TRUE(v.verbose);
  EXPECT_EQ(v.out.str().find("version 0.1.2-beta"), std::string::npos);
  EXPECT_NE(v.out.str().find("Usage:"), std::string::npos);

  const Flag* version = t.root->LookupFlag("version");
  ASSERT_NE(version, nullptr);
  // The added version flag has no short form.
  EXPECT_EQ(version->Shorthand(), "");
  EXPECT_EQ(version->Usage(), "version for quodra");
}

TEST(CliTree, HelpRequestsPrintHelpAndSucceed) {
  // An empty line, -h, --help, the help command, and a group alone or with an unknown child all
  // print usage to out and succeed without running anything.
  const std::vector<std::vector<std::string>> requests = {
      {}, {"--help"}, {"-h"}, {"help"}, {"plan", "--help"}, {"help", "plan"}, {"state"},
      {"state", "nosuch"}, {"plan", "-h", "x", "y"}};
  for (const auto& args : requests) {
    Tree t;
    SCOPED_TRACE(::testing::PrintToString(args));
    ASSERT_TRUE(t.Execute(args).ok());
    EXPECT_EQ(t.ran, "");
    EXPECT_NE(t.out.str().find("Usage:\n"), std::string::npos);
    EXPECT_EQ(t.err.str(), "");
  }

  Tree t;
  // An unknown help topic writes its notice and usage to err and still succeeds.
  ASSERT_TRUE(t.Execute({"help", "nosuch"}).ok());
  EXPECT_EQ(t.err.str().rfind("Unknown help topic [`nosuch`]\nUsage:\n", 0), 0u) << t.err.str();
}

TEST(CliTree, RootHelpText) {
  Tree t;
  // A hidden command still runs but is left out of the help listing.
  t.Leaf(*t.root, "debug", "Internal")->Hidden = true;  // runs, but is never listed
  ASSERT_TRUE(t.Execute({"debug"}).ok());
  EXPECT_EQ(t.ran, "quodra debug");
  ASSERT_TRUE(t.Execute({"--help"}).ok());
  // The listing is sorted and includes the automatically added completion and help commands. Names
  // and flags are padded to a common column.
  EXPECT_EQ(t.out.str(),
            "Schema management\n"
            "\n"
            "Usage:\n"
            "  quodra [command]\n"
            "\n"
            "Available Commands:\n"
            "  apply       Apply changes\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  help        Help about any command\n"
            "  plan        Plan changes\n"
            "  scan        Scanners\n"
            "  scan        Governance scan\n"
            "  state       Manage state\n"
            "\n"
            "Flags:\n"
            "  -h, --help      help for quodra\n"
            "  -v, --verbose   enable verbose output\n"
            "      --version   version for quodra\n"
            "\n"
            "Use \"quodra [command] --help\" for more information about a command.\n");
}

TEST(CliTree, LeafHelpText) {
  Tree t;
  t.plan->Long = "Plan the changes.\n";
  t.plan->Aliases = {"p"};
  t.plan->Example = "  quodra plan -c main.qd";
  // A nullptr target is allowed when only help text is wanted. The back-quoted `workers` in the
  // usage becomes the value name shown after --parallel, and the quotes are dropped.
  t.plan->Flags().IntVar(nullptr, "parallel", "", 4, "the `workers` to run");
  t.plan->Flags().StringSliceVar(nullptr, "target", "t", {"a", "b"}, "targets");
  t.plan->Flags().StringVar(nullptr, "format", "", "text", "output format");
  // A hidden flag is left out of the help. A false bool default and an empty string default are
  // not printed; other defaults are.
  t.plan->Flags().BoolVar(nullptr, "secret", "", false, "hidden").Hide();
  ASSERT_TRUE(t.Execute({"plan", "--help"}).ok());
  EXPECT_EQ(t.out.str(),
            "Plan the changes.\n"
            "\n"
            "Usage:\n"
            "  quodra plan [flags]\n"
            "\n"
            "Aliases:\n"
            "  plan, p\n"
            "\n"
            "Examples:\n"
            "  quodra plan -c main.qd\n"
            "\n"
            "Flags:\n"
            "  -c, --config string      configuration file\n"
            "      --format string      output format (default \"text\")\n"
            "  -h, --help               help for plan\n"
            "      --parallel workers   the workers to run (default 4)\n"
            "  -t, --target strings     targets (default [a,b])\n"
            "\n"
            "Global Flags:\n"
            "  -v, --verbose   enable verbose output\n");
}

// Only the nearest PersistentPreRun runs: for "state list" it is state's, not root's, while plan,
// with no hook of its own, gets root's. PreRun receives the positional arguments, here one.
TEST(CliTree, PreRunHooks) {
  Tree t;
  std::vector<std::string> calls;
  Command* state = t.root->FindCommand("state");
  Command* list = state->FindCommand("list");
  t.root->PersistentPreRun = [&](Command& c, const std::vector<std::string>&) -> Error {
    calls.push_back("root-pre " + c.Name());
    return {};
  };
  state->PersistentPreRun = [&](Command& c, const std::vector<std::string>&) -> Error {
    calls.push_back("state-pre " + c.Name());
    return {};
  };
  list->PreRun = [&](Command& c, const std::vector<std::string>& args) -> Error {
    calls.push_back("list-prerun " + c.Name() + " " + std::to_string(args.size()));
    return {};
  };
  ASSERT_TRUE(t.Execute({"state", "list", "a"}).ok());
  ASSERT_TRUE(t.Execute({"plan"}).ok());
  EXPECT_EQ(calls, (std::vector<std::string>{"state-pre list", "list-prerun list 1", "root-pre plan"}));

  // A failing hook stops the run with its error; refused command lines and
  // missing required flags never reach the hooks.
  Tree f;
  calls.clear();
  f.root->PersistentPreRun = [&](Command&, const std::vector<std::string>&) -> Error {
    calls.push_back("hook");
    return Error::New("not authenticated");
  };
  EXPECT_EQ(f.Execute({"plan"}).message(), "not authenticated");
  EXPECT_EQ(f.ran, "");
  f.plan->LookupFlag("config")->MarkRequired();
  f.plan->Flags().StringVar(nullptr, "database", "", "", "database").MarkRequired();
  // Required flags are checked before any hook runs, so calls still holds only the one earlier
  // "hook". All missing names are reported together.
  EXPECT_EQ(f.Execute({"plan"}).message(), "required flag(s) \"config\", \"database\" not set");
  EXPECT_EQ(calls, (std::vector<std::string>{"hook"}));
}

TEST(CliTree, ContextReachesTheCommand) {
  Tree t;
  // The context is cancelled before execution, so a command that reads it sees Done.
  const base::Context ctx = base::Context::WithCancel(base::Context::Background());
  bool done_seen = false;
  t.plan->Run = [&](Command& c, const std::vector<std::string>&) -> Error {
    done_seen = c.Context().Done();
    return {};
  };
  ctx.Cancel();
  ASSERT_TRUE(t.root->ExecuteContext(ctx, {"plan"}).ok());
  EXPECT_TRUE(done_seen);
}

TEST(CliTree, RunErrorIsReturnedUnchanged) {
  Tree t;
  t.plan->Run = [](Command&, const std::vector<std::string>&) -> Error {
    return Error::Coded("STATE_LOCKED", "state is locked");
  };
  // A coded error from Run comes back with its code intact, and silencing keeps err empty.
  const Error err = t.Execute({"plan"});
  EXPECT_TRUE(base::Is(err, "STATE_LOCKED"));
  EXPECT_EQ(t.err.str(), "");
}

TEST(CliTree, FlagDefinitionConflictsFailExecute) {
  Tree t;
  // Flag definitions are validated when any command executes: running apply fails on plan's
  // duplicate --config, and the message names the command.
  t.plan->Flags().StringVar(nullptr, "config", "", "", "again");
  EXPECT_EQ(t.Execute({"apply"}).message(),
            "invalid flags of \"quodra plan\": flag redefined: config");

  Tree s;
  s.plan->Flags().BoolVar(nullptr, "cache", "c", false, "short form taken");
  EXPECT_EQ(s.Execute({"plan"}).message(),
            "invalid flags of \"quodra plan\": unable to redefine \"c\" shorthand: it's already "
            "used for \"config\" flag");

  // A local flag may shadow an inherited one; the short form goes to the
  // nearest flag.
  Tree shadow;
  bool local_v = false;
  shadow.plan->Flags().BoolVar(&local_v, "validate", "v", false, "validate");
  ASSERT_TRUE(shadow.Execute({"plan", "-v"}).ok());
  EXPECT_TRUE(local_v);
  EXPECT_FALSE(shadow.verbose);
}

TEST(CliTree, CompletionCandidates) {
  struct Case {
    std::vector<std::string> words;
    std::string candidates;
  };
  // The hidden __complete command prints candidates one per line for the last word. Flag names are
  // completed after "--". A flag value position and a leaf's positional position give no
  // candidates.
  const Case cases[] = {
      {{""}, "apply\ncompletion\nhelp\nplan\nscan\nstate\n"},
      {{"s"}, "scan\nstate\n"},
      {{"-v", "state", ""}, "list\n"},
      {{"plan", "--c"}, "--config\n"},
      {{"plan", "--config", ""}, ""},
      {{"plan", "x", ""}, ""},
      {{"completion", "z"}, "zsh\n"},
  };
  for (const auto& c : cases) {
    Tree t;
    std::vector<std::string> line = {"__complete"};
    line.insert(line.end(), c.words.begin(), c.words.end());
    SCOPED_TRACE(::testing::PrintToString(line));
    ASSERT_TRUE(t.Execute(line).ok());
    EXPECT_EQ(t.out.str(), c.candidates);
  }
}

TEST(CliTree, CompletionScriptsRefuseArguments) {
  // Each generated shell script calls back into the program with __complete. Extra arguments after
  // the shell name are refused as an unknown command.
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    Tree t;
    ASSERT_TRUE(t.Execute({"completion", shell}).ok());
    EXPECT_NE(t.out.str().find("__complete"), std::string::npos) << shell;
    EXPECT_EQ(t.Execute({"completion", shell, "extra"}).message(),
              "unknown command \"extra\" for \"quodra completion " + shell + "\"");
  }
}

// The bash script asks the program for candidates, drops the program's log
// records and filters by the word under the cursor.
TEST(CliTree, BashCompletionScriptInBash) {
  Tree t;
  ASSERT_TRUE(t.Execute({"completion", "bash"}).ok());
  // The temporary directory holds the script and a fake quodra, and is found first on PATH. The
  // fake prints a log line, saves its arguments and prints three candidates.
  char dir_template[] = "/tmp/cli_completion_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  std::ofstream(dir / "completion.bash") << t.out.str();
  std::ofstream(dir / "quodra") << "#!/bin/sh\n"
                                   "echo '{\"level\":\"INFO\",\"msg\":\"Starting Quodra\"}'\n"
                                   "echo \"$@\" > \"$(dirname \"$0\")/args\"\n"
                                   "printf 'scan\\nstate\\nstatus\\n'\n";
  // owner_all gives the owner execute permission so bash can run the fake program.
  std::filesystem::permissions(dir / "quodra", std::filesystem::perms::owner_all);

  testing::RunOptions options;
  options.env["PATH"] = dir.string() + ":/usr/bin:/bin";
  // COMP_WORDS and COMP_CWORD=2 set the cursor on "stat". The script runs "quodra __complete -v
  // stat", drops the log line, and keeps candidates starting with "stat", so scan is filtered out.
  const auto result = testing::Run(
      "/bin/bash",
      {"-c", "source '" + (dir / "completion.bash").string() +
                 "'; COMP_WORDS=(quodra -v stat); COMP_CWORD=2; _quodra_complete; "
                 "printf '%s\\n' \"${COMPREPLY[@]}\"; cat '" + (dir / "args").string() + "'"},
      options);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "state\nstatus\n__complete -v stat\n");
}

}  // namespace
}  // namespace quodra::platform::cli
