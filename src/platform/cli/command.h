// The command tree: nested commands named by the first word of their usage
// line, local and persistent flags, argument-count rules, pre-run hooks,
// generated help, a `help` and a `completion` command and `--version` on the
// root.
//
// Building: create the root, set its fields, define flags through Flags()
// (this command only) and PersistentFlags() (this command and everything
// below it), and hang children with AddCommand. A parent owns its children.
//
// Running: root.ExecuteContext(ctx, args) with the arguments after the
// program name. It
//   1. adds the parser's own parts: `-h`/`--help` on every command (no short
//      form where "h" is taken), `--version` on a root with a Version (never
//      a short form), and, when the root has children, the `help` and
//      `completion` commands appended to the root's list;
//   2. resolves the command: walking down from the root, the first word that
//      is not a flag or a flag's value names a child; children are matched in
//      the parent's current list order, first exact match of name or alias
//      (the list is not re-sorted here: see Commands());
//   3. refuses a word left over at a root that has children and no argument
//      rule: unknown command "x" for "quodra", with suggestions;
//   4. parses the flags visible to that command (its own, its persistent ones
//      and the persistent ones of its ancestors, nearest first); flags may
//      stand before, between and after the words; "--" ends them;
//   5. prints help and succeeds on -h/--help, prints "NAME version VERSION"
//      and succeeds on the root's --version, prints help and succeeds for a
//      command without a Run function;
//   6. checks the argument rule, then the required flags;
//   7. runs the PersistentPreRun hook of the nearest command, from the
//      executed one upwards, that has one (only that one), then the command's
//      PreRun hook, then Run. A hook's error stops the run and is returned.
// A command line that starts with "__complete" prints completion candidates
// for the words after it instead (the completion scripts call it).
// Every failure is returned. Unless SilenceErrors is set on the failing
// command or the root, "Error: MESSAGE" is also printed to the error stream,
// and unless SilenceUsage is set likewise, the usage text after it.
//
// Not thread-safe. One Execute per tree: flag values and their Changed marks
// are not reset between runs.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/cli/flag.h"

namespace quodra::platform::cli {

class Command;

// A command's action or hook. `args` are the positional arguments.
using RunFunc = std::function<base::Error(Command& cmd, const std::vector<std::string>& args)>;
// A rule on the positional arguments; returns the refusal.
using ArgsValidator = std::function<base::Error(const Command& cmd, const std::vector<std::string>& args)>;

// Argument rules and their refusals:
//   NoArgs          unknown command "x" for "quodra plan"
//   ArbitraryArgs   (accepts anything)
//   ExactArgs       accepts N arg(s), received M
//   MinimumNArgs    requires at least N arg(s), only received M
//   MaximumNArgs    accepts at most N arg(s), received M
//   RangeArgs       accepts between A and B arg(s), received M
ArgsValidator NoArgs();
ArgsValidator ArbitraryArgs();
ArgsValidator ExactArgs(int n);
ArgsValidator MinimumNArgs(int n);
ArgsValidator MaximumNArgs(int n);
ArgsValidator RangeArgs(int min, int max);

class Command {
 public:
  Command();
  explicit Command(std::string use);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // ---- description ----
  // The usage line: the command's name, then free text ("new [project-name]").
  std::string Use;
  std::string Short;
  std::string Long;
  std::string Example;
  std::vector<std::string> Aliases;
  // Free key/value notes, read by the documentation generator.
  std::map<std::string, std::string> Annotations;
  // Left out of help listings, completion and suggestions; still runs.
  bool Hidden = false;
  // Root only: when set, the root gets --version.
  std::string Version;

  // ---- behaviour ----
  // The positional-argument rule; none means: a root with children refuses
  // leftover words as unknown commands, every other command accepts anything.
  ArgsValidator Args;
  // The action; a command without one prints its help and succeeds.
  RunFunc Run;
  // Runs before Run of this command and of every descendant that has no
  // PersistentPreRun of its own nearer to it.
  RunFunc PersistentPreRun;
  // Runs before Run of this command only, after PersistentPreRun.
  RunFunc PreRun;
  // Do not print "Error: ..." / the usage text on failure (on the root: for
  // the whole tree). Errors are returned either way.
  bool SilenceErrors = false;
  bool SilenceUsage = false;

  // ---- tree ----
  // The first word of Use.
  std::string Name() const;
  // The names from the root down, blank-separated: "quodra state list".
  std::string CommandPath() const;
  // The command path with Use's free text and " [flags]" when the command
  // has flags: "quodra new [project-name] [flags]".
  std::string UseLine() const;

  // Appends `child` to this command's list and returns it; clears the list's
  // sorted mark.
  Command* AddCommand(std::unique_ptr<Command> child);
  Command* Parent() const { return parent_; }
  Command& Root();
  const Command& Root() const;
  bool HasSubCommands() const { return !children_.empty(); }
  bool Runnable() const { return static_cast<bool>(Run); }

  // The children in list order. Unless the list is marked sorted, it is first
  // sorted in place by name (ascending bytes; among equal names the one added
  // later comes first) and marked sorted. Adding a child clears the mark.
  std::vector<Command*> Commands();
  // The first child in Commands() order whose name is `name`; null if none.
  Command* FindCommand(std::string_view name);

  // ---- flags ----
  // Flags of this command only / of this command and its descendants.
  FlagSet& Flags() { return local_; }
  const FlagSet& Flags() const { return local_; }
  FlagSet& PersistentFlags() { return persistent_; }
  const FlagSet& PersistentFlags() const { return persistent_; }
  // The flag of that name visible to this command (its own first, then its
  // ancestors' persistent ones, nearest first), or null.
  Flag* LookupFlag(std::string_view name) const;
  // Every flag visible to this command, one per name, sorted by name.
  std::vector<const Flag*> AllFlags() const;
  // False for a flag that is unknown or was not given.
  bool FlagChanged(std::string_view name) const;

  // Typed reads of a visible flag. Errors:
  //   flag accessed but not defined: NAME
  //   trying to get bool value of flag of type string
  base::Result<bool> GetBool(std::string_view name) const;
  base::Result<std::string> GetString(std::string_view name) const;
  base::Result<int> GetInt(std::string_view name) const;
  base::Result<std::int64_t> GetInt64(std::string_view name) const;
  base::Result<double> GetDouble(std::string_view name) const;
  base::Result<FlagSet::Duration> GetDuration(std::string_view name) const;
  base::Result<std::vector<std::string>> GetStringSlice(std::string_view name) const;
  base::Result<std::vector<std::string>> GetStringArray(std::string_view name) const;
  base::Result<FlagSet::StringMap> GetStringToString(std::string_view name) const;
  base::Result<int> GetCount(std::string_view name) const;

  // ---- streams and context ----
  // Unset streams are inherited from the parent; the root defaults to
  // std::cout, std::cerr and std::cin. The streams must outlive the tree.
  void SetOut(std::ostream& out) { out_ = &out; }
  void SetErr(std::ostream& err) { err_ = &err; }
  void SetIn(std::istream& in) { in_ = &in; }
  std::ostream& OutOrStdout() const;
  std::ostream& ErrOrStderr() const;
  std::istream& InOrStdin() const;

  // The context of the run: the nearest one set on this command or an
  // ancestor (ExecuteContext sets the root's); Background() when none is.
  base::Context Context() const;
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }

  // ---- help ----
  // The generated texts: the help (Long or Short, then the usage) and the
  // usage alone (usage lines, aliases, examples, subcommands, flags).
  std::string HelpText();
  std::string UsageText();
  // Prints HelpText() to OutOrStdout(); fails when the stream does.
  base::Error Help();

  // ---- running ----
  // Runs the command line `args` (without the program name) against the
  // root of this command's tree, as described at the top of this file.
  base::Error Execute(const std::vector<std::string>& args);
  base::Error ExecuteContext(const base::Context& ctx, const std::vector<std::string>& args);

 private:
  friend struct CommandAccess;

  FlagSet local_;
  FlagSet persistent_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  std::uint64_t added_ = 0;       // position in the parent's adding order
  std::uint64_t next_added_ = 0;  // the next child's position
  bool sorted_ = false;
  bool parser_help_ = false;  // the `help` command the parser adds
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  std::istream* in_ = nullptr;
  std::optional<base::Context> ctx_;
};

}  // namespace quodra::platform::cli
