/*
 * Implements `sql validate`. It collects the SQL files to check, either from explicit arguments or
 * from the project's standard SQL directories, runs them through SimpleValidateFiles with a plain
 * SQLFileProcessor, and prints a summary. The command fails when the summary holds any error, or,
 * in strict mode, any warning; otherwise it logs the totals and succeeds.
 */
#include <fmt/ostream.h>

#include "cli/sql/common.h"
#include "cli/sql/sql.h"
#include "log/logger.h"
#include "sql/batch.h"

namespace quodra::cli::sql {

namespace {

using base::Error;
namespace qsql = ::quodra::sql;


// Filled by the command's flags. RunSQLValidate reads environment for its log line and strict both
// for validation and for the final result.
struct ValidateOptions {
  std::string environment;
  std::string config;
  bool schemaPreview = false;
  bool strict = false;
  bool showReferences = false;
};

// With no arguments, returns whatever FindSQLFiles finds under kProjectSQLDirs. Otherwise it
// resolves each argument against workDir and fails on the first one that does not exist, so a
// partial list is never returned.
base::Result<std::vector<std::string>> FilesToValidate(const std::vector<std::string>& args,
                                                       const std::string& workDir) {
  if (args.empty()) return qsql::FindSQLFiles(workDir, qsql::kProjectSQLDirs);
  std::vector<std::string> files;
  for (const std::string& arg : args) {
    std::string path = InWorkDir(workDir, arg);
    if (!Exists(path)) return Error::Format("SQL file not found: {}", path);
    files.push_back(std::move(path));
  }
  return files;
}

// Errors are listed before warnings. The success banner needs zero invalid files and no errors, so
// warnings alone still allow it.
void PrintValidationResults(std::ostream& out, const qsql::SQLValidationSummary& s) {
  fmt::print(out, "\n🔍 SQL Validation Results\n");
  fmt::print(out, "========================\n");
  fmt::print(out, "Total files: {}\n", s.TotalFiles);
  fmt::print(out, "Valid files: {}\n", s.ValidFiles);
  fmt::print(out, "Invalid files: {}\n", s.InvalidFiles);
  fmt::print(out, "Warnings: {}\n", s.Warnings.size());
  fmt::print(out, "Errors: {}\n", s.Errors.size());
  if (!s.Errors.empty()) {
    fmt::print(out, "\n❌ Errors:\n");
    for (const std::string& e : s.Errors) fmt::print(out, "  • {}\n", e);
  }
  if (!s.Warnings.empty()) {
    fmt::print(out, "\n⚠️  Warnings:\n");
    for (const std::string& w : s.Warnings) fmt::print(out, "  • {}\n", w);
  }
  if (s.InvalidFiles == 0 && s.Errors.empty()) {
    fmt::print(out, "\n✅ All SQL files validated successfully!\n");
  }
}

// Errors are checked before warnings, so in strict mode with 2 errors and 3 warnings the returned
// message reports the 2 errors.
Error RunSQLValidate(std::ostream& out, const ValidateOptions& o,
                     const std::vector<std::string>& args) {
  log::Info("Starting SQL validation", "environment", o.environment);
  auto wd = WorkingDirectory();
  if (!wd.ok()) return Error::Wrap(wd.error(), "failed to get working directory");
  const std::string& workDir = *wd;
  auto files = FilesToValidate(args, workDir);
  if (!files.ok()) return Error::Wrap(files.error(), "failed to determine files to validate");
  log::Info("Found SQL files to validate", "count", files->size());
  const qsql::SQLFileProcessor processor(workDir);
  const qsql::SQLValidationSummary summary = qsql::SimpleValidateFiles(processor, *files, o.strict);
  PrintValidationResults(out, summary);
  // Flushed so the whole report is written before any failure is returned.
  out.flush();
  if (!summary.Errors.empty()) {
    return Error::Format("SQL validation failed with {} errors", summary.Errors.size());
  }
  if (o.strict && !summary.Warnings.empty()) {
    return Error::Format("SQL validation failed with {} warnings (strict mode)",
                         summary.Warnings.size());
  }
  log::Info("SQL validation completed successfully", "total_files", summary.TotalFiles,
            "valid_files", summary.ValidFiles, "warnings", summary.Warnings.size());
  return {};
}

}  // namespace

std::unique_ptr<platform::cli::Command> NewSQLValidateCommand() {
  auto cmd = std::make_unique<platform::cli::Command>("validate [sql-file]");
  cmd->Short = "Validate SQL files with resource references and metadata";
  cmd->Long =
      "Validate the project's SQL files: their YAML front matter, their body and\n"
      "the values of materialized, severity and language.\n\n"
      "Without arguments the files directly inside views/, procedures/,\n"
      "functions/, tests/ and macros/ are validated.\n\n"
      "Examples:\n"
      "  quodra sql validate\n"
      "  quodra sql validate views/daily_sales.sql --strict";
  // Any number of file arguments; zero means the standard project directories.
  cmd->Args = platform::cli::ArbitraryArgs();
  auto o = std::make_shared<ValidateOptions>();
  auto& flags = cmd->Flags();
  flags.StringVar(&o->environment, "environment", "e", "", "Target environment (dev, staging, prod)");
  flags.StringVar(&o->config, "config", "c", "main.qd", "Configuration file path");
  flags.BoolVar(&o->schemaPreview, "schema-preview", "", false,
                "Preview resolved schemas for each SQL file");
  flags.BoolVar(&o->strict, "strict", "", false, "Treat warnings as errors");
  flags.BoolVar(&o->showReferences, "show-references", "", false,
                "Show all resource references found in SQL files");
  // Reads the shared options at call time, after flag parsing has filled them.
  cmd->Run = [o](platform::cli::Command& c, const std::vector<std::string>& args) {
    return RunSQLValidate(c.OutOrStdout(), *o, args);
  };
  return cmd;
}

}  // namespace quodra::cli::sql
