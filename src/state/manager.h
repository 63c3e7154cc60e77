// The state manager: the one object through which a command reads and
// changes the state document over one backend. It creates a fresh state,
// loads and saves it, moves it to another backend, and runs a small
// plan-and-apply cycle of its own over resources in two patterns: "create"
// (the tool owns the object) and "discover" (the object exists elsewhere
// and is only referenced).
//
// Serial rules: Apply, Refresh, Destroy, Import and the migration in
// SetBackend raise the serial by exactly one per call and stamp updated_at
// in UTC; SaveState stamps updated_at in local time and leaves the serial
// alone; Initialize writes serial 1. Apply and Destroy hold the backend's
// lock while they work (tried once, no waiting) and release it on every way
// out; the document is saved only at the end, so a failure leaves the stored
// state as it was.
//
// A manager is used by one thread; it holds no locks of its own.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "base/value.h"
#include "state/backend.h"
#include "state/state.h"

namespace quodra::state {

inline constexpr char kQuodraVersion[] = "0.1.0";
inline constexpr char kPatternCreate[] = "create";
inline constexpr char kPatternDiscover[] = "discover";

struct ManagerConfig {
  std::string WorkspaceName = "default";
  std::string ProjectName = "quodra-project";
  std::string Environment = "development";
  // Carried but not consulted: a held lock fails at once.
  std::chrono::nanoseconds LockTimeout = std::chrono::minutes(5);
};

// The two forms of a state document made before anything is stored; every
// fresh document is made by one of them.
//
// The document Initialize stores and a first apply saves: version 1, serial
// 1, a new UUID lineage, this tool's version, `backendType` with empty
// settings, both times now (UTC), and the workspace, project and
// environment of `workspace` in its metadata.
State NewStateDocument(const std::string& backendType, const ManagerConfig& workspace,
                       const base::Clock& clock);
// What the state-aware planner compares against when nothing is stored:
// serial 0, lineage "quodra-<unix seconds>", version text "1.0.0", both
// times now (local zone), no backend and no metadata. Never saved.
State NewPlanningState(const base::Clock& clock);

// What a planned change does; one of the five constants below.
using ChangeAction = std::string;
inline constexpr char kActionCreate[] = "create";
inline constexpr char kActionDiscover[] = "discover";
inline constexpr char kActionUpdate[] = "update";
inline constexpr char kActionValidate[] = "validate";
inline constexpr char kActionDelete[] = "delete";

struct Change {
  ChangeAction Action;
  std::string ResourceType;
  std::string ResourceName;
  std::string Provider;
  std::optional<ValueMap> Before;  // absent for created/discovered resources
  std::optional<ValueMap> After;   // absent for deletes
  std::string Reason;
};

// One desired resource of a configuration.
struct ConfigResource {
  std::string Type;
  std::string Name;
  std::string Provider;
  std::string Pattern;  // "create" or "discover"
  ValueMap Config;      // desired attributes
  Strings DependsOn;
  ValueMap LifecyclePolicy;
  ValueMap DiscoverFilters;
  ValueMap ValidationRules;
};

struct Config {
  std::vector<ConfigResource> Resources;
  ValueMap Variables;
  ValueMap Outputs;
};

struct Variable {
  base::Value Value;
  std::string Type;
  std::string Description;
  bool Sensitive = false;
};
using Variables = std::map<std::string, Variable>;

struct Plan {
  std::vector<Change> Changes;
  state::Config Config;
  State PriorState;
  base::Time PlannedAt;
  std::optional<state::Variables> Variables;
};

// The changes that bring `stored` to the `desired` resources: one per
// desired resource that needs one, in desired order, then deletes of stored
// "create" or quodra-managed resources the configuration no longer names
// (in stored order).
std::vector<Change> CalculateChanges(const State& stored,
                                     const std::vector<ConfigResource>& desired);

class Manager {
 public:
  virtual ~Manager() = default;

  // Applies the plan's changes to the stored state under the lock.
  virtual base::Error Apply(const base::Context& ctx, const state::Plan& plan) = 0;
  // Removes every resource from the state under the lock.
  virtual base::Error Destroy(const base::Context& ctx) = 0;
  // The stored document; failures read "failed to load state: <cause>" and
  // keep the cause (use base::Matches to find ErrStateNotFound).
  virtual base::Result<State> GetState(const base::Context& ctx) = 0;
  // Adds one managed resource to the state.
  virtual base::Error Import(const base::Context& ctx, const std::string& resourceType,
                             const std::string& resourceName, const std::string& resourceID) = 0;
  // Creates and stores a fresh state; STATE_EXISTS when one is stored.
  virtual base::Error Initialize(const base::Context& ctx) = 0;
  // A plan against the stored state. `configuration` holds a Config or a
  // std::vector<ConfigResource>; anything else is an error.
  virtual base::Result<state::Plan> Plan(const base::Context& ctx,
                                         const std::any& configuration) = 0;
  // Re-checks every resource and saves the state.
  virtual base::Error Refresh(const base::Context& ctx) = 0;
  // Stamps `state`'s updated_at (local time) and stores it; nullptr fails.
  virtual base::Error SaveState(const base::Context& ctx, State* state) = 0;
  // Switches to a new backend of kind `backendType`, carrying the state over
  // when a backend was set; on failure the current backend stays.
  virtual base::Error SetBackend(const base::Context& ctx, const std::string& backendType,
                                 const base::Value::Map& settings) = 0;
};

class DefaultManager final : public Manager {
 public:
  // `backend` may be null: then SetBackend sets one without migrating, and
  // every other operation fails with "no state backend set". `clock` stamps
  // the documents, plans and locks; it must outlive the manager.
  explicit DefaultManager(std::shared_ptr<Backend> backend, ManagerConfig config = {},
                          const base::Clock& clock = base::SystemClock());

  base::Error Apply(const base::Context& ctx, const state::Plan& plan) override;
  base::Error Destroy(const base::Context& ctx) override;
  base::Result<State> GetState(const base::Context& ctx) override;
  base::Error Import(const base::Context& ctx, const std::string& resourceType,
                     const std::string& resourceName, const std::string& resourceID) override;
  base::Error Initialize(const base::Context& ctx) override;
  base::Result<state::Plan> Plan(const base::Context& ctx, const std::any& configuration) override;
  base::Error Refresh(const base::Context& ctx) override;
  base::Error SaveState(const base::Context& ctx, State* state) override;
  base::Error SetBackend(const base::Context& ctx, const std::string& backendType,
                         const base::Value::Map& settings) override;

  const std::shared_ptr<Backend>& backend() const { return backend_; }
  const ManagerConfig& config() const { return config_; }

 private:
  // Locks the backend for `operation`, runs `work` and unlocks on every way out.
  base::Error WithLock(const base::Context& ctx, const std::string& operation,
                       const std::string& info, const std::function<base::Error()>& work);

  std::shared_ptr<Backend> backend_;
  ManagerConfig config_;
  const base::Clock& clock_;
};

}  // namespace quodra::state
