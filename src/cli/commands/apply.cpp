#include "cli/commands/apply.h"

#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "cli/commands/apply_outputs.h"
#include "cli/shared/config_loader.h"
#include "cli/shared/providers.h"
#include "config/hcl_config_file.h"
#include "plan/applier.h"
#include "plan/hcl_loader.h"
#include "plan/plan_json.h"
#include "plan/state_aware_planner.h"
#include "state/backends/local_backend.h"
#include "state/errors.h"
#include "state/manager.h"
#include "state/state_lock.h"

namespace quodra::cli::commands {

namespace {

constexpr char kStatePath[] = "./.quodra/terraform.tfstate";

constexpr char kApplyLong[] =
    "Applies the changes required to reach the desired state of the configuration.\n\n"
    "This command applies the changes described in the plan. It supports both HCL (.qd) and \n"
    "traditional configuration files (.yaml, .json).";

constexpr char kApplyExample[] =
    "  # Apply changes with interactive approval\n"
    "  quodra apply\n\n"
    "  # Apply changes automatically without approval\n"
    "  quodra apply --auto-approve\n\n"
    "  # Apply from a specific plan file\n"
    "  quodra apply --plan=my-plan.tfplan\n\n"
    "  # Apply with custom configuration file\n"
    "  quodra apply --config=production.qd\n\n"
    "  # Apply with variable files\n"
    "  quodra apply --var-file=prod.qdvars --var-file=secrets.qdvars";

std::int64_t Count(const std::vector<plan::Change>& changes) {
  return static_cast<std::int64_t>(changes.size());
}

// The plan's changes, none when it records no list.
const std::vector<plan::Change>& ChangesOf(const plan::Plan& p) {
  static const std::vector<plan::Change> kNone;
  return p.Changes ? *p.Changes : kNone;
}

std::string MetadataText(const plan::Plan& p, const char* key) {
  auto it = p.Metadata.find(key);
  return it != p.Metadata.end() && it->second.is_string() ? it->second.as_string() : std::string();
}

// How the two roads report the walk over the changes.
enum class Road { kPlanFile, kConfiguration };

// One run of the command. It owns, for the run's length, the plug-in
// processes, the state backend with its lock and the applier; the
// destructor closes the provider, releases the lock and stops every
// plug-in, whichever way the run ended.
class ApplyRun {
 public:
  ApplyRun(log::RunLogger& logger, const ApplyOptions& options, std::istream& in, std::ostream& out)
      : logger_(logger), options_(options), in_(in), out_(out), ctx_(base::Context::Background()) {}
  ~ApplyRun();

  base::Error FromPlanFile();
  base::Error FromConfiguration();

 private:
  base::Error OpenState(const std::string& lockInfo);
  base::Error Connect(const std::string& providerType);
  base::Error ApplyChanges(const std::vector<plan::Change>& changes,
                           const std::string& providerName, Road road);
  plan::DatabaseTarget Target(const std::string& providerType) const {
    return plan::DatabaseTarget{providerType, cfg_.Database.Host, cfg_.Database.Port,
                                cfg_.Database.Database};
  }

  log::RunLogger& logger_;
  const ApplyOptions& options_;
  std::istream& in_;
  std::ostream& out_;
  base::Context ctx_;
  config::Config cfg_;
  std::optional<shared::RPCProviders> providers_;
  std::shared_ptr<rpc::UniversalProvider> provider_;  // the configured one
  std::shared_ptr<state::backends::LocalBackend> backend_;
  std::unique_ptr<state::StateLock> lock_;
  std::optional<state::State> stored_;  // as loaded under the lock; absent when none
  // The state's workspace settings: the fixed defaults on the plan-file
  // road, the configuration's on the configuration road.
  state::ManagerConfig workspace_;
};

ApplyRun::~ApplyRun() {
  lock_.reset();
  if (provider_) {
    if (auto err = provider_->Close()) {
      out_ << fmt::format("Warning: failed to close RPC provider: {}\n", err.message()) << std::flush;
    }
  }
  provider_.reset();
  if (providers_ && providers_->Owner) (void)providers_->Owner->StopAllProviders();
}

// Configures the local backend, takes its lock for the rest of the run and
// loads the stored state. Only "state not found" means there is none; any
// other failure to load stops the run before anything is applied.
base::Error ApplyRun::OpenState(const std::string& lockInfo) {
  backend_ = state::backends::NewLocalBackend();
  if (auto err = backend_->Configure(ctx_, base::Value::Map{{"path", kStatePath}})) {
    return base::Error::Wrap(err, "failed to configure backend");
  }
  auto lock = state::StateLock::Acquire(ctx_, *backend_, "apply", lockInfo);
  if (!lock.ok()) return base::Error::Wrap(lock.error(), "failed to acquire state lock");
  lock_ = std::move(lock).value();
  auto loaded = backend_->Load(ctx_);
  if (loaded.ok()) {
    stored_ = std::move(loaded).value();
  } else if (!base::Matches(loaded.error(), state::ErrStateNotFound)) {
    return base::Error::Wrap(loaded.error(), "failed to load state");
  }
  return {};
}

// Discovers the plug-ins and configures the one serving `providerType`.
base::Error ApplyRun::Connect(const std::string& providerType) {
  logger_.Info("Discovering RPC providers for apply operations");
  auto discovered = shared::DiscoverRPCProvidersFromConfig(ctx_, cfg_, &logger_);
  if (!discovered.ok()) return base::Error::Wrap(discovered.error(), "failed to discover RPC providers");
  providers_ = std::move(discovered).value();
  const auto& table = providers_->Providers;
  if (table.empty()) return base::Error::New("no RPC providers loaded for apply operations");
  if (providerType.empty()) {
    return base::Error::New(
        "no provider named: the configuration needs a provider block naming the database's plug-in");
  }
  auto it = table.find(providerType);
  if (it == table.end()) {
    return base::Error::Format("provider '{}' is not loaded (is quodra-provider-{} on the PATH?)",
                               providerType, providerType);
  }
  logger_.Info("Selected RPC provider for apply operations", {{"provider", it->first}});

  // Empty settings are left out, so the plug-in's own defaults apply.
  const auto& db = cfg_.Database;
  base::Value::Map settings;
  for (const auto& [key, value] : {std::pair<const char*, const std::string&>{"host", db.Host},
                                   {"database", db.Database},
                                   {"username", db.Username},
                                   {"password", db.Password},
                                   {"sslmode", db.SSLMode}}) {
    if (!value.empty()) settings.emplace(key, value);
  }
  if (db.Port != 0) settings.emplace("port", db.Port);
  if (auto err = it->second->Configure(ctx_, settings)) {
    return base::Error::Wrap(err, "failed to configure RPC provider");
  }
  provider_ = it->second;
  return {};
}

// Runs every change in order through one applier and stops at the first
// failure. Whatever was applied is made part of the stored state before
// returning, also after a failure.
base::Error ApplyRun::ApplyChanges(const std::vector<plan::Change>& changes,
                                   const std::string& providerName, Road road) {
  plan::ApplierConfig config;
  config.ProviderName = providerName;
  config.Target = Target(cfg_.Database.Type);
  config.Workspace = workspace_;
  auto applier = plan::Applier::New(*provider_, *backend_, logger_, std::move(config), stored_);
  if (!applier.ok()) return applier.error();

  base::Error failed;
  const std::int64_t total = Count(changes);
  std::int64_t step = 0;
  for (const plan::Change& c : changes) {
    ++step;
    const auto& r = c.Resource;
    if (road == Road::kPlanFile) {
      logger_.Info("Executing change", {{"step", step},
                                        {"total", total},
                                        {"action", c.Action},
                                        {"resource", r.Type + "." + r.Name}});
    } else {
      logger_.Info("Applying change",
                   {{"step", step}, {"total", total}, {"action", c.Action}, {"resource", r.Name}});
    }
    base::Error err = (*applier)->ApplyChange(ctx_, c);
    if (!err) continue;
    if (road == Road::kPlanFile) {
      failed = base::Error::Wrapf(err, "failed to execute change {} on {}.{}", c.Action, r.Type,
                                  r.Name);
    } else {
      logger_.Error("Failed to apply infrastructure change",
                    {{"resource", r.Name}, {"type", r.Type}, {"error", err}});
      failed = base::Error::Wrapf(err, "failed to apply infrastructure change {}", r.Name);
    }
    break;
  }
  if (auto err = (*applier)->Finish(ctx_)) {
    if (!failed) return err;  // already says "failed to save state"
    logger_.Error("Failed to save state", {{"error", err}});
  }
  return failed;
}

base::Error ApplyRun::FromPlanFile() {
  logger_.Info("Applying from plan file", {{"planFile", options_.PlanFile}});
  auto loaded = plan::LoadPlanFromFile(options_.PlanFile);
  if (!loaded.ok()) return base::Error::Wrap(loaded.error(), "failed to load plan file");
  const plan::Plan& p = *loaded;
  const std::vector<plan::Change>& changes = ChangesOf(p);
  logger_.Info("Loaded plan file", {{"changes", Count(changes)}});
  if (auto err = plan::CheckApplicable(p)) return base::Error::Wrap(err, "failed to execute plan");

  QUODRA_RETURN_IF_ERROR(OpenState("apply --plan " + options_.PlanFile));
  QUODRA_RETURN_IF_ERROR(plan::CheckPlanFresh(p, stored_));

  if (!options_.AutoApprove) {
    logger_.Info("Plan execution", {{"changes", Count(changes)}});
    logger_.Info("Requesting user approval for plan execution");
    if (readApprovalAnswer(in_) != "yes") {
      out_ << "Apply cancelled.\n" << std::flush;
      return {};
    }
  }

  logger_.Info("Executing plan", {{"changes", Count(changes)}});
  if (!changes.empty()) {
    std::string providerType = MetadataText(p, plan::kMetadataProviderType);
    if (providerType.empty()) providerType = p.Provider;
    const std::string configPath = MetadataText(p, plan::kMetadataConfigPath);
    if (configPath.empty()) {
      return base::Error::New(
          "the plan file records no configuration path to connect with: run 'quodra plan' again");
    }
    auto configuration = shared::LoadConfigurationFromFile(configPath, logger_);
    if (!configuration.ok()) {
      return base::Error::Wrap(configuration.error(), "failed to load configuration");
    }
    cfg_ = std::move(configuration->Config);
    if (!cfg_.Database.Type.empty() && cfg_.Database.Type != providerType) {
      return base::Error::Format(
          "the plan was made for provider '{}' but {} now names provider '{}': run 'quodra plan' "
          "again",
          providerType, configPath, cfg_.Database.Type);
    }
    cfg_.Database.Type = providerType;
    QUODRA_RETURN_IF_ERROR(Connect(providerType));
    if (auto err = ApplyChanges(changes, p.Provider, Road::kPlanFile)) {
      return base::Error::Wrap(err, "failed to execute plan");
    }
  }
  logger_.Info("Apply completed successfully");
  return {};
}

base::Error ApplyRun::FromConfiguration() {
  const std::string& path = options_.ConfigFile;
  logger_.Info("Applying from configuration file", {{"configFile", path}});
  if (auto err = processQuodraResourcesFromHCL(ctx_, path, logger_)) {
    return base::Error::Wrap(err, "failed to process Quodra governance resources");
  }
  auto configuration = shared::LoadConfigurationFromFile(path, logger_);
  if (!configuration.ok()) {
    return base::Error::Wrap(configuration.error(), "failed to load configuration");
  }
  cfg_ = std::move(configuration->Config);
  QUODRA_RETURN_IF_ERROR(Connect(cfg_.Database.Type));

  QUODRA_RETURN_IF_ERROR(OpenState("apply -c " + path));
  workspace_.WorkspaceName = cfg_.State.Workspace;
  workspace_.ProjectName = cfg_.Project.Name;
  workspace_.Environment = cfg_.Project.Environment;
  workspace_.LockTimeout = std::chrono::minutes(5);
  state::DefaultManager manager(backend_, workspace_);
  plan::HCLLoader loader(logger_);
  auto planner = plan::NewStateAwarePlanner(*provider_, manager, logger_, loader);
  planner->SetTarget(Target(cfg_.Database.Type));

  if (options_.RefreshState) {
    // Runs under the lock taken above; the refresh re-saves the state, so
    // it is loaded again afterwards.
    logger_.Info("Refreshing state from database");
    if (auto err = planner->RefreshState(ctx_)) {
      logger_.Warn("Failed to refresh state", {{"error", err}});
    } else {
      auto reloaded = backend_->Load(ctx_);
      if (!reloaded.ok()) return base::Error::Wrap(reloaded.error(), "failed to load state");
      stored_ = std::move(reloaded).value();
    }
  }

  plan::PlanOptions planOptions;
  planOptions.DetailedAnalysis = options_.DataAnalysis;
  planOptions.IncludeRollback = true;
  planOptions.OutputFormat = "text";
  auto planned = planner->PlanWithState(ctx_, path, planOptions);
  if (!planned.ok()) return base::Error::Wrap(planned.error(), "failed to generate execution plan");
  const plan::Plan& p = *planned;
  const std::vector<plan::Change>& changes = ChangesOf(p);
  logger_.Info("Generated execution plan", {{"total_changes", p.Summary.TotalChanges},
                                            {"has_destructive", p.Summary.HasDestructive}});
  if (p.Summary.TotalChanges == 0) {
    logger_.Info("No changes to apply - infrastructure is up to date");
    return {};
  }
  if (auto err = plan::CheckApplicable(p)) {
    return base::Error::Wrap(err, "failed to apply execution plan");
  }
  if (!options_.AutoApprove && !getApproval(p, in_, out_)) {
    logger_.Info("Apply cancelled by user");
    return {};
  }

  logger_.Info("Applying execution plan...");
  QUODRA_RETURN_IF_ERROR(ApplyChanges(changes, p.Provider, Road::kConfiguration));
  logger_.Info("Successfully applied execution plan",
               {{"applied_changes", Count(changes)}, {"total_changes", Count(changes)}});

  if (auto err = displayOutputsAfterApply(path, options_.VarFiles, options_.Vars, logger_, out_)) {
    logger_.Warn("Failed to display outputs after apply", {{"error", err}});
  }
  return {};
}

}  // namespace

std::string readApprovalAnswer(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return {};
  std::istringstream words(line);
  std::string first;
  words >> first;
  return first;
}

bool getApproval(const plan::Plan& p, std::istream& in, std::ostream& out) {
  auto count = [&](const char* type) -> std::int64_t {
    auto it = p.Summary.ChangesByType.find(type);
    return it == p.Summary.ChangesByType.end() ? 0 : it->second;
  };
  out << fmt::format("\nPlan: {} to add, {} to change, {} to destroy.\n\n", count(plan::kChangeCreate),
                     count(plan::kChangeUpdate), count(plan::kChangeDelete));
  for (const auto& c : ChangesOf(p)) {
    out << fmt::format("  {} {}.{}\n", c.Action, c.Resource.Type, c.Resource.Name);
  }
  out << "\nDo you want to perform these actions?\nOnly 'yes' will be accepted to approve.\n\n"
         "Enter a value: "
      << std::flush;
  return readApprovalAnswer(in) == "yes";
}

base::Error processQuodraResourcesFromHCL(const base::Context& /*ctx*/,
                                          const std::string& configPath, log::RunLogger& logger) {
  logger.Info("Processing Quodra governance resources", {{"configFile", configPath}});
  auto parsed = config::ParseHCLConfigFile(configPath);
  if (!parsed.ok()) return base::Error::Wrap(parsed.error(), "failed to parse HCL config");
  std::int64_t count = 0;
  for (const auto& block : parsed->CreateResources) {
    if (block.Type.starts_with("quodra_")) ++count;
  }
  if (count == 0) {
    logger.Info("No Quodra governance resources found");
    return {};
  }
  logger.Info("Found Quodra governance resources", {{"count", count}});
  return base::Error::Wrap(base::Error::New("Quodra provider initialization not yet implemented"),
                           "failed to create Quodra provider");
}

base::Error runApplyCommand(log::RunLogger& logger, const ApplyOptions& options, std::istream& in,
                            std::ostream& out) {
  logger.Info("Starting apply operation");
  if (!options.Vars.empty() || !options.VarFiles.empty()) {
    logger.Info("Processed variables for apply", {{"count", std::int64_t{0}}});
  }
  if (options.PlanFile.empty() && options.ConfigFile.empty()) {
    return base::Error::New("either --plan or --config must be specified");
  }
  ApplyRun run(logger, options, in, out);
  return options.PlanFile.empty() ? run.FromConfiguration() : run.FromPlanFile();
}

std::unique_ptr<platform::cli::Command> NewApplyCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<platform::cli::Command>("apply [options]");
  cmd->Short = "Apply changes to match the configuration";
  cmd->Long = kApplyLong;
  cmd->Example = kApplyExample;
  cmd->Args = platform::cli::NoArgs();
  cmd->Annotations = {
      {"category", "core"},
      {"tags", "terraform,apply,execution,state"},
      {"since_version", "1.0.0"},
      {"requires_project", "true"},
      {"requires_auth", "false"},
      {"modifies_state", "true"},
      {"network_access", "true"},
      {"safe_mode", "false"},
      {"see_also", "quodra plan,quodra destroy,quodra state"},
      {"prerequisites", "quodra init,quodra plan"},
      {"related_commands", "quodra plan,quodra validate,quodra state"},
      {"notes",
       "Always run 'quodra plan' first to review changes|Use --auto-approve for CI/CD "
       "automation|Supports rollback via state management"},
      {"warnings", "This command modifies infrastructure|Changes are permanent unless rolled back"}};

  auto o = std::make_shared<ApplyOptions>();
  auto& f = cmd->Flags();
  f.BoolVar(&o->AutoApprove, "auto-approve", "", false, "skip interactive approval");
  f.StringVar(&o->PlanFile, "plan", "", "", "path to plan file");
  f.StringVar(&o->ConfigFile, "config", "c", "", "path to configuration file");
  f.BoolVar(&o->RefreshState, "refresh-state", "", false, "refresh state file before applying");
  f.BoolVar(&o->DataAnalysis, "data-analysis", "", true, "perform data analysis for risky changes");
  f.StringArrayVar(&o->VarFiles, "var-file", "f", {}, "variable file(s) to load");
  f.StringArrayVar(&o->Vars, "var", "", {}, "set variable value (format: key=value)");

  cmd->Run = [o, logger](platform::cli::Command& c, const std::vector<std::string>&) -> base::Error {
    log::RunLogger fallback;
    return runApplyCommand(logger ? *logger : fallback, *o, c.InOrStdin(), c.OutOrStdout());
  };
  return cmd;
}

}  // namespace quodra::cli::commands
