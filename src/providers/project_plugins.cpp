/*
 * Turns the installer's lock file into a pinned-provider source; each entry carries a check of its
 * file against the recorded hash.
 */
#include "providers/project_plugins.h"

#include <sys/stat.h>

#include "providers/installer.h"

namespace quodra::providers {

rpc::PinnedProviderSource InstalledProviderSource(std::string workingDir) {
  return [workingDir = std::move(workingDir)]() -> base::Result<std::vector<rpc::PinnedProvider>> {
    // The lock file is read anew on every call of the source, not when the source is made.
    QUODRA_ASSIGN_OR_RETURN(auto manager, NewProviderManager(workingDir));
    std::vector<rpc::PinnedProvider> pinned;
    for (const auto& [name, entry] : manager->ListInstalledProviders()) {
      struct stat st;
      if (entry.Hash.empty() || entry.Path.empty() || ::stat(entry.Path.c_str(), &st) != 0) continue;
      // The check captures path and hash by value, so it stays usable after manager and its
      // entries are gone.
      pinned.push_back({name, entry.Path, [path = entry.Path, hash = entry.Hash] { return VerifyFileHash(path, hash); }});
    }
    return pinned;
  };
}

std::shared_ptr<rpc::PluginManager> NewProjectPluginManager() {
  return std::make_shared<rpc::PluginManager>(nullptr, InstalledProviderSource("."));
}

}  // namespace quodra::providers
