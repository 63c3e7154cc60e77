// The reader of the home provider cache: the provider executables installed
// in ~/.quodra/providers/bin, one file "quodra-provider-NAME" per provider.
//
// Every call reads the directory afresh; the downloader keeps no state and
// creates nothing on disk.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace quodra::providers {

class ProviderDownloader {
 public:
  // `cacheDir` is the provider cache; the executables lie in its "bin".
  explicit ProviderDownloader(std::string cacheDir);

  // The names of the installed providers, in byte order of their file
  // names: every entry of bin that is not a directory and whose name is
  // "quodra-provider-" followed by a name the provider-name rule accepts
  // (so a bare "quodra-provider-" or a left-over "quodra-provider-x.tar.gz"
  // is not a provider). A missing directory gives an empty list; another
  // read failure gives "failed to read provider directory: CAUSE".
  base::Result<std::vector<std::string>> ListInstalledProviders() const;

  // The path of `name`'s executable when it exists. A name the
  // provider-name rule refuses fails with "invalid provider name: NAME"
  // before anything touches the disk. Errors: "provider NAME not installed"
  // when nothing exists there, "failed to access provider: CAUSE" on
  // another failure of the check.
  base::Result<std::string> GetProviderPath(const std::string& name) const;

  // The running system's platform key, e.g. "linux_amd64".
  std::string GetPlatform() const;

  const std::string& CacheDir() const { return cacheDir; }
  // cacheDir/bin.
  std::string BinDir() const;

 private:
  std::string cacheDir;
};

// The downloader over HOME/.quodra/providers, or the relative path
// .quodra/providers when HOME is unset or empty.
ProviderDownloader NewProviderDownloader();

}  // namespace quodra::providers
