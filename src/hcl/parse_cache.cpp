#include "hcl/parse_cache.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "base/format.h"
#include "platform/hcl/parser.h"

namespace quodra::hcl {

namespace phcl = platform::hcl;

namespace {

struct Entry {
  std::string src;
  std::shared_ptr<const phcl::ParsedFile> parsed;
};

std::mutex& CacheMutex() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, Entry>& Cache() {
  static auto* cache = new std::map<std::string, Entry>();
  return *cache;
}

}  // namespace

std::shared_ptr<const phcl::ParsedFile> ParseCached(const std::string& src,
                                                    const std::string& filename) {
  {
    std::lock_guard<std::mutex> lock(CacheMutex());
    auto it = Cache().find(filename);
    if (it != Cache().end() && it->second.src == src) return it->second.parsed;
  }
  // Parse outside the lock so other files are not held up; two threads
  // racing on the same new bytes both parse and the last one stored wins,
  // which is harmless since the results are equal.
  auto parsed = std::make_shared<phcl::ParsedFile>();
  parsed->file = phcl::ParseConfig(src, filename, parsed->diags);
  std::shared_ptr<const phcl::ParsedFile> shared = std::move(parsed);
  std::lock_guard<std::mutex> lock(CacheMutex());
  Cache()[filename] = Entry{src, shared};
  return shared;
}

phcl::ParsedFile ParseFileCached(const std::string& path) {
  base::Result<std::string> src = base::ReadFile(path);
  if (!src.ok()) {
    phcl::ParsedFile failed;
    failed.diags.AddError(
        "Failed to read file",
        fmt::format("The configuration file {} could not be read.", base::Quote(path)), std::nullopt);
    return failed;
  }
  return *ParseCached(src.value(), path);
}

void ClearParseCache() {
  std::lock_guard<std::mutex> lock(CacheMutex());
  Cache().clear();
}

}  // namespace quodra::hcl
