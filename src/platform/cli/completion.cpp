// The parser's own commands: `help [command]`, `completion bash|zsh|fish`,
// and the answers to the completion scripts' `__complete` calls.
#include <fmt/format.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/cli/command.h"
#include "platform/cli/internal.h"

namespace quodra::platform::cli {

using base::Error;

namespace {

// The scripts ask the program for candidates with
// `PROG __complete WORD... CURRENT`, one candidate a line. The program may
// write its own log records (JSON objects) to the same output, so the scripts
// drop lines that start with "{"; candidates never do.
constexpr std::string_view kBashScript = R"(# bash completion for {0}
_{0}_complete() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}"
    local candidates
    candidates=$("${{COMP_WORDS[0]}}" __complete "${{COMP_WORDS[@]:1:COMP_CWORD}}" 2>/dev/null | grep -v '^{{')
    local IFS=$'\n'
    COMPREPLY=($(compgen -W "$candidates" -- "$cur"))
}}
complete -o default -F _{0}_complete {0}
)";

constexpr std::string_view kZshScript = R"(#compdef {0}
# zsh completion for {0}
_{0}() {{
    local -a candidates
    candidates=("${{(@f)$("${{words[1]}}" __complete "${{(@)words[2,CURRENT]}}" 2>/dev/null | grep -v '^{{')}}")
    candidates=(${{candidates:#}})
    compadd -- "${{candidates[@]}}"
}}
if [ "${{funcstack[1]}}" = "_{0}" ]; then
    _{0} "$@"
else
    compdef _{0} {0}
fi
)";

constexpr std::string_view kFishScript = R"(# fish completion for {0}
function __{0}_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    $tokens[1] __complete $tokens[2..-1] "$current" 2>/dev/null | string match -v -r '^\{{'
end
complete -c {0} -a '(__{0}_complete)'
)";

struct Shell {
  std::string_view name;
  std::string_view script;
  std::string_view load;  // how to load it into the running shell; {0} = program
};

constexpr Shell kShells[] = {
    {"bash", kBashScript, "\tsource <({0} completion bash)\n"},
    {"fish", kFishScript, "\t{0} completion fish | source\n"},
    {"zsh", kZshScript, "\tsource <({0} completion zsh)\n"},
};

// Go's %#q of a list of words: [`a` `b`], double quotes where back quotes
// cannot hold the word.
std::string QuoteWords(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    bool plain = true;
    for (unsigned char c : words[i]) {
      if (c == '`' || c == 0x7f || (c < 0x20 && c != '\t')) plain = false;
    }
    out += plain ? "`" + words[i] + "`" : base::Quote(words[i]);
  }
  return out + "]";
}

}  // namespace

void AddHelpCommand(Command& root) {
  auto help = std::make_unique<Command>("help [command]");
  help->Short = "Help about any command";
  help->Long = "Help provides help for any command in the application.\nSimply type " + root.Name() +
               " help [path to command] for full details.";
  help->Run = [](Command& cmd, const std::vector<std::string>& args) -> Error {
    Command& top = cmd.Root();
    Resolved found = Resolve(top, args);
    if (LegacyArgsError(*found.cmd, found.rest)) {
      std::ostream& out = cmd.ErrOrStderr();
      out << "Unknown help topic " << QuoteWords(args) << "\n" << top.UsageText();
      return {};
    }
    return found.cmd->Help();
  };
  CommandAccess::MarkParserHelp(*root.AddCommand(std::move(help)));
}

void AddCompletionCommand(Command& root) {
  const std::string prog = root.Name();
  auto completion = std::make_unique<Command>("completion");
  completion->Short = "Generate the autocompletion script for the specified shell";
  completion->Long = "Generate the autocompletion script for " + prog +
                     " for the specified shell.\nSee each sub-command's help for details on how to use "
                     "the generated script.\n";
  for (const Shell& shell : kShells) {
    auto sub = std::make_unique<Command>(std::string(shell.name));
    sub->Short = fmt::format("Generate the autocompletion script for {}", shell.name);
    sub->Long = fmt::format("Generate the autocompletion script for the {} shell.\n\n"
                            "To load completions in your current shell session:\n\n",
                            shell.name) +
                fmt::format(fmt::runtime(shell.load), prog);
    sub->Args = NoArgs();
    const std::string script = fmt::format(fmt::runtime(shell.script), prog);
    sub->Run = [script](Command& cmd, const std::vector<std::string>&) -> Error {
      std::ostream& out = cmd.OutOrStdout();
      out << script;
      out.flush();
      if (!out) return Error::New("failed to write the completion script");
      return {};
    };
    completion->AddCommand(std::move(sub));
  }
  root.AddCommand(std::move(completion));
}

Error Complete(Command& root, const std::vector<std::string>& words) {
  const std::string current = words.empty() ? "" : words.back();
  const std::vector<std::string> typed(words.begin(), words.empty() ? words.end() : words.end() - 1);
  Resolved found = Resolve(root, typed);
  Command& cmd = *found.cmd;
  const FlagView view = VisibleFlags(cmd);

  // The word under the cursor is the value of a flag: nothing to offer.
  if (!typed.empty()) {
    const std::string& last = typed.back();
    const Flag* f = nullptr;
    if (last.starts_with("--") && last.find('=') == std::string::npos) {
      f = view.Lookup(std::string_view(last).substr(2));
    } else if (last.size() == 2 && last[0] == '-' && last[1] != '-') {
      f = view.Short(last[1]);
    }
    if (f != nullptr && f->NoOptDefVal().empty()) return {};
  }

  std::vector<std::string> candidates;
  if (current.starts_with("-")) {
    for (const Flag* f : cmd.AllFlags()) {
      const std::string name = "--" + f->Name();
      if (!f->Hidden() && name.starts_with(current)) candidates.push_back(name);
    }
  } else if (StripFlags(found.rest, view).empty()) {
    for (const Command* c : cmd.Commands()) {
      const bool listed = IsAvailable(*c) || CommandAccess::IsParserHelp(*c);
      // Two children may share a name; the list is sorted, so they are adjacent.
      if (listed && c->Name().starts_with(current) &&
          (candidates.empty() || candidates.back() != c->Name())) {
        candidates.push_back(c->Name());
      }
    }
  }
  std::ostream& out = cmd.OutOrStdout();
  for (const auto& c : candidates) out << c << "\n";
  out.flush();
  if (!out) return Error::New("failed to write completion candidates");
  return {};
}

}  // namespace quodra::platform::cli
