/*
 * Holds one command run's project: its configuration, variables, provider plug-ins and state
 * backend. Loading (LoadProject, LoadProjectValues or LoadProviderSettings) fills config_,
 * evaluation_ and the project files, and Providers and ChooseProvider read config_, so these loads
 * must come first. OpenState or OpenConfiguredState sets backend_, opened_ and manager_, which
 * StoredState, LockState, StateBackend, StateApplied and NewPlanner dereference. State reads go
 * through OpenedState, which reads the document once and serves later loads from that copy. The
 * destructor cancels the run context, releases the lock, closes the configured provider and stops
 * the discovered ones.
 */
#include "cli/shared/project_run.h"

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/redact.h"
#include "base/strings.h"
#include "cli/shared/variables.h"
#include "hcl/parse_cache.h"
#include "plan/hcl_loader.h"
#include "plan/state_aware_planner.h"
#include "state/backend_factory.h"
#include "state/backends/local_backend.h"
#include "state/governance_backend.h"
#include "state/errors.h"

namespace quodra::cli::shared {

// Always names the project state file under "./", whether or not it exists.
base::Value::Map LocateState() { return {{"path", std::string("./") + kProjectStateFile}}; }

base::Value::Map LocateScannedState() {
  std::error_code ec;
  // The scanned state is preferred whenever it exists. A file-system error counts as absent, so
  // the project state is used instead.
  if (std::filesystem::exists(kScannedStateFile, ec)) {
    return {{"path", std::string(kScannedStateFile)}};
  }
  return LocateState();
}

config::StateConfig LocateState(config::StateConfig configured) {
  // The backend name is compared case-insensitively, so "Local" and "FILE" are redirected too. Any
  // other backend, or a path other than the default, is returned unchanged.
  const std::string kind = base::ToLowerASCII(configured.Backend);
  if ((kind == "file" || kind == "local") && configured.Path == kDefaultConfiguredStateFile) {
    // The default names a file nothing else writes: the state commands read
    // and write the state `plan` and `apply` keep, unless a state was kept
    // under the default name alone.
    std::error_code ec;
    // Trace: if both files exist, or neither does, onlyDefault is false and the path becomes the
    // project state file. Only when the default-named file alone exists does the path stay.
    const bool onlyDefault = std::filesystem::exists(kDefaultConfiguredStateFile, ec) &&
                             !std::filesystem::exists(kProjectStateFile, ec);
    if (!onlyDefault) configured.Path = kProjectStateFile;
  }
  return configured;
}

base::Result<std::string> LocateState(const std::string& given, const std::string& configPath) {
  std::error_code ec;
  if (!given.empty()) {
    if (!std::filesystem::exists(given, ec)) {
      return base::Error::Format("specified state file does not exist: {}", given);
    }
    return given;
  }
  // Example: configPath "infra/main.qd" tries infra/quodra.tfstate, then infra/ plus the project
  // state name, then ./quodra.tfstate. A bare "main.qd" has an empty parent, so its first
  // candidate is quodra.tfstate in the working directory.
  const std::filesystem::path dir = std::filesystem::path(configPath).parent_path();
  for (const std::filesystem::path& candidate :
       {dir / "quodra.tfstate", dir / kProjectStateFile, std::filesystem::path("quodra.tfstate")}) {
    if (std::filesystem::exists(candidate, ec)) return candidate.string();
  }
  return base::Error::New("no state file found");
}

ProviderTable filterRPCProviders(const ProviderTable& providers, const std::string& filter,
                                 log::RunLogger& logger) {
  // The match is a case-insensitive substring test. Filter "Post" keeps "postgres" and
  // "PostgreSQL", and an empty filter keeps every provider.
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

// The run's view of its state backend: the document is read from the
// backend once and later loads are served from that copy. A save goes to
// the backend and drops the copy, so the next load reads what was stored.
// Locking goes to the backend itself (ProjectRun::LockState).
class ProjectRun::OpenedState final : public state::Backend {
 public:
  explicit OpenedState(std::shared_ptr<state::Backend> backend) : backend_(std::move(backend)) {}

  base::Error Configure(const base::Context& ctx, const base::Value::Map& settings) override {
    loaded_.reset();
    return backend_->Configure(ctx, settings);
  }
  base::Error Delete(const base::Context& ctx) override {
    loaded_.reset();
    return backend_->Delete(ctx);
  }
  base::Result<bool> Exists(const base::Context& ctx) override {
    // Once the document has been read, Exists is answered from the copy without asking the
    // backend.
    if (loaded_) return loaded_->has_value();
    return backend_->Exists(ctx);
  }
  base::Result<state::State> Load(const base::Context& ctx) override {
    QUODRA_ASSIGN_OR_RETURN(const std::optional<state::State>* stored, Stored(ctx));
    // No stored document gives the same ErrStateNotFound the backend would give, so callers cannot
    // tell the copy from a direct read.
    if (!stored->has_value()) return base::Error(state::ErrStateNotFound);
    return **stored;
  }
  // Locking does not touch the copy; ProjectRun::LockState drops it after acquiring the lock.
  base::Error Lock(const base::Context& ctx, const state::LockInfo& info) override {
    return backend_->Lock(ctx, info);
  }
  base::Error Save(const base::Context& ctx, const state::State& s) override {
    loaded_.reset();
    return backend_->Save(ctx, s);
  }
  std::string Type() const override { return backend_->Type(); }
  base::Error Unlock(const base::Context& ctx, const std::string& id) override {
    return backend_->Unlock(ctx, id);
  }
  base::Error Validate(const base::Context& ctx) override { return backend_->Validate(ctx); }

  // The stored document, read on first use; nullopt when none is stored.
  base::Result<const std::optional<state::State>*> Stored(const base::Context& ctx) {
    if (!loaded_) {
      auto loaded = backend_->Load(ctx);
      if (loaded.ok()) {
        loaded_.emplace(std::move(loaded).value());
      } else if (base::Matches(loaded.error(), state::ErrStateNotFound)) {
        loaded_.emplace(std::nullopt);
      } else {
        // Any other error is returned without being remembered, so the next call reads the backend
        // again.
        return loaded.error();
      }
    }
    // The pointer refers into loaded_. It stays valid only until a Save, Configure, Delete,
    // Replace or Forget resets or replaces the copy.
    return &*loaded_;
  }

  void Replace(const state::State& s) { loaded_.emplace(s); }
  void Replace(state::State&& s) { loaded_.emplace(std::move(s)); }
  // Drops the copy, so the next load reads the backend.
  void Forget() { loaded_.reset(); }

 private:
  std::shared_ptr<state::Backend> backend_;
  std::optional<std::optional<state::State>> loaded_;  // outer: read yet
};

// The desired state loaded with the project, given to the planner for the
// project's own path; any other path is loaded afresh.
class ProjectRun::ProjectDesired final : public plan::DesiredStateLoader {
 public:
  ProjectDesired(log::RunLogger& logger, std::string path, std::optional<plan::DatabaseState> desired)
      : loader_(logger), path_(std::move(path)), desired_(std::move(desired)) {}

  base::Result<plan::DatabaseState> LoadFromFile(const std::string& path) override {
    // The document loaded with the project is handed out once, moved out. A second load of the
    // same path reads the file afresh through HCLLoader.
    if (path == path_ && desired_) {
      plan::DatabaseState taken = std::move(*desired_);
      desired_.reset();
      return taken;
    }
    return loader_.LoadFromFile(path);
  }
  bool HasDesired() const { return desired_.has_value(); }

  base::Result<plan::DatabaseState> LoadDirectory(const std::string& path) override {
    // A directory load of the project's own path gets the held document too, as long as it has not
    // been taken.
    if (path == path_ && desired_) return LoadFromFile(path);
    return loader_.LoadDirectory(path);
  }

 private:
  plan::HCLLoader loader_;
  std::string path_;
  std::optional<plan::DatabaseState> desired_;  // until the planner takes it
};

ProjectRun::ProjectRun(log::RunLogger& logger, base::Context ctx, std::ostream& warnings)
    : logger_(logger), ctx_(std::move(ctx)), warnings_(warnings) {}

ProjectRun::~ProjectRun() {
  // The context is cancelled first so that any work still using it stops. The lock is released
  // before the provider is closed and the plug-ins are stopped.
  ctx_.Cancel();
  lock_.reset();
  if (configured_) {
    // A close failure cannot be returned from a destructor, so it is only written to the warnings
    // stream.
    if (auto err = configured_->Close()) {
      warnings_ << fmt::format("Warning: failed to close RPC provider: {}\n", err.message())
                << std::flush;
    }
  }
  configured_.reset();
  if (providers_ && providers_->Owner) (void)providers_->Owner->StopAllProviders();
}

base::Error ProjectRun::LoadProject(const std::string& path,
                                    const std::vector<std::string>& varFiles,
                                    const std::map<std::string, std::string>& variables) {
  // The file text is held before loading so that every reader in this run shares that single read.
  HoldProjectFile(path);
  auto loaded = LoadConfigurationWithVariables(path, varFiles, variables, logger_, LoadContext());
  if (!loaded.ok()) return loaded.error();
  config_ = std::move(loaded->Config);
  sensitiveSettings_ = std::move(loaded->SensitiveSettings);
  // This must follow the assignments to config_ and sensitiveSettings_, because it reads both.
  HideSensitiveSettings();
  projectFiles_ = std::move(loaded->Files);
  evaluation_ = std::move(loaded->Evaluation);
  // Replaces any earlier desired loader. The new one is keyed by this path, so only loads of this
  // same path receive the held document.
  desired_ = std::make_unique<ProjectDesired>(logger_, path, std::move(loaded->Desired));
  return {};
}

base::Error ProjectRun::LoadProjectValues(const std::string& path,
                                          const std::vector<std::string>& varFiles,
                                          const std::map<std::string, std::string>& variables) {
  HoldProjectFile(path);
  QUODRA_ASSIGN_OR_RETURN(std::vector<std::string> files, ProjectFiles(path));
  // Every project file is parsed before any variable is evaluated. The first file with parse
  // errors fails the call and leaves projectFiles_ and evaluation_ as they were.
  for (const auto& file : files) {
    const auto parsed = hcl::ParseFileCached(file);
    if (parsed.file == nullptr || parsed.diags.HasErrors()) {
      return base::Error::Wrap(base::Error::Format("failed to parse HCL file: {}", parsed.diags.Text()),
                               "failed to parse configuration file");
    }
  }
  // Unlike LoadProject, this leaves config_ and desired_ untouched. Only the files and the
  // evaluation are replaced, and only on success.
  auto evaluation = LoadProjectEvaluation(files, varFiles, variables, nullptr, LoadContext());
  if (!evaluation.ok()) return base::Error::Wrap(evaluation.error(), "failed to load variables");
  projectFiles_ = std::move(files);
  evaluation_ = std::make_shared<const ProjectEvaluation>(std::move(evaluation).value());
  return {};
}

base::Error ProjectRun::LoadProviderSettings(const std::string& path) {
  // The values are loaded first, because the provider block is evaluated in evaluation_.
  QUODRA_RETURN_IF_ERROR(LoadProjectValues(path, {}, {}));
  auto loaded = LoadProviderBlock(path, evaluation_.get());
  if (!loaded.ok()) return loaded.error();
  config_ = std::move(loaded->Config);
  sensitiveSettings_ = std::move(loaded->SensitiveSettings);
  HideSensitiveSettings();
  // The password is a secret wherever it came from.
  base::RegisterSecret(config_.Database.Password);
  return {};
}

void ProjectRun::HideSensitiveSettings() {
  // Error texts that quote a sensitive setting (a database file that does
  // not open, a host that does not answer) must not show it either.
  const config::DatabaseConfig& db = config_.Database;
  for (const auto& [key, value] : {std::pair<const char*, const std::string&>{"host", db.Host},
                                   {"database", db.Database},
                                   {"username", db.Username},
                                   {"password", db.Password},
                                   {"sslmode", db.SSLMode}}) {
    // Only settings that came from a sensitive variable are registered as secrets. The port is
    // numeric and is handled in Target instead.
    if (sensitiveSettings_.contains(key)) base::RegisterSecret(value);
  }
}

void ProjectRun::HoldProjectFile(const std::string& path) {
  // A path that is already held is not read again. A failed read leaves projectText_ empty, so a
  // later call for the same path tries again.
  if (projectText_ && projectPath_ == path) return;
  projectPath_ = path;
  projectText_.reset();
  // Every reader of the project file in this run gets this one read; a
  // file that cannot be read is left to the readers, which report it.
  if (auto held = hcl::FileHold::Read(path); held.ok()) projectText_ = std::move(held).value();
}

void ProjectRun::HoldVariableFiles(const std::vector<std::string>& files) {
  for (const auto& file : files) {
    // Files that are already held are skipped. An unreadable file is not recorded, so a later call
    // retries it.
    if (variableTexts_.contains(file)) continue;
    if (auto held = hcl::FileHold::Read(file); held.ok()) variableTexts_.emplace(file, std::move(held).value());
  }
}

plan::DatabaseTarget ProjectRun::Target() const {
  // A setting read from a sensitive variable is recorded as such, never in
  // the clear.
  auto recorded = [&](const char* key, const std::string& value) {
    // Example: with "host" sensitive, the target records kSensitiveSetting in place of the host
    // name. The other settings keep their values.
    return sensitiveSettings_.contains(key) ? std::string(plan::kSensitiveSetting) : value;
  };
  const config::DatabaseConfig& db = config_.Database;
  plan::DatabaseTarget target{db.Type,
                              recorded("host", db.Host),
                              db.Port,
                              recorded("database", db.Database),
                              recorded("username", db.Username),
                              recorded("sslmode", db.SSLMode)};
  if (sensitiveSettings_.contains("port")) {
    // A sensitive port cannot be replaced with a marker text, so it is recorded as 0 and flagged
    // instead.
    target.Port = 0;
    target.PortSensitive = true;
  }
  return target;
}

bool ProjectRun::ProjectHasDesiredState() const { return desired_ && desired_->HasDesired(); }

plan::DesiredStateLoader& ProjectRun::DesiredLoader() {
  // Without a loaded project, the loader has an empty path and no document, so every load goes to
  // HCLLoader.
  if (!desired_) desired_ = std::make_unique<ProjectDesired>(logger_, "", std::nullopt);
  return *desired_;
}

base::Result<ProviderTable*> ProjectRun::Providers() {
  // Discovery runs once per run, from config_. A failed discovery is not remembered, so the next
  // call tries again.
  if (!providers_) {
    auto discovered = DiscoverRPCProvidersFromConfig(ctx_, config_, &logger_);
    if (!discovered.ok()) {
      return base::Error::Wrap(discovered.error(), "failed to discover RPC providers");
    }
    providers_ = std::move(discovered).value();
  }
  return &providers_->Providers;
}

base::Result<rpc::UniversalProvider*> ProjectRun::ChooseProvider(const std::string& name,
                                                                 const ProviderChoice& choice) {
  QUODRA_ASSIGN_OR_RETURN(ProviderTable * table, Providers());
  ProviderTable::const_iterator chosen = table->end();
  if (name.empty()) {
    if (!choice.FirstWhenUnnamed) {
      return base::Error::New(
          "no provider named: the configuration needs a provider block naming the database's "
          "plug-in");
    }
    // An unnamed provider resolves to the first supported name, in SupportedProviderNames order,
    // that the table holds. If none of them is present, the table's first entry is used.
    for (const auto& supported : SupportedProviderNames()) {
      if (chosen = table->find(supported); chosen != table->end()) break;
    }
    if (chosen == table->end()) chosen = table->begin();
  } else {
    chosen = table->find(name);
    if (chosen == table->end()) {
      // Example: name "pg" with NotLoaded "is not loaded" gives "provider 'pg' is not loaded (is
      // quodra-provider-pg on the PATH?)".
      return base::Error::Format("provider '{}' {} (is quodra-provider-{} on the PATH?)", name,
                                 choice.NotLoaded, name);
    }
  }
  logger_.Info(fmt::format("Selected RPC provider for {}", choice.Purpose),
               {{"provider", chosen->first}});
  // Without Configure, the provider comes back unconfigured and configured_ is left as it was.
  if (!choice.Configure) return chosen->second.get();

  // Empty settings are left out, so the plug-in's own defaults apply.
  const auto& db = config_.Database;
  base::Value::Map settings;
  // The database name falls back to db.Name when Database is empty. A port of 0 is likewise left
  // out.
  for (const auto& [key, value] : {std::pair<const char*, const std::string&>{"host", db.Host},
                                   {"database", db.Database.empty() ? db.Name : db.Database},
                                   {"username", db.Username},
                                   {"password", db.Password},
                                   {"sslmode", db.SSLMode}}) {
    if (!value.empty()) settings.emplace(key, value);
  }
  if (db.Port != 0) settings.emplace("port", db.Port);
  if (auto err = chosen->second->Configure(ctx_, settings)) {
    return base::Error::Wrap(err, "failed to configure RPC provider");
  }
  // The configured provider is kept so that the destructor can close it.
  configured_ = chosen->second;
  return configured_.get();
}

base::Result<rpc::UniversalProvider*> ProjectRun::StateProvider(const std::string& purpose) {
  const std::string operations = fmt::format("state {} operations", purpose);
  logger_.Info(fmt::format("Discovering RPC providers for {}", operations));
  QUODRA_ASSIGN_OR_RETURN(ProviderTable * table, Providers());
  // An empty table is refused here, before a provider is chosen by database.type.
  if (table->empty()) return base::Error::Format("no RPC providers loaded for {}", operations);
  return ChooseProvider(config_.Database.Type,
                        ProviderChoice{operations, false, "named by database.type is not loaded", true});
}

base::Error ProjectRun::OpenState(StateSettings settings, const base::Value::Map& where) {
  // This always opens a local backend configured with `where`. Any governance wrapper and cached
  // document from an earlier backend is dropped along with it.
  std::shared_ptr<state::Backend> local = state::backends::NewLocalBackend();
  if (auto err = local->Configure(ctx_, where)) {
    return base::Error::Wrap(err, "failed to configure backend");
  }
  backend_ = std::move(local);
  governance_.reset();
  opened_ = std::make_shared<OpenedState>(backend_);
  settings_ = state::ManagerConfig{};
  // Only a project run carries the workspace, project name and environment. The other kinds keep
  // the default manager settings.
  if (settings == StateSettings::kProject) {
    settings_.WorkspaceName = config_.State.Workspace;
    settings_.ProjectName = config_.Project.Name;
    settings_.Environment = config_.Project.Environment;
  }
  settings_.LockTimeout = std::chrono::minutes(5);
  manager_ = std::make_unique<state::DefaultManager>(opened_, settings_);
  return {};
}

base::Error ProjectRun::OpenConfiguredState(const std::string& configPath) {
  auto loaded = config::Load(configPath);
  if (!loaded.ok()) return base::Error::Wrap(loaded.error(), "failed to load configuration");
  config_ = std::move(loaded).value();
  // The configured path is redirected first, so the factory opens the state that `plan` and
  // `apply` keep.
  config_.State = LocateState(config_.State);
  factory_ = state::NewBackendFactory();
  auto created = factory_->CreateBackend(ctx_, config_);
  if (!created.ok()) return base::Error::Wrap(created.error(), "failed to create backend");
  backend_ = std::move(created).value();
  governance_.reset();
  opened_ = std::make_shared<OpenedState>(backend_);
  // The factory's connectivity test read the document already.
  if (auto tested = factory_->TakeTestedState()) opened_->Replace(std::move(*tested));
  settings_ = state::ManagerConfig{};
  // Unlike OpenState, this sets no lock timeout and no project identity; the manager gets default
  // settings.
  manager_ = std::make_unique<state::DefaultManager>(opened_, settings_);
  return {};
}

state::GovernanceBackend& ProjectRun::Governance() {
  // The wrapper is created on first use over the current backend_. Both open calls reset it, so it
  // never wraps a backend that has been replaced.
  if (!governance_) governance_ = state::WrapBackendWithGovernance(backend_);
  return *governance_;
}

base::Error ProjectRun::LockState(const std::string& operation, const std::string& holder) {
  // The lock is taken on the backend itself, not on the cached copy. lock_ holds it until it is
  // replaced or the run ends.
  auto lock = state::StateLock::Acquire(ctx_, *backend_, operation, holder);
  if (!lock.ok()) return lock.error();
  lock_ = std::move(lock).value();
  // A document read before the lock may be older than the stored one.
  if (opened_) opened_->Forget();
  return {};
}

base::Result<const std::optional<state::State>*> ProjectRun::StoredState() {
  // The result is empty when no state is stored. A read error is wrapped and not remembered.
  auto stored = opened_->Stored(ctx_);
  if (!stored.ok()) return base::Error::Wrap(stored.error(), "failed to load state");
  return stored;
}

state::Backend& ProjectRun::StateBackend() { return *backend_; }

// The applied document becomes the copy, so later loads in this run see it without reading the
// backend.
void ProjectRun::StateApplied(const state::State& applied) { opened_->Replace(applied); }
void ProjectRun::StateApplied(state::State&& applied) { opened_->Replace(std::move(applied)); }

std::unique_ptr<plan::StateAwarePlanner> ProjectRun::NewPlanner(rpc::UniversalProvider& provider) {
  // This needs an open state, for manager_. The planner gets the desired loader, which serves the
  // held project document, and the target built from config_, with sensitive settings masked.
  auto planner = plan::NewStateAwarePlanner(provider, *manager_, logger_, DesiredLoader());
  planner->SetTarget(Target());
  return planner;
}

}  // namespace quodra::cli::shared
