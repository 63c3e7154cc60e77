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

// The texts of the files held by a FileHold, by path.
std::map<std::string, std::string>& Held() {
  static auto* held = new std::map<std::string, std::string>();
  return *held;
}

}  // namespace

base::Result<std::string> ReadFileCached(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(CacheMutex());
    if (auto it = Held().find(path); it != Held().end()) return it->second;
  }
  return base::ReadFile(path);
}

base::Result<std::unique_ptr<FileHold>> FileHold::Read(const std::string& path) {
  QUODRA_ASSIGN_OR_RETURN(std::string text, base::ReadFile(path));
  std::unique_ptr<FileHold> hold(new FileHold(path));
  std::lock_guard<std::mutex> lock(CacheMutex());
  Held()[path] = std::move(text);
  return hold;
}

FileHold::~FileHold() {
  std::lock_guard<std::mutex> lock(CacheMutex());
  Held().erase(path_);
}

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
  base::Result<std::string> src = ReadFileCached(path);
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
