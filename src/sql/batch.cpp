/*
 * Finds the SQL files in a project's directories and runs two batch passes over them through an
 * SQLFileProcessor. Validation gathers every problem into a summary and never stops early.
 * Rendering copies each processed file into a RenderedResult and stops at the first failure. Both
 * passes process each path afresh, in the order given, and FindSQLFiles supplies that order
 * directory by directory.
 */
#include "sql/batch.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/path.h"
#include "log/logger.h"

namespace quodra::sql {

namespace fs = std::filesystem;

std::vector<std::string> FindSQLFiles(const std::string& workDir,
                                      const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  for (const std::string& name : dirs) {
    const std::string dir = base::JoinPath(workDir, name);
    std::error_code ec;
    std::vector<std::string> names;
    // The error-code form keeps a missing or unreadable directory from throwing. The loop ends as
    // soon as `ec` is set, whether at opening or while stepping.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string file = it->path().filename().string();
      // Entries are filtered by name only, and a name of just ".sql" passes both checks.
      if (file.size() >= 4 && file.ends_with(".sql")) names.push_back(std::move(file));
    }
    // A listing that fails partway also drops the names already collected for that directory.
    if (ec) continue;
    std::sort(names.begin(), names.end());
    // Each path is the joined directory, "/", and the file name. std::sort orders by byte value,
    // so "B.sql" comes before "a.sql".
    for (const std::string& file : names) out.push_back(dir + "/" + file);
  }
  return out;
}

SQLValidationSummary SimpleValidateFiles(const SQLFileProcessor& processor,
                                         const std::vector<std::string>& paths, bool) {
  SQLValidationSummary s;
  s.TotalFiles = static_cast<int>(paths.size());
  for (const std::string& path : paths) {
    log::Debug("Validating SQL file", "file", path);
    // A processing failure becomes one error carrying the processor's message, and the file counts
    // invalid.
    auto file = processor.ProcessSQLFile(path);
    if (!file.ok()) {
      s.Errors.push_back(path + ": " + file.error().message());
      ++s.InvalidFiles;
      continue;
    }
    if (file->RawSQL.empty()) {
      s.Errors.push_back(path + ": empty SQL content");
      ++s.InvalidFiles;
      continue;
    }
    // The values the processor refuses, each an error of its own.
    const SQLFileMetadata& m = *file->Metadata;
    // Metadata is dereferenced without a check: a file the processor accepts is taken to carry it.
    std::vector<std::string> problems = InvalidValues(m);
    if (!problems.empty()) {
      for (const std::string& problem : problems) s.Errors.push_back(path + ": " + problem);
      // A file with two refused values adds two errors but only one to InvalidFiles.
      ++s.InvalidFiles;
      continue;
    }
    ++s.ValidFiles;
    // The missing-name warning is given only to files that passed every check above. The unnamed
    // third parameter plays no part in this loop.
    if (m.Name.empty()) s.Warnings.push_back(path + ": metadata missing 'name' field");
    log::Debug("SQL file validated successfully", "file", path);
  }
  return s;
}

base::Result<std::vector<RenderedResult>> SimpleRenderFiles(const SQLFileProcessor& processor,
                                                            const std::vector<std::string>& paths,
                                                            const std::string& provider,
                                                            const std::string& environment,
                                                            const std::string& schema,
                                                            const std::string&) {
  // An explicit schema wins. Otherwise, for example, environment "qa" falls through to "public".
  // The last, unnamed parameter is not read.
  std::string chosen = schema;
  if (chosen.empty()) {
    if (environment == "dev") {
      chosen = "dev_analytics";
    } else if (environment == "prod") {
      chosen = "analytics";
    } else if (environment == "staging") {
      chosen = "staging_analytics";
    } else {
      chosen = "public";
    }
  }
  std::vector<RenderedResult> out;
  for (const std::string& path : paths) {
    log::Debug("Rendering SQL file", "file", path);
    auto file = processor.ProcessSQLFile(path);
    // Results gathered for earlier paths are dropped along with the error.
    if (!file.ok()) return base::Error::Wrapf(file.error(), "failed to process {}", path);
    RenderedResult r;
    r.SourceFile = path;
    r.FileName = file->FileName;
    r.Metadata = file->Metadata;
    r.OriginalSQL = file->RawSQL;
    r.ResolvedSQL = file->RawSQL;
    r.Provider = provider;
    r.Environment = environment;
    r.Schema = chosen;
    r.ResourceRefs = file->ResourceRefs;
    out.push_back(std::move(r));
    log::Debug("SQL file rendered successfully", "file", path);
  }
  return out;
}

}  // namespace quodra::sql
