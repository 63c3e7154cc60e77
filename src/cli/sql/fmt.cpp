/*
 * Implements `sql fmt`. It finds SQL files under the working directory (or under the one path
 * given) and formats each through a processor and formatter. It tallies a summary, prints it, and
 * turns check failures or per-file errors into a command error. The flags write straight into a
 * shared FmtOptions that the Run closure captures, so flag parsing must finish before Run reads
 * it.
 */
#include <fmt/ostream.h>

#include "cli/sql/common.h"
#include "cli/sql/sql.h"
#include "log/logger.h"
#include "sql/format_files.h"

namespace quodra::cli::sql {

namespace {

using base::Error;
namespace qsql = ::quodra::sql;

// files carries check, diff, write and recursive through to the per-file formatter; the widths go
// to the formatter itself.
struct FmtOptions {
  qsql::FormatFileOptions files;
  int tabWidth = 2;
  int lineWidth = 80;
};

void DisplayFormatResults(std::ostream& out, const qsql::SQLFormatSummary& s, const FmtOptions& o) {
  fmt::print(out, "\n📝 SQL Formatting Results\n");
  fmt::print(out, "=========================\n");
  fmt::print(out, "Total files: {}\n", s.TotalFiles);
  fmt::print(out, "Formatted: {}\n", s.Formatted);
  fmt::print(out, "Unchanged: {}\n", s.Unchanged);
  fmt::print(out, "Errors: {}\n", s.Errors);
  for (const qsql::SQLFormatResult& r : s.Results) {
    // Any status other than formatted or unchanged is shown as a failure, matching how the summary
    // counts it.
    const char* mark = r.Status == "formatted" ? "📝" : r.Status == "unchanged" ? "✅" : "❌";
    fmt::print(out, "  {} {}", mark, r.FilePath);
    if (r.Status == "error" && r.Error) fmt::print(out, " - {}", r.Error.message());
    fmt::print(out, "\n");
    if (o.files.diff && !r.Diff.empty()) fmt::print(out, "{}\n", r.Diff);
  }
  // The two success lines exclude each other: with errors neither prints, and with nothing
  // formatted and no errors the "properly formatted" line wins.
  if (s.Formatted == 0 && s.Errors == 0) {
    fmt::print(out, "\n✨ All files are properly formatted!\n");
  } else if (s.Errors == 0) {
    fmt::print(out, "\n✨ Formatting completed successfully!\n");
  }
  // The hint appears only with --check; the caller then also fails the run with the same count.
  if (o.files.check && s.Formatted > 0) {
    fmt::print(out, "\n⚠️  Some files need formatting. Run without --check to format them.\n");
  }
}

Error RunSQLFmt(std::ostream& out, const FmtOptions& o, const std::vector<std::string>& args) {
  // Only a negative tab width is refused; zero is accepted, and the line width is not checked.
  if (o.tabWidth < 0) {
    return Error::Format("invalid --tab-width {}: it must be zero or more", o.tabWidth);
  }
  log::Info("Starting SQL formatting");
  auto wd = WorkingDirectory();
  if (!wd.ok()) return Error::Wrap(wd.error(), "failed to get working directory");
  const qsql::SQLFileProcessor processor(*wd, std::make_shared<qsql::BasicResourceResolver>(),
                                         std::make_shared<qsql::BasicProviderSQLGenerator>());
  const qsql::SQLFormatter formatter(o.tabWidth, o.lineWidth);
  auto files = qsql::FindFilesToFormat(*wd, args, o.files.recursive);
  if (!files.ok()) return Error::Wrap(files.error(), "failed to find files to format");
  // Finding no files is a success with only a log line, even under --check.
  if (files->empty()) {
    log::Info("No SQL files found to format");
    return {};
  }
  log::Info("Found SQL files to format", "count", files->size());
  qsql::SQLFormatSummary summary;
  // TotalFiles is set up front; the three counters below always sum to it, because each result
  // lands in exactly one branch.
  summary.TotalFiles = static_cast<int>(files->size());
  for (const std::string& path : *files) {
    qsql::SQLFormatResult r = qsql::FormatSingleFile(processor, formatter, path, o.files);
    if (r.Status == "formatted") {
      ++summary.Formatted;
    } else if (r.Status == "unchanged") {
      ++summary.Unchanged;
    } else {
      ++summary.Errors;
    }
    summary.Results.push_back(std::move(r));
  }
  DisplayFormatResults(out, summary, o);
  // The check failure is tested before errors, so when both apply the message names only the files
  // that need formatting.
  if (o.files.check && summary.Formatted > 0) {
    return Error::Format("{} files need formatting", summary.Formatted);
  }
  // A file that could not be read, processed or written was not checked
  // nor formatted: the run fails so that CI does not pass it.
  if (summary.Errors > 0) return Error::Format("{} files could not be formatted", summary.Errors);
  return {};
}

}  // namespace

std::unique_ptr<platform::cli::Command> NewSQLFmtCommand() {
  auto cmd = std::make_unique<platform::cli::Command>("fmt [path]");
  cmd->Short = "Format SQL files with consistent style";
  cmd->Long =
      "Format SQL files to ensure consistent code style and readability.\n\n"
      "This command formats SQL files with:\n"
      "- Consistent indentation and spacing\n"
      "- Proper keyword capitalization\n"
      "- Aligned column lists and expressions\n"
      "- Clean line breaks and formatting\n"
      "- Preserved YAML front matter\n\n"
      "The formatter respects SQL dialects and maintains semantic correctness\n"
      "while improving readability and consistency across your SQL codebase.";
  cmd->Example =
      "  # Format all SQL files\n"
      "  quodra sql fmt\n\n"
      "  # Format specific file\n"
      "  quodra sql fmt views/customer_summary.sql\n\n"
      "  # Check formatting without modifying files\n"
      "  quodra sql fmt --check\n\n"
      "  # Show diff of formatting changes\n"
      "  quodra sql fmt --diff\n\n"
      "  # Format specific directory recursively\n"
      "  quodra sql fmt views/ --recursive";
  cmd->Args = platform::cli::MaximumNArgs(1);
  // The options live in a shared_ptr because the flag set keeps pointers into them, and the Run
  // lambda needs the same object after this function returns.
  auto o = std::make_shared<FmtOptions>();
  auto& flags = cmd->Flags();
  flags.BoolVar(&o->files.check, "check", "", false,
                "Check if files are formatted (exit code 1 if not)");
  flags.BoolVar(&o->files.diff, "diff", "", false, "Show formatting differences");
  flags.BoolVar(&o->files.write, "write", "w", true, "Write formatted content to files");
  flags.BoolVar(&o->files.recursive, "recursive", "r", false, "Format files recursively");
  flags.IntVar(&o->tabWidth, "tab-width", "", 2, "Tab width for indentation");
  flags.IntVar(&o->lineWidth, "line-width", "", 80, "Target line width");
  cmd->Run = [o](platform::cli::Command& c, const std::vector<std::string>& args) {
    return RunSQLFmt(c.OutOrStdout(), *o, args);
  };
  return cmd;
}

}  // namespace quodra::cli::sql
