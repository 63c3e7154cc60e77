// The `scan` group: lightweight scanners that read the stored state and
// keep their findings in its enrichment block (or write them to a file).
#pragma once

#include <memory>

#include "log/run_log.h"
#include "platform/cli/command.h"

namespace quodra::cli::commands {

// `scan` with its scanners as subcommands; run alone it prints its help.
std::unique_ptr<platform::cli::Command> NewScanCommand(log::RunLogger* logger);

}  // namespace quodra::cli::commands
