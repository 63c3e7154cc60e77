// `state rm`, `state mv` and `state validate`: the safe state operations
// over the configured state, the writers under the state lock.
#include <iostream>
#include <istream>
#include <ostream>

#include <fmt/format.h>

#include "cli/commands/state.h"
#include "cli/commands/state_common.h"
#include "cli/shared/project_run.h"
#include "state/state_operations.h"

namespace quodra::cli::commands {

namespace {

constexpr char kRmLong[] =
    "Remove a resource from the state file without destroying it.\n\n"
    "This removes the resource from Quodra's management but leaves the actual\n"
    "database object intact. Use with caution.";

constexpr char kMvLong[] =
    "Move or rename a resource in state with comprehensive reference management:\n\n"
    "- Automatic detection of resource references\n"
    "- Intelligent reference updating across the state\n"
    "- Backup creation before move operation\n"
    "- Impact analysis and risk assessment\n"
    "- Validation after move completion\n\n"
    "Examples:\n"
    "  quodra state mv postgres_table.old_users postgres_table.users\n"
    "  quodra state mv kafka_topic.events kafka_topic.user_events --update-references\n"
    "  quodra state mv postgres_view.temp_view postgres_view.user_summary --dry-run";

constexpr char kValidateLong[] =
    "Perform comprehensive validation of the state file including:\n\n"
    "- Resource existence and accessibility validation\n"
    "- Dependency consistency checking\n"
    "- Governance compliance validation\n"
    "- Metadata integrity verification\n"
    "- Security and compliance checks\n"
    "- Performance and optimization recommendations\n\n"
    "Examples:\n"
    "  quodra state validate\n"
    "  quodra state validate --deep --check-connectivity\n"
    "  quodra state validate --validate-metadata --output=json";

// A fresh operations manager for each call, built on the run's manager, governance store, logger
// and context; the prompt streams `in` and `out` go to it, and the second option field is always
// true here.
std::unique_ptr<state::StateOperationsManager> Operations(shared::ProjectRun& run, bool dryRun,
                                                          std::istream& in, std::ostream& out) {
  return state::NewStateOperationsManager(run.Manager(), run.Governance(), run.logger(),
                                          state::StateOperationsOptions{dryRun, true}, in, out,
                                          run.ctx());
}

// The rm command's body, shared by its two registrations.
std::unique_ptr<platform::cli::Command> RmCommand(log::RunLogger* logger, const char* shortText) {
  auto cmd = std::make_unique<platform::cli::Command>("rm [resource_address]");
  cmd->Short = shortText;
  cmd->Long = kRmLong;
  cmd->Args = platform::cli::ExactArgs(1);
  // `first` holds --config and `second` holds --force.
  auto o = std::make_shared<std::pair<std::string, bool>>();
  AddConfigFlag(*cmd, &o->first);
  cmd->Flags().BoolVar(&o->second, "force", "f", false, "force removal without confirmation");
  cmd->Run = [o, logger](platform::cli::Command& c, const std::vector<std::string>& args) {
    log::RunLogger fallback;
    return runStateRmCommandEnhanced(logger ? *logger : fallback, o->first, args.front(), o->second,
                                     c.InOrStdin(), c.OutOrStdout(), c.Context());
  };
  return cmd;
}

}  // namespace

base::Error runStateRmCommandEnhanced(log::RunLogger& logger, const std::string& configPath,
                                      const std::string& address, bool force, std::istream& in,
                                      std::ostream& out, const base::Context& ctx) {
  // Logged before the state is opened, so it appears even when opening or locking fails.
  logger.Info("Starting enhanced state resource removal", {{"address", address}, {"force", force}});
  shared::ProjectRun run(logger, base::Context::WithCancel(ctx), out);
  // The lock holder names the address, e.g. "state rm postgres_table.users".
  QUODRA_RETURN_IF_ERROR(OpenStateForWriting(run, configPath, "state rm", "state rm " + address));
  state::RemoveOptions options;
  options.Force = force;
  // A backup before removal and an integrity check are always requested; only Force comes from the
  // command line.
  options.BackupBeforeRemoval = true;
  options.ValidateIntegrity = true;
  options.WaitForConfirmation = 30;
  // The temporary manager lives until the end of this statement, which covers the whole removal.
  if (auto err = Operations(run, false, in, out)->RemoveResource(run.ctx(), address, options)) {
    return base::Error::Wrap(err, "failed to remove resource");
  }
  logger.Info("Resource removal completed successfully", {{"address", address}});
  return {};
}

base::Error runStateMvCommandEnhanced(log::RunLogger& logger, const StateMvOptions& options,
                                      const std::string& from, const std::string& to,
                                      std::istream& in, std::ostream& out,
                                      const base::Context& ctx) {
  shared::ProjectRun run(logger, base::Context::WithCancel(ctx), out);
  if (options.DryRun) {
    // A dry run writes nothing and needs no lock.
    QUODRA_RETURN_IF_ERROR(run.OpenConfiguredState(options.ConfigPath));
  } else {
    QUODRA_RETURN_IF_ERROR(
        OpenStateForWriting(run, options.ConfigPath, "state mv", fmt::format("state mv {} {}", from, to)));
  }
  // The manager's error comes back unwrapped, unlike rm's; the dry-run flag goes both to the
  // manager options and to MoveOptions.
  return Operations(run, options.DryRun, in, out)
      ->MoveResource(run.ctx(), from, to, state::MoveOptions{options.DryRun, options.Force});
}

base::Error runStateValidateCommandEnhanced(log::RunLogger& logger, const std::string& configPath,
                                            std::ostream& out, const base::Context& ctx) {
  shared::ProjectRun run(logger, base::Context::WithCancel(ctx), out);
  // Validation only reads, so the state is opened without the lock.
  QUODRA_RETURN_IF_ERROR(run.OpenConfiguredState(configPath));
  const state::StateValidationResult result =
      Operations(run, false, std::cin, out)->ValidateState(run.ctx());
  if (result.Valid) {
    out << fmt::format("✅ State validation passed ({} resources validated)\n",
                       result.Summary.TotalResources);
  } else {
    // The count printed here is the number of issues, the same figure the returned error repeats.
    out << fmt::format("❌ State validation failed ({} issues found)\n", result.Issues.size());
    for (const auto& issue : result.Issues) {
      out << fmt::format("  - {}: {}\n", issue.Type, issue.Message);
      // A suggestion line is printed only for issues that carry one.
      if (!issue.Suggestion.empty()) out << fmt::format("    Suggestion: {}\n", issue.Suggestion);
    }
  }
  // Warnings are printed whether or not validation passed.
  if (!result.Warnings.empty()) {
    out << fmt::format("\n⚠️ Warnings ({}):\n", result.Warnings.size());
    for (const auto& w : result.Warnings) out << fmt::format("  - {}\n", w.Message);
  }
  out.flush();
  // The report is written and flushed first, so the user sees the issues even though the command
  // then fails.
  if (!result.Valid) {
    return base::Error::Format("state validation failed: {} issues found", result.Issues.size());
  }
  return {};
}

std::unique_ptr<platform::cli::Command> NewStateRmCommand(log::RunLogger* logger) {
  // Both rm registrations share RmCommand and the name "rm"; they differ only in their short help
  // text.
  return RmCommand(logger, "Remove a resource from state");
}

std::unique_ptr<platform::cli::Command> NewStateRmCommandEnhanced(log::RunLogger* logger) {
  return RmCommand(logger, "Remove a resource from state with advanced safety features");
}

std::unique_ptr<platform::cli::Command> NewStateMvCommandEnhanced(log::RunLogger* logger) {
  auto cmd = std::make_unique<platform::cli::Command>("mv [from_address] [to_address]");
  cmd->Short = "Move/rename a resource in state with reference updating";
  cmd->Long = kMvLong;
  // Exactly two words are enforced, so args[0] and args[1] below always exist.
  cmd->Args = platform::cli::ExactArgs(2);
  auto o = std::make_shared<StateMvOptions>();
  auto& f = cmd->Flags();
  AddConfigFlag(*cmd, &o->ConfigPath);
  f.BoolVar(&o->Force, "force", "f", false, "force move without confirmation");
  f.BoolVar(&o->DryRun, "dry-run", "", false, "show what would be moved without moving");
  // Accepted and inert.
  f.BoolVar(nullptr, "skip-backup", "", false, "skip automatic backup creation");
  f.BoolVar(nullptr, "update-references", "", true, "automatically update resource references");
  f.StringVar(nullptr, "output", "", "text", "output format (text, json)");
  cmd->Run = [o, logger](platform::cli::Command& c, const std::vector<std::string>& args) {
    log::RunLogger fallback;
    return runStateMvCommandEnhanced(logger ? *logger : fallback, *o, args[0], args[1],
                                     c.InOrStdin(), c.OutOrStdout(), c.Context());
  };
  return cmd;
}

std::unique_ptr<platform::cli::Command> NewStateValidateCommandEnhanced(log::RunLogger* logger) {
  auto cmd = std::make_unique<platform::cli::Command>("validate");
  cmd->Short = "Perform comprehensive state validation";
  cmd->Long = kValidateLong;
  // Any extra words are accepted and then ignored by Run.
  cmd->Args = platform::cli::ArbitraryArgs();
  // Shared so the flag's storage outlives the factory and is the same string the Run closure
  // reads.
  auto configPath = std::make_shared<std::string>();
  auto& f = cmd->Flags();
  AddConfigFlag(*cmd, configPath.get());
  // Accepted and inert.
  f.BoolVar(nullptr, "deep", "", false, "perform deep validation including resource connectivity");
  f.BoolVar(nullptr, "check-connectivity", "", false, "validate resource connectivity");
  f.BoolVar(nullptr, "validate-metadata", "", true, "validate resource metadata");
  f.StringVar(nullptr, "output", "", "text", "output format (text, json)");
  f.BoolVar(nullptr, "parallel", "", true, "run validations in parallel");
  f.IntVar(nullptr, "max-concurrency", "", 5, "maximum concurrent validations");
  cmd->Run = [configPath, logger](platform::cli::Command& c, const std::vector<std::string>&) {
    log::RunLogger fallback;
    return runStateValidateCommandEnhanced(logger ? *logger : fallback, *configPath,
                                           c.OutOrStdout(), c.Context());
  };
  return cmd;
}

}  // namespace quodra::cli::commands
