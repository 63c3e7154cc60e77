// Pieces shared by the implementation files of the command-line parser.
// Not for use outside src/platform/cli.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/cli/command.h"

namespace quodra::platform::cli {

// Reads the parts of a Command that only the parser itself may see.
struct CommandAccess {
  // The children in their current list order (never sorts).
  static const std::vector<std::unique_ptr<Command>>& Children(const Command& c) {
    return c.children_;
  }
  static bool IsParserHelp(const Command& c) { return c.parser_help_; }
  static void MarkParserHelp(Command& c) { c.parser_help_ = true; }
};

// The flags a command sees: its local ones, its persistent ones, then the
// persistent ones of each ancestor, nearest first. A name already seen
// shadows later flags of that name; a short form already taken makes a later
// flag reachable by its long name only.
struct FlagView {
  std::vector<Flag*> flags;
  std::map<char, Flag*> shorts;
  // How many of `flags` (from the front) belong to the command itself.
  std::size_t own = 0;

  Flag* Lookup(std::string_view name) const;
  Flag* Short(char c) const;
};
FlagView VisibleFlags(const Command& cmd);

// The child of `parent` whose name or alias is `word`, first in list order.
Command* FindChild(const Command& parent, std::string_view word);

// The words of `args` that are neither flags nor flag values, up to "--".
// A long flag without "=" that is unknown or needs a value takes the next
// argument as its value; so does a lone short flag ("-x").
std::vector<std::string> StripFlags(const std::vector<std::string>& args, const FlagView& view);

struct Resolved {
  Command* cmd;
  std::vector<std::string> rest;  // the arguments minus the command names
};
// Walks down from `root` as long as the first word names a child.
Resolved Resolve(Command& root, std::vector<std::string> args);

// The refusal of a leftover word at a root with children and no argument
// rule (none when there is no leftover word).
base::Error LegacyArgsError(Command& cmd, const std::vector<std::string>& rest);

// unknown command "WORD" for "PATH", followed by suggestions when some
// available child's name is close to the word.
base::Error UnknownCommand(const Command& cmd, std::string_view word);

// Listed in help, completion and suggestions.
bool IsAvailable(const Command& c);

// The parser's own commands, added to the root at Execute.
void AddHelpCommand(Command& root);
void AddCompletionCommand(Command& root);

// Prints the completion candidates for `words` (the words typed after the
// program name, the last one being the word under the cursor), one a line.
base::Error Complete(Command& root, const std::vector<std::string>& words);

}  // namespace quodra::platform::cli
