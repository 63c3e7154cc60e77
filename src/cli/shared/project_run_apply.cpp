// The `apply` workflow of a run, on its two roads: a saved plan file, or a
// plan made afresh from the configuration.
#include <fmt/format.h>

#include "base/strings.h"
#include "cli/shared/project_run.h"
#include "cli/shared/variables.h"
#include "config/hcl_config_file.h"
#include "plan/applier.h"
#include "plan/plan_json.h"
#include "plan/state_aware_planner.h"
#include "state/journal.h"

namespace quodra::cli::shared {

namespace {

std::int64_t Count(const std::vector<plan::Change>& changes) {
  return static_cast<std::int64_t>(changes.size());
}

std::string MetadataText(const plan::Plan& p, const char* key) {
  auto it = p.Metadata.find(key);
  return it != p.Metadata.end() && it->second.is_string() ? it->second.as_string() : std::string();
}

// A lock held by another run is named as such; any other failure to lock
// already says "failed to acquire state lock".
base::Error LockFailure(const base::Error& err) {
  if (base::Is(err, "STATE_LOCKED")) return base::Error::Wrap(err, "failed to acquire state lock");
  return err;
}

const ProviderChoice kApplyChoice{"apply operations", false, "is not loaded", true};

// The governance gate of the configuration road: fails while the project
// file holds a `create` block whose type begins with "quodra_".
base::Error CheckNoGovernanceResources(const std::string& configPath, log::RunLogger& logger) {
  logger.Info("Processing Quodra governance resources", {{"configFile", configPath}});
  auto files = ProjectFiles(configPath);
  if (!files.ok()) return base::Error::Wrap(files.error(), "failed to parse HCL config");
  std::int64_t count = 0;
  for (const auto& file : *files) {
    auto parsed = config::ParseHCLConfigFile(file);
    if (!parsed.ok()) return base::Error::Wrap(parsed.error(), "failed to parse HCL config");
    for (const auto& block : parsed->CreateResources) {
      if (plan::HasGovernancePrefix(block.Type)) ++count;
    }
  }
  if (count == 0) {
    logger.Info("No Quodra governance resources found");
    return {};
  }
  logger.Info("Found Quodra governance resources", {{"count", count}});
  return base::Error::Wrap(base::Error::New("Quodra provider initialization not yet implemented"),
                           "failed to create Quodra provider");
}

}  // namespace

// How one road reports the walk over its changes: the record before each
// change and the error of a failed one.
class ProjectRun::Road {
 public:
  virtual ~Road() = default;
  virtual void Step(log::RunLogger& logger, std::int64_t step, std::int64_t total,
                    const plan::Change& c) const = 0;
  virtual base::Error Failed(log::RunLogger& logger, const base::Error& err,
                             const plan::Change& c) const = 0;
};

namespace {

// A saved plan is executed: changes are named by type and name.
class PlanFileRoad final : public ProjectRun::Road {
 public:
  void Step(log::RunLogger& logger, std::int64_t step, std::int64_t total,
            const plan::Change& c) const override {
    logger.Info("Executing change", {{"step", step},
                                     {"total", total},
                                     {"action", c.Action},
                                     {"resource", c.Resource.Type + "." + c.Resource.Name}});
  }
  base::Error Failed(log::RunLogger&, const base::Error& err, const plan::Change& c) const override {
    return base::Error::Wrapf(err, "failed to execute change {} on {}.{}", c.Action,
                              c.Resource.Type, c.Resource.Name);
  }
};

// The configuration's infrastructure is brought in line: changes are named
// by resource name, and a failure is logged where it happens.
class ConfigurationRoad final : public ProjectRun::Road {
 public:
  void Step(log::RunLogger& logger, std::int64_t step, std::int64_t total,
            const plan::Change& c) const override {
    logger.Info("Applying change",
                {{"step", step}, {"total", total}, {"action", c.Action}, {"resource", c.Resource.Name}});
  }
  base::Error Failed(log::RunLogger& logger, const base::Error& err,
                     const plan::Change& c) const override {
    logger.Error("Failed to apply infrastructure change",
                 {{"resource", c.Resource.Name}, {"type", c.Resource.Type}, {"error", err}});
    return base::Error::Wrapf(err, "failed to apply infrastructure change {}", c.Resource.Name);
  }
};

}  // namespace

base::Error ProjectRun::LoadProjectWith(const std::string& path, const ApplyRequest& request) {
  VariableTable variables;
  if (!request.Vars.empty() || !request.VarFiles.empty()) {
    HoldVariableFiles(request.VarFiles);
    auto table = ProcessVariables(request.VarFiles, request.Vars, logger_);
    if (!table.ok()) return base::Error::Wrap(table.error(), "failed to process variables");
    variables = CommandLineValues(request.Vars);
  }
  return LoadProject(path, request.VarFiles, variables);
}

base::Result<ApplyOutcome> ProjectRun::Apply(const ApplyRequest& request,
                                             const ApplyPrompts& prompts) {
  if (request.PlanFile.empty() && request.ConfigFile.empty()) {
    return base::Error::New("either --plan or --config must be specified");
  }
  return request.PlanFile.empty() ? ApplyConfiguration(request, prompts)
                                  : ApplyPlanFile(request, prompts);
}

// Runs every change in order through one applier and stops at the first
// failure. Whatever was applied is made part of the stored state before
// returning, also after a failure.
base::Error ProjectRun::ApplyChanges(const std::vector<plan::Change>& changes,
                                     const std::string& providerName,
                                     const plan::DatabaseTarget& target, const Road& road) {
  QUODRA_ASSIGN_OR_RETURN(const std::optional<state::State>* stored, StoredState());
  plan::ApplierConfig config;
  config.ProviderName = providerName;
  config.Target = target;
  config.Workspace = settings_;
  auto applier = plan::Applier::New(*configured_, StateBackend(), logger_, std::move(config), *stored);
  if (!applier.ok()) return applier.error();
  (*applier)->Expect(changes);

  base::Error failed;
  const std::int64_t total = Count(changes);
  std::int64_t step = 0;
  for (const plan::Change& c : changes) {
    road.Step(logger_, ++step, total, c);
    if (base::Error err = (*applier)->ApplyChange(ctx_, c)) {
      failed = road.Failed(logger_, err, c);
      break;
    }
  }
  base::Error finished = (*applier)->Finish(ctx_);
  StateApplied((*applier)->TakeState());
  if (finished) {
    if (!failed) return finished;  // already says "failed to save state"
    logger_.Error("Failed to save state", {{"error", finished}});
  }
  return failed;
}

// Settles, through `provider`, the changes a killed run left announced but
// unrecorded, before anything is planned or applied against the state.
base::Error ProjectRun::RecoverInterrupted(rpc::UniversalProvider& provider,
                                           const plan::DatabaseTarget& target) {
  QUODRA_ASSIGN_OR_RETURN(const std::optional<state::State>* stored, StoredState());
  if (!stored->has_value() || state::PendingIntents(**stored).empty()) return {};
  state::State recovered = **stored;
  plan::ApplierConfig config;
  config.ProviderName = plan::ProviderName(provider);
  config.Target = target;
  auto done = plan::RecoverInterruptedChanges(ctx_, provider, StateBackend(), logger_, config,
                                              recovered);
  if (!done.ok()) return base::Error::Wrap(done.error(), "failed to recover interrupted changes");
  StateApplied(recovered);
  return {};
}

base::Result<ApplyOutcome> ProjectRun::ApplyPlanFile(const ApplyRequest& request,
                                                     const ApplyPrompts& prompts) {
  logger_.Info("Applying from plan file", {{"planFile", request.PlanFile}});
  auto loaded = plan::LoadPlanFromFile(request.PlanFile);
  if (!loaded.ok()) return base::Error::Wrap(loaded.error(), "failed to load plan file");
  const plan::Plan& p = *loaded;
  const std::vector<plan::Change>& changes = plan::ChangesOf(p);
  logger_.Info("Loaded plan file", {{"changes", Count(changes)}});
  auto recorded = plan::PlanTarget(p);
  if (!recorded.ok()) return base::Error::Wrap(recorded.error(), "failed to load plan file");
  const std::optional<plan::DatabaseTarget>& planTarget = *recorded;
  if (auto err = plan::CheckApplicable(p)) return base::Error::Wrap(err, "failed to execute plan");
  const std::string configPath = MetadataText(p, plan::kMetadataConfigPath);
  // Where the changes go is settled before the state is touched.
  if (planTarget && !changes.empty()) {
    QUODRA_RETURN_IF_ERROR(ConnectToPlanTarget(*planTarget, configPath, request));
  }

  QUODRA_RETURN_IF_ERROR(OpenState(StateSettings::kDefaults));
  if (auto err = LockState("apply", "apply --plan " + request.PlanFile)) {
    return LockFailure(err);
  }
  QUODRA_ASSIGN_OR_RETURN(const std::optional<state::State>* stored, StoredState());
  // A plan made for another database than the state's is refused before
  // its freshness is weighed: that is the first thing wrong with it.
  if (planTarget && stored->has_value()) {
    if (auto err = plan::CheckTarget(**stored, *planTarget, "the plan")) {
      return base::Error::Wrap(err, "failed to execute plan");
    }
  }
  QUODRA_RETURN_IF_ERROR(plan::CheckPlanFresh(p, *stored));

  if (!request.AutoApprove) {
    logger_.Info("Plan execution", {{"changes", Count(changes)}});
    logger_.Info("Requesting user approval for plan execution");
    QUODRA_ASSIGN_OR_RETURN(bool approved, prompts.ApprovePlan(p));
    if (!approved) {
      prompts.Cancelled();
      return ApplyOutcome::kCancelled;
    }
  }

  logger_.Info("Executing plan", {{"changes", Count(changes)}});
  if (!changes.empty()) {
    std::string providerType;
    if (planTarget) {
      providerType = planTarget->ProviderType;
    } else {
      providerType = MetadataText(p, plan::kMetadataProviderType);
      if (providerType.empty()) providerType = p.Provider;
      if (configPath.empty()) {
        return base::Error::New(
            "the plan file records no configuration path to connect with: run 'quodra plan' "
            "again");
      }
      if (auto err = LoadProjectWith(configPath, request)) {
        return base::Error::Wrap(err, "failed to load configuration");
      }
      if (!config_.Database.Type.empty() && config_.Database.Type != providerType) {
        return base::Error::Format(
            "the plan was made for provider '{}' but {} now names provider '{}': run 'quodra "
            "plan' again",
            providerType, configPath, config_.Database.Type);
      }
      config_.Database.Type = providerType;
    }
    logger_.Info("Discovering RPC providers for apply operations");
    QUODRA_ASSIGN_OR_RETURN(ProviderTable * table, Providers());
    if (table->empty()) return base::Error::New("no RPC providers loaded for apply operations");
    QUODRA_ASSIGN_OR_RETURN(rpc::UniversalProvider * provider,
                            ChooseProvider(providerType, kApplyChoice));
    const plan::DatabaseTarget target = planTarget.value_or(Target());
    // A recovery that records anything makes the plan stale: it was made
    // without those objects.
    QUODRA_RETURN_IF_ERROR(RecoverInterrupted(*provider, target));
    QUODRA_ASSIGN_OR_RETURN(stored, StoredState());
    QUODRA_RETURN_IF_ERROR(plan::CheckPlanFresh(p, *stored));
    if (auto err = ApplyChanges(changes, p.Provider, target, PlanFileRoad())) {
      return base::Error::Wrap(err, "failed to execute plan");
    }
  }
  logger_.Info("Apply completed successfully");
  return ApplyOutcome::kApplied;
}

// The plan's recorded settings are used as they stand. A setting it records
// as "(sensitive)" is read from the project's provider block, evaluated with
// the variables given, which must then name the plan's database (compared
// as recorded). The block's password goes only to the server and user it
// was written for: it is used when the block names the plan's provider
// type, host, port and user, and otherwise the plug-in's own sources (the
// PG* environment) apply.
base::Error ProjectRun::ConnectToPlanTarget(const plan::DatabaseTarget& target,
                                            const std::string& configPath,
                                            const ApplyRequest& request) {
  const std::vector<std::string> hidden = target.SensitiveSettings();
  base::Error unloaded = configPath.empty()
                             ? base::Error::New("the plan file records no configuration path")
                             : LoadProjectWith(configPath, request);
  if (unloaded && !hidden.empty()) {
    return base::Error::Wrapf(unloaded,
                              "the plan records {} as sensitive, to be read from the provider "
                              "block, but the configuration does not load",
                              base::Join(hidden, ", "));
  }
  config::DatabaseConfig block;
  if (unloaded) {
    logger_.Warn("Connecting to the plan's target without the provider block's password",
                 {{"error", unloaded}});
  } else {
    block = config_.Database;
    const plan::DatabaseTarget named = Target();
    if (!hidden.empty() && !named.SameDatabase(target)) {
      return base::Error::Format(
          "the plan records {} as sensitive, to be read from the provider block of {}, but with "
          "the variables given that block names another database than the plan: give the "
          "variables the plan was made with",
          base::Join(hidden, ", "), configPath);
    }
    if (!named.SameLogin(target)) {
      if (!block.Password.empty()) {
        logger_.Warn(
            "The provider block names another server or user than the plan: its password is "
            "not sent to the plan's target");
      }
      block.Password.clear();
    }
  }
  auto recorded = [](const std::string& planned, const std::string& fromBlock) {
    return planned == plan::kSensitiveSetting ? fromBlock : planned;
  };
  config::DatabaseConfig& db = config_.Database;
  db.Type = target.ProviderType;
  db.Host = recorded(target.Host, block.Host);
  db.Port = target.PortSensitive ? block.Port : target.Port;
  db.Database = recorded(target.Database, block.Database);
  db.Username = recorded(target.User, block.Username);
  db.SSLMode = recorded(target.SSLMode, block.SSLMode);
  db.Password = block.Password;
  return {};
}

base::Result<ApplyOutcome> ProjectRun::ApplyConfiguration(const ApplyRequest& request,
                                                          const ApplyPrompts& prompts) {
  const std::string& path = request.ConfigFile;
  logger_.Info("Applying from configuration file", {{"configFile", path}});
  HoldProjectFile(path);
  if (auto err = CheckNoGovernanceResources(path, logger_)) {
    return base::Error::Wrap(err, "failed to process Quodra governance resources");
  }
  if (auto err = LoadProjectWith(path, request)) {
    return base::Error::Wrap(err, "failed to load configuration");
  }
  logger_.Info("Discovering RPC providers for apply operations");
  QUODRA_ASSIGN_OR_RETURN(ProviderTable * table, Providers());
  if (table->empty()) return base::Error::New("no RPC providers loaded for apply operations");
  QUODRA_ASSIGN_OR_RETURN(rpc::UniversalProvider * provider,
                          ChooseProvider(config_.Database.Type, kApplyChoice));

  QUODRA_RETURN_IF_ERROR(OpenState(StateSettings::kProject));
  if (auto err = LockState("apply", "apply -c " + path)) {
    return LockFailure(err);
  }
  QUODRA_RETURN_IF_ERROR(StoredState().error());
  QUODRA_RETURN_IF_ERROR(RecoverInterrupted(*provider, Target()));
  auto planner = NewPlanner(*provider);

  if (request.RefreshState) {
    // Runs under the lock taken above; the refresh re-saves the state, which
    // is read again by whoever asks next.
    logger_.Info("Refreshing state from database");
    if (auto err = planner->RefreshState(ctx_)) {
      logger_.Warn("Failed to refresh state", {{"error", err}});
    } else {
      QUODRA_RETURN_IF_ERROR(StoredState().error());
    }
  }

  plan::PlanOptions planOptions;
  planOptions.DetailedAnalysis = request.DataAnalysis;
  planOptions.IncludeRollback = true;
  planOptions.OutputFormat = "text";
  auto planned = planner->PlanWithState(ctx_, path, planOptions);
  if (!planned.ok()) return base::Error::Wrap(planned.error(), "failed to generate execution plan");
  const plan::Plan& p = *planned;
  const std::vector<plan::Change>& changes = plan::ChangesOf(p);
  logger_.Info("Generated execution plan", {{"total_changes", p.Summary.TotalChanges},
                                            {"has_destructive", p.Summary.HasDestructive}});
  if (p.Summary.TotalChanges == 0) {
    logger_.Info("No changes to apply - infrastructure is up to date");
    return ApplyOutcome::kNothingToApply;
  }
  if (auto err = plan::CheckApplicable(p)) {
    return base::Error::Wrap(err, "failed to apply execution plan");
  }
  if (!request.AutoApprove) {
    QUODRA_ASSIGN_OR_RETURN(bool approved, prompts.ApprovePlan(p));
    if (!approved) {
      logger_.Info("Apply cancelled by user");
      return ApplyOutcome::kCancelled;
    }
  }

  logger_.Info("Applying execution plan...");
  QUODRA_RETURN_IF_ERROR(ApplyChanges(changes, p.Provider, Target(), ConfigurationRoad()));
  logger_.Info("Successfully applied execution plan",
               {{"applied_changes", Count(changes)}, {"total_changes", Count(changes)}});
  return ApplyOutcome::kApplied;
}

}  // namespace quodra::cli::shared
