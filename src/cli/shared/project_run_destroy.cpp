// The `destroy` workflow of a run: the engine's set-up over the run's state,
// project and provider, the destroy plan, and its dry-run report or its
// execution through the apply engine.
#include <fmt/format.h>

#include <set>
#include <utility>

#include "base/clock.h"
#include "base/strings.h"
#include "cli/shared/project_run.h"
#include "plan/applier.h"
#include "plan/ddl.h"
#include "plan/provider_adapter.h"

namespace quodra::cli::shared {

namespace {

const ProviderChoice kDestroyChoice{"destroy operations", false, "is not loaded", true};

base::Error EngineFailure(const base::Error& err, const char* step) {
  return base::Error::Wrap(base::Error::Wrap(err, step), "failed to initialize destroy engine");
}

// The number of distinct names among "name=value" entries; entries without
// "=" are skipped.
std::int64_t DistinctVariables(const std::vector<std::string>& vars) {
  std::set<std::string> names;
  for (const auto& v : vars) {
    if (auto eq = v.find('='); eq != std::string::npos) names.insert(v.substr(0, eq));
  }
  return static_cast<std::int64_t>(names.size());
}

}  // namespace

base::Error ProjectRun::Destroy(const plan::EnhancedDestroyOptions& options,
                                const DestroyAnswer& answer, std::ostream& out) {
  // Set-up 1: the state, locked from before it is read to the last save
  // unless this is a dry run, which writes nothing.
  if (auto err = OpenState(StateSettings::kDefaults)) {
    return EngineFailure(err, "failed to initialize state management");
  }
  logger_.Warn("Enhanced backend not available, dependency analysis will be limited");
  if (!options.DryRun) {
    if (auto err = LockState("destroy", "destroy")) {
      if (base::Is(err, "STATE_LOCKED")) err = base::Error::Wrap(err, "failed to acquire state lock");
      return EngineFailure(err, "failed to initialize state management");
    }
  }

  // Set-up 2: variables and the project, whose provider block says where
  // the objects are dropped.
  if (!options.VarFiles.empty() || !options.Vars.empty()) {
    logger_.Info("Processing variables for destroy command",
                 {{"var_files", static_cast<std::int64_t>(options.VarFiles.size())},
                  {"vars", static_cast<std::int64_t>(options.Vars.size())}});
    logger_.Debug("Processed variables for destroy", {{"count", DistinctVariables(options.Vars)}});
  }
  if (!options.ConfigFile.empty()) {
    logger_.Info("Loading configuration for destroy operation",
                 {{"config_file", options.ConfigFile}});
    ApplyRequest request;
    request.VarFiles = options.VarFiles;
    request.Vars = options.Vars;
    if (auto err = LoadProjectWith(options.ConfigFile, request)) {
      return EngineFailure(base::Error::Wrap(err, "failed to load configuration"),
                           "failed to process configuration");
    }
    logger_.Debug("Successfully loaded configuration");
  }

  // Set-up 3 and 4: plug-ins are started only once something is to be
  // dropped (DestroyActions::Prepare); no protection rule exists.
  logger_.Info("Discovering RPC providers for destroy operations");
  logger_.Debug("RPC providers initialized for destroy", {{"count", std::int64_t{0}}});
  logger_.Debug("Safety components initialized");

  const base::Clock& clock = base::SystemClock();
  auto planned = plan::GenerateDestroyPlan([this] { return StoredState(); }, options, logger_, clock);
  if (!planned.ok()) return base::Error::Wrap(planned.error(), "failed to generate destroy plan");
  const plan::DestroyPlan& p = *planned;
  if (options.DryRun) {
    plan::ShowDryRunReport(p, out, logger_);
    return {};
  }

  // Carries the plan out through the apply engine: each drop in its own
  // transaction and recorded before the next runs, each other resource
  // removed from the state only.
  class Actions final : public plan::DestroyActions {
   public:
    Actions(ProjectRun& run, const plan::EnhancedDestroyOptions& options, const DestroyAnswer& answer)
        : run_(run), options_(options), answer_(answer) {}

    std::optional<std::string> ReadAnswer() override {
      return answer_ ? answer_() : std::nullopt;
    }

    base::Error Prepare(const plan::DestroyPlan& p) override {
      QUODRA_ASSIGN_OR_RETURN(const std::optional<state::State>* stored, run_.StoredState());
      if (!stored->has_value()) return {};  // nothing to remove
      auto recorded = plan::RecordedTarget(**stored);
      if (!recorded.ok()) return base::Error::Wrap(recorded.error(), "failed to read the state's target");
      const bool configured = !options_.ConfigFile.empty();
      if (configured) {
        if (auto err = plan::CheckTarget(**stored, run_.Target())) return err;
      }
      plan::ApplierConfig config;
      config.Workspace = run_.StateSettingsInUse();
      if (!p.NeedsDatabase()) {
        auto applier = plan::Applier::NewStateOnly(run_.StateBackend(), run_.logger_, config, **stored);
        if (!applier.ok()) return applier.error();
        applier_ = std::move(applier).value();
        return {};
      }

      plan::DatabaseTarget target;
      if (configured) {
        target = run_.Target();
      } else {
        if (!recorded->has_value()) {
          return base::Error::New(
              "the state records no target database to drop its objects from: give the project "
              "with --config");
        }
        target = **recorded;
        if (const auto hidden = target.SensitiveSettings(); !hidden.empty()) {
          return base::Error::Format(
              "the state records the {} of its database as sensitive: give the project with "
              "--config to drop its objects",
              base::Join(hidden, ", "));
        }
        // The password is never recorded: the plug-in's defaults and
        // environment supply it.
        config::DatabaseConfig& db = run_.config_.Database;
        db = config::DatabaseConfig{};
        db.Type = target.ProviderType;
        db.Host = target.Host;
        db.Port = target.Port;
        db.Database = target.Database;
        db.Username = target.User;
        db.SSLMode = target.SSLMode;
      }
      for (const auto& step : p.Steps) {
        if (step.Drop && !step.Provider.empty() && step.Provider != target.ProviderType) {
          return base::Error::Format(
              "{} was recorded for provider '{}', not for '{}' of the target database: it is not "
              "destroyed",
              step.Address, step.Provider, target.ProviderType);
        }
      }

      QUODRA_ASSIGN_OR_RETURN(ProviderTable * table, run_.Providers());
      if (table->empty()) return base::Error::New("no RPC providers loaded for destroy operations");
      QUODRA_ASSIGN_OR_RETURN(provider_, run_.ChooseProvider(target.ProviderType, kDestroyChoice));
      config.ProviderName = plan::ProviderName(*provider_);
      config.Target = target;
      auto applier = plan::Applier::New(*provider_, run_.StateBackend(), run_.logger_, config, **stored);
      if (!applier.ok()) return applier.error();
      applier_ = std::move(applier).value();

      // One DELETE change per drop, in walk order, announced to the
      // applier so that their intents are written in batches.
      changeOf_.assign(p.Steps.size(), -1);
      for (std::size_t k = 0; k < p.Steps.size(); ++k) {
        const auto& drop = p.Steps[k].Drop;
        if (!drop) continue;
        plan::Change c;
        c.ID = p.Steps[k].Address;
        c.Type = plan::kChangeDelete;
        c.Resource.Type = drop->Kind;
        c.Resource.Name = drop->Name;
        c.Resource.Schema = drop->Schema;
        c.Resource.Identifier = drop->Schema.empty() ? drop->Name : drop->Schema + "." + drop->Name;
        c.Resource.Managed = true;
        c.Action = "Drop " + base::ToLowerASCII(drop->Kind) + " " + drop->Name;
        c.SQL = {drop->Statement};
        changeOf_[k] = static_cast<std::ptrdiff_t>(changes_.size());
        changes_.push_back(std::move(c));
      }
      applier_->Expect(changes_);
      return {};
    }

    base::Error BackupTable(const plan::DestroyStep& step, const std::string& backupTable) override {
      rpc::StatementExecutor* executor = provider_ ? provider_->Statements() : nullptr;
      if (executor == nullptr) return base::Error::New("no provider connected to copy the table");
      const std::string sql = fmt::format("CREATE TABLE {} AS SELECT * FROM {}",
                                          plan::QualifiedName(step.Drop->Schema, backupTable),
                                          plan::QualifiedName(step.Drop->Schema, step.Drop->Name));
      auto done = executor->ExecuteStatement(run_.ctx_, sql);
      return done.ok() ? base::Error() : done.error();
    }

    base::Error DestroyResource(std::size_t index, const plan::DestroyStep& step) override {
      if (!applier_) return base::Error::New("the destroy was not prepared");
      if (index < changeOf_.size() && changeOf_[index] >= 0) {
        return applier_->ApplyChange(run_.ctx_, changes_[static_cast<std::size_t>(changeOf_[index])]);
      }
      return applier_->RemoveResource(run_.ctx_, step.Type, step.Name);
    }

    base::Error Finish() override {
      if (!applier_) return {};
      base::Error err = applier_->Finish(run_.ctx_);
      run_.StateApplied(applier_->State());
      return err;
    }

   private:
    ProjectRun& run_;
    const plan::EnhancedDestroyOptions& options_;
    const DestroyAnswer& answer_;
    rpc::UniversalProvider* provider_ = nullptr;
    std::vector<plan::Change> changes_;      // the drops, in walk order; outlive the applier
    std::vector<std::ptrdiff_t> changeOf_;  // step index -> index in changes_, or -1
    std::unique_ptr<plan::Applier> applier_;
  };

  Actions actions(*this, options, answer);
  return plan::ExecuteDestroy(p, options, actions, out, logger_, clock);
}

}  // namespace quodra::cli::shared
