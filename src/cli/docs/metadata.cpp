/*
 * Reads documentation records off live command objects. ExtractMetadata copies a command's texts,
 * reads its annotations through ExtractAnnotations, its own flags through ExtractFlags and its
 * examples through ParseExamples. It then recurses into visible children, so each record nests its
 * subtree. ValidateMetadata checks one finished record against the per-command rules, and the two
 * options only set the extractor's flags, which both methods read on each call.
 */
#include "cli/docs/metadata.h"

#include <algorithm>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "base/strings.h"

namespace quodra::cli::docs {

using base::Error;
using platform::cli::Command;
using platform::cli::Flag;

namespace {

using Annotations = std::map<std::string, std::string>;

// Splits on `sep`, keeping empty pieces, each trimmed.
std::vector<std::string> SplitTrimmed(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  // Pieces are kept even when empty: "a, ,b" gives "a", "" and "b".
  for (const std::string& piece : base::Split(text, sep)) out.emplace_back(base::TrimSpace(piece));
  return out;
}

const std::string* Find(const Annotations& a, const std::string& key) {
  const auto it = a.find(key);
  return it == a.end() ? nullptr : &it->second;
}

void ExtractAnnotations(const Annotations& a, DocMetadata& m) {
  const auto text = [&](const char* key, std::string& field) {
    // Only present keys overwrite a field, so absent annotations leave the defaults in place.
    if (const std::string* v = Find(a, key)) field = *v;
  };
  const auto list = [&](const char* key, std::string_view sep, std::vector<std::string>& field) {
    if (const std::string* v = Find(a, key)) field = SplitTrimmed(*v, sep);
  };
  // Only the exact text "true" switches a mark on.
  const auto mark = [&](const char* key, bool& field) {
    if (const std::string* v = Find(a, key)) field = *v == "true";
  };
  text("category", m.category);
  list("tags", ",", m.tags);
  text("since_version", m.since_version);
  text("deprecated", m.deprecated);
  mark("experimental", m.experimental_api);
  mark("requires_project", m.requires_project);
  mark("requires_auth", m.requires_auth);
  mark("modifies_state", m.modifies_state);
  mark("network_access", m.network_access);
  mark("safe_mode", m.safe_mode);
  list("see_also", ",", m.see_also);
  list("prerequisites", ",", m.prerequisites);
  list("related_commands", ",", m.related_commands);
  list("notes", "|", m.notes);
  list("warnings", "|", m.warnings);
}

// The flags the command defines itself (local and persistent), by name.
std::vector<const Flag*> OwnFlags(const Command& cmd) {
  std::vector<const Flag*> flags;
  // Local flags come first, then persistent ones; the sort below orders them together by name, so
  // the result does not group them by the set they came from.
  for (const Flag* f : cmd.Flags().All()) flags.push_back(f);
  for (const Flag* f : cmd.PersistentFlags().All()) flags.push_back(f);
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->Name() < b->Name(); });
  return flags;
}

std::vector<FlagMetadata> ExtractFlags(const Command& cmd, bool includeHidden) {
  std::vector<FlagMetadata> out;
  for (const Flag* f : OwnFlags(cmd)) {
    if (f->Hidden() && !includeHidden) continue;
    FlagMetadata m;
    m.name = f->Name();
    m.shorthand = f->Shorthand();
    m.usage = f->Usage();
    m.type = std::string(f->Type());
    m.default_value = f->DefValue();
    // A flag the parser insists on is required whatever its help text says.
    m.required = f->Required() || base::ToLowerASCII(f->Usage()).find("required") != std::string::npos;
    m.hidden = f->Hidden();
    m.deprecated = f->Deprecated();
    // Per-flag annotations live on the command: for a flag "token" the keys are "flag_token_env"
    // and "flag_token_values".
    if (const std::string* env = Find(cmd.Annotations, fmt::format("flag_{}_env", f->Name()))) {
      m.env_var = *env;
    }
    if (const std::string* values = Find(cmd.Annotations, fmt::format("flag_{}_values", f->Name()))) {
      m.valid_values = SplitTrimmed(*values, ",");
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<UsageExample> ParseExamples(const std::string& text, const std::string& name) {
  std::vector<UsageExample> out;
  // Blocks are separated by a blank line; whitespace-only blocks are skipped.
  for (const std::string& block : base::Split(text, "\n\n")) {
    const std::string_view trimmed = base::TrimSpace(block);
    if (trimmed.empty()) continue;
    const std::vector<std::string> lines = base::Split(trimmed, "\n");
    std::string command(base::TrimSpace(lines[0]));
    // A leading "#" line is a description, so the command comes from the next line: "# Show
    // everything\nquodra list --all" gives the command "quodra list --all".
    if (command.starts_with("#") && lines.size() > 1) command = std::string(base::TrimSpace(lines[1]));
    std::string description;
    for (const std::string& line : lines) {
      const std::string_view l = base::TrimSpace(line);
      // The description is the first "#" line not containing the command name, compared
      // case-sensitively; with name "list" the line "# Show everything" becomes "Show everything".
      if (l.starts_with("#") && l.find(name) == std::string_view::npos) {
        description = std::string(base::TrimSpace(l.substr(1)));
        break;
      }
    }
    // Output, context and difficulty stay empty, so they are left out of the JSON.
    out.push_back({fmt::format("Example usage of {}", name), std::move(description), std::move(command), {}, {}, {}});
  }
  return out;
}

}  // namespace

base::Result<DocMetadata> CommandMetadataExtractor::ExtractMetadata(Command* cmd) const {
  if (cmd == nullptr) return Error::New("command cannot be nil");
  DocMetadata m;
  m.name = cmd->Name();
  m.use = cmd->Use;
  m.short_ = cmd->Short;
  m.long_ = cmd->Long;
  m.example = cmd->Example;
  m.aliases = cmd->Aliases;
  m.path = cmd->CommandPath();
  m.has_subcommands = cmd->HasSubCommands();
  m.is_runnable = cmd->Runnable();
  m.extracted_at = base::Time::Now();
  if (!cmd->Annotations.empty()) ExtractAnnotations(cmd->Annotations, m);
  m.flags = ExtractFlags(*cmd, includeHidden);
  for (Command* child : cmd->Commands()) {
    // Same visibility rule as BuildCommandMap in manifest.cpp, which relies on the two agreeing.
    if (child->Hidden && !includeHidden) continue;
    auto sub = ExtractMetadata(child);
    if (!sub.ok()) {
      // The error is wrapped twice, once naming the child and once for the subcommand step, and
      // extraction stops at the first failure.
      return Error::Wrap(Error::Wrapf(sub.error(), "failed to extract metadata for subcommand {}", child->Name()),
                         "failed to extract subcommands");
    }
    m.subcommands.push_back(std::move(*sub));
  }
  // Examples are parsed only from non-empty text; a whitespace-only text still yields an empty
  // list.
  if (!m.example.empty()) m.usage_examples = ParseExamples(m.example, m.name);
  return m;
}

std::vector<ValidationIssue> CommandMetadataExtractor::ValidateMetadata(const DocMetadata& m) const {
  std::vector<ValidationIssue> issues;
  const auto add = [&](std::string type, std::string severity, std::string message) {
    issues.push_back({std::move(type), std::move(severity), std::move(message), m.path, {}});
  };
  if (m.short_.empty()) add("missing_short_description", "warning", "Command is missing short description");
  // Only runnable commands need a long description and examples; a pure group is checked for its
  // short text alone.
  if (m.is_runnable && m.long_.empty()) {
    add("missing_long_description", "info", "Runnable command is missing long description");
  }
  if (m.is_runnable && m.usage_examples.empty()) {
    add("missing_examples", "warning", "Runnable command has no usage examples");
  }
  if (validateExamples) {
    for (const UsageExample& e : m.usage_examples) {
      // Plain case-sensitive substring test: with name "list", "quodra ls" fails while "quodra
      // playlist" passes.
      if (e.command.find(m.name) == std::string::npos) {
        add("invalid_example", "error",
            fmt::format("Example command '{}' does not include command name '{}'", e.command, m.name));
      }
    }
  }
  return issues;
}

ExtractorOption WithHiddenCommands() {
  return [](CommandMetadataExtractor& e) { e.includeHidden = true; };
}

ExtractorOption WithExampleValidation() {
  return [](CommandMetadataExtractor& e) { e.validateExamples = true; };
}

}  // namespace quodra::cli::docs
