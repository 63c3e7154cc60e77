/*
 * Finds the .sql files to format and rewrites each one, keeping its front matter and replacing the
 * body with the formatter's output. FindFilesToFormat yields the paths, either from one argument
 * or from the fixed project folders. FormatSingleFile then reads a file, parses it with the
 * processor, formats its raw SQL and rebuilds the text with ReconstructSQLFile. It compares the
 * result with the original, and only a changed file gets a diff from GenerateDiff and an atomic
 * write.
 */
#include "sql/format_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "log/logger.h"
#include "sql/front_matter.h"

namespace quodra::sql {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

namespace {

// The entries of `dir` sorted by name, with whether each is a directory
// (symbolic links are not followed).
Result<std::vector<std::pair<std::string, bool>>> Entries(const std::string& dir) {
  std::error_code ec;
  std::vector<std::pair<std::string, bool>> out;
  // Iteration stops at the first error; the partial list is then dropped and "open <dir>:
  // <message>" is returned.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    // An entry whose type cannot be read counts as not a directory, because typeError is ignored.
    const bool isDir = it->symlink_status(typeError).type() == fs::file_type::directory;
    out.emplace_back(it->path().filename().string(), isDir);
  }
  if (ec) return Error::Format("open {}: {}", dir, ec.message());
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<std::string>> SearchDirectory(const std::string& dir, bool recursive) {
  std::vector<std::string> files;
  if (!recursive) {
    QUODRA_ASSIGN_OR_RETURN(auto entries, Entries(dir));
    for (const auto& [name, isDir] : entries) {
      if (name.ends_with(".sql")) files.push_back(base::JoinPath(dir, name));
    }
    return files;
  }
  // Depth-first in lexical order, as a walk of the tree reports it.
  struct Frame {
    std::string dir;
    std::vector<std::pair<std::string, bool>> entries;
    std::size_t next = 0;
  };
  QUODRA_ASSIGN_OR_RETURN(auto top, Entries(dir));
  std::vector<Frame> stack;
  stack.push_back(Frame{dir, std::move(top)});
  while (!stack.empty()) {
    // `f`, `name` and `isDir` refer into the stack, so none may be used after push_back, which can
    // move the frames.
    Frame& f = stack.back();
    if (f.next == f.entries.size()) {
      stack.pop_back();
      continue;
    }
    const auto& [name, isDir] = f.entries[f.next++];
    std::string path = base::JoinPath(f.dir, name);
    if (isDir) {
      // A subdirectory that cannot be opened fails the whole search, not just its branch.
      QUODRA_ASSIGN_OR_RETURN(auto entries, Entries(path));
      stack.push_back(Frame{std::move(path), std::move(entries)});
    } else if (path.ends_with(".sql")) {
      files.push_back(std::move(path));
    }
  }
  return files;
}

}  // namespace

Result<std::vector<std::string>> FindFilesToFormat(const std::string& workDir,
                                                   const std::vector<std::string>& args,
                                                   bool recursive) {
  if (!args.empty()) {
    // Only the first argument is used; a relative path is joined to workDir.
    const std::string path = args[0].starts_with("/") ? args[0] : base::JoinPath(workDir, args[0]);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Error::Format("target not found: {}", path);
    if (S_ISDIR(st.st_mode)) return SearchDirectory(path, recursive);
    if (path.ends_with(".sql")) return std::vector<std::string>{path};
    return Error::Format("not a SQL file: {}", path);
  }
  std::vector<std::string> files;
  for (const char* name : {"views", "procedures", "functions", "tests", "macros"}) {
    const std::string dir = base::JoinPath(workDir, name);
    struct stat st;
    // Only a missing folder is skipped silently. Any other stat error, or a plain file with the
    // folder's name, reaches SearchDirectory, whose error is logged and the folder skipped.
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) continue;
    auto found = SearchDirectory(dir, recursive);
    if (!found.ok()) {
      log::Warn("Failed to find files in directory", "dir", dir, "error", found.error());
      continue;
    }
    files.insert(files.end(), found->begin(), found->end());
  }
  return files;
}

// Closed front matter is kept byte for byte up to headerEnd, with a newline added if it lacks one;
// otherwise a stub header with an empty name is put in front. Then come one blank line and the
// SQL, ending in exactly one added newline when it has none, so "SELECT 1" ends the file as
// "\nSELECT 1\n".
std::string ReconstructSQLFile(const std::string& content, const std::string& formattedSQL) {
  const FrontMatterSplit split = SplitFrontMatter(content);
  std::string out;
  if (split.closed) {
    out = content.substr(0, split.headerEnd);
    if (out.empty() || out.back() != '\n') out += '\n';
  } else {
    out = "---\nname: \n---\n";
  }
  out += "\n";
  out += formattedSQL;
  if (formattedSQL.empty() || formattedSQL.back() != '\n') out += "\n";
  return out;
}

// Lines are compared by position, not aligned, so one inserted line shows every later line as
// changed. For example, "a\nb" against "a\nc" gives "-b\n+c\n". An empty line on either side is
// left out of the output.
std::string GenerateDiff(const std::string& oldContent, const std::string& newContent,
                         const std::string& path) {
  std::string out = "--- " + path + " (original)\n+++ " + path + " (formatted)\n";
  const std::vector<std::string> a = base::Split(oldContent, "\n");
  const std::vector<std::string> b = base::Split(newContent, "\n");
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string& x = i < a.size() ? a[i] : std::string();
    const std::string& y = i < b.size() ? b[i] : std::string();
    if (x == y) continue;
    if (!x.empty()) out += "-" + x + "\n";
    if (!y.empty()) out += "+" + y + "\n";
  }
  return out;
}

SQLFormatResult FormatSingleFile(const SQLFileProcessor& processor, const SQLFormatter& formatter,
                                 const std::string& path, const FormatFileOptions& options) {
  SQLFormatResult r;
  r.FilePath = path;
  log::Debug("Formatting SQL file", "file", path);
  auto content = base::ReadFile(path);
  if (!content.ok()) {
    r.Error = Error::Wrap(content.error(), "failed to read file");
    return r;
  }
  r.OriginalContent = std::move(*content);
  const ProcessedSQLFile file = processor.ProcessSQLContent(r.OriginalContent, path);
  // Missing metadata means the front matter could not be read; the first validation error, or a
  // fixed message, becomes the result's error.
  if (!file.Metadata) {
    r.Error = Error::New(file.ValidationErrors.empty() ? "front matter cannot be read"
                                                       : file.ValidationErrors.front());
    return r;
  }
  auto formatted = formatter.FormatSQL(file.RawSQL);
  if (!formatted.ok()) {
    r.Error = formatted.error();
    return r;
  }
  r.FormattedContent = ReconstructSQLFile(r.OriginalContent, *formatted);
  // An unchanged file gets no diff and is never written.
  if (r.FormattedContent == r.OriginalContent) {
    r.Status = "unchanged";
    return r;
  }
  r.Status = "formatted";
  if (options.diff) r.Diff = GenerateDiff(r.OriginalContent, r.FormattedContent, path);
  // Check mode never writes, even when write is also set. A failed write turns the status from
  // "formatted" into "error".
  if (options.write && !options.check) {
    if (Error err = base::WriteFileAtomic(path, r.FormattedContent, 0644)) {
      r.Status = "error";
      r.Error = Error::Wrap(err, "failed to write formatted file");
    }
  }
  return r;
}

}  // namespace quodra::sql
