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

std::unique_ptr<platform::cli::Command> NewStateRefreshCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewStateImportCommand(log::RunLogger* logger);
// Listed in the group's help after `import`; the command line reaches the
// first.
std::unique_ptr<platform::cli::Command> NewStateImportCommandEnhanced(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewStateRmCommand(log::RunLogger* logger);
// Listed in the group's help after `rm`; the command line reaches the first.
std::unique_ptr<platform::cli::Command> NewStateRmCommandEnhanced(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewStateMvCommandEnhanced(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewStateValidateCommandEnhanced(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewStateBackupCommandEnhanced(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewStateRestoreCommandEnhanced(log::RunLogger* logger);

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

// Saves the stored state again with its serial raised by one, under the
// state lock, through the plug-in database.type names.
base::Error runStateRefreshCommand(log::RunLogger& logger, const std::string& configPath,
                                   std::ostream& out, const base::Context& ctx);
// Appends the entry TYPE.NAME (`address` split at its first ".") with what
// the plug-in reports of object `id`, under the state lock.
base::Error runStateImportCommand(log::RunLogger& logger, const std::string& configPath,
                                  const std::string& address, const std::string& id,
                                  std::ostream& out, const base::Context& ctx);

// Removes one entry under the state lock, after the prompt unless `force`,
// with a backup first and an audit record after.
base::Error runStateRmCommandEnhanced(log::RunLogger& logger, const std::string& configPath,
                                      const std::string& address, bool force, std::istream& in,
                                      std::ostream& out, const base::Context& ctx);

struct StateMvOptions {
  std::string ConfigPath;
  bool Force = false;
  bool DryRun = false;
};
// Moves one entry to a new name of the same type under the state lock,
// after the prompt unless forced; a dry run only shows the move.
base::Error runStateMvCommandEnhanced(log::RunLogger& logger, const StateMvOptions& options,
                                      const std::string& from, const std::string& to,
                                      std::istream& in, std::ostream& out,
                                      const base::Context& ctx);

// Prints the validation's verdict; fails when the state is not valid (a
// missing state included).
base::Error runStateValidateCommandEnhanced(log::RunLogger& logger, const std::string& configPath,
                                            std::ostream& out, const base::Context& ctx);

// Backs up the stored state; an empty description is "Manual backup created
// at TIME".
base::Error runStateBackupCommandEnhanced(log::RunLogger& logger, const std::string& configPath,
                                          const std::string& description, std::ostream& out,
                                          const base::Context& ctx);

// Restores backup `id` ("latest": the newest) under the state lock, after
// the prompt unless `force`, which also lets a backup of another lineage in.
base::Error runStateRestoreCommandEnhanced(log::RunLogger& logger, const std::string& configPath,
                                           const std::string& id, bool force, std::istream& in,
                                           std::ostream& out, const base::Context& ctx);

}  // namespace quodra::cli::commands
