// ProjectRun: what one command run needs of a project, set up once and torn
// down on every way out.
//
// - The project: its file read once (every later reader of the same path in
//   this process gets the text read here, see hcl/parse_cache.h), the tool
//   configuration derived from its provider block and the desired database
//   state, loaded once and handed to the planner.
// - The stored state: located by LocateState (the one place that knows where
//   a project's state is kept), opened once over one backend with the
//   manager settings the command asks for, loaded at most once (later loads
//   of the same run are served from the loaded document, kept current by
//   the run's own saves), and locked with a holder message when the command
//   asks for it.
// - The provider: the plug-ins discovered once, the one the project's
//   provider block names chosen and, when asked, connected; every plug-in
//   process is stopped when the run ends, whichever way it ends.
//
// The `plan` and `apply` workflows (project_run_plan.cpp,
// project_run_apply.cpp) are the calls the commands make; the commands keep
// their flags and their rendering.
//
// A run is used by one thread, with one exception: `output` reads its state
// (OpenState, StoredState) on a second thread while this one loads its
// project (LoadProjectValues); those calls touch separate members. Its
// records go to the run log it is given, in the order the workflows write
// them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cli/shared/config_loader.h"
#include "cli/shared/providers.h"
#include "config/config.h"
#include "log/run_log.h"
#include "plan/destroy.h"
#include "plan/plan.h"
#include "plan/render_options.h"
#include "plan/target.h"
#include "rpc/plugin.h"
#include "state/manager.h"
#include "state/state.h"
#include "state/state_lock.h"

namespace quodra::hcl {
class FileHold;
}

namespace quodra::plan {
class DesiredStateLoader;
class StateAwarePlanner;
}  // namespace quodra::plan

namespace quodra::state {
class BackendManager;
class GovernanceBackend;
}  // namespace quodra::state

namespace quodra::cli::shared {

struct ProjectEvaluation;

using ProviderTable = std::map<std::string, std::shared_ptr<rpc::UniversalProvider>>;

// The state file `plan` and `apply` keep, relative to the working directory.
inline constexpr char kProjectStateFile[] = ".quodra/terraform.tfstate";
// The state file the scanners read first, when it exists.
inline constexpr char kScannedStateFile[] = "./terraform.tfstate";
// The `state.path` a tool configuration loads with when it names none.
inline constexpr char kDefaultConfiguredStateFile[] = ".quodra/state.json";

// Where the project in the working directory keeps its stored state; the
// only place that names the state file.
//
// Without a tool configuration (`plan`, `apply`): the local backend's
// settings for kProjectStateFile.
base::Value::Map LocateState();
// For the scanners (`scan`): the local backend's settings for
// kScannedStateFile when that file exists (a state put there by other
// means), else for kProjectStateFile.
base::Value::Map LocateScannedState();
// With one (the `state` commands): `configured` with its path settled. A
// "file" or "local" backend left at the default path uses the state `plan`
// and `apply` keep, unless only the default file exists; any other path is
// used as given.
config::StateConfig LocateState(config::StateConfig configured);
// For `output`, which reads the state beside its configuration file
// `configPath`: `given` when set, refused when it does not exist
// ("specified state file does not exist: PATH"); otherwise the first that
// exists of "quodra.tfstate" and kProjectStateFile in the configuration
// file's directory and "quodra.tfstate" in the working directory ("no
// state file found").
base::Result<std::string> LocateState(const std::string& given, const std::string& configPath);

// The providers whose name, lower-cased, contains `filter`, lower-cased.
ProviderTable filterRPCProviders(const ProviderTable& providers, const std::string& filter,
                                 log::RunLogger& logger);

// The workspace settings the state manager and a fresh state's metadata
// are given: the manager's fixed defaults, or the project's workspace,
// project name and environment.
enum class StateSettings { kDefaults, kProject };

// How a command picks its provider among the discovered plug-ins.
struct ProviderChoice {
  // Completes "Selected RPC provider for ..." in the run log.
  std::string Purpose;
  // Without a provider block type: the first loaded plug-in in the order of
  // SupportedProviderNames (then any loaded one) when true; refused when
  // false.
  bool FirstWhenUnnamed = false;
  // Refusal of a type no plug-in serves: "provider 'T' <NotLoaded> (is
  // quodra-provider-T on the PATH?)".
  std::string NotLoaded = "is not loaded";
  // Sends the provider block's connection settings to the plug-in, which is
  // then closed when the run ends.
  bool Configure = false;
};

// What `apply` asks of its user; the command supplies the terminal side.
struct ApplyPrompts {
  // Shows the plan (made from the configuration or read from the plan file)
  // and asks: true to apply, false when declined; an error when the question
  // went unanswered (interrupt, end of input), which ends the run.
  std::function<base::Result<bool>(const plan::Plan&)> ApprovePlan;
  // Tells the user the plan file was not applied.
  std::function<void()> Cancelled;
};

struct ApplyRequest {
  std::string PlanFile;    // the plan-file road when set
  std::string ConfigFile;  // the configuration road otherwise
  bool AutoApprove = false;
  bool RefreshState = false;
  bool DataAnalysis = true;
  // The values of the project's variables: files and --var entries.
  std::vector<std::string> VarFiles;
  std::vector<std::string> Vars;
};

// How an apply ended without error.
enum class ApplyOutcome { kApplied, kNothingToApply, kCancelled };

// What `destroy` asks of its user: one answer line, nullopt when none can
// be read.
using DestroyAnswer = std::function<std::optional<std::string>()>;

class ProjectRun {
 public:
  // `warnings` receives the warning of a provider that fails to close.
  ProjectRun(log::RunLogger& logger, base::Context ctx, std::ostream& warnings);
  ~ProjectRun();
  ProjectRun(const ProjectRun&) = delete;
  ProjectRun& operator=(const ProjectRun&) = delete;

  // ---- the workflows ----

  // `plan`: loads the project (with the --var entries and variable files),
  // then validates (nullopt) or plans with the chosen provider, with or
  // without the stored state, refreshing it under the state lock when asked.
  base::Result<std::optional<plan::Plan>> Plan(const plan::UnifiedPlanOptions& options);

  // `apply` on either road; the state lock is held from before the plan is
  // read or made until the last save. A plan file that records its target
  // is applied to that database (ConnectToPlanTarget) and refused, before
  // anything runs, when the stored state is bound to another database; its
  // objects are applied as the plan holds them.
  base::Result<ApplyOutcome> Apply(const ApplyRequest& request, const ApplyPrompts& prompts);

  // `destroy` (project_run_destroy.cpp): plans the removal of the stored
  // resources `options` select and, unless it is a dry run, carries it out
  // under the state lock (held from before the state is read to the last
  // save), dropping the objects this tool recorded through the provider of
  // the project (--config) or of the target the state records. Prompts,
  // reports and progress go to `out`.
  base::Error Destroy(const plan::EnhancedDestroyOptions& options, const DestroyAnswer& answer,
                      std::ostream& out);

  // ---- the parts ----

  const base::Context& ctx() const { return ctx_; }
  log::RunLogger& logger() { return logger_; }
  // The context that loading the project runs under (reading its files and
  // variables, fetching its modules): ctx() unless set. `apply` and
  // `destroy` carry their changes through whatever the user presses, yet a
  // module fetch that hangs before anything was changed must still end on
  // Ctrl-C.
  void SetLoadContext(base::Context ctx) { loadCtx_ = std::move(ctx); }

  // Reads the project file once and loads its configuration after its
  // variables (LoadConfigurationWithVariables), which fail the load when
  // they do not load.
  base::Error LoadProject(const std::string& path, const std::vector<std::string>& varFiles = {},
                          const std::map<std::string, std::string>& variables = {});
  // Loads the project at `path` only as far as evaluating its expressions
  // needs (for `output`): the file read once, its variables from every
  // source and its locals (LoadProjectEvaluation under the run's context).
  // No provider block, desired state or module is read. Errors: "failed to
  // parse configuration file: failed to parse HCL file: ..." for a file
  // that does not parse, "failed to load variables: ...".
  base::Error LoadProjectValues(const std::string& path, const std::vector<std::string>& varFiles,
                                const std::map<std::string, std::string>& variables);
  // Loads the project at `path` as LoadProjectValues does and reads the
  // connection settings of its first provider block into Config() (see
  // LoadProviderBlock), for the commands that connect to the project's
  // database themselves: no desired state, state or plug-in is touched.
  base::Error LoadProviderSettings(const std::string& path);
  const std::string& ProjectPath() const { return projectPath_; }
  // The files of the loaded project and what its expressions are evaluated
  // in (variables, locals, module outputs); empty and null before a load
  // and for a tool-configuration file.
  const std::vector<std::string>& ProjectFileList() const { return projectFiles_; }
  const ProjectEvaluation* Evaluation() const { return evaluation_.get(); }
  // Reads each of `files` once; later reads in this run (the variable
  // table, the variable manager) are served the same text. A file that
  // does not read is left to those readers, which report it.
  void HoldVariableFiles(const std::vector<std::string>& files);
  const config::Config& Config() const { return config_; }
  // The connection settings read from a sensitive variable.
  const std::set<std::string>& SensitiveSettings() const { return sensitiveSettings_; }
  // The database the project's provider block names; a setting read from a
  // sensitive variable (or a local computed from one) reads "(sensitive)".
  plan::DatabaseTarget Target() const;
  // False for a tool-configuration file, which declares no database objects.
  bool ProjectHasDesiredState() const;
  // The desired state of the loaded project for the planner: the state
  // loaded with the project for its path, a fresh load for any other path.
  plan::DesiredStateLoader& DesiredLoader();

  // The discovered plug-ins, discovered on first use.
  base::Result<ProviderTable*> Providers();
  // The provider of `name` (the provider block's type) by `choice`, logged
  // as selected.
  base::Result<rpc::UniversalProvider*> ChooseProvider(const std::string& name,
                                                       const ProviderChoice& choice);

  // The `state` commands' provider (after OpenConfiguredState): the plug-in
  // the tool configuration's database.type names, connected and configured
  // from its database settings, for "state PURPOSE operations". Errors:
  // "failed to discover RPC providers: ...", "no RPC providers loaded for
  // state PURPOSE operations", "provider 'T' named by database.type is not
  // loaded (...)", "failed to configure RPC provider: ...".
  base::Result<rpc::UniversalProvider*> StateProvider(const std::string& purpose);

  // Configures the state's backend at `where` (local backend settings) and
  // its manager.
  base::Error OpenState(StateSettings settings, const base::Value::Map& where = LocateState());
  // The `state` commands' road: loads the tool configuration at
  // `configPath` (none when empty) and opens the state its `state` section
  // names (LocateState) through a backend factory of this run, with the
  // manager's default settings. Errors: "failed to load configuration:
  // ...", "failed to create backend: ...".
  base::Error OpenConfiguredState(const std::string& configPath);
  // The run's backend with the governance document beside its state (after
  // OpenState or OpenConfiguredState).
  state::GovernanceBackend& Governance();
  // Takes the state lock until the run ends. Errors: StateLock::Acquire's
  // (coded STATE_LOCKED when another run holds it), for the caller to wrap.
  base::Error LockState(const std::string& operation, const std::string& holder);
  // The stored state, loaded on first use; nullopt when none is stored.
  // Errors: "failed to load state: ...".
  base::Result<const std::optional<state::State>*> StoredState();
  state::DefaultManager& Manager() { return *manager_; }
  const state::ManagerConfig& StateSettingsInUse() const { return settings_; }
  // The state's own backend, for the applier, which saves through it; the
  // loaded document is refreshed from `applied` when it is done.
  state::Backend& StateBackend();
  void StateApplied(const state::State& applied);
  void StateApplied(state::State&& applied);

  // A planner over `provider`, the run's state manager and desired state,
  // bound to the project's target.
  std::unique_ptr<plan::StateAwarePlanner> NewPlanner(rpc::UniversalProvider& provider);

 // How an apply road reports its walk over the changes (project_run_apply.cpp).
  class Road;

 private:
  const base::Context& LoadContext() const { return loadCtx_ ? *loadCtx_ : ctx_; }
  class OpenedState;
  class ProjectDesired;

  // Reads the project file once; later reads in this run are served the
  // same text.
  void HoldProjectFile(const std::string& path);
  // LoadProject with the variables `request` gives.
  base::Error LoadProjectWith(const std::string& path, const ApplyRequest& request);
  base::Error PlanValidationOnly();
  // Keeps connection settings read from sensitive variables out of every
  // error text.
  void HideSensitiveSettings();
  base::Error RefreshUnderLock(plan::StateAwarePlanner& planner);
  base::Result<plan::Plan> PlanWithGovernance(rpc::UniversalProvider& provider,
                                              const plan::UnifiedPlanOptions& options);
  base::Result<plan::Plan> PlanWithoutState(rpc::UniversalProvider& provider,
                                            const plan::UnifiedPlanOptions& options);
  base::Result<ApplyOutcome> ApplyPlanFile(const ApplyRequest& request, const ApplyPrompts& prompts);
  base::Result<ApplyOutcome> ApplyConfiguration(const ApplyRequest& request,
                                                const ApplyPrompts& prompts);
  // Settles, through `provider`, the changes a killed run left announced
  // but unrecorded in the state of `target`.
  base::Error RecoverInterrupted(rpc::UniversalProvider& provider,
                                 const plan::DatabaseTarget& target);
  // Sets the connection settings to the target a saved plan records.
  base::Error ConnectToPlanTarget(const plan::DatabaseTarget& target, const std::string& configPath,
                                  const ApplyRequest& request);
  // Runs the changes against the configured provider; the state is bound to
  // `target`.
  base::Error ApplyChanges(const std::vector<plan::Change>& changes,
                           const std::string& providerName, const plan::DatabaseTarget& target,
                           const Road& road);

  log::RunLogger& logger_;
  base::Context ctx_;
  std::optional<base::Context> loadCtx_;
  std::ostream& warnings_;

  std::string projectPath_;
  std::unique_ptr<hcl::FileHold> projectText_;
  std::map<std::string, std::unique_ptr<hcl::FileHold>> variableTexts_;
  std::vector<std::string> projectFiles_;
  std::shared_ptr<const ProjectEvaluation> evaluation_;
  config::Config config_;
  std::set<std::string> sensitiveSettings_;
  std::unique_ptr<ProjectDesired> desired_;

  std::optional<RPCProviders> providers_;
  std::shared_ptr<rpc::UniversalProvider> configured_;  // closed when the run ends

  std::unique_ptr<state::BackendManager> factory_;  // the state commands' road
  std::shared_ptr<state::Backend> backend_;
  std::unique_ptr<state::GovernanceBackend> governance_;
  std::shared_ptr<OpenedState> opened_;
  state::ManagerConfig settings_;
  std::unique_ptr<state::DefaultManager> manager_;
  std::unique_ptr<state::StateLock> lock_;
};

}  // namespace quodra::cli::shared
