/*
 * Caches parse results by file name in a std::map. ParseHCLFile checks Cached, reads the file and
 * hands the text to ParseHCL, which stores the new entry.
 */
#include "platform/hcl/file_cache.h"

#include <fmt/format.h>

#include "base/file.h"
#include "base/format.h"
#include "platform/hcl/parser.h"

namespace quodra::platform::hcl {

const ParsedFile& Parser::ParseHCL(std::string src, const std::string& filename) {
  auto it = files_.find(filename);
  if (it != files_.end()) return it->second;
  ParsedFile parsed;
  parsed.file = ParseConfig(std::move(src), filename, parsed.diags);
  // The returned reference stays valid as more entries are added, since inserting into a std::map
  // does not invalidate references to its elements.
  return files_.emplace(filename, std::move(parsed)).first->second;
}

ParsedFile Parser::ParseHCLFile(const std::string& path) {
  // A hit is returned as a copy of the entry, and the parsed file is shared through its
  // shared_ptr.
  if (const ParsedFile* cached = Cached(path)) return *cached;
  base::Result<std::string> src = base::ReadFile(path);
  if (!src.ok()) {
    ParsedFile failed;
    failed.diags.AddError(
        "Failed to read file",
        fmt::format("The configuration file {} could not be read.", base::Quote(path)), std::nullopt);
    // A read failure returns without touching files_.
    return failed;
  }
  return ParseHCL(std::move(src).value(), path);
}

const ParsedFile* Parser::Cached(const std::string& filename) const {
  auto it = files_.find(filename);
  return it == files_.end() ? nullptr : &it->second;
}

}  // namespace quodra::platform::hcl
