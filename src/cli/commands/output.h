// The `output` command: shows the values of the output blocks of a
// project's configuration file, evaluated with the project's variables and
// the resources the stored state records as created, as text, JSON or the
// bare value of one output. It only reads files.
#pragma once

#include <memory>

#include "log/run_log.h"
#include "platform/cli/command.h"

namespace quodra::cli::commands {

std::unique_ptr<platform::cli::Command> NewOutputCommand(log::RunLogger* logger);

}  // namespace quodra::cli::commands
