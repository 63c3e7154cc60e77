// The root command `quodra` and the governance views hung under it.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/version_info.h"
#include "log/run_log.h"
#include "platform/cli/command.h"

namespace quodra::cli {

// Builds the root with every top-level command, then runs
// IntegrateQuodraProvider on it. `info` may be null (no --version then);
// `logger` may be null.
std::unique_ptr<platform::cli::Command> NewRootCommand(const VersionInfo* info,
                                                       log::RunLogger* logger);

// Hangs the governance views under `providers` and `state`, each only when
// that command exists, and logs what it did. Never fails.
base::Error IntegrateQuodraProvider(platform::cli::Command& root, log::RunLogger* logger);

// The child of `parent` named `name` (first in the sorted list), or null.
// Sorts the parent's children as a side effect.
platform::cli::Command* FindCommand(platform::cli::Command& parent, std::string_view name);

// Builds the root and runs the command line `args` (without the program
// name) with `ctx` as the commands' context.
base::Error Execute(const base::Context& ctx, const VersionInfo& info, log::RunLogger& logger,
                    const std::vector<std::string>& args);

}  // namespace quodra::cli
