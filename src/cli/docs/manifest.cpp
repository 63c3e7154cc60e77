/*
 * Turns a command tree into a DocumentationManifest and writes it as JSON. GenerateManifest
 * extracts the root record, then BuildCommandMap walks the tree again, storing each command's
 * record under its path and filing the path under its category. GenerateStatistics then counts
 * flags, examples and coverage from those entries. NewManifestGenerator applies the generator
 * options once, and WriteManifest serialises a finished manifest through the JSON field tables
 * declared at the top.
 */
#include "cli/docs/manifest.h"

#include <filesystem>
#include <utility>

#include "base/file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/strings.h"

namespace quodra::cli::docs {

// Always keys are written even when empty, while OmitEmpty keys are dropped when their value is
// empty.
QUODRA_JSON_FIELDS(UsageExample, Always("title", &T::title), Always("description", &T::description),
                   Always("command", &T::command), OmitEmpty("output", &T::output),
                   OmitEmpty("context", &T::context), OmitEmpty("difficulty", &T::difficulty));

QUODRA_JSON_FIELDS(FlagMetadata, Always("name", &T::name), OmitEmpty("shorthand", &T::shorthand),
                   Always("usage", &T::usage), Always("type", &T::type),
                   OmitEmpty("default_value", &T::default_value), OmitEmpty("required", &T::required),
                   OmitEmpty("hidden", &T::hidden), OmitEmpty("deprecated", &T::deprecated),
                   OmitEmpty("valid_values", &T::valid_values), OmitEmpty("env_var", &T::env_var));

QUODRA_JSON_FIELDS(ArgumentMetadata, Always("name", &T::name), Always("description", &T::description),
                   Always("required", &T::required), OmitEmpty("variadic", &T::variadic),
                   OmitEmpty("type", &T::type), OmitEmpty("valid_values", &T::valid_values));

// The JSON keys "short" and "long" map onto short_ and long_; subcommands nests full records, so
// each entry of the commands map repeats its whole subtree in the file.
QUODRA_JSON_FIELDS(DocMetadata, Always("name", &T::name), Always("use", &T::use), Always("short", &T::short_),
                   Always("long", &T::long_), OmitEmpty("example", &T::example),
                   OmitEmpty("category", &T::category), OmitEmpty("tags", &T::tags),
                   OmitEmpty("aliases", &T::aliases), OmitEmpty("since_version", &T::since_version),
                   OmitEmpty("deprecated", &T::deprecated), OmitEmpty("experimental_api", &T::experimental_api),
                   OmitEmpty("see_also", &T::see_also), OmitEmpty("prerequisites", &T::prerequisites),
                   OmitEmpty("related_commands", &T::related_commands),
                   OmitEmpty("requires_project", &T::requires_project),
                   OmitEmpty("requires_auth", &T::requires_auth), OmitEmpty("modifies_state", &T::modifies_state),
                   OmitEmpty("network_access", &T::network_access), OmitEmpty("safe_mode", &T::safe_mode),
                   OmitEmpty("usage_examples", &T::usage_examples), OmitEmpty("notes", &T::notes),
                   OmitEmpty("warnings", &T::warnings), OmitEmpty("flags", &T::flags),
                   OmitEmpty("arguments", &T::arguments), OmitEmpty("subcommands", &T::subcommands),
                   Always("path", &T::path), Always("has_subcommands", &T::has_subcommands),
                   Always("is_runnable", &T::is_runnable), Always("extracted_at", &T::extracted_at));

QUODRA_JSON_FIELDS(CoverageAnalysis, Always("commands_with_examples", &T::commands_with_examples),
                   Always("commands_with_long_desc", &T::commands_with_long_desc),
                   Always("commands_with_categories", &T::commands_with_categories),
                   Always("documentation_coverage", &T::documentation_coverage),
                   Always("example_coverage", &T::example_coverage));

QUODRA_JSON_FIELDS(ManifestStatistics, Always("total_commands", &T::total_commands),
                   Always("commands_by_category", &T::commands_by_category),
                   Always("total_flags", &T::total_flags), Always("total_examples", &T::total_examples),
                   Always("coverage_analysis", &T::coverage_analysis));

QUODRA_JSON_FIELDS(DocumentationManifest, Always("version", &T::version), Always("generated_at", &T::generated_at),
                   Always("quodra_version", &T::quodra_version), Always("root_command", &T::root_command),
                   Always("commands", &T::commands), Always("categories", &T::categories),
                   Always("statistics", &T::statistics));

using base::Error;
using platform::cli::Command;

namespace {

// Stamped into every manifest's version field; it describes the file layout, not the tool, and an
// empty version is what ValidateManifest reports as missing_version.
constexpr const char* kManifestFormatVersion = "1.0.0";

// Records `cmd` and, depth first, the commands below it.
Error BuildCommandMap(const CommandMetadataExtractor& extractor, Command& cmd, DocumentationManifest& m) {
  // ExtractMetadata builds the full nested subtree of cmd as well, so each stored record carries
  // its descendants while this function still recurses to give every descendant its own top-level
  // entry.
  auto record = extractor.ExtractMetadata(&cmd);
  if (!record.ok()) return Error::Wrapf(record.error(), "failed to extract metadata for command {}", cmd.CommandPath());
  const std::string path = cmd.CommandPath();
  // The path is appended before insert_or_assign, so a path seen twice is listed twice in its
  // category even though only the later record survives in commands.
  if (!record->category.empty()) m.categories[record->category].push_back(path);
  m.commands.insert_or_assign(path, std::move(*record));
  for (Command* child : cmd.Commands()) {
    // Mirrors the extractor's own filter, so the map and the nested subcommands agree on which
    // hidden commands appear.
    if (child->Hidden && !extractor.includeHidden) continue;
    // The first failing child stops the walk; entries already inserted stay in m, but
    // GenerateManifest discards m on error.
    QUODRA_RETURN_IF_ERROR(BuildCommandMap(extractor, *child, m));
  }
  return {};
}

ManifestStatistics GenerateStatistics(const DocumentationManifest& m) {
  ManifestStatistics s;
  CoverageAnalysis& c = s.coverage_analysis;
  s.total_commands = static_cast<std::int64_t>(m.commands.size());
  for (const auto& [path, record] : m.commands) {
    s.total_flags += static_cast<std::int64_t>(record.flags.size());
    s.total_examples += static_cast<std::int64_t>(record.usage_examples.size());
    // A raw example text counts even if ParseExamples found no non-blank block in it.
    if (!record.usage_examples.empty() || !record.example.empty()) ++c.commands_with_examples;
    if (!record.long_.empty()) ++c.commands_with_long_desc;
    if (!record.category.empty()) ++c.commands_with_categories;
  }
  for (const auto& [category, paths] : m.categories) {
    // Counts listed paths, which may include a repeated path, so it can exceed the number of
    // distinct commands in that category.
    s.commands_by_category[category] = static_cast<std::int64_t>(paths.size());
  }
  // Guards the division below; with no commands all coverage counts and percentages are zero.
  if (s.total_commands == 0) {
    c = {};
  } else {
    const double total = static_cast<double>(s.total_commands);
    // A percentage, not a fraction: 6 long descriptions among 8 commands give 6 / 8 * 100 = 75.
    c.documentation_coverage = static_cast<double>(c.commands_with_long_desc) / total * 100;
    c.example_coverage = static_cast<double>(c.commands_with_examples) / total * 100;
  }
  return s;
}

}  // namespace

ManifestGenerator::ManifestGenerator(const VersionInfo* info) : version(info != nullptr ? info->Version : "dev") {}

ManifestGenerator NewManifestGenerator(const VersionInfo* info, const std::vector<GeneratorOption>& options) {
  ManifestGenerator g(info);
  // Options run in list order, so a later WithOutputFormat overrides an earlier one.
  for (const GeneratorOption& option : options) option(g);
  return g;
}

GeneratorOption WithOutputFormat(std::string format) {
  return [format = std::move(format)](ManifestGenerator& g) { g.outputFormat = format; };
}

GeneratorOption WithStatistics() {
  return [](ManifestGenerator& g) { g.includeStats = true; };
}

base::Result<DocumentationManifest> ManifestGenerator::GenerateManifest(Command* root) const {
  if (root == nullptr) return Error::New("root command cannot be nil");
  // The root is extracted on its own so root_command holds the whole tree, while commands also
  // holds the root under its path.
  auto rootRecord = extractor_.ExtractMetadata(root);
  if (!rootRecord.ok()) return Error::Wrap(rootRecord.error(), "failed to extract root command metadata");
  DocumentationManifest m;
  if (Error err = BuildCommandMap(extractor_, *root, m)) return Error::Wrap(err, "failed to build command map");
  m.statistics = GenerateStatistics(m);
  m.version = kManifestFormatVersion;
  m.generated_at = base::Time::Now();
  m.quodra_version = version;
  m.root_command = std::move(*rootRecord);
  return m;
}

Error ManifestGenerator::WriteManifest(const DocumentationManifest& manifest, const std::string& path) const {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name such as "manifest.json" has an empty parent path; "." keeps MakeDirs from
  // being called with an empty string.
  if (dir.empty()) dir = ".";
  if (Error err = base::MakeDirs(dir, 0755)) return Error::Wrapf(err, "failed to create output directory {}", dir);
  // The format is checked only after the directory exists, so an unsupported format still leaves
  // the directory behind; "JSON" and "Json" pass as "json".
  if (base::ToLowerASCII(outputFormat) != "json") return Error::Format("unsupported output format: {}", outputFormat);
  const std::string text = base::WriteJSON(base::EncodeJSON(manifest), 2);
  if (Error err = base::WriteFileAtomic(path, text, 0644)) {
    return Error::Wrapf(err, "failed to write manifest to {}", path);
  }
  return {};
}

}  // namespace quodra::cli::docs
