// Formatting SQL files in place (`sql fmt`): finding the files, formatting
// one file, rebuilding it around its front matter and the line difference.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "sql/formatter.h"
#include "sql/processor.h"

namespace quodra::sql {

// "formatted", "unchanged" or "error".
using FormatStatus = std::string;

struct SQLFormatResult {
  std::string FilePath;
  FormatStatus Status = "error";
  base::Error Error;
  std::string OriginalContent;
  std::string FormattedContent;
  std::string Diff;  // only with the diff option
};

struct SQLFormatSummary {
  int TotalFiles = 0;
  int Formatted = 0;
  int Unchanged = 0;
  int Errors = 0;
  std::vector<SQLFormatResult> Results;
};

struct FormatFileOptions {
  bool check = false;
  bool diff = false;
  bool write = true;
  bool recursive = false;
};

// The SQL files to format: the named path (a directory is searched, a file
// must end in ".sql": "target not found: P", "not a SQL file: P"), or the
// default directories views, procedures, functions, tests and macros under
// `workDir` (a directory that cannot be searched is logged and skipped).
// A search takes "*.sql" directly inside the directory, sorted, or with
// `recursive` every non-directory ending in ".sql" in the tree, in lexical
// order, without following symbolic links to directories.
base::Result<std::vector<std::string>> FindFilesToFormat(const std::string& workDir,
                                                         const std::vector<std::string>& args,
                                                         bool recursive);

// Formats one file and, when it changed and writing is on and checking
// off, rewrites it atomically with mode 0644. A file whose front matter
// cannot be read is an error and left untouched.
SQLFormatResult FormatSingleFile(const SQLFileProcessor& processor, const SQLFormatter& formatter,
                                 const std::string& path, const FormatFileOptions& options);

// The file rebuilt: its front matter exactly as written (the lines before
// the first delimiter, both delimiters and every line between them), or
// "---\nname: \n---\n" for a file without a closed front matter; then an
// empty line and the formatted SQL ending with a line feed.
std::string ReconstructSQLFile(const std::string& content, const std::string& formattedSQL);

// The line-by-line difference at equal positions ("-old", "+new").
std::string GenerateDiff(const std::string& oldContent, const std::string& newContent,
                         const std::string& path);

}  // namespace quodra::sql
