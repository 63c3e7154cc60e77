#include "rpc/discovery.h"

#include <glob.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/path.h"
#include "base/strings.h"

namespace quodra::rpc {

namespace {

std::string Getenv(const char* name) {
  const char* v = ::getenv(name);
  return v != nullptr ? v : "";
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<std::string> ProviderSearchDirectories() {
  std::vector<std::string> dirs = {"./bin", "."};
  if (std::string home = Getenv("HOME"); !home.empty()) {
    dirs.push_back(base::JoinPath(home, ".quodra/providers/bin"));
  }
  if (std::string path = Getenv("PATH"); !path.empty()) {
    for (auto& entry : base::Split(path, ":")) dirs.push_back(std::string(entry));
  }
  return dirs;
}

base::Result<std::vector<std::string>> GlobProviderBinaries(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return std::vector<std::string>{};
  std::string pattern = base::JoinPath(dir, std::string(kProviderBinaryPrefix) + "*");
  glob_t g{};
  int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
  std::vector<std::string> matches;
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) matches.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  if (rc == GLOB_NOSPACE) {
    return base::Error::New("failed to glob provider binaries: out of memory");
  }
  // GLOB_NOMATCH is an empty result; unreadable directories are skipped
  // (GLOB_ERR is not set), so GLOB_ABORTED does not arise.
  std::sort(matches.begin(), matches.end());
  return matches;
}

std::string ProviderNameFromPath(std::string_view path) {
  std::string_view name = BaseName(path);
  if (name.starts_with(kProviderBinaryPrefix)) name.remove_prefix(kProviderBinaryPrefix.size());
  return std::string(name);
}

}  // namespace quodra::rpc
