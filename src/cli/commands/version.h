// The `version` command.
#pragma once

#include <memory>

#include "cli/version_info.h"
#include "log/run_log.h"
#include "platform/cli/command.h"

namespace quodra::cli::commands {

// Prints "Quodra v<Version> (build <BuildNumber>) <Platform>", or with
// --detailed the six build values. Without `info` the command reports
// "unknown" for every value. Always succeeds.
std::unique_ptr<platform::cli::Command> NewVersionCommand(const VersionInfo* info,
                                                          log::RunLogger* logger);

}  // namespace quodra::cli::commands
