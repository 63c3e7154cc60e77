// The documentation manifest of the whole command tree: one record per
// command path, the paths grouped by category, coverage statistics; its JSON
// file, its checks for documentation gaps, the JSON report of those checks
// and a Markdown summary.
//
// All JSON is written with two-space indentation and no trailing newline,
// map keys sorted, '<' '>' '&' escaped, times in RFC 3339 with up to nine
// fractional digits and the local offset.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "cli/docs/metadata.h"
#include "cli/version_info.h"
#include "platform/cli/command.h"

namespace quodra::cli::docs {

struct CoverageAnalysis {
  std::int64_t commands_with_examples = 0;
  std::int64_t commands_with_long_desc = 0;
  std::int64_t commands_with_categories = 0;
  double documentation_coverage = 0;  // percent, 0 to 100
  double example_coverage = 0;
};

struct ManifestStatistics {
  std::int64_t total_commands = 0;
  std::map<std::string, std::int64_t> commands_by_category;
  std::int64_t total_flags = 0;
  std::int64_t total_examples = 0;
  CoverageAnalysis coverage_analysis;
};

struct DocumentationManifest {
  std::string version;  // the manifest format, "1.0.0"
  base::Time generated_at;
  std::string quodra_version;
  DocMetadata root_command;
  // One entry per distinct command path, root included.
  std::map<std::string, DocMetadata> commands;
  // Category -> the paths that declare it, in walk order.
  std::map<std::string, std::vector<std::string>> categories;
  ManifestStatistics statistics;
};

class ManifestGenerator;
using GeneratorOption = std::function<void(ManifestGenerator&)>;

class ManifestGenerator {
 public:
  // The version is info->Version, or "dev" without `info`.
  explicit ManifestGenerator(const VersionInfo* info);

  // Applies extractor options (WithHiddenCommands, ...) before extraction.
  CommandMetadataExtractor& Extractor() { return extractor_; }

  // Extracts the root with its subtree, then walks the tree again (parent
  // before children, children in name order, hidden ones only when the
  // extractor includes them) recording each command under its path; a later
  // command of an already recorded path replaces the earlier record. Fails
  // only for a null root.
  base::Result<DocumentationManifest> GenerateManifest(platform::cli::Command* root) const;

  // Creates the parent directory of `path` (0755), then writes the manifest
  // as JSON (0644) when the output format is "json" in any letter case;
  // any other format fails with "unsupported output format: FORMAT" after
  // the directory was created.
  base::Error WriteManifest(const DocumentationManifest& manifest, const std::string& path) const;

  // The documentation gaps of `manifest`; never fails. Order: the manifest
  // rules, then per command entry its record rules (Extractor().
  // ValidateMetadata), path check and subcommand checks, then per category
  // its listed paths.
  std::vector<ValidationIssue> ValidateManifest(const DocumentationManifest& manifest) const;

  // The Markdown summary of `manifest`; never fails.
  std::string GenerateMarkdownSummary(const DocumentationManifest& manifest) const;

  // Writes the JSON validation report of `issues` to `path` (0644); creates
  // no directory. No issues give "issues": null.
  base::Error ExportValidationReport(const std::vector<ValidationIssue>& issues, const std::string& path) const;

  std::string version;
  std::string outputFormat = "json";
  // Accepted for callers that ask for statistics; they are always computed
  // and written.
  bool includeStats = true;

 private:
  CommandMetadataExtractor extractor_;
};

// A generator with the defaults and a fresh extractor, the options applied
// in order.
ManifestGenerator NewManifestGenerator(const VersionInfo* info, const std::vector<GeneratorOption>& options = {});

// Sets outputFormat.
GeneratorOption WithOutputFormat(std::string format);
// Sets includeStats.
GeneratorOption WithStatistics();

}  // namespace quodra::cli::docs
