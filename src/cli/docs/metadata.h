// Documentation records of the command tree, and the extractor that reads
// them off the commands.
//
// A command opts into richer documentation through annotations (a text map
// on each command). The keys read here are the tool-wide vocabulary:
//   "category", "since_version", "deprecated"      text as is
//   "tags", "see_also", "prerequisites",
//   "related_commands"                              comma-separated list
//   "notes", "warnings"                             "|"-separated list
//   "experimental", "requires_project",
//   "requires_auth", "modifies_state",
//   "network_access", "safe_mode"                   true only for exactly "true"
//   "flag_NAME_env"                                 env_var of flag NAME
//   "flag_NAME_values"                              valid_values of flag NAME (comma list)
// Lists keep their empty pieces ("" gives one empty entry), each piece
// trimmed of white space.
//
// Everything here runs on the calling thread; nothing is cached.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "platform/cli/command.h"

namespace quodra::cli::docs {

struct UsageExample {
  std::string title;
  std::string description;
  std::string command;
  // Never filled by extraction; left out of the JSON when empty.
  std::string output;
  std::string context;
  std::string difficulty;
};

struct FlagMetadata {
  std::string name;
  std::string shorthand;
  std::string usage;
  std::string type;           // the parser's type name: string, bool, stringSlice, ...
  std::string default_value;  // the parser's text of the default
  bool required = false;
  bool hidden = false;
  std::string deprecated;
  std::vector<std::string> valid_values;
  std::string env_var;
};

// Nothing fills these; the record exists so the manifest's shape is complete.
struct ArgumentMetadata {
  std::string name;
  std::string description;
  bool required = false;
  bool variadic = false;
  std::string type;
  std::vector<std::string> valid_values;
};

// One command's record, with its walked children nested in `subcommands`.
struct DocMetadata {
  std::string name;
  std::string use;
  std::string short_;
  std::string long_;
  std::string example;
  std::string category;
  std::vector<std::string> tags;
  std::vector<std::string> aliases;
  std::string since_version;
  std::string deprecated;
  bool experimental_api = false;
  std::vector<std::string> see_also;
  std::vector<std::string> prerequisites;
  std::vector<std::string> related_commands;
  bool requires_project = false;
  bool requires_auth = false;
  bool modifies_state = false;
  bool network_access = false;
  bool safe_mode = false;
  std::vector<UsageExample> usage_examples;
  std::vector<std::string> notes;
  std::vector<std::string> warnings;
  std::vector<FlagMetadata> flags;
  std::vector<ArgumentMetadata> arguments;
  std::vector<DocMetadata> subcommands;
  std::string path;             // the names from the root down, blank-separated
  bool has_subcommands = false;  // hidden children count
  bool is_runnable = false;
  base::Time extracted_at;       // local time of extraction
};

struct ValidationIssue {
  std::string type;      // rule code, e.g. "missing_examples"
  std::string severity;  // "error", "warning" or "info"
  std::string message;
  std::string command_path;  // empty for manifest-level issues
  std::string context;       // no rule fills it
};

class CommandMetadataExtractor {
 public:
  // Walk hidden commands and list hidden flags.
  bool includeHidden = false;
  // Make ValidateMetadata check that each usage example names its command.
  bool validateExamples = false;

  // The record of `cmd` with its subtree (children in name order, hidden ones
  // only with includeHidden). Fails only for a null command ("command cannot
  // be nil"). Sorts the children lists of the walked commands by name, as
  // the parser's own listing does.
  base::Result<DocMetadata> ExtractMetadata(platform::cli::Command* cmd) const;

  // The per-record documentation gaps of `record` (see ValidateManifest in
  // manifest.h for the rules); never fails.
  std::vector<ValidationIssue> ValidateMetadata(const DocMetadata& record) const;
};

using ExtractorOption = std::function<void(CommandMetadataExtractor&)>;
// Sets includeHidden.
ExtractorOption WithHiddenCommands();
// Sets validateExamples.
ExtractorOption WithExampleValidation();

}  // namespace quodra::cli::docs
