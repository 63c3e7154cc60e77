// `state backup` and `state restore`: backups of the configured state kept
// under .quodra/backups, the restore under the state lock.
#include <istream>
#include <optional>
#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "base/line_input.h"
#include "cli/commands/state.h"
#include "cli/commands/state_common.h"
#include "cli/shared/project_run.h"
#include "state/backup_manager.h"
#include "state/state_listing.h"

namespace quodra::cli::commands {

namespace {

constexpr char kBackupLong[] =
    "Create a comprehensive backup of both infrastructure and governance state:\n\n"
    "- Full state serialization with integrity verification\n"
    "- Metadata and provenance information\n"
    "- Compression and encryption support\n"
    "- Automatic cleanup of old backups\n"
    "- Integration with various storage backends\n\n"
    "Examples:\n"
    "  quodra state backup \"Before major migration\"\n"
    "  quodra state backup --output=json";

constexpr char kRestoreLong[] =
    "Restore both infrastructure and governance state from a backup:\n\n"
    "- Integrity verification before restoration\n"
    "- Automatic backup of current state before restore\n"
    "- Comprehensive validation after restoration\n"
    "- Support for partial restoration\n\n"
    "Examples:\n"
    "  quodra state restore 123e4567-e89b-12d3-a456-426614174000\n"
    "  quodra state restore latest --force";

// The first blank-separated word of the next input line; empty when there
// is none.
std::string ReadWord(std::istream& in, const base::Context& interrupt) {
  // A read error, an interrupt through the context or the end of input all yield an empty word,
  // which every caller treats as not confirmed.
  auto line = base::ReadInputLine(in, interrupt);
  if (!line.ok() || !line->has_value()) return "";
  std::istringstream words(**line);
  std::string word;
  // Extraction skips leading blanks and stops at the next one: "  yes please" gives "yes".
  words >> word;
  return word;
}

}  // namespace

base::Error runStateBackupCommandEnhanced(log::RunLogger& logger, const std::string& configPath,
                                          const std::string& given, std::ostream& out,
                                          const base::Context& ctx) {
  // The run works under a cancellable child of the command's context, so it can stop its own work
  // without cancelling the caller's.
  shared::ProjectRun run(logger, base::Context::WithCancel(ctx), out);
  // Only opens the state; unlike restore, creating a backup takes no state lock here.
  QUODRA_RETURN_IF_ERROR(run.OpenConfiguredState(configPath));
  // When no description is given, the current time is formatted with the same helper used for the
  // "Created" line.
  const std::string description =
      given.empty() ? fmt::format("Manual backup created at {}", state::FormatDateTime(base::Time::Now()))
                    : given;
  state::StateBackupManager backups(run.Governance(), logger);
  // The returned reference supplies the ID and creation time printed below.
  auto ref = backups.CreateBackup(run.ctx(), description);
  if (!ref.ok()) return base::Error::Wrap(ref.error(), "failed to create backup");
  out << "✅ Backup created successfully\n"
      << fmt::format("Backup ID: {}\n", ref->ID) << fmt::format("Description: {}\n", description)
      << fmt::format("Created: {}\n", state::FormatDateTime(ref->CreatedAt)) << std::flush;
  return {};
}

base::Error runStateRestoreCommandEnhanced(log::RunLogger& logger, const std::string& configPath,
                                           const std::string& id, bool force, std::istream& in,
                                           std::ostream& out, const base::Context& ctx) {
  shared::ProjectRun run(logger, base::Context::WithCancel(ctx), out);
  // The lock is taken with holder "state restore <id>" before the backup is looked up, so the
  // state cannot change between the confirmation and the restore.
  QUODRA_RETURN_IF_ERROR(OpenStateForWriting(run, configPath, "state restore", "state restore " + id));
  state::StateBackupManager backups(run.Governance(), logger);
  auto info = backups.GetBackupInfo(run.ctx(), id);
  if (!info.ok()) return base::Error::Wrap(info.error(), "failed to get backup info");
  // `force` both skips this prompt and is handed on to RestoreBackup.
  if (!force) {
    out << "This will restore state from backup:\n"
        << fmt::format("Backup ID: {}\n", info->ID)
        << fmt::format("Description: {}\n", info->Description)
        << fmt::format("Created: {}\n", state::FormatDateTime(info->CreatedAt))
        << "\nThis will overwrite the current state. Continue? (yes/no): " << std::flush;
    const std::string answer = ReadWord(in, run.ctx());
    // Only the exact lowercase "yes" or "y" goes on; "Yes", "no" or an empty answer cancel, and a
    // cancel returns success.
    if (answer != "yes" && answer != "y") {
      out << "Restore cancelled.\n" << std::flush;
      return {};
    }
  }
  // Restores by the ID that was looked up and shown, not by the raw argument.
  if (auto err = backups.RestoreBackup(run.ctx(), info->ID, force)) {
    return base::Error::Wrap(err, "failed to restore backup");
  }
  out << fmt::format("✅ State restored successfully from backup {}\n", info->ID) << std::flush;
  return {};
}

std::unique_ptr<platform::cli::Command> NewStateBackupCommandEnhanced(log::RunLogger* logger) {
  auto cmd = std::make_unique<platform::cli::Command>("backup [description]");
  cmd->Short = "Create a comprehensive backup of the current state";
  cmd->Long = kBackupLong;
  // Zero or one positional word; a second one is rejected by the parser.
  cmd->Args = platform::cli::MaximumNArgs(1);
  auto o = std::make_shared<std::pair<std::string, std::string>>();  // config, description
  AddConfigFlag(*cmd, &o->first);
  cmd->Flags().StringVar(&o->second, "description", "", "", "backup description");
  cmd->Flags().StringVar(nullptr, "output", "", "text", "output format (text, json)");
  cmd->Run = [o, logger](platform::cli::Command& c, const std::vector<std::string>& args) {
    log::RunLogger fallback;
    // A positional description wins over --description; with both empty the default timestamped
    // text is used.
    return runStateBackupCommandEnhanced(logger ? *logger : fallback, o->first,
                                         args.empty() ? o->second : args.front(), c.OutOrStdout(),
                                         c.Context());
  };
  return cmd;
}

std::unique_ptr<platform::cli::Command> NewStateRestoreCommandEnhanced(log::RunLogger* logger) {
  auto cmd = std::make_unique<platform::cli::Command>("restore [backup_id]");
  cmd->Short = "Restore state from a backup";
  cmd->Long = kRestoreLong;
  // Exactly one argument is enforced, so args.front() below always exists.
  cmd->Args = platform::cli::ExactArgs(1);
  auto o = std::make_shared<std::pair<std::string, bool>>();  // config, force
  AddConfigFlag(*cmd, &o->first);
  cmd->Flags().BoolVar(&o->second, "force", "f", false, "force restore without confirmation");
  cmd->Flags().StringVar(nullptr, "output", "", "text", "output format (text, json)");
  cmd->Run = [o, logger](platform::cli::Command& c, const std::vector<std::string>& args) {
    log::RunLogger fallback;
    return runStateRestoreCommandEnhanced(logger ? *logger : fallback, o->first, args.front(),
                                          o->second, c.InOrStdin(), c.OutOrStdout(), c.Context());
  };
  return cmd;
}

}  // namespace quodra::cli::commands
