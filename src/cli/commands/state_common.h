// What the `state` subcommands share: the --config flag and the opening of
// the state for a command that writes it.
#pragma once

#include <string>

#include "base/error.h"
#include "cli/shared/project_run.h"
#include "platform/cli/command.h"

namespace quodra::cli::commands {

// --config/-c, "path to configuration file".
void AddConfigFlag(platform::cli::Command& cmd, std::string* target);

// Opens the configured state and takes its lock for the rest of the run,
// before anything reads the state. A lock held elsewhere fails at once:
// "failed to acquire state lock: state is locked: LOCK is held by ...".
base::Error OpenStateForWriting(shared::ProjectRun& run, const std::string& configPath,
                                const std::string& operation, const std::string& holder);

}  // namespace quodra::cli::commands
