// A process-wide cache of parsed configuration files.
//
// One command run reads the same project file on several roads (settings,
// resources, governance objects, variables, locals, outputs). Each road asks
// here instead of parsing on its own: the tree is parsed once and shared for
// as long as the file's bytes stay the same. A file whose bytes changed is
// parsed again and replaces the earlier entry for that name.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "platform/hcl/file_cache.h"

namespace quodra::hcl {

// Parses `src` under `filename`, or returns the earlier result for the same
// name and identical bytes. The result (tree and diagnostics) is shared and
// never changes. Safe to call from several threads.
std::shared_ptr<const platform::hcl::ParsedFile> ParseCached(const std::string& src,
                                                             const std::string& filename);

// Reads the file at `path` and parses it through ParseCached. A file that
// cannot be read gives one error diagnostic ("Failed to read file"), like
// platform::hcl::Parser::ParseHCLFile, and is not cached.
platform::hcl::ParsedFile ParseFileCached(const std::string& path);

// The text of the file at `path`: the held text while a FileHold holds it,
// otherwise the file as it is on disk now.
base::Result<std::string> ReadFileCached(const std::string& path);

// Holds the text of one file for a command run: while it lives, every read
// of that path through this cache (ReadFileCached, ParseFileCached) is
// served from the text read once, without opening the file again. One hold
// per path at a time; the text is dropped when the hold goes.
class FileHold {
 public:
  // Reads the file at `path` once. Errors are base::ReadFile's.
  static base::Result<std::unique_ptr<FileHold>> Read(const std::string& path);
  FileHold(const FileHold&) = delete;
  FileHold& operator=(const FileHold&) = delete;
  ~FileHold();

 private:
  explicit FileHold(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Drops every entry (for tests and long-lived processes).
void ClearParseCache();

}  // namespace quodra::hcl
