// The `state` command group. Its subcommands join it as they are built;
// the governance view `quodra` is hung under it at start-up.
#pragma once

#include <memory>

#include "log/run_log.h"
#include "platform/cli/command.h"

namespace quodra::cli::commands {

// The group has no action of its own: alone, or followed by a word that
// names none of its subcommands, it prints its help.
std::unique_ptr<platform::cli::Command> NewStateCommand(log::RunLogger* logger);

}  // namespace quodra::cli::commands
