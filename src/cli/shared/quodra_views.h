// The governance views `providers quodra` and `state quodra`: command
// groups whose `implementations` views print the (empty) list of data-object
// implementations as a table or JSON, and whose other views refuse with a
// fixed error. Without a subcommand each group prints its help.
#pragma once

#include <memory>

#include "log/run_log.h"
#include "platform/cli/command.h"

namespace quodra::cli::shared {

std::unique_ptr<platform::cli::Command> NewQuodraProviderCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewQuodraStateCommand(log::RunLogger* logger);

}  // namespace quodra::cli::shared
