// The parser with its cache of parsed files.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/hcl/ast.h"
#include "platform/hcl/diagnostic.h"

namespace quodra::platform::hcl {

// One parse: the file (possibly partial when there are errors; null only
// when the file could not be read) and its diagnostics.
struct ParsedFile {
  std::shared_ptr<const File> file;
  Diagnostics diags;
};

// Parses configuration files and remembers each result under its file name:
// asking again for a name returns the first result without reading or
// parsing anything, diagnostics included, so a file that failed to parse
// keeps failing with the same diagnostics. Entries are never dropped. One
// Parser serves one thread.
class Parser {
 public:
  // Parses `src` under `filename`, or returns the entry cached under that
  // name (`src` is then ignored).
  const ParsedFile& ParseHCL(std::string src, const std::string& filename);

  // Reads and parses the file at `path`, cached under `path`. A file that
  // cannot be read gives one error diagnostic ("Failed to read file") and no
  // cache entry, so a later request reads it again.
  ParsedFile ParseHCLFile(const std::string& path);

  // The cached entry for `filename`, or null.
  const ParsedFile* Cached(const std::string& filename) const;

  // Every cached entry by file name.
  const std::map<std::string, ParsedFile>& Files() const { return files_; }

 private:
  std::map<std::string, ParsedFile> files_;
};

}  // namespace quodra::platform::hcl
