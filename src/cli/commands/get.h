// The `get` command: finds the project's configuration files, collects
// their `module` blocks and has the module manager resolve and load each
// module (local directories, Git repositories cloned into the module
// cache), printing one line per module and a summary.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "hcl/module_manager.h"
#include "log/run_log.h"
#include "platform/cli/command.h"

namespace quodra::cli::commands {

// One discovered module as the command reports it; Version is "latest"
// when the module block gives none.
struct ModuleInfo {
  std::string Name;
  std::string Source;
  std::string Version;
};

std::unique_ptr<platform::cli::Command> NewGetCommand(log::RunLogger* logger);

// The configuration files of the tree below `dir`, depth first, the entries
// of each directory in byte order of their names. Below `dir`, dot-named
// entries are passed over and "vendor" and "node_modules" are not entered;
// symbolic links are never followed. Files ending in ".qd" or ".hcl" (exact
// letter case) are taken. An unreadable directory, or a `dir` that does not
// exist, ends the walk with its error.
base::Result<std::vector<std::string>> findConfigurationFiles(const std::string& dir);

// Prepares one module: without `update`, a module whose configuration the
// manager already holds is done; otherwise the manager loads it (a Git
// repository already cached is brought up to date with `update`). Error:
// "failed to load module: ...".
base::Error processModule(const base::Context& ctx, hcl::ModuleManager& manager, const std::string& name,
                          bool update);

}  // namespace quodra::cli::commands
