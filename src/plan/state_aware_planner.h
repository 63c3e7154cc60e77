// StateAwarePlanner: plans one configuration against the stored state and one
// provider plug-in, and offers the two state operations built on the same
// parts (refresh and import).
//
// The current database state is the provider's introspection when it offers
// one; otherwise (the plug-in client never does) it is read back from the
// stored state's recorded objects (recorded_objects.h). Changes are ordered
// creates first, then updates and renames, then deletes; deletes run
// indexes, materialized views, views, then everything else, so that no
// object is dropped before the objects that depend on it.
//
// A planner lives for one command run; the provider, manager, logger and
// loader it is given must outlive it. PlanWithState never writes the stored
// state; RefreshState and ImportResource write it once, at their end.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "log/run_log.h"
#include "plan/desired_state_loader.h"
#include "plan/plan.h"
#include "plan/provider_adapter.h"
#include "plan/target.h"
#include "state/manager.h"
#include "plan/change_analyzer.h"

namespace quodra::plan {

// Plan metadata keys naming where a plan came from, besides the state's
// version, serial and lineage.
inline constexpr char kMetadataProviderType[] = "provider_type";
inline constexpr char kMetadataConfigPath[] = "config_path";

class StateAwarePlanner {
 public:
  StateAwarePlanner(UniversalProvider& provider, state::Manager& manager, log::RunLogger& logger,
                    DesiredStateLoader& loader);

  // Binds planning to the database the project's provider block names: a
  // stored state that records another target fails the plan, and the plan's
  // metadata names the provider type.
  void SetTarget(DatabaseTarget target) { target_ = std::move(target); }
  // Where the plan's timestamp, a fresh state and stamped records take the
  // time from; the system clock unless set. `clock` must outlive the planner.
  void SetClock(const base::Clock& clock) { clock_ = &clock; }

  // The plan for the configuration at `configPath` (a file or a directory).
  // A missing stored state plans against a fresh one; any other failure to
  // load it fails the plan. `options` have no effect.
  base::Result<Plan> PlanWithState(const base::Context& ctx, const std::string& configPath,
                                   const PlanOptions& options);

  // Asks the database (ProbeObject, with the target's provider type as the
  // dialect) whether each recorded table, view and index still exists,
  // naming each missing one in a WARN record "Recorded object not found in
  // the database", then saves the stored state again, unchanged, with its
  // serial raised by one. The final record counts the objects checked and
  // missing. Fails, saving nothing, when the database cannot be asked.
  base::Error RefreshState(const base::Context& ctx);

  // Appends one resource to the stored state with the attributes the
  // provider's "Import" function reports, and saves it.
  base::Error ImportResource(const base::Context& ctx, const std::string& resourceType,
                             const std::string& resourceName, const std::string& resourceID);

 private:
  base::Result<DatabaseState> CurrentDatabaseState(const base::Context& ctx,
                                                   const state::State& stored);
  base::Result<DatabaseState> LoadDesiredState(const std::string& configPath);
  base::Result<base::Value::Map> ImportFromDatabase(const base::Context& ctx,
                                                    const std::string& resourceType,
                                                    const std::string& resourceID);
  base::Result<state::State> LoadExistingState(const base::Context& ctx);

  UniversalProvider& provider_;
  state::Manager& manager_;
  ChangeAnalyzer analyzer_;
  DesiredStateLoader& loader_;
  log::RunLogger& logger_;
  std::optional<DatabaseTarget> target_;
  const base::Clock* clock_ = &base::SystemClock();
};

std::unique_ptr<StateAwarePlanner> NewStateAwarePlanner(UniversalProvider& provider,
                                                        state::Manager& manager,
                                                        log::RunLogger& logger,
                                                        DesiredStateLoader& loader);

// The execution order of `changes`: CREATEs, then UPDATEs and RENAMEs, then
// DELETEs (indexes, materialized views, views, then the rest), each group
// keeping the given order; changes of any other type are left out.
std::vector<Change> OrderChanges(std::vector<Change> changes);

}  // namespace quodra::plan
