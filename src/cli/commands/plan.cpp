#include "cli/commands/plan.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/context.h"
#include "base/strings.h"
#include "cli/commands/plan_variables.h"
#include "cli/shared/providers.h"
#include "plan/governance_planning.h"
#include "plan/hcl_loader.h"
#include "plan/plan_file.h"
#include "plan/render.h"
#include "plan/state_aware_planner.h"
#include "state/backends/local_backend.h"
#include "state/errors.h"
#include "state/state_lock.h"

namespace quodra::cli::commands {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kPlanStatePath[] = "./.quodra/terraform.tfstate";

constexpr char kPlanLong[] =
    "Generate an execution plan showing what actions Quodra will take to modify\n"
    "your infrastructure so that it matches the configuration.\n\n"
    "Features:\n"
    "  • State-aware planning with drift detection\n"
    "  • Multi-provider coordination\n"
    "  • Capability-based provider selection\n"
    "  • Error handling and rollback planning\n"
    "  • Risk analysis and data impact assessment\n"
    "  • Parallel planning\n"
    "  • Structured output with explanations and metadata\n\n"
    "Risk Levels:\n"
    "  LOW      - Safe changes (views, procedures, indexes)\n"
    "  MEDIUM   - Changes requiring review (constraints, renames)\n"
    "  HIGH     - Risky changes (data type conversions, adding NOT NULL)\n"
    "  CRITICAL - Destructive changes (drops, data truncation)\n\n"
    "Change Categories:\n"
    "  NON_MIGRATION     - Can be safely applied without data migration\n"
    "  MIGRATION_REQUIRED - Requires careful planning and potential data migration";

constexpr char kPlanExample[] =
    "  # Generate basic execution plan\n"
    "  quodra plan\n\n"
    "  # Generate detailed plan with data analysis\n"
    "  quodra plan --detailed --data-analysis\n\n"
    "  # Save plan to file for later apply\n"
    "  quodra plan --out=my-plan.tfplan\n\n"
    "  # Plan with specific configuration file\n"
    "  quodra plan --config=production.qd\n\n"
    "  # Plan with variable files\n"
    "  quodra plan --var-file=prod.qdvars --explain";

base::Value Strings(const std::vector<std::string>& items) {
  return base::Value::List(items.begin(), items.end());
}

// One run of the command: the context, the loaded configuration and the
// providers, discovered on first use and kept for the rest of the run. The
// plug-in processes are stopped when the run ends, whichever way it ends.
class PlanRun {
 public:
  PlanRun(log::RunLogger& logger, const UnifiedPlanOptions& options, std::ostream& out)
      : logger_(logger),
        options_(options),
        out_(out),
        ctx_(base::Context::WithTimeout(base::Context::Background(), options.Timeout)),
        start_(Clock::now()) {}
  ~PlanRun() {
    ctx_.Cancel();
    if (providers_ && providers_->Owner) (void)providers_->Owner->StopAllProviders();
  }

  base::Error Run();

 private:
  base::Error runValidationOnly();
  base::Error runMultiProviderPlan();
  base::Error runSingleProviderPlan();
  base::Result<ProviderTable*> Providers();
  base::Result<std::shared_ptr<rpc::UniversalProvider>> ChooseProvider(const ProviderTable& table);
  base::Result<plan::Plan> PlanWithGovernance(rpc::UniversalProvider& provider);
  base::Result<plan::Plan> PlanWithoutState(rpc::UniversalProvider& provider);
  base::Error RefreshUnderLock(state::DefaultManager& manager, plan::StateAwarePlanner& planner);
  plan::PlanOptions PlanningOptions() const;
  plan::DatabaseTarget Target() const;

  log::RunLogger& logger_;
  UnifiedPlanOptions options_;
  std::ostream& out_;
  base::Context ctx_;
  Clock::time_point start_;
  config::Config cfg_;
  std::optional<shared::RPCProviders> providers_;
};

base::Error PlanRun::Run() {
  logger_.Info("Starting unified plan generation");
  logger_.Info("Plan command details", {{"config_file", options_.ConfigFile}});
  if (options_.ConfigFile.empty()) {
    logger_.Error("No config file specified");
    return base::Error::New("config file is required (use -c flag)");
  }
  struct stat st {};
  if (::stat(options_.ConfigFile.c_str(), &st) != 0 && errno == ENOENT) {
    logger_.Error("Config file does not exist", {{"file", options_.ConfigFile}});
    return base::Error::Format("config file does not exist: {}", options_.ConfigFile);
  }
  logger_.Info("Config file exists, proceeding with load");

  std::optional<VariableTable> variables;
  if (!options_.Vars.empty() || !options_.VarFiles.empty()) {
    logger_.Info("Processing variables",
                 {{"var_files", Strings(options_.VarFiles)},
                  {"var_count", static_cast<std::int64_t>(options_.Vars.size())}});
    auto table = ProcessVariables(options_.VarFiles, options_.Vars, logger_);
    if (!table.ok()) return base::Error::Wrap(table.error(), "failed to process variables");
    variables = std::move(table).value();
  }

  logger_.Info("About to call LoadConfigurationFromFile");
  auto loaded = variables ? LoadConfigurationWithVariables(options_.ConfigFile, options_.VarFiles,
                                                           *variables, logger_)
                          : shared::LoadConfigurationFromFile(options_.ConfigFile, logger_);
  logger_.Info("LoadConfigurationFromFile returned",
               {{"error", loaded.ok() ? base::Value() : base::Value(loaded.error().message())}});
  if (!loaded.ok()) return base::Error::Wrap(loaded.error(), "failed to load configuration");
  if (!loaded->Desired) {
    return base::Error::New("invalid state type: expected *plan.DatabaseState, got <nil>");
  }
  cfg_ = std::move(loaded->Config);
  // No step reads this desired state (the planner loads its own), so it is
  // not kept through planning.
  loaded->Desired.reset();

  if (options_.ValidateOnly) return runValidationOnly();
  if (options_.MultiProvider) return runMultiProviderPlan();
  return runSingleProviderPlan();
}

base::Result<ProviderTable*> PlanRun::Providers() {
  if (!providers_) {
    auto discovered = shared::DiscoverRPCProvidersFromConfig(ctx_, cfg_, &logger_);
    if (!discovered.ok()) {
      return base::Error::Wrap(discovered.error(), "failed to discover RPC providers");
    }
    providers_ = std::move(discovered).value();
  }
  return &providers_->Providers;
}

base::Error PlanRun::runValidationOnly() {
  logger_.Info("Running validation-only mode with RPC providers");
  QUODRA_ASSIGN_OR_RETURN(ProviderTable * table, Providers());
  if (table->empty()) return base::Error::New("no RPC providers available for validation");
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

base::Error PlanRun::runMultiProviderPlan() {
  logger_.Info("Running multi-provider planning with RPC providers");
  QUODRA_ASSIGN_OR_RETURN(ProviderTable * table, Providers());
  if (table->empty()) return base::Error::New("no RPC providers available for multi-provider planning");
  std::size_t count = table->size();
  if (!options_.Provider.empty()) {
    auto filtered = filterRPCProviders(*table, options_.Provider, logger_);
    if (filtered.empty()) return base::Error::Format("no providers match filter '{}'", options_.Provider);
    count = filtered.size();
  }
  logger_.Info("Multi-provider planning ready", {{"provider_count", static_cast<std::int64_t>(count)}});
  return runSingleProviderPlan();
}

// The provider the configuration's provider block names; without a name,
// the first loaded one in the fixed order of supported names.
base::Result<std::shared_ptr<rpc::UniversalProvider>> PlanRun::ChooseProvider(
    const ProviderTable& table) {
  const std::string& wanted = cfg_.Database.Type;
  if (wanted.empty()) {
    for (const auto& name : shared::SupportedProviderNames()) {
      if (auto it = table.find(name); it != table.end()) return it->second;
    }
    return table.begin()->second;
  }
  auto it = table.find(wanted);
  if (it == table.end()) {
    return base::Error::Format(
        "provider '{}' named in the configuration is not loaded (is quodra-provider-{} on the "
        "PATH?)",
        wanted, wanted);
  }
  return it->second;
}

plan::PlanOptions PlanRun::PlanningOptions() const {
  plan::PlanOptions o;
  o.DetailedAnalysis = options_.DataAnalysis;
  o.IncludeRollback = true;
  o.OutputFormat = options_.Format;
  o.OutFile = options_.OutFile;
  o.DryRun = false;
  return o;
}

plan::DatabaseTarget PlanRun::Target() const {
  return plan::DatabaseTarget{cfg_.Database.Type, cfg_.Database.Host, cfg_.Database.Port,
                              cfg_.Database.Database};
}

// The refresh re-saves the stored state, so it runs under the state lock;
// a lock held by another run fails the command at once.
base::Error PlanRun::RefreshUnderLock(state::DefaultManager& manager,
                                      plan::StateAwarePlanner& planner) {
  logger_.Info("Refreshing state from database");
  auto lock = state::StateLock::Acquire(ctx_, *manager.backend(), "refresh", "plan --refresh-state");
  if (!lock.ok()) {
    if (base::Is(lock.error(), "STATE_LOCKED")) {
      return base::Error::Wrap(lock.error(), "failed to acquire state lock");
    }
    logger_.Warn("Failed to refresh state", {{"error", lock.error()}});
    return {};
  }
  base::Error refreshed = planner.RefreshState(ctx_);
  if (auto err = (*lock)->Release(ctx_)) {
    logger_.Warn("Failed to release state lock", {{"error", err}});
  }
  if (refreshed) logger_.Warn("Failed to refresh state", {{"error", refreshed}});
  return {};
}

base::Result<plan::Plan> PlanRun::PlanWithGovernance(rpc::UniversalProvider& provider) {
  logger_.Info("Using state-aware planning with governance support");
  auto manager = plan::createGovernanceAwareStateManager(ctx_, cfg_);
  if (!manager.ok()) {
    return base::Error::Wrap(manager.error(), "failed to initialize governance-aware state manager");
  }
  plan::HCLLoader loader(logger_);
  auto planner = plan::NewStateAwarePlanner(provider, **manager, logger_, loader);
  planner->SetTarget(Target());
  if (options_.RefreshState) QUODRA_RETURN_IF_ERROR(RefreshUnderLock(**manager, *planner));
  auto result = plan::generateGovernanceAwarePlan(ctx_, *planner, options_.ConfigFile,
                                                  PlanningOptions(), logger_);
  if (!result.ok()) return base::Error::Wrap(result.error(), "failed to generate state-aware plan");
  return result;
}

base::Result<plan::Plan> PlanRun::PlanWithoutState(rpc::UniversalProvider& provider) {
  logger_.Info("Using traditional planning (no state tracking)");
  std::shared_ptr<state::backends::LocalBackend> backend = state::backends::NewLocalBackend();
  if (auto err = backend->Configure(ctx_, base::Value::Map{{"path", kPlanStatePath}})) {
    return base::Error::Wrap(err, "failed to configure backend");
  }
  state::ManagerConfig config;
  config.WorkspaceName = "default";
  config.ProjectName = "quodra-project";
  config.Environment = "development";
  config.LockTimeout = std::chrono::minutes(5);
  state::DefaultManager manager(backend, config);
  plan::HCLLoader loader(logger_);
  auto planner = plan::NewStateAwarePlanner(provider, manager, logger_, loader);
  planner->SetTarget(Target());
  auto result = planner->PlanWithState(ctx_, options_.ConfigFile, PlanningOptions());
  if (!result.ok()) return base::Error::Wrap(result.error(), "failed to generate plan");
  return result;
}

base::Error PlanRun::runSingleProviderPlan() {
  logger_.Info("Running single-provider planning with RPC providers");
  QUODRA_ASSIGN_OR_RETURN(ProviderTable * table, Providers());
  if (table->empty()) return base::Error::New("no RPC providers loaded for planning");
  QUODRA_ASSIGN_OR_RETURN(auto provider, ChooseProvider(*table));
  std::string name;
  for (const auto& [n, p] : *table) {
    if (p == provider) name = n;
  }
  logger_.Info("Selected RPC provider for single-provider planning", {{"provider", name}});

  auto result = options_.UseState ? PlanWithGovernance(*provider) : PlanWithoutState(*provider);
  if (!result.ok()) return result.error();
  const plan::Plan& p = *result;

  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_);
  if (auto err = plan::displayPlanStructured(p, logger_, elapsed, options_, out_)) {
    return base::Error::Wrap(err, "failed to display plan");
  }
  if (!options_.OutFile.empty()) {
    if (auto err = plan::savePlanToFile(p, options_.OutFile, options_.Format)) {
      return base::Error::Wrap(err, "failed to save plan to file");
    }
    logger_.Info("Plan saved to file", {{"file", options_.OutFile}});
  }
  logger_.Info("Plan generation completed", {{"total_changes", p.Summary.TotalChanges},
                                             {"has_destructive", p.Summary.HasDestructive},
                                             {"requires_approval", p.Summary.RequiresApproval}});
  return {};
}

}  // namespace

ProviderTable filterRPCProviders(const ProviderTable& providers, const std::string& filter,
                                 log::RunLogger& logger) {
  const std::string needle = base::ToLowerASCII(filter);
  ProviderTable result;
  for (const auto& [name, provider] : providers) {
    if (base::ToLowerASCII(name).find(needle) != std::string::npos) result[name] = provider;
  }
  logger.Info("Filtered RPC providers",
              {{"original_count", static_cast<std::int64_t>(providers.size())},
               {"filtered_count", static_cast<std::int64_t>(result.size())},
               {"filter", filter}});
  return result;
}

base::Error runUnifiedPlanCommand(log::RunLogger& logger, const UnifiedPlanOptions& options,
                                  std::ostream& out) {
  PlanRun run(logger, options, out);
  return run.Run();
}

std::unique_ptr<platform::cli::Command> NewPlanCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<platform::cli::Command>("plan [options]");
  cmd->Short = "Generate comprehensive execution plan";
  cmd->Long = kPlanLong;
  cmd->Example = kPlanExample;
  cmd->Args = platform::cli::NoArgs();
  cmd->Annotations = {
      {"category", "core"},
      {"tags", "terraform,plan,preview,analysis"},
      {"since_version", "1.0.0"},
      {"requires_project", "true"},
      {"requires_auth", "false"},
      {"modifies_state", "false"},
      {"network_access", "true"},
      {"safe_mode", "true"},
      {"see_also", "quodra apply,quodra validate,quodra show"},
      {"prerequisites", "quodra init"},
      {"related_commands", "quodra apply,quodra destroy,quodra validate"},
      {"notes",
       "Always review plan output before applying|Plans are saved for later use with --out "
       "flag|Supports multi-provider orchestration"}};

  auto o = std::make_shared<UnifiedPlanOptions>();
  auto& f = cmd->Flags();
  f.StringVar(&o->ConfigFile, "config", "c", "", "path to configuration file");
  f.StringVar(&o->OutFile, "out", "o", "", "save plan to file");
  f.StringVar(&o->Format, "format", "", "text", "output format (text, json, table)");
  f.BoolVar(&o->Detailed, "detailed", "d", false, "show detailed plan output");
  f.BoolVar(&o->DataAnalysis, "data-analysis", "", true, "perform data analysis for risky changes");
  f.BoolVar(&o->Explain, "explain", "", false, "include explanations for operations");
  f.BoolVar(&o->ShowDependencies, "show-dependencies", "", false, "show cross-provider dependencies");
  f.BoolVar(&o->ValidateOnly, "validate-only", "", false, "only validate configuration without planning");
  f.BoolVar(&o->UseState, "use-state", "", true, "use state file for drift detection and tracking");
  f.BoolVar(&o->RefreshState, "refresh-state", "", false, "refresh state file before planning");
  f.BoolVar(&o->MultiProvider, "multi-provider", "", true, "enable multi-provider coordination");
  f.StringVar(&o->Provider, "provider", "", "", "filter by specific provider type");
  f.Int64Var(&o->Parallelism, "parallelism", "", 4, "number of parallel operations");
  f.DurationVar(&o->Timeout, "timeout", "", std::chrono::minutes(10), "operation timeout");
  f.StringVar(&o->SchemaVersion, "schema-version", "", "v0.1", "output schema version");
  f.StringArrayVar(&o->VarFiles, "var-file", "f", {},
                   "variable file(s) to load (.qdvars or .qdvars.json)");
  f.StringArrayVar(&o->Vars, "var", "", {}, "set variable value (format: key=value)");

  cmd->Run = [o, logger](platform::cli::Command& c, const std::vector<std::string>&) -> base::Error {
    log::RunLogger fallback;
    return runUnifiedPlanCommand(logger ? *logger : fallback, *o, c.OutOrStdout());
  };
  return cmd;
}

}  // namespace quodra::cli::commands
