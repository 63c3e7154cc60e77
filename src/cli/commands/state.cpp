/*
 * Assembles the `state` command group: each subcommand is built with the same logger and added as
 * a child, and the group gets no Run of its own.
 */
#include "cli/commands/state.h"

namespace quodra::cli::commands {

std::unique_ptr<platform::cli::Command> NewStateCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<platform::cli::Command>("state");
  cmd->Short = "Advanced state management commands";
  cmd->Long =
      "Advanced state management commands for inspecting and adjusting the stored state.\n\n"
      "State management allows Quodra to track which database resources it manages\n"
      "and detect changes made outside of Quodra (drift detection).";
  cmd->AddCommand(NewStateListCommand(logger));
  cmd->AddCommand(NewStateShowCommand(logger));
  // Every factory gets the caller's logger, which may be null; each subcommand then falls back to
  // a local logger itself.
  cmd->AddCommand(NewStateRefreshCommand(logger));
  // `import` and `rm` are registered twice; the command line reaches the
  // registration added first.
  cmd->AddCommand(NewStateImportCommand(logger));
  cmd->AddCommand(NewStateImportCommandEnhanced(logger));
  cmd->AddCommand(NewStateRmCommand(logger));
  cmd->AddCommand(NewStateRmCommandEnhanced(logger));
  // The remaining subcommands are each registered once.
  cmd->AddCommand(NewStateMvCommandEnhanced(logger));
  cmd->AddCommand(NewStateValidateCommandEnhanced(logger));
  cmd->AddCommand(NewStateBackupCommandEnhanced(logger));
  cmd->AddCommand(NewStateRestoreCommandEnhanced(logger));
  return cmd;
}

}  // namespace quodra::cli::commands
