// `state refresh` and `state import`: the planner over the configured state
// and the plug-in the tool configuration's database.type names, under the
// state lock; and the second `import` registration, listed but not reached.
#include <iostream>
#include <ostream>

#include <fmt/format.h>

#include "cli/commands/state.h"
#include "cli/commands/state_common.h"
#include "cli/shared/project_run.h"
#include "plan/state_aware_planner.h"
#include "state/state_operations.h"

namespace quodra::cli::commands {

namespace {

// Long help for refresh; import's help is kImportLong, which both import registrations below use.
constexpr char kRefreshLong[] =
    "Update the state file with the current state of the database.\n\n"
    "This command reads the current state of managed resources from the database\n"
    "and updates the state file to match. Use this to sync the state file after\n"
    "manual changes to the database.";

constexpr char kImportLong[] =
    "Import an existing database resource into Quodra state management.\n\n"
    "This allows you to manage existing database objects with Quodra without\n"
    "recreating them.\n\n"
    "Examples:\n"
    "  quodra state import table.users users\n"
    "  quodra state import view.user_summary user_summary\n"
    "  quodra state import index.users_email_idx users_email_idx";

}  // namespace

base::Error runStateRefreshCommand(log::RunLogger& logger, const std::string& configPath,
                                   std::ostream& out, const base::Context& ctx) {
  logger.Info("Starting state refresh");
  shared::ProjectRun run(logger, base::Context::WithCancel(ctx), out);
  // The state is opened for writing before the provider is fetched; the two strings name the
  // operation and describe it, and for refresh they are the same.
  QUODRA_RETURN_IF_ERROR(OpenStateForWriting(run, configPath, "state refresh", "state refresh"));
  // The argument names the operation asking for the provider; a failure here returns before any
  // planner is made.
  QUODRA_ASSIGN_OR_RETURN(rpc::UniversalProvider * provider, run.StateProvider("refresh"));
  // The planner is built over the run's provider and refreshes with the run's cancellable context;
  // its error is wrapped with "failed to refresh state".
  if (auto err = run.NewPlanner(*provider)->RefreshState(run.ctx())) {
    return base::Error::Wrap(err, "failed to refresh state");
  }
  logger.Info("State refreshed successfully");
  return {};
}

base::Error runStateImportCommand(log::RunLogger& logger, const std::string& configPath,
                                  const std::string& address, const std::string& id,
                                  std::ostream& out, const base::Context& ctx) {
  logger.Info("Starting resource import", {{"address", address}, {"id", id}});
  // The address splits at its first dot: "index.users_email_idx" gives type "index" and name
  // "users_email_idx", and "a.b.c" gives type "a" and name "b.c". With no dot the command fails
  // before any run is created or state opened; a leading or trailing dot passes, leaving an empty
  // type or name.
  const auto dot = address.find('.');
  if (dot == std::string::npos) {
    return base::Error::New("invalid resource address format. Use: resource_type.resource_name");
  }
  const std::string type = address.substr(0, dot);
  const std::string name = address.substr(dot + 1);
  shared::ProjectRun run(logger, base::Context::WithCancel(ctx), out);
  // The description carries the full arguments, e.g. "state import table.users users".
  QUODRA_RETURN_IF_ERROR(
      OpenStateForWriting(run, configPath, "state import", fmt::format("state import {} {}", address, id)));
  QUODRA_ASSIGN_OR_RETURN(rpc::UniversalProvider * provider, run.StateProvider("import"));
  // The planner receives the split type and name, plus the id unchanged.
  if (auto err = run.NewPlanner(*provider)->ImportResource(run.ctx(), type, name, id)) {
    return base::Error::Wrap(err, "failed to import resource");
  }
  logger.Info("Resource imported successfully", {{"type", type}, {"name", name}});
  return {};
}

std::unique_ptr<platform::cli::Command> NewStateRefreshCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<platform::cli::Command>("refresh");
  cmd->Short = "Refresh the state file";
  cmd->Long = kRefreshLong;
  cmd->Args = platform::cli::ArbitraryArgs();
  auto configPath = std::make_shared<std::string>();
  AddConfigFlag(*cmd, configPath.get());
  cmd->Run = [configPath, logger](platform::cli::Command& c, const std::vector<std::string>&) {
    log::RunLogger fallback;
    return runStateRefreshCommand(logger ? *logger : fallback, *configPath, c.OutOrStdout(),
                                  c.Context());
  };
  return cmd;
}

std::unique_ptr<platform::cli::Command> NewStateImportCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<platform::cli::Command>(
      "import [resource_type.resource_name] [resource_id]");
  cmd->Short = "Import existing resource into state";
  cmd->Long = kImportLong;
  // Exactly two arguments, so args[0] and args[1] are present when Run executes.
  cmd->Args = platform::cli::ExactArgs(2);
  auto configPath = std::make_shared<std::string>();
  AddConfigFlag(*cmd, configPath.get());
  cmd->Run = [configPath, logger](platform::cli::Command& c, const std::vector<std::string>& args) {
    log::RunLogger fallback;
    return runStateImportCommand(logger ? *logger : fallback, *configPath, args[0], args[1],
                                 c.OutOrStdout(), c.Context());
  };
  return cmd;
}

// Records the import through the safe state operations (prompt, backup,
// audit); the stored state is not changed.
std::unique_ptr<platform::cli::Command> NewStateImportCommandEnhanced(log::RunLogger* logger) {
  // This has the same command name and help text as NewStateImportCommand, but Run works through
  // the state operations manager instead of the planner.
  auto cmd = std::make_unique<platform::cli::Command>("import [resource_address] [resource_id]");
  cmd->Short = "Import existing resource into state with comprehensive validation";
  cmd->Long = kImportLong;
  cmd->Args = platform::cli::ExactArgs(2);
  auto configPath = std::make_shared<std::string>();
  AddConfigFlag(*cmd, configPath.get());
  cmd->Run = [configPath, logger](platform::cli::Command& c, const std::vector<std::string>& args) {
    log::RunLogger fallback;
    // Bound once so the run and the operations manager share the same logger.
    log::RunLogger& l = logger ? *logger : fallback;
    shared::ProjectRun run(l, base::Context::WithCancel(c.Context()), c.OutOrStdout());
    // Only OpenConfiguredState is called here, not OpenStateForWriting as in
    // runStateImportCommand.
    QUODRA_RETURN_IF_ERROR(run.OpenConfiguredState(*configPath));
    // The manager gets the run's state manager and governance, default options, the command's
    // input and output streams, and the run's context.
    auto ops = state::NewStateOperationsManager(run.Manager(), run.Governance(), l,
                                                state::StateOperationsOptions{}, c.InOrStdin(),
                                                c.OutOrStdout(), run.ctx());
    // The address is passed whole, not split at a dot as runStateImportCommand does, and the
    // manager's error is returned unwrapped.
    return ops->ImportResource(run.ctx(), args[0], args[1]);
  };
  return cmd;
}

}  // namespace quodra::cli::commands
