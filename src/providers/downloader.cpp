/*
 * Locates installed provider executables under a cache directory, and NewProviderDownloader
 * chooses that directory from HOME. Both queries reach the bin directory through BinDir and apply
 * the shared provider-name rule. The listing uses it to filter files, and the path lookup uses it
 * to refuse a name before building a path.
 */
#include "providers/downloader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/path.h"
#include "providers/naming.h"

namespace quodra::providers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBinaryPrefix = "quodra-provider-";

}  // namespace

ProviderDownloader::ProviderDownloader(std::string cacheDir) : cacheDir(std::move(cacheDir)) {}

ProviderDownloader NewProviderDownloader() {
  const char* home = std::getenv("HOME");
  std::string base = home != nullptr && *home != '\0' ? base::JoinPath(home, ".quodra")
                                                      : std::string(".quodra");
  return ProviderDownloader(base::JoinPath(base, "providers"));
}

std::string ProviderDownloader::BinDir() const { return base::JoinPath(cacheDir, "bin"); }

std::string ProviderDownloader::GetPlatform() const { return providers::GetPlatform(); }

base::Result<std::vector<std::string>> ProviderDownloader::ListInstalledProviders() const {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(BinDir(), ec);
  if (ec == std::errc::no_such_file_or_directory) return names;
  std::vector<fs::directory_entry> entries;
  // Entries are gathered before the error check, so a failure partway through the read drops the
  // partial list and returns an error.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec) {
    return base::Error::Format("failed to read provider directory: open {}: {}", BinDir(),
                               ec.message());
  }
  std::vector<std::string> files;
  for (const auto& entry : entries) {
    std::error_code typeErr;
    // The entry itself, as listed: a symbolic link counts as a file.
    if (entry.symlink_status(typeErr).type() == fs::file_type::directory) continue;
    std::string file = entry.path().filename().string();
    if (!file.starts_with(kBinaryPrefix)) continue;
    files.push_back(std::move(file));
  }
  // Sorting full file names gives the same order as sorting the stripped names, because every kept
  // name shares the prefix.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::string name = file.substr(kBinaryPrefix.size());
    // An error from the name rule means the suffix is refused, so that file is left out without a
    // message.
    if (ValidateProviderName(name)) continue;
    names.push_back(std::move(name));
  }
  return names;
}

base::Result<std::string> ProviderDownloader::GetProviderPath(const std::string& name) const {
  QUODRA_RETURN_IF_ERROR(ValidateProviderName(name));
  std::string path = base::JoinPath(BinDir(), ProviderBinaryName(name));
  struct stat st;
  // stat follows symbolic links, so a link to a missing file reports "not installed". The file's
  // type and mode are not checked here.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Error::Format("provider {} not installed", name);
    return base::Error::Format("failed to access provider: stat {}: {}", path, std::strerror(errno));
  }
  return path;
}

}  // namespace quodra::providers
