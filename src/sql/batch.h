// The batch routines behind `sql validate` and `sql render`, and the search
// for a project's SQL files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "sql/processor.h"

namespace quodra::sql {

// The directories `validate` and `render` search, in this order.
inline const std::vector<std::string> kProjectSQLDirs = {"views", "procedures", "functions",
                                                         "tests", "macros"};

// The files "*.sql" directly inside each of `dirs` (joined to `workDir`),
// directory by directory, in name order within one. A directory that does
// not exist or cannot be listed adds nothing.
std::vector<std::string> FindSQLFiles(const std::string& workDir,
                                      const std::vector<std::string>& dirs);

struct SQLValidationSummary {
  int TotalFiles = 0;
  int ValidFiles = 0;
  // Files counted invalid; a file with several refused values adds one
  // error for each, so there may be more errors than invalid files.
  int InvalidFiles = 0;
  std::vector<std::string> Warnings;
  std::vector<std::string> Errors;
};

// Validates each file: an unreadable file, an empty body, or a
// `materialized`, `severity` or `language` outside the accepted values is
// an error (the file counts invalid, one error each); a missing name is a
// warning. Never fails. `strict` is applied by the caller.
SQLValidationSummary SimpleValidateFiles(const SQLFileProcessor& processor,
                                         const std::vector<std::string>& paths, bool strict);

struct RenderedResult {
  std::string SourceFile;
  std::string FileName;
  std::optional<SQLFileMetadata> Metadata;
  std::string OriginalSQL;
  std::string ResolvedSQL;  // the body again: references are not resolved
  std::string Provider;
  std::string Environment;
  std::string Schema;
  std::vector<std::string> ResourceRefs;
};

// Renders the files in order; the first unreadable file stops the batch
// with "failed to process PATH: cause". An empty schema is chosen by the
// environment ("dev_analytics", "analytics", "staging_analytics", else
// "public").
base::Result<std::vector<RenderedResult>> SimpleRenderFiles(const SQLFileProcessor& processor,
                                                            const std::vector<std::string>& paths,
                                                            const std::string& provider,
                                                            const std::string& environment,
                                                            const std::string& schema,
                                                            const std::string& workspace);

}  // namespace quodra::sql
