/*
 * Finds provider executables on disk. ProviderSearchDirectories lists where to look,
 * ListProviderBinaries lists the prefix-matching entries of one directory, and
 * ProviderNameFromPath turns such a path back into a provider name.
 */
#include "rpc/discovery.h"

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>

#include "base/path.h"
#include "base/strings.h"

namespace quodra::rpc {

namespace {

std::string Getenv(const char* name) {
  const char* v = ::getenv(name);
  // An unset variable and an empty one both yield "", so callers treat them alike.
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
    // An empty entry, such as the one between "::", reaches ListProviderBinaries as "", which
    // lists nothing.
    for (auto& entry : base::Split(path, ":")) dirs.push_back(std::string(entry));
  }
  return dirs;
}

base::Result<std::vector<std::string>> ListProviderBinaries(const std::string& dir) {
  std::vector<std::string> matches;
  // An empty PATH entry names no directory.
  if (dir.empty()) return matches;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  // A missing or unreadable directory gives an empty list, not an error.
  if (!d) return matches;
  while (const dirent* entry = ::readdir(d.get())) {
    std::string_view name(entry->d_name);
    if (name.starts_with(kProviderBinaryPrefix)) matches.push_back(base::JoinPath(dir, name));
  }
  // readdir order depends on the filesystem; sorting makes the result the same on every run.
  std::sort(matches.begin(), matches.end());
  return matches;
}

std::string ProviderNameFromPath(std::string_view path) {
  std::string_view name = BaseName(path);
  // For example, "bin/quodra-provider-pg" gives "pg"; a name without the prefix is returned whole.
  if (name.starts_with(kProviderBinaryPrefix)) name.remove_prefix(kProviderBinaryPrefix.size());
  return std::string(name);
}

}  // namespace quodra::rpc
