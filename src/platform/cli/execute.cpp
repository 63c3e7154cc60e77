// Running a command line: resolving the command, parsing its flags, checking
// its arguments and calling its hooks and action.
#include <algorithm>
#include <ostream>
#include <utility>

#include "base/format.h"
#include "base/redact.h"
#include "base/strings.h"
#include "platform/cli/command.h"
#include "platform/cli/internal.h"
#include "platform/cli/text.h"
#include "platform/cli/value.h"

namespace quodra::platform::cli {

using base::Error;

namespace {

// A null flag counts as taking a value, so the word after an unknown "--name" or "-x" is skipped
// rather than mistaken for a command name.
bool TakesValue(const Flag* f) { return f == nullptr || f->NoOptDefVal().empty(); }

void AddVisible(FlagView& view, const FlagSet& set) {
  for (Flag* f : set.All()) {
    // The first definition of a name wins. Callers add the nearest sets first, so a command's own
    // flag shadows an ancestor's persistent flag of the same name; emplace likewise keeps the
    // first holder of a short form.
    if (view.Lookup(f->Name()) != nullptr) continue;
    view.flags.push_back(f);
    if (f->Shorthand().size() == 1) view.shorts.emplace(f->Shorthand()[0], f);
  }
}

// The flags' own definition errors, and a name or short form defined both as
// local and as persistent flag of one command.
Error DefinitionError(Command& cmd) {
  Error err = cmd.Flags().DefinitionError();
  if (!err) err = cmd.PersistentFlags().DefinitionError();
  if (!err) {
    for (const Flag* f : cmd.PersistentFlags().All()) {
      const Flag* local = cmd.Flags().Lookup(f->Name());
      // The short form is compared only when the names differ; for example, a local "-p" and a
      // persistent flag with short form "p" conflict.
      if (local == nullptr && f->Shorthand().size() == 1) {
        local = cmd.Flags().LookupShorthand(f->Shorthand()[0]);
      }
      if (local != nullptr) {
        err = Error::Format("flag {} conflicts with persistent flag {}", base::Quote(local->Name()),
                            base::Quote(f->Name()));
        break;
      }
    }
  }
  // Recurses depth-first in the current child order and stops at the first command with an error,
  // naming that command's path.
  if (err) return Error::Wrapf(err, "invalid flags of {}", base::Quote(cmd.CommandPath()));
  for (const auto& child : CommandAccess::Children(cmd)) {
    QUODRA_RETURN_IF_ERROR(DefinitionError(*child));
  }
  return {};
}

// Gives every command of the tree its help flag.
void AddHelpFlags(Command& cmd) {
  // LookupFlag also sees ancestors' persistent flags, so a persistent "help" defined higher up
  // means no local help flag is added here.
  if (cmd.LookupFlag("help") == nullptr) {
    // The short form is left empty when 'h' is already visible to this command, so a user's "-h"
    // keeps its meaning.
    const bool h_taken = VisibleFlags(cmd).Short('h') != nullptr;
    cmd.Flags().BoolVar(nullptr, "help", h_taken ? "" : "h", false, "help for " + cmd.Name());
  }
  for (const auto& child : CommandAccess::Children(cmd)) AddHelpFlags(*child);
}

// The parser's own parts, added once per tree; see command.h.
Error Prepare(Command& root) {
  if (root.HasSubCommands()) {
    // FindChild matches aliases as well as names, so a user child named or aliased "help" or
    // "completion" takes the place of the parser's own command.
    if (FindChild(root, "help") == nullptr) AddHelpCommand(root);
    if (FindChild(root, "completion") == nullptr) AddCompletionCommand(root);
  }
  if (!root.Version.empty() && root.Flags().Lookup("version") == nullptr) {
    root.Flags().BoolVar(nullptr, "version", "", false, "version for " + root.Name());
  }
  // The definition check runs on the user's flags plus --version, before the help flags are added
  // below.
  QUODRA_RETURN_IF_ERROR(DefinitionError(root));
  AddHelpFlags(root);
  return {};
}

// The text a flag is named by in value errors: "-p, --port" or "--port".
std::string FlagLabel(const Flag& f) {
  if (f.Shorthand().empty()) return "--" + f.Name();
  return "-" + f.Shorthand() + ", --" + f.Name();
}

Error SetFlag(const Command& cmd, Flag& f, std::string_view value) {
  // The flag's own error is kept as the cause. The message names the flag by its label, for
  // example: invalid argument "x" for "-p, --port" flag: ...
  if (Error err = f.Set(value)) {
    return Error::WithCause(fmt::format("invalid argument {} for {} flag: {}", base::Quote(value),
                                        base::Quote(FlagLabel(f)), err.message()),
                            err);
  }
  if (!f.Deprecated().empty()) {
    // The deprecation notice is printed only after the value was set successfully, once for each
    // time the flag is given.
    cmd.ErrOrStderr() << "Flag --" << f.Name() << " has been deprecated, " << f.Deprecated() << "\n";
  }
  return {};
}

// A short form as it appears in messages: 'x'.
std::string QuoteChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Printable ASCII is shown as is, quote and backslash are escaped, and any other byte is shown
  // in hex, for example byte 0x07 as '\x07'.
  if (u >= 0x20 && u < 0x7f && c != '\'' && c != '\\') return std::string("'") + c + "'";
  if (c == '\'' || c == '\\') return std::string("'\\") + c + "'";
  return fmt::format("'\\x{:02x}'", u);
}

// Parses `args` against `view`: sets the flags given, collects the rest into
// `positional`.
Error ParseFlags(const Command& cmd, const FlagView& view, const std::vector<std::string>& args,
                 std::vector<std::string>& positional) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" and any word not starting with '-' are positional.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s == "--") {
      // Everything after "--" is positional, including words that start with '-'.
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return {};
    }
    const bool has_next = i + 1 < args.size();
    if (s[1] == '-') {
      std::string_view name = std::string_view(s).substr(2);
      // name is non-empty here because "--" returned above; "---x" and "--=x" are refused.
      if (name.front() == '-' || name.front() == '=') return Error::Format("bad flag syntax: {}", s);
      const auto eq = name.find('=');
      Flag* f = view.Lookup(name.substr(0, eq));
      if (f == nullptr) return Error::Format("unknown flag: --{}", name.substr(0, eq));
      std::string value;
      if (eq != std::string_view::npos) {
        value = name.substr(eq + 1);
      } else if (!f->NoOptDefVal().empty()) {
        value = f->NoOptDefVal();
      } else if (has_next) {
        value = args[++i];
      } else {
        return Error::Format("flag needs an argument: {}", s);
      }
      QUODRA_RETURN_IF_ERROR(SetFlag(cmd, *f, value));
      continue;
    }
    // A group of short forms: "-abc", "-n5", "-n=5", "-n 5".
    std::string_view shorts = std::string_view(s).substr(1);
    while (!shorts.empty()) {
      const char c = shorts.front();
      Flag* f = view.Short(c);
      if (f == nullptr) {
        return Error::Format("unknown shorthand flag: {} in -{}", QuoteChar(c), shorts);
      }
      std::string value;
      std::string_view remaining = shorts.substr(1);
      // "-n=5" gives shorts "n=5" (size 3, '=' second), so the value is "5" and the rest of the
      // group is dropped; a bare "-n=" falls through to the branches below.
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
        remaining = {};
      } else if (!f->NoOptDefVal().empty()) {
        value = f->NoOptDefVal();
      } else if (shorts.size() > 1) {
        // The rest of the group is the value: "-n5" sets n to "5".
        value = shorts.substr(1);
        remaining = {};
      } else if (has_next) {
        value = args[++i];
      } else {
        return Error::Format("flag needs an argument: {} in -{}", QuoteChar(c), shorts);
      }
      QUODRA_RETURN_IF_ERROR(SetFlag(cmd, *f, value));
      shorts = remaining;
    }
  }
  return {};
}

bool FlagIsOn(const Command& cmd, std::string_view name) {
  const Flag* f = cmd.LookupFlag(name);
  if (f == nullptr) return false;
  // A flag that is missing, or whose value does not read as bool, counts as off.
  auto on = ReadFlag<bool>(*f, "bool");
  return on.ok() && *on;
}

Error MissingRequiredFlags(const Command& cmd) {
  std::vector<std::string> missing;
  // AllFlags is sorted by name, so the message lists names in that order: unset required "b" and
  // "a" give: required flag(s) "a", "b" not set.
  for (const Flag* f : cmd.AllFlags()) {
    if (f->Required() && !f->Changed()) missing.push_back(base::Quote(f->Name()));
  }
  if (missing.empty()) return {};
  std::string names;
  for (std::size_t i = 0; i < missing.size(); ++i) names += (i > 0 ? ", " : "") + missing[i];
  return Error::Format("required flag(s) {} not set", names);
}

struct Outcome {
  Error err;
  bool show_help = false;
};

// Steps 4 to 7 of Execute for the resolved command.
Outcome RunCommand(Command& cmd, const std::vector<std::string>& rest) {
  std::vector<std::string> args;
  // Flags are parsed before the help check, so an unknown or malformed flag fails even when --help
  // is also given.
  if (Error err = ParseFlags(cmd, VisibleFlags(cmd), rest, args)) return {err};
  if (FlagIsOn(cmd, "help")) return {{}, true};
  if (cmd.Parent() == nullptr && !cmd.Version.empty() && FlagIsOn(cmd, "version")) {
    cmd.OutOrStdout() << cmd.Name() << " version " << cmd.Version << "\n";
    return {};
  }
  // A command without Run shows help before its Args rule or required flags are checked.
  if (!cmd.Runnable()) return {{}, true};
  if (cmd.Args) {
    if (Error err = cmd.Args(cmd, args)) return {err};
  }
  if (Error err = MissingRequiredFlags(cmd)) return {err};
  // Only the nearest hook runs, and it receives the executed command and its arguments, not the
  // command that owns the hook.
  for (Command* c = &cmd; c != nullptr; c = c->Parent()) {
    if (c->PersistentPreRun) {
      if (Error err = c->PersistentPreRun(cmd, args)) return {err};
      break;
    }
  }
  if (cmd.PreRun) {
    if (Error err = cmd.PreRun(cmd, args)) return {err};
  }
  return {cmd.Run(cmd, args)};
}

bool Silenced(const Command& cmd, bool Command::*flag) {
  // Either the command's own setting or the root's silences the output.
  return cmd.*flag || cmd.Root().*flag;
}

}  // namespace

// ---- shared pieces (internal.h) ----

Flag* FlagView::Lookup(std::string_view name) const {
  for (Flag* f : flags) {
    if (f->Name() == name) return f;
  }
  return nullptr;
}

Flag* FlagView::Short(char c) const {
  const auto it = shorts.find(c);
  return it == shorts.end() ? nullptr : it->second;
}

FlagView VisibleFlags(const Command& cmd) {
  FlagView view;
  AddVisible(view, cmd.Flags());
  AddVisible(view, cmd.PersistentFlags());
  // own counts the command's own local and persistent flags, before any ancestor's are added.
  view.own = view.flags.size();
  // Ancestors are added from nearest to root, so a nearer persistent flag shadows a farther one of
  // the same name.
  for (Command* p = cmd.Parent(); p != nullptr; p = p->Parent()) AddVisible(view, p->PersistentFlags());
  return view;
}

Command* FindChild(const Command& parent, std::string_view word) {
  // The children are walked in their current list order without sorting, and the first match by
  // name or alias wins.
  for (const auto& c : CommandAccess::Children(parent)) {
    if (c->Name() == word) return c.get();
    if (std::find(c->Aliases.begin(), c->Aliases.end(), word) != c->Aliases.end()) return c.get();
  }
  return nullptr;
}

namespace {

// Positions of the words StripFlags keeps.
std::vector<std::size_t> WordPositions(const std::vector<std::string>& args, const FlagView& view) {
  std::vector<std::size_t> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view s = args[i];
    if (s == "--") break;
    const bool has_eq = s.find('=') != std::string_view::npos;
    // A "--name" without '=' whose flag takes a value also skips the next word. For example, in
    // "--config x state", "x" is the value and "state" is the first word.
    if (s.starts_with("--") && !has_eq && TakesValue(view.Lookup(s.substr(2)))) {
      ++i;
    } else if (s.size() == 2 && s[0] == '-' && !has_eq && TakesValue(view.Short(s[1]))) {
      ++i;
    } else if (!s.empty() && s[0] != '-') {
      words.push_back(i);
    }
  }
  return words;
}

}  // namespace

std::vector<std::string> StripFlags(const std::vector<std::string>& args, const FlagView& view) {
  std::vector<std::string> words;
  for (std::size_t i : WordPositions(args, view)) words.push_back(args[i]);
  return words;
}

// Each matched command word is erased from args, so rest keeps the flags and remaining words in
// order. With a bool --verbose, ["--verbose","state","list","x"] ends at list with rest
// ["--verbose","x"].
Resolved Resolve(Command& root, std::vector<std::string> args) {
  Command* cur = &root;
  while (true) {
    const auto words = WordPositions(args, VisibleFlags(*cur));
    if (words.empty()) break;
    // Only the first word is tried at each level, against flags visible at that level; a word that
    // names no child stops the descent.
    Command* child = FindChild(*cur, args[words.front()]);
    if (child == nullptr) break;
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(words.front()));
    cur = child;
  }
  return {cur, std::move(args)};
}

Error LegacyArgsError(Command& cmd, const std::vector<std::string>& rest) {
  // Applies only to a root that has children and no Args rule; every other command accepts
  // leftover words here.
  if (cmd.Args || cmd.Parent() != nullptr || !cmd.HasSubCommands()) return {};
  const auto words = StripFlags(rest, VisibleFlags(cmd));
  if (words.empty()) return {};
  return UnknownCommand(cmd, words.front());
}

Error UnknownCommand(const Command& cmd, std::string_view word) {
  std::string suggestions;
  const std::string lower_word = base::ToLowerASCII(word);
  for (const auto& c : CommandAccess::Children(cmd)) {
    if (!IsAvailable(*c)) continue;
    const std::string name = c->Name();
    // A child is suggested when its LevenshteinFold result against the word is at most 2, or when
    // its lower-cased name starts with the lower-cased word. Unavailable children are skipped.
    if (LevenshteinFold(word, name) <= 2 || base::ToLowerASCII(name).starts_with(lower_word)) {
      suggestions += "\t" + name + "\n";
    }
  }
  std::string text = fmt::format("unknown command {} for {}", base::Quote(word), base::Quote(cmd.CommandPath()));
  if (!suggestions.empty()) text += "\n\nDid you mean this?\n" + suggestions;
  return Error::New(std::move(text));
}

// ---- Execute ----

Error Command::Execute(const std::vector<std::string>& args) {
  // Uses the context already visible to this command, or Background() when none is set.
  return ExecuteContext(Context(), args);
}

Error Command::ExecuteContext(const base::Context& ctx, const std::vector<std::string>& args) {
  // A non-root command forwards to its root, so resolution always starts at the top of the tree.
  if (parent_ != nullptr) return Root().ExecuteContext(ctx, args);
  // The context is set on the root before anything else, so Context() answers from it for every
  // command during the run and any hook.
  ctx_ = ctx;
  if (Error err = Prepare(*this)) {
    // Preparation errors honour only the root's SilenceErrors, and no usage text is printed for
    // them.
    if (!SilenceErrors) ErrOrStderr() << "Error: " << base::Redact(err.message()) << "\n";
    return err;
  }
  // Completion is checked after Prepare so that the parser's help and completion commands and the
  // help flags are offered as candidates.
  if (!args.empty() && args.front() == "__complete") {
    return Complete(*this, std::vector<std::string>(args.begin() + 1, args.end()));
  }

  Resolved found = Resolve(*this, args);
  Command& cmd = *found.cmd;
  if (Error err = LegacyArgsError(cmd, found.rest)) {
    if (!Silenced(cmd, &Command::SilenceErrors)) {
      // This refusal prints a "--help" hint instead of the usage text, and SilenceUsage is not
      // consulted here.
      cmd.ErrOrStderr() << "Error: " << base::Redact(err.message()) << "\n"
                        << "Run '" << cmd.CommandPath() << " --help' for usage.\n";
    }
    return err;
  }

  Outcome outcome = RunCommand(cmd, found.rest);
  // Help is shown for -h/--help or for a command without Run, and any failure to write it becomes
  // the result.
  if (outcome.show_help) return cmd.Help();
  if (outcome.err) {
    std::ostream& err_out = cmd.ErrOrStderr();
    if (!Silenced(cmd, &Command::SilenceErrors)) err_out << "Error: " << base::Redact(outcome.err.message()) << "\n";
    if (!Silenced(cmd, &Command::SilenceUsage)) err_out << cmd.UsageText() << "\n";
  }
  return outcome.err;
}

}  // namespace quodra::platform::cli
