// `state list` and `state show`: read the stored state and print it.
#include <optional>
#include <ostream>

#include "cli/commands/state.h"
#include "cli/commands/state_common.h"
#include "cli/shared/project_run.h"
#include "state/state_listing.h"

namespace quodra::cli::commands {

namespace {

// Printed by LoadForReading when no state is stored; both commands then return an empty error, so
// a missing state file does not make the command fail.
constexpr char kNoState[] = "No state file found. Run 'quodra init' to create one.\n";

// Opens the configured state and loads it; nullopt after telling the user
// that none is stored.
base::Result<const state::State*> LoadForReading(shared::ProjectRun& run,
                                                 const std::string& configPath, std::ostream& out) {
  // The state is opened first and the stored value read second; an error from either is returned
  // as is, and kNoState is not printed.
  QUODRA_RETURN_IF_ERROR(run.OpenConfiguredState(configPath));
  QUODRA_ASSIGN_OR_RETURN(const std::optional<state::State>* stored, run.StoredState());
  if (!stored->has_value()) {
    out << kNoState << std::flush;
    // A null pointer is the success value for "nothing stored"; callers test for it and stop,
    // because the message has already been written.
    return nullptr;
  }
  // Points at the State held inside the optional that StoredState exposed, so callers must use it
  // while run is still in scope, as both do.
  return &**stored;
}

}  // namespace

base::Error runStateListCommand(log::RunLogger& logger, const StateListOptions& options,
                                std::ostream& out, const base::Context& ctx) {
  // The run gets a cancellable context derived from ctx and the same stream the listing is written
  // to.
  shared::ProjectRun run(logger, base::Context::WithCancel(ctx), out);
  QUODRA_ASSIGN_OR_RETURN(const state::State* loaded, LoadForReading(run, options.ConfigPath, out));
  if (loaded == nullptr) return {};
  state::ListOptions list;
  list.Format = state::ParseListFormat(options.Format);
  list.SchemaVersion = options.SchemaVersion;
  list.Explain = options.Explain;
  // The flag values are copied into the listing options; ParseListFormat turns the format text
  // into a value, and the time is read once, here.
  list.Now = base::Time::Now();
  state::WriteStateList(*loaded, list, out);
  return {};
}

base::Error runStateShowCommand(log::RunLogger& logger, const std::string& configPath,
                                const std::string& address, std::ostream& out,
                                const base::Context& ctx) {
  shared::ProjectRun run(logger, base::Context::WithCancel(ctx), out);
  QUODRA_ASSIGN_OR_RETURN(const state::State* loaded, LoadForReading(run, configPath, out));
  if (loaded == nullptr) return {};
  auto err = state::WriteStateShow(*loaded, address, out);
  // Flushed before err is returned, so whatever WriteStateShow wrote reaches the stream whether or
  // not it failed.
  out.flush();
  return err;
}

std::unique_ptr<platform::cli::Command> NewStateListCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<platform::cli::Command>("list");
  cmd->Short = "List resources in the state";
  cmd->Long = "List all resources currently tracked in the state file.";
  cmd->Args = platform::cli::ArbitraryArgs();
  // The flag bindings store pointers into this object and the Run lambda holds a copy of the
  // shared_ptr, so the bound fields stay alive as long as the command's Run does.
  auto o = std::make_shared<StateListOptions>();
  AddConfigFlag(*cmd, &o->ConfigPath);
  cmd->Flags().StringVar(&o->Format, "format", "", "text", "output format (text, json, table)");
  cmd->Flags().StringVar(&o->SchemaVersion, "schema-version", "", "v0.1", "output schema version");
  cmd->Flags().BoolVar(&o->Explain, "explain", "", false, "include explanations for resources");
  cmd->Run = [o, logger](platform::cli::Command& c, const std::vector<std::string>&) {
    // Used only when no logger was passed to the factory; a new one is made for each run.
    log::RunLogger fallback;
    return runStateListCommand(logger ? *logger : fallback, *o, c.OutOrStdout(), c.Context());
  };
  return cmd;
}

std::unique_ptr<platform::cli::Command> NewStateShowCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<platform::cli::Command>("show [resource_address]");
  cmd->Short = "Show a resource in the state";
  cmd->Long = "Show detailed information about a specific resource in the state.";
  // At most one positional argument; without one, an empty address is passed to
  // runStateShowCommand.
  cmd->Args = platform::cli::MaximumNArgs(1);
  auto configPath = std::make_shared<std::string>();
  AddConfigFlag(*cmd, configPath.get());
  cmd->Run = [configPath, logger](platform::cli::Command& c, const std::vector<std::string>& args) {
    log::RunLogger fallback;
    return runStateShowCommand(logger ? *logger : fallback, *configPath,
                               args.empty() ? std::string() : args.front(), c.OutOrStdout(),
                               c.Context());
  };
  return cmd;
}

}  // namespace quodra::cli::commands
