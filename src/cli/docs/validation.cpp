// The documentation checks of a manifest and their JSON report.
#include <optional>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "cli/docs/manifest.h"

namespace quodra::cli::docs {

// command_path is always written, empty for manifest-level issues, while context is dropped when
// empty.
QUODRA_JSON_FIELDS(ValidationIssue, Always("type", &T::type), Always("severity", &T::severity),
                   Always("message", &T::message), Always("command_path", &T::command_path),
                   OmitEmpty("context", &T::context));

namespace {

// The JSON shape of an exported report; it is built fresh by ExportValidationReport and read
// nowhere else.
struct ValidationReport {
  base::Time generated_at;
  std::int64_t total_issues = 0;
  std::map<std::string, std::int64_t> issues_by_severity;
  // Absent (null) when there are no issues.
  std::optional<std::vector<ValidationIssue>> issues;
};

QUODRA_JSON_FIELDS(ValidationReport, Always("generated_at", &T::generated_at),
                   Always("total_issues", &T::total_issues),
                   Always("issues_by_severity", &T::issues_by_severity), Always("issues", &T::issues));

}  // namespace

using base::Error;

std::vector<ValidationIssue> ManifestGenerator::ValidateManifest(const DocumentationManifest& m) const {
  std::vector<ValidationIssue> issues;
  const auto add = [&](std::string type, std::string severity, std::string message, std::string path) {
    issues.push_back({std::move(type), std::move(severity), std::move(message), std::move(path), {}});
  };
  // Manifest-level issues carry an empty command path.
  if (m.version.empty()) add("missing_version", "error", "Manifest is missing version information", "");
  if (m.quodra_version.empty()) {
    add("missing_quodra_version", "warning", "Manifest is missing Quodra version information", "");
  }
  for (const auto& [key, record] : m.commands) {
    // Per-record rules come first for each entry, in path order, so the issues of one command stay
    // together.
    for (ValidationIssue& issue : extractor_.ValidateMetadata(record)) issues.push_back(std::move(issue));
    if (key != record.path) {
      add("path_mismatch", "error", fmt::format("Command path mismatch: map key '{}' != command path '{}'", key, record.path),
          key);
    }
    for (const DocMetadata& child : record.subcommands) {
      // Child paths are rebuilt from the parent key: key "quodra docs" and child "generate" give
      // "quodra docs generate", matching the blank-separated path.
      const std::string childPath = key + " " + child.name;
      if (!m.commands.contains(childPath)) {
        add("missing_subcommand", "warning", fmt::format("Subcommand '{}' not found in commands map", childPath), key);
      }
    }
  }
  for (const auto& [category, paths] : m.categories) {
    for (const std::string& path : paths) {
      const auto it = m.commands.find(path);
      // A path listed under a category but absent from commands is an error; one present under a
      // different category is only a warning.
      if (it == m.commands.end()) {
        add("category_orphan", "error",
            fmt::format("Category '{}' references non-existent command '{}'", category, path), path);
      } else if (it->second.category != category) {
        add("category_mismatch", "warning",
            fmt::format("Command '{}' in category '{}' but has category '{}'", path, category, it->second.category),
            path);
      }
    }
  }
  return issues;
}

Error ManifestGenerator::ExportValidationReport(const std::vector<ValidationIssue>& issues,
                                                const std::string& path) const {
  ValidationReport report;
  report.generated_at = base::Time::Now();
  report.total_issues = static_cast<std::int64_t>(issues.size());
  // Counts per severity text as given: two warnings and one error give {"error": 1, "warning": 2}.
  for (const ValidationIssue& issue : issues) ++report.issues_by_severity[issue.severity];
  // Left unset for an empty list, which the field table writes as null.
  if (!issues.empty()) report.issues = issues;
  const std::string text = base::WriteJSON(base::EncodeJSON(report), 2);
  // The parent directory must already exist; unlike WriteManifest, nothing creates it here.
  if (Error err = base::WriteFileAtomic(path, text, 0644)) {
    return Error::Wrapf(err, "failed to write validation report to {}", path);
  }
  return {};
}

}  // namespace quodra::cli::docs
