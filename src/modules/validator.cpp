/*
 * Validates a module directory. It lists the configuration files directly in the directory, parses
 * each one in name order, and turns error diagnostics and schema problems into ValidationErrors.
 * CheckSchema handles one parsed file and appends to the shared error list. The summary tallies
 * are derived from the finished list only after every file is handled, so they also count the
 * error for a directory without files.
 */
#include "modules/validator.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"
#include "hcl/variables.h"
#include "platform/hcl/parser.h"

namespace quodra::modules {

namespace fs = std::filesystem;
namespace phcl = platform::hcl;
using base::Error;

namespace {

bool IsConfigurationFile(const std::string& name) {
  // The name must be longer than the suffix, so a file named just ".qd" is skipped. The test is
  // case-sensitive, so "main.QD" is skipped as well.
  auto ends = [&](std::string_view ext) {
    return name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0;
  };
  return ends(".qd") || ends(".hcl");
}

// The schema errors of one parsed file: variable types and output values.
void CheckSchema(const phcl::File& file, const std::string& name, const hcl::VariableManager& types,
                 std::vector<ValidationError>& errors) {
  // Turns a source range into its start position through the file's map. That position is the line
  // and column reported.
  auto at = [&](phcl::SrcRange r) { return file.map().Resolve(r).start; };
  for (const phcl::Block& block : file.body().blocks) {
    // An unlabeled block gives an empty label, so its message reads variable "".
    const std::string label = block.labels.size() > 0 ? std::string(block.labels[0]) : std::string();
    if (block.type == "variable") {
      const phcl::Attribute* type = block.body->FindAttribute("type");
      // A variable without a type attribute passes; only an explicit type is evaluated.
      if (type == nullptr) continue;
      auto constraint = types.evaluateTypeExpression(*type->expr);
      if (constraint.ok()) continue;
      phcl::Pos pos = at(type->range);
      errors.push_back({"SCHEMA_ERROR",
                        fmt::format("variable \"{}\" has an invalid type: {}", label, constraint.error()),
                        name, static_cast<int>(pos.line), static_cast<int>(pos.column), "error", "schema",
                        "Use a type such as string, number, bool, list(string) or map(any)"});
    } else if (block.type == "output" && block.body->FindAttribute("value") == nullptr) {
      // A missing value attribute has no position of its own, so the error points at the block's
      // type keyword.
      phcl::Pos pos = at(block.typeRange);
      errors.push_back({"SCHEMA_ERROR", fmt::format("output \"{}\" has no value", label), name,
                        static_cast<int>(pos.line), static_cast<int>(pos.column), "error", "schema",
                        "Add a value attribute to the output"});
    }
  }
}

}  // namespace

base::Result<ValidationResult> ValidateModuleDirectory(const std::string& dir) {
  ValidationResult result;
  // Cleaning the path first means a trailing slash, as in "mods/net/", still names the module
  // "net" rather than an empty string.
  result.Module = fs::path(base::CleanPath(dir)).filename().string();

  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overloads stop the loop at the first failure, including a failed
  // is_regular_file on a single entry. Such a failure fails the whole call at the check below.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (IsConfigurationFile(name) && it->is_regular_file(ec)) names.push_back(name);
  }
  if (ec) return Error::Format("failed to read module directory: open {}: {}", dir, ec.message());
  // Sorting makes the file order, and so the error order, independent of the order the directory
  // lists its entries in.
  std::sort(names.begin(), names.end());

  // One VariableManager for the directory serves the type checks of every file.
  const hcl::VariableManager types = hcl::NewVariableManager(dir);
  for (const std::string& name : names) {
    ++result.Summary.TotalFiles;
    // The error count before this file shows afterwards whether the file added any errors, which
    // decides ValidatedFiles.
    const size_t before = result.Errors.size();
    auto text = base::ReadFile(base::JoinPath(dir, name));
    if (!text.ok()) {
      result.Errors.push_back({"SYNTAX_ERROR", fmt::format("failed to read file: {}", text.error()), name, 0, 0,
                               "error", "syntax", ""});
      continue;
    }
    phcl::Diagnostics diags;
    auto file = phcl::ParseConfig(std::move(text).value(), name, diags);
    for (const phcl::Diagnostic& d : diags) {
      // Only error-severity diagnostics are reported; diagnostics of lower severity are dropped
      // and do not become warnings.
      if (d.severity != phcl::Severity::kError) continue;
      ValidationError e{"SYNTAX_ERROR", d.detail.empty() ? d.summary : d.summary + ": " + d.detail, name, 0, 0,
                        "error", "syntax", ""};
      if (d.subject) {
        e.Line = static_cast<int>(d.subject->start.line);
        e.Column = static_cast<int>(d.subject->start.column);
      }
      result.Errors.push_back(std::move(e));
    }
    // Schema checks still run on a file whose parse reported errors, so one file can add both
    // syntax and schema errors.
    CheckSchema(*file, name, types, result.Errors);
    if (result.Errors.size() == before) ++result.Summary.ValidatedFiles;
  }
  if (names.empty()) {
    result.Errors.push_back({"NO_CONFIGURATION_FILES",
                             fmt::format("no .qd or .hcl files found in {}", dir), "", 0, 0, "error", "schema",
                             "Add the module's configuration, such as main.qd"});
  }

  // Tallied after the loop, so the NO_CONFIGURATION_FILES error (category schema) counts in
  // SchemaErrors. A file with one parse error and one output without value gives SyntaxErrors 1,
  // SchemaErrors 1, ErrorCount 2.
  for (const ValidationError& e : result.Errors) {
    if (e.Category == "syntax") ++result.Summary.SyntaxErrors;
    if (e.Category == "schema") ++result.Summary.SchemaErrors;
  }
  result.Summary.ErrorCount = static_cast<int>(result.Errors.size());
  result.Summary.WarningCount = static_cast<int>(result.Warnings.size());
  // Validity depends on errors alone; warnings never make a module invalid.
  result.Valid = result.Errors.empty();
  return result;
}

}  // namespace quodra::modules
