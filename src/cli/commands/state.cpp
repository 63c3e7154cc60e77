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
  // Of two subcommands with one name the command line reaches the one added
  // later (and help lists it first), so the second `rm` registration goes
  // in before the first: `state rm` reaches NewStateRmCommand.
  cmd->AddCommand(NewStateRmCommandEnhanced(logger));
  cmd->AddCommand(NewStateRmCommand(logger));
  cmd->AddCommand(NewStateMvCommandEnhanced(logger));
  cmd->AddCommand(NewStateValidateCommandEnhanced(logger));
  cmd->AddCommand(NewStateBackupCommandEnhanced(logger));
  cmd->AddCommand(NewStateRestoreCommandEnhanced(logger));
  return cmd;
}

}  // namespace quodra::cli::commands
