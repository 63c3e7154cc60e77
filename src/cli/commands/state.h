// The `state` command group and its subcommands. Each subcommand declares
// its flags, opens the state through the run object (cli/shared/
// project_run.h) and hands the work to the state package; the governance
// view `quodra` is hung under the group at start-up.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "log/run_log.h"
#include "platform/cli/command.h"

namespace quodra::cli::commands {

// The group has no action of its own: alone, or followed by a word that
// names none of its subcommands, it prints its help.
std::unique_ptr<platform::cli::Command> NewStateCommand(log::RunLogger* logger);

std::unique_ptr<platform::cli::Command> NewStateListCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewStateShowCommand(log::RunLogger* logger);

struct StateListOptions {
  std::string ConfigPath;
  std::string Format = "text";
  std::string SchemaVersion = "v0.1";
  bool Explain = false;
};

// The runs behind the subcommands; output goes to `out`.
base::Error runStateListCommand(log::RunLogger& logger, const StateListOptions& options,
                                std::ostream& out, const base::Context& ctx);
base::Error runStateShowCommand(log::RunLogger& logger, const std::string& configPath,
                                const std::string& address, std::ostream& out,
                                const base::Context& ctx);

}  // namespace quodra::cli::commands
