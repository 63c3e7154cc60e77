#include "cli/commands/state_common.h"

namespace quodra::cli::commands {

void AddConfigFlag(platform::cli::Command& cmd, std::string* target) {
  cmd.Flags().StringVar(target, "config", "c", "", "path to configuration file");
}

base::Error OpenStateForWriting(shared::ProjectRun& run, const std::string& configPath,
                                const std::string& operation, const std::string& holder) {
  QUODRA_RETURN_IF_ERROR(run.OpenConfiguredState(configPath));
  if (auto err = run.LockState(operation, holder)) {
    if (base::Is(err, "STATE_LOCKED")) return base::Error::Wrap(err, "failed to acquire state lock");
    return err;
  }
  return {};
}

}  // namespace quodra::cli::commands
