// The plug-in manager of a command run in a project directory: besides the
// search directories, it starts the providers that the project's installer
// recorded in the working directory's lock file, each only after its file
// still has the recorded SHA-256.
#pragma once

#include <memory>
#include <string>

#include "rpc/plugin_manager.h"

namespace quodra::providers {

// The installer lock file's entries of `workingDir` whose executable exists
// and that carry a hash, in name order, each verified against its hash
// before it starts ("hash mismatch: ..."). A lock file that cannot be read
// fails with the installer's "failed to load provider lockfile: CAUSE"; a
// missing one gives no entries.
rpc::PinnedProviderSource InstalledProviderSource(std::string workingDir);

// A plug-in manager over InstalledProviderSource(".").
std::shared_ptr<rpc::PluginManager> NewProjectPluginManager();

}  // namespace quodra::providers
