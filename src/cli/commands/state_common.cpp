#include "cli/commands/state_common.h"

#include "state/journal.h"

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
  // A state command does not reach the database, so it cannot settle what
  // an interrupted apply left unsettled; the state keeps it through the
  // command's save.
  auto stored = run.StoredState();
  if (stored.ok() && (*stored)->has_value()) {
    const auto pending = state::PendingIntents(***stored);
    if (!pending.empty()) {
      run.logger().Warn(
          "The state holds changes an interrupted apply left unsettled; they are kept for the "
          "next apply, which asks the database whether they took effect",
          {{"count", static_cast<std::int64_t>(pending.size())}});
    }
  }
  return {};
}

}  // namespace quodra::cli::commands
