// The generated help and usage texts.
#include <algorithm>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/cli/command.h"
#include "platform/cli/internal.h"

namespace quodra::platform::cli {
namespace {

// Names in command lists are padded to at least this width.
constexpr std::size_t kMinNamePadding = 11;

// Strips trailing ASCII whitespace only; leading and inner whitespace stay.
std::string TrimRightSpace(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f')) {
    s.pop_back();
  }
  return s;
}

// Pads but never truncates: ("ab", 4) gives "ab  ", and a longer name is returned unchanged.
std::string PadRight(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// A group without action whose children are all such groups: listed under
// "Additional help topics".
bool IsHelpTopic(const Command& c) {
  // A leaf command that is neither runnable nor hidden counts as a topic. One runnable or hidden
  // descendant disqualifies every ancestor.
  if (c.Runnable() || c.Hidden) return false;
  for (const auto& child : CommandAccess::Children(c)) {
    if (!IsHelpTopic(*child)) return false;
  }
  return true;
}

bool HasAvailableSubCommands(const Command& c) {
  const auto& children = CommandAccess::Children(c);
  // Recursive through IsAvailable, so a child counts only if it is runnable or has an available
  // child of its own.
  return std::any_of(children.begin(), children.end(), [](const auto& k) { return IsAvailable(*k); });
}

// The value placeholder and the help text of a flag: a `word` in back quotes
// in the help text names the placeholder; otherwise the type does.
std::pair<std::string, std::string> UnquoteUsage(const Flag& f) {
  const std::string& usage = f.Usage();
  // For "read from `file` path" the placeholder is "file" and the text becomes "read from file
  // path". A lone backquote with no partner falls through to the type name.
  const auto open = usage.find('`');
  if (open != std::string::npos) {
    const auto close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  const std::string_view type = f.Type();
  std::string name(type);
  // bool takes no placeholder because a bare --name already sets it to true.
  if (type == "bool") name = "";
  if (type == "float64") name = "float";
  if (type == "int64") name = "int";
  if (type == "stringSlice") name = "strings";
  return {name, usage};
}

// A default that help does not mention.
bool DefaultIsZero(const Flag& f) {
  const std::string_view type = f.Type();
  const std::string& def = f.DefValue();
  if (type == "bool") return def == "false";
  if (type == "duration") return def == "0" || def == "0s";
  if (type == "int" || type == "int64" || type == "count" || type == "float64") return def == "0";
  if (type == "string") return def.empty();
  if (type == "stringSlice" || type == "stringArray" || type == "stringToString") return def == "[]";
  // Fallback for any other kind name: any of the common zero spellings counts as zero.
  return def == "false" || def == "<nil>" || def.empty() || def == "0";
}

// One line per visible flag, sorted by name, help texts aligned.
std::string FlagUsages(std::vector<const Flag*> flags) {
  // Sorts the caller's copy by name; hidden flags are sorted too and only skipped while building
  // lines.
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->Name() < b->Name(); });
  struct Line {
    std::string head, usage;
  };
  std::vector<Line> lines;
  std::size_t width = 0;
  for (const Flag* f : flags) {
    if (f->Hidden()) continue;
    // Six spaces stand in for "-x, " and its indent, so long names line up whether or not a flag
    // has a short form.
    std::string head = f->Shorthand().empty() ? "      --" + f->Name() : "  -" + f->Shorthand() + ", --" + f->Name();
    auto [placeholder, usage] = UnquoteUsage(*f);
    if (!placeholder.empty()) head += " " + placeholder;
    if (!DefaultIsZero(*f)) {
      usage += f->Type() == "string" ? " (default " + base::Quote(f->DefValue()) + ")"
                                     : " (default " + f->DefValue() + ")";
    }
    // width is the longest head plus one, so the shortest gap between a head and its help text is
    // two spaces.
    width = std::max(width, head.size() + 1);
    lines.push_back({std::move(head), std::move(usage)});
  }
  std::string out;
  for (const auto& [head, usage] : lines) {
    // Continuation lines of a multi-line help text line up with its start.
    std::string text;
    for (char c : usage) {
      text += c;
      // Each line starts with head, a space, width minus head.size() spaces and another space, so
      // the text begins at column width + 2. Continuation lines are indented to that same column.
      if (c == '\n') text += std::string(width + 2, ' ');
    }
    out += head + " " + std::string(width - head.size(), ' ') + " " + text + "\n";
  }
  return out;
}

}  // namespace

bool IsAvailable(const Command& c) {
  // The parser's own help command never counts as available. The Available Commands list adds it
  // back explicitly.
  if (c.Hidden || CommandAccess::IsParserHelp(c)) return false;
  return c.Runnable() || HasAvailableSubCommands(c);
}

std::string Command::HelpText() {
  std::string text;
  // Long wins over Short when both are set.
  const std::string& about = !Long.empty() ? Long : Short;
  if (!about.empty()) text = TrimRightSpace(about) + "\n\n";
  // A command that is neither runnable nor has subcommands gets only its description, with no
  // usage block.
  if (Runnable() || HasSubCommands()) text += UsageText();
  return text;
}

std::string Command::UsageText() {
  const bool has_subcommands = HasAvailableSubCommands(*this);
  std::string s = "Usage:";
  if (Runnable()) s += "\n  " + UseLine();
  if (has_subcommands) s += "\n  " + CommandPath() + " [command]";
  if (!Aliases.empty()) {
    s += "\n\nAliases:\n  " + Name();
    for (const auto& a : Aliases) s += ", " + a;
  }
  if (!Example.empty()) s += "\n\nExamples:\n" + Example;

  // Child lists are built only when subcommands exist; otherwise every loop below sees an empty
  // list.
  const std::vector<Command*> children = HasSubCommands() ? Commands() : std::vector<Command*>{};
  if (has_subcommands) {
    std::size_t pad = kMinNamePadding;
    // The padding covers all children, including hidden ones that are not listed.
    for (const Command* c : children) pad = std::max(pad, c->Name().size());
    s += "\n\nAvailable Commands:";
    for (const Command* c : children) {
      if (IsAvailable(*c) || CommandAccess::IsParserHelp(*c)) s += "\n  " + PadRight(c->Name(), pad) + " " + c->Short;
    }
  }

  const FlagView view = VisibleFlags(*this);
  // The view's first own entries are this command's flags, shown under "Flags"; the rest are shown
  // under "Global Flags".
  std::vector<const Flag*> local(view.flags.begin(), view.flags.begin() + static_cast<std::ptrdiff_t>(view.own));
  std::vector<const Flag*> inherited(view.flags.begin() + static_cast<std::ptrdiff_t>(view.own), view.flags.end());
  const std::string local_text = FlagUsages(local);
  const std::string inherited_text = FlagUsages(inherited);
  // FlagUsages ends each line with a newline; trimming drops the final one, so sections are joined
  // only by the "\n\n" separators.
  if (!local_text.empty()) s += "\n\nFlags:\n" + TrimRightSpace(local_text);
  if (!inherited_text.empty()) s += "\n\nGlobal Flags:\n" + TrimRightSpace(inherited_text);

  std::string topics;
  std::size_t path_pad = kMinNamePadding;
  // Topics are listed by full command path, so they get their own padding, again at least
  // kMinNamePadding wide.
  for (const Command* c : children) path_pad = std::max(path_pad, c->CommandPath().size());
  for (const Command* c : children) {
    if (IsHelpTopic(*c)) topics += "\n  " + PadRight(c->CommandPath(), path_pad) + " " + c->Short;
  }
  if (!topics.empty()) s += "\n\nAdditional help topics:" + topics;

  if (has_subcommands) {
    s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  return s + "\n";
}

}  // namespace quodra::platform::cli
