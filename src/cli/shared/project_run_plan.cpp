// The `plan` workflow of a run: load the project, choose the provider,
// plan with or without the stored state.
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/shared/project_run.h"
#include "cli/shared/variables.h"
#include "plan/governance_planning.h"
#include "plan/state_aware_planner.h"

namespace quodra::cli::shared {

namespace {

base::Value Strings(const std::vector<std::string>& items) {
  return base::Value::List(items.begin(), items.end());
}

// Two fields are fixed whatever the caller asked for: rollback statements are always included and
// dry run is always off; the other three are copied from the unified options.
plan::PlanOptions PlanningOptions(const plan::UnifiedPlanOptions& options) {
  plan::PlanOptions o;
  o.DetailedAnalysis = options.DataAnalysis;
  o.IncludeRollback = true;
  o.OutputFormat = options.Format;
  o.OutFile = options.OutFile;
  o.DryRun = false;
  return o;
}

const ProviderChoice kPlanningChoice{"single-provider planning", true,
                                     "named in the configuration is not loaded", false};

}  // namespace

// Returns an empty optional after a successful validation-only run and a plan otherwise. The
// checks run in order: config file given, config file present, variables, project load with a
// desired state. Only then are providers contacted. Every non-validation path, multi-provider
// included, ends in single-provider planning.
base::Result<std::optional<plan::Plan>> ProjectRun::Plan(const plan::UnifiedPlanOptions& options) {
  logger_.Info("Starting unified plan generation");
  logger_.Info("Plan command details", {{"config_file", options.ConfigFile}});
  if (options.ConfigFile.empty()) {
    logger_.Error("No config file specified");
    return base::Error::New("config file is required (use -c flag)");
  }
  struct stat st {};
  // Only a missing file is rejected here; any other stat failure, such as a permission error,
  // passes on to LoadProject.
  if (::stat(options.ConfigFile.c_str(), &st) != 0 && errno == ENOENT) {
    logger_.Error("Config file does not exist", {{"file", options.ConfigFile}});
    return base::Error::Format("config file does not exist: {}", options.ConfigFile);
  }
  logger_.Info("Config file exists, proceeding with load");

  VariableTable variables;
  if (!options.Vars.empty() || !options.VarFiles.empty()) {
    logger_.Info("Processing variables",
                 {{"var_files", Strings(options.VarFiles)},
                  {"var_count", static_cast<std::int64_t>(options.Vars.size())}});
    // ProcessVariables serves as a check only: its table is not kept, and LoadProject gets the
    // -var values from CommandLineValues together with the file paths.
    HoldVariableFiles(options.VarFiles);
    auto table = ProcessVariables(options.VarFiles, options.Vars, logger_);
    if (!table.ok()) return base::Error::Wrap(table.error(), "failed to process variables");
    variables = CommandLineValues(options.Vars);
  }

  logger_.Info("About to call LoadConfigurationFromFile");
  base::Error loaded = LoadProject(options.ConfigFile, options.VarFiles, variables);
  logger_.Info("LoadConfigurationFromFile returned",
               {{"error", loaded ? base::Value(loaded.message()) : base::Value()}});
  if (loaded) return base::Error::Wrap(loaded, "failed to load configuration");
  // A project that loads without any desired state is rejected before any provider is started.
  if (!ProjectHasDesiredState()) {
    return base::Error::New("invalid state type: expected *plan.DatabaseState, got <nil>");
  }

  if (options.ValidateOnly) {
    // On success the empty optional tells the caller that no plan was made.
    QUODRA_RETURN_IF_ERROR(PlanValidationOnly());
    return std::optional<plan::Plan>();
  }
  // This branch only checks that providers exist and that the filter matches at least one, and
  // logs the count. For example, three loaded providers and a filter matching one log a count of
  // 1. Control then falls through to single-provider planning below.
  if (options.MultiProvider) {
    logger_.Info("Running multi-provider planning with RPC providers");
    QUODRA_ASSIGN_OR_RETURN(ProviderTable * table, Providers());
    if (table->empty()) {
      return base::Error::New("no RPC providers available for multi-provider planning");
    }
    std::size_t count = table->size();
    if (!options.Provider.empty()) {
      auto filtered = filterRPCProviders(*table, options.Provider, logger_);
      if (filtered.empty()) {
        return base::Error::Format("no providers match filter '{}'", options.Provider);
      }
      count = filtered.size();
    }
    logger_.Info("Multi-provider planning ready",
                 {{"provider_count", static_cast<std::int64_t>(count)}});
  }

  logger_.Info("Running single-provider planning with RPC providers");
  QUODRA_ASSIGN_OR_RETURN(ProviderTable * table, Providers());
  if (table->empty()) return base::Error::New("no RPC providers loaded for planning");
  // The provider is picked by the database type of the loaded configuration, not by the filter of
  // the multi-provider branch.
  QUODRA_ASSIGN_OR_RETURN(rpc::UniversalProvider * provider,
                          ChooseProvider(config_.Database.Type, kPlanningChoice));
  // UseState chooses state-aware planning, which opens the state with project settings and may
  // refresh it, over planning that opens it with default settings.
  auto planned = options.UseState ? PlanWithGovernance(*provider, options)
                                  : PlanWithoutState(*provider, options);
  if (!planned.ok()) return planned.error();
  return std::optional<plan::Plan>(std::move(planned).value());
}

base::Error ProjectRun::PlanValidationOnly() {
  logger_.Info("Running validation-only mode with RPC providers");
  QUODRA_ASSIGN_OR_RETURN(ProviderTable * table, Providers());
  if (table->empty()) return base::Error::New("no RPC providers available for validation");
  // Every provider is tried even after one fails, so a single error reports all failing providers
  // together. For example, with two providers where one schema call fails, the error holds one
  // message and the success log is never reached.
  std::vector<std::string> errors;
  std::int64_t valid = 0;
  for (const auto& [name, provider] : *table) {
    logger_.Info("Validating with RPC provider", {{"provider", name}});
    auto schema = provider->Schema();
    if (!schema.ok()) {
      errors.push_back(fmt::format("provider '{}': schema validation failed: {}", name,
                                   schema.error().message()));
      continue;
    }
    logger_.Info("Provider validation passed",
                 {{"provider", name}, {"resource_types", std::int64_t{schema->has_value() ? 1 : 0}}});
    ++valid;
  }
  if (!errors.empty()) {
    logger_.Error("Some provider validations failed", {{"errors", Strings(errors)}});
    return base::Error::Format("validation failed for some providers: [{}]", base::Join(errors, " "));
  }
  logger_.Info("✅ Configuration validation passed", {{"valid_providers", valid}});
  return {};
}

// The refresh re-saves the stored state, so it runs under the state lock,
// released again before planning; a lock held by another run fails the
// command at once.
base::Error ProjectRun::RefreshUnderLock(plan::StateAwarePlanner& planner) {
  logger_.Info("Refreshing state from database");
  // Only a lock held elsewhere fails the command. Any other locking error is logged as a warning,
  // and planning goes on without a refresh.
  if (auto err = LockState("refresh", "plan --refresh-state")) {
    if (base::Is(err, "STATE_LOCKED")) return base::Error::Wrap(err, "failed to acquire state lock");
    logger_.Warn("Failed to refresh state", {{"error", err}});
    return {};
  }
  base::Error refreshed = planner.RefreshState(ctx_);
  // The lock is released whether or not the refresh succeeded. A failed release is only logged.
  if (auto err = lock_->Release(ctx_)) {
    logger_.Warn("Failed to release state lock", {{"error", err}});
  }
  // Resetting lock_ leaves the run holding no lock during planning.
  lock_.reset();
  // A failed refresh is a warning only; planning then uses the state as stored.
  if (refreshed) logger_.Warn("Failed to refresh state", {{"error", refreshed}});
  return {};
}

base::Result<plan::Plan> ProjectRun::PlanWithGovernance(rpc::UniversalProvider& provider,
                                                        const plan::UnifiedPlanOptions& options) {
  logger_.Info("Using state-aware planning with governance support");
  if (auto err = OpenState(StateSettings::kProject)) {
    return base::Error::Wrap(err, "failed to initialize governance-aware state manager");
  }
  auto planner = NewPlanner(provider);
  // The refresh runs before plan generation, so the plan is computed against the refreshed state.
  if (options.RefreshState) QUODRA_RETURN_IF_ERROR(RefreshUnderLock(*planner));
  auto result = plan::generateGovernanceAwarePlan(ctx_, *planner, options.ConfigFile,
                                                  PlanningOptions(options), logger_);
  if (!result.ok()) return base::Error::Wrap(result.error(), "failed to generate state-aware plan");
  return result;
}

base::Result<plan::Plan> ProjectRun::PlanWithoutState(rpc::UniversalProvider& provider,
                                                      const plan::UnifiedPlanOptions& options) {
  logger_.Info("Using traditional planning (no state tracking)");
  QUODRA_RETURN_IF_ERROR(OpenState(StateSettings::kDefaults));
  auto planner = NewPlanner(provider);
  auto result = planner->PlanWithState(ctx_, options.ConfigFile, PlanningOptions(options));
  if (!result.ok()) return base::Error::Wrap(result.error(), "failed to generate plan");
  return result;
}

}  // namespace quodra::cli::shared
