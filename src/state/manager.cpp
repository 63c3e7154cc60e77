/*
 * Keeps the infrastructure state document in step with a desired configuration, stored through a
 * pluggable Backend. `CalculateChanges` compares stored resources with desired ones and emits
 * create, discover, update, validate or delete changes. `DefaultManager::Apply` replays those
 * changes on a freshly loaded copy, and `SaveRewritten` stores the result with its Serial raised
 * by one. Apply and Destroy run inside `WithLock`. `SetBackend` first copies the current document
 * into the new backend and only then switches `backend_` to it.
 */
#include "state/manager.h"

#include <unordered_map>

#include "log/logger.h"
#include "state/errors.h"
#include "state/uuid.h"

namespace quodra::state {

namespace {

ResourceInstance NewInstance(std::optional<ValueMap> attributes, const char* status,
                             const char* pattern, base::Time t) {
  ResourceInstance inst;
  // New instances start at schema version 1, with created and updated times equal.
  inst.SchemaVersion = 1;
  inst.Attributes = std::move(attributes);
  inst.Status = status;
  inst.Pattern = pattern;
  inst.CreatedAt = t;
  inst.UpdatedAt = t;
  return inst;
}

ResourceState NewManagedResource(std::string type, std::string name, std::string provider,
                                 std::optional<ValueMap> attributes, base::Time t) {
  ResourceState r;
  r.Type = std::move(type);
  r.Name = std::move(name);
  r.Provider = std::move(provider);
  r.Mode = "managed";
  r.Pattern = kPatternCreate;
  r.QuodraManaged = true;
  // Each new managed resource holds exactly one instance; later updates and validations touch only
  // the front instance.
  r.Instances.push_back(NewInstance(std::move(attributes), "created", kPatternCreate, t));
  return r;
}

// Marks a discovered resource as checked and valid at `t`.
void MarkValidated(ResourceState& r, base::Time t) {
  r.LastDiscoveryCheck = t;
  r.DiscoveryStatus = "exists";
  // A resource without instances still gets its discovery fields stamped; only the health fields
  // need an instance.
  if (r.Instances.empty()) return;
  auto& inst = r.Instances.front();
  inst.LastValidatedAt = t;
  inst.ValidationStatus = "valid";
  inst.HealthStatus = "healthy";
  inst.UpdatedAt = t;
}

ResourceState* FindFirst(State& s, const std::string& type, const std::string& name) {
  // Returns the first match in stored order, whereas a delete change removes the last match.
  for (auto& r : s.Resources) {
    if (r.Type == type && r.Name == name) return &r;
  }
  return nullptr;
}

std::optional<ValueMap> FirstAttributes(const ResourceState& r) {
  if (r.Instances.empty()) return std::nullopt;
  return r.Instances.front().Attributes;
}

// Every branch works on the in-memory document only; nothing is saved here.
base::Error ApplyChange(State& s, const Change& c, const base::Clock& clock) {
  if (c.Action == kActionCreate) {
    s.Resources.push_back(
        NewManagedResource(c.ResourceType, c.ResourceName, c.Provider, c.After, clock.NowUTC()));
  } else if (c.Action == kActionDiscover) {
    const base::Time t = clock.NowUTC();
    ResourceState r;
    r.Type = c.ResourceType;
    r.Name = c.ResourceName;
    r.Provider = c.Provider;
    r.Mode = "data";
    r.Pattern = kPatternDiscover;
    r.QuodraManaged = false;
    // The discovery time is also kept as RFC 3339 text inside the reference map, alongside the
    // typed `DiscoveredAt` on the instance.
    r.DiscoverReference = {{"discovered_at", base::FormatRFC3339Nano(t)},
                           {"access_level", "accessible"}};
    ResourceInstance inst = NewInstance(c.After, "discovered", kPatternDiscover, t);
    inst.DiscoveredAt = t;
    inst.AccessLevel = "accessible";
    r.Instances.push_back(std::move(inst));
    MarkValidated(r, t);
    s.Resources.push_back(std::move(r));
  } else if (c.Action == kActionUpdate) {
    ResourceState* r = FindFirst(s, c.ResourceType, c.ResourceName);
    // An update for an address missing from the document is ignored, not reported; the front
    // instance's attributes are replaced whole by `After`.
    if (r && !r->Instances.empty()) {
      auto& inst = r->Instances.front();
      inst.Attributes = c.After;
      inst.Status = "updated";
      inst.UpdatedAt = clock.NowUTC();
    }
  } else if (c.Action == kActionValidate) {
    if (ResourceState* r = FindFirst(s, c.ResourceType, c.ResourceName))
      MarkValidated(*r, clock.NowUTC());
  } else if (c.Action == kActionDelete) {
    // Searching from the back removes the last resource with this address, and only one per
    // change.
    for (auto it = s.Resources.rbegin(); it != s.Resources.rend(); ++it) {
      if (it->Type != c.ResourceType || it->Name != c.ResourceName) continue;
      // The log line is only a note; managed and unmanaged entries are erased alike.
      if (it->Pattern != kPatternCreate && !it->QuodraManaged) {
        log::Debug("Removing DISCOVER resource reference from state: %s.%s", it->Type, it->Name);
      }
      // `std::next(it).base()` is the forward iterator to the same element that `it` refers to.
      s.Resources.erase(std::next(it).base());
      break;
    }
  } else {
    // An unknown action stops `Apply` before it saves, so earlier changes in the batch stay in
    // memory only.
    return base::Error::Format("unknown action: {}", c.Action);
  }
  return {};
}

// The provider of a resource type: its prefix before the first "_"
// ("mysql_table" -> "mysql"); a type without one names its provider itself.
std::string ProviderOfType(const std::string& type) {
  const auto underscore = type.find('_');
  // A type that starts with "_" also names its provider whole: "_x" gives "_x".
  if (underscore == std::string::npos || underscore == 0) return type;
  return type.substr(0, underscore);
}

bool Managed(const ResourceState& r) { return r.Pattern == kPatternCreate || r.QuodraManaged; }

// What every operation but SetBackend returns on a manager built without a
// backend.
base::Error NoBackend() { return base::Error::New("no state backend set"); }

// Stores a document the manager rewrote: one serial step, stamped in UTC.
base::Error SaveRewritten(const base::Context& ctx, Backend& backend, State& s,
                          const base::Clock& clock, std::string_view failure) {
  // Every rewrite, whether apply, refresh, destroy, import or migration, raises Serial by one and
  // restamps UpdatedAt.
  s.Serial += 1;
  s.UpdatedAt = clock.NowUTC();
  return base::Error::Wrap(backend.Save(ctx, s), failure);
}

}  // namespace

std::vector<Change> CalculateChanges(const State& stored,
                                     const std::vector<ConfigResource>& desired) {
  // If the stored document holds several resources with one address, the later one overwrites the
  // earlier in the index.
  std::unordered_map<std::string, const ResourceState*> index;
  for (const auto& r : stored.Resources) index[r.Address()] = &r;

  std::vector<Change> changes;
  for (const auto& d : desired) {
    const std::string address = d.Type + "." + d.Name;
    auto it = index.find(address);
    if (it != index.end()) {
      const ResourceState& s = *it->second;
      const bool bothDiscover = s.Pattern == kPatternDiscover && d.Pattern == kPatternDiscover;
      // A pair that is discover on both sides yields no change unless it has validation rules or
      // filters; every other match yields a change even when the configs are equal.
      if (!bothDiscover || !d.ValidationRules.empty() || !d.DiscoverFilters.empty()) {
        // A discover on either side makes the change a validate: stored create with desired
        // discover gives validate, not update.
        const bool validate = d.Pattern == kPatternDiscover || s.Pattern == kPatternDiscover;
        changes.push_back(Change{validate ? kActionValidate : kActionUpdate, d.Type, d.Name,
                                 d.Provider, FirstAttributes(s), d.Config,
                                 "Configuration changed"});
      }
      // Erasing the match lets a second desired entry with the same address be planned as a new
      // create or discover, and keeps matched resources out of the delete pass.
      index.erase(it);
    } else {
      const bool discover = d.Pattern == kPatternDiscover;
      changes.push_back(Change{discover ? kActionDiscover : kActionCreate, d.Type, d.Name,
                               d.Provider, std::nullopt, d.Config,
                               "New " + d.Pattern + " resource"});
    }
  }
  // Leftovers, in stored order; of several resources with one address only
  // the last one was indexed.
  for (const auto& r : stored.Resources) {
    auto it = index.find(r.Address());
    // `it->second != &r` skips earlier duplicates, so only the indexed (last) one is deleted;
    // resources that are not managed are never planned for deletion.
    if (it == index.end() || it->second != &r || !Managed(r)) continue;
    changes.push_back(Change{kActionDelete, r.Type, r.Name, r.Provider, FirstAttributes(r),
                             std::nullopt, "Resource no longer in configuration"});
  }
  return changes;
}

DefaultManager::DefaultManager(std::shared_ptr<Backend> backend, ManagerConfig config,
                               const base::Clock& clock)
    : backend_(std::move(backend)), config_(std::move(config)), clock_(clock) {}

base::Result<State> DefaultManager::GetState(const base::Context& ctx) {
  log::Debug("Loading current state");
  if (!backend_) return NoBackend();
  auto s = backend_->Load(ctx);
  if (!s.ok()) return base::Error::Wrap(s.error(), "failed to load state");
  return s;
}

base::Error DefaultManager::SaveState(const base::Context& ctx, State* state) {
  log::Debug("Saving current state");
  if (state == nullptr) return base::Error::New("cannot save nil state");
  if (!backend_) return NoBackend();
  // Unlike `SaveRewritten`, this save leaves Serial as it is.
  state->UpdatedAt = clock_.Now();
  return base::Error::Wrap(backend_->Save(ctx, *state), "failed to save state");
}

State NewStateDocument(const std::string& backendType, const ManagerConfig& workspace,
                       const base::Clock& clock) {
  State s;
  s.Version = 1;
  s.Serial = 1;
  s.Lineage = NewUUID();
  s.Quodra = kQuodraVersion;
  s.Backend.Type = backendType;
  // `emplace` makes the backend config present but empty, which is not the same as absent.
  s.Backend.Config.emplace();
  s.CreatedAt = clock.NowUTC();
  s.UpdatedAt = s.CreatedAt;
  s.Metadata = {{"workspace", workspace.WorkspaceName},
                {"project", workspace.ProjectName},
                {"environment", workspace.Environment}};
  return s;
}

State NewPlanningState(const base::Clock& clock) {
  State s;
  s.Version = 1;
  // A planning document starts at serial 0 and takes its lineage from the creation second, not
  // from a UUID.
  s.Serial = 0;
  s.CreatedAt = clock.Now();
  s.UpdatedAt = s.CreatedAt;
  s.Lineage = fmt::format("quodra-{}", s.CreatedAt.unixSeconds);
  s.Quodra = "1.0.0";
  return s;
}

base::Error DefaultManager::Initialize(const base::Context& ctx) {
  log::Debug("Initializing new state file");
  if (!backend_) return NoBackend();
  auto exists = backend_->Exists(ctx);
  if (!exists.ok()) return base::Error::Wrap(exists.error(), "failed to check if state exists");
  if (*exists) {
    return StateError{"state already exists", kCodeStateExists,
                      "use 'quodra state pull' to retrieve existing state or 'quodra state rm' to "
                      "remove it"};
  }
  State s = NewStateDocument(backend_->Type(), config_, clock_);
  // Stored directly rather than through `SaveRewritten`, so the first stored serial stays 1.
  if (auto err = backend_->Save(ctx, s))
    return base::Error::Wrap(err, "failed to save initial state");
  log::Info("State file initialized successfully");
  return {};
}

base::Error DefaultManager::SetBackend(const base::Context& ctx, const std::string& backendType,
                                       const base::Value::Map& settings) {
  log::Debug("Setting backend: %s", backendType);
  auto created = CreateBackend(backendType);
  if (!created.ok()) return base::Error::Wrap(created.error(), "failed to create backend");
  std::shared_ptr<Backend> next = std::move(*created);
  // The new backend is configured and validated before the current one is touched; any failure
  // here leaves `backend_` unchanged.
  if (auto err = next->Configure(ctx, settings))
    return base::Error::Wrap(err, "failed to configure backend");
  if (auto err = next->Validate(ctx)) return base::Error::Wrap(err, "backend validation failed");
  if (backend_) {
    auto migrate = [&]() -> base::Error {
      auto s = backend_->Load(ctx);
      if (!s.ok()) return base::Error::Wrap(s.error(), "failed to load state from current backend");
      // Only the backend type is rewritten; the document's stored backend config is carried over
      // unchanged.
      s->Backend.Type = next->Type();
      return SaveRewritten(ctx, *next, *s, clock_, "failed to save state to new backend");
    };
    if (auto err = migrate()) return base::Error::Wrap(err, "failed to migrate state");
    log::Info("State migrated successfully");
  }
  // The switch happens only after migration succeeded; with no current backend there is nothing to
  // migrate.
  backend_ = std::move(next);
  log::Info("Backend configured successfully: %s", backendType);
  return {};
}

base::Result<Plan> DefaultManager::Plan(const base::Context& ctx, const std::any& configuration) {
  log::Debug("Creating execution plan");
  auto current = GetState(ctx);
  if (!current.ok()) return base::Error::Wrap(current.error(), "failed to load current state");
  log::Debug("Parsing configuration");
  state::Plan plan;
  if (const auto* cfg = std::any_cast<state::Config>(&configuration)) {
    plan.Config = *cfg;
  } else if (const auto* list = std::any_cast<std::vector<ConfigResource>>(&configuration)) {
    plan.Config.Resources = *list;
  } else {
    // Planning against nothing would delete every managed resource.
    return base::Error::New(
        "failed to parse configuration: expected a state configuration or a list of configuration "
        "resources");
  }
  // PriorState is a snapshot for display; `Apply` reloads the stored document instead of using it.
  plan.PriorState = std::move(*current);
  plan.PlannedAt = clock_.NowUTC();
  plan.Changes = CalculateChanges(plan.PriorState, plan.Config.Resources);
  log::Info("Plan created with %d changes", plan.Changes.size());
  return plan;
}

base::Error DefaultManager::WithLock(const base::Context& ctx, const std::string& operation,
                                     const std::string& info,
                                     const std::function<base::Error()>& work) {
  LockInfo lock;
  lock.ID = NewUUID();
  lock.Operation = operation;
  lock.Info = info;
  lock.Who = "quodra";
  lock.Version = kQuodraVersion;
  lock.Created = clock_.NowUTC();
  // If the lock cannot be taken, `work` never runs.
  if (auto err = backend_->Lock(ctx, lock))
    return base::Error::Wrap(err, "failed to acquire state lock");
  base::Error result = work();
  // Unlock is tried after every run of `work`, failed or not; an unlock failure is only logged,
  // and the caller still gets the result of `work`.
  if (auto err = backend_->Unlock(ctx, lock.ID))
    log::Error("Failed to release state lock: %v", err);
  return result;
}

base::Error DefaultManager::Apply(const base::Context& ctx, const state::Plan& plan) {
  log::Debug("Applying plan with %d changes", plan.Changes.size());
  if (!backend_) return NoBackend();
  const std::string info = fmt::format("Applying {} changes", plan.Changes.size());
  return WithLock(ctx, "apply", info, [&]() -> base::Error {
    // Loading inside the lock applies the changes to the latest stored document, which may differ
    // from the plan's PriorState.
    auto s = GetState(ctx);
    if (!s.ok()) return base::Error::Wrap(s.error(), "failed to load current state");
    const std::size_t total = plan.Changes.size();
    for (std::size_t i = 0; i < total; ++i) {
      const Change& c = plan.Changes[i];
      log::Debug("Applying change %d/%d: %s %s.%s", i + 1, total, c.Action, c.ResourceType,
                 c.ResourceName);
      // The first failing change returns before the save, so the stored document is left untouched
      // by the whole batch.
      if (auto err = ApplyChange(*s, c, clock_))
        return base::Error::Wrapf(err, "failed to apply change {}", i + 1);
    }
    if (auto err = SaveRewritten(ctx, *backend_, *s, clock_, "failed to save updated state"))
      return err;
    log::Info("Plan applied successfully");
    return {};
  });
}

base::Error DefaultManager::Refresh(const base::Context& ctx) {
  auto s = GetState(ctx);
  if (!s.ok()) return base::Error::Wrap(s.error(), "failed to load current state");
  for (auto& r : s->Resources) {
    const bool managed =
        r.Pattern == kPatternCreate || (r.Pattern != kPatternDiscover && r.QuodraManaged);
    if (managed) {
      log::Debug("Refreshing managed (CREATE) resource: %s.%s", r.Type, r.Name);
    } else {
      MarkValidated(r, clock_.NowUTC());
    }
  }
  // Refresh saves without taking the lock.
  if (auto err = SaveRewritten(ctx, *backend_, *s, clock_, "failed to save refreshed state"))
    return err;
  log::Info("State refreshed successfully");
  return {};
}

base::Error DefaultManager::Destroy(const base::Context& ctx) {
  log::Debug("Destroying all managed resources");
  auto s = GetState(ctx);
  if (!s.ok()) return base::Error::Wrap(s.error(), "failed to load current state");
  // The count in the lock info comes from the document loaded before the lock was taken.
  const std::string info = fmt::format("Destroying {} resources", s->Resources.size());
  return WithLock(ctx, "destroy", info, [&]() -> base::Error {
    for (auto it = s->Resources.rbegin(); it != s->Resources.rend(); ++it) {
      if (it->Pattern == kPatternDiscover) {
        log::Debug("Skipping destruction of DISCOVER resource: %s.%s (only a reference)", it->Type,
                   it->Name);
      } else if (!Managed(*it)) {
        log::Debug("Skipping destruction of unmanaged resource: %s.%s", it->Type, it->Name);
      }
      // Destroying a managed resource changes nothing outside the document.
    }
    // Every entry is removed, including discover and unmanaged ones, which only get a debug line
    // above.
    s->Resources.clear();
    if (auto err = SaveRewritten(ctx, *backend_, *s, clock_, "failed to save cleared state"))
      return err;
    log::Info("All resources destroyed successfully");
    return {};
  });
}

base::Error DefaultManager::Import(const base::Context& ctx, const std::string& resourceType,
                                   const std::string& resourceName, const std::string& resourceID) {
  log::Debug("Importing resource: %s.%s (ID: %s)", resourceType, resourceName, resourceID);
  auto s = GetState(ctx);
  if (!s.ok()) return base::Error::Wrap(s.error(), "failed to load current state");
  // Any resource with this address, managed or discovered, blocks the import.
  if (FindFirst(*s, resourceType, resourceName) != nullptr) {
    return StateError{"resource already exists in state", kCodeResourceExists,
                      resourceType + "." + resourceName};
  }
  // The imported entry is a managed create resource with empty attributes.
  s->Resources.push_back(
      NewManagedResource(resourceType, resourceName, ProviderOfType(resourceType), ValueMap{},
                         clock_.NowUTC()));
  if (auto err = SaveRewritten(ctx, *backend_, *s, clock_, "failed to save updated state"))
    return err;
  log::Info("Resource imported successfully: %s.%s", resourceType, resourceName);
  return {};
}

}  // namespace quodra::state
