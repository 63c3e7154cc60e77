// The destroy plan and its execution: which stored resources a `destroy`
// run removes, in which order and at which risk, the dry-run report of such
// a plan, and the walk that carries it out.
//
// A plan is data (GenerateDestroyPlan); the dry run prints it
// (ShowDryRunReport) and ExecuteDestroy walks it through DestroyActions,
// which own every effect on the database and the stored state. Resources
// this tool recorded as tables, views or indexes (recorded_objects.h) are
// dropped with their DROP statement; any other resource is only removed
// from the stored state.
//
// Everything here runs on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "log/run_log.h"
#include "plan/plan.h"
#include "state/state.h"

namespace quodra::plan {

// The option values of one `destroy` run.
struct EnhancedDestroyOptions {
  bool AutoApprove = false;
  std::string ConfigFile;
  std::vector<std::string> VarFiles;
  std::vector<std::string> Vars;
  std::vector<std::string> Targets;
  std::vector<std::string> Excludes;
  bool DryRun = false;
  bool Force = false;
  bool RefreshState = true;
  bool BackupFirst = false;
  bool IgnoreProtection = false;
  std::int64_t Parallel = 10;
};

// How a recorded database object is dropped.
struct ObjectDrop {
  std::string Kind;    // kResourceTable, kResourceView or kResourceIndex
  std::string Schema;  // of its record; empty: the connection's default
  std::string Name;
  std::string Statement;  // DROP ... IF EXISTS, never CASCADE
};

// One selected resource, in the order the walk removes them.
struct DestroyStep {
  std::string Address;  // "type.name"
  std::string Type;
  std::string Name;
  std::string Provider;  // the resource's own provider field
  // Absent: the resource is only removed from the stored state.
  std::optional<ObjectDrop> Drop;
};

struct DestroyBatch {
  std::int64_t BatchNumber = 0;  // from 1
  std::vector<std::string> Resources;
  bool CanParallelize = true;
  Duration EstimatedTime{0};
  std::string RiskLevel = kRiskMedium;
  bool RequiresApproval = false;
};

struct DestroyRiskAnalysis {
  std::string OverallRisk = kRiskLow;
  bool HasDataLoss = false;
  bool HasCascadingEffects = false;
  std::vector<std::string> CriticalResources;
  std::string RecoveryComplexity;  // "SIMPLE"; empty for an empty plan
};

struct RecoveryInformation {
  bool BackupRequired = false;
  Duration BackupEstimate{0};
  std::vector<std::string> RecoverySteps;
  Duration RecoveryDuration{0};
};

struct SafetyWarning {
  std::string Level;
  std::string Message;
  std::string Resource;
  std::string Action;
};

struct DestroyPlan {
  std::string PlanID;  // "destroy-<unix seconds>"
  base::Time GeneratedAt;
  std::vector<std::string> TargetResources;  // in stored-state order
  std::vector<DestroyBatch> DestroyBatches;
  std::int64_t TotalResources = 0;
  std::map<std::string, std::int64_t> ResourcesByType;
  std::map<std::string, std::int64_t> ResourcesByProvider;  // by type prefix
  DestroyRiskAnalysis RiskAnalysis;
  std::vector<SafetyWarning> SafetyWarnings;
  std::vector<std::string> ProtectedResources;  // no protection rule exists yet
  Duration EstimatedDuration{0};
  std::optional<RecoveryInformation> RecoveryInfo;  // absent at risk LOW
  // The batches' resources one after another: Steps[k] is the k-th
  // resource the walk removes.
  std::vector<DestroyStep> Steps;

  // Whether some step drops a database object.
  bool NeedsDatabase() const;
};

// Whether `address` matches the selection pattern `pattern`: a glob in
// which "*" matches any run of characters (full stops included) and every
// other character, "?" and "[" too, matches itself.
bool matchPattern(std::string_view pattern, std::string_view address);

// "destroy-<unix seconds>" of `now`.
std::string generatePlanID(const base::Time& now);

// The stored state for planning: null when none is stored; an error when
// it cannot be read, which fails the plan.
using StoredStateSource = std::function<base::Result<const std::optional<state::State>*>()>;

// The destroy plan of the stored state: the resources the targets select
// (all without targets) less those an exclude matches, ordered for
// removal (the last stored first, then, stably, indexes before
// materialized views, views, tables and anything else), cut into batches
// of Parallel (10 when not positive), graded, with its warnings and
// recovery information. Fails when the state cannot be read, or when a
// recorded table, view or index has attributes that do not decode
// ("failed to read recorded <address>: ...").
base::Result<DestroyPlan> GenerateDestroyPlan(const StoredStateSource& stored,
                                              const EnhancedDestroyOptions& options,
                                              log::RunLogger& logger, const base::Clock& clock);

// Prints the dry-run report of `plan` on `out`.
void ShowDryRunReport(const DestroyPlan& plan, std::ostream& out, log::RunLogger& logger);

// Width blocks, the first current/total of them full ("█"), the rest light
// ("░"); all full when total is 0.
std::string generateProgressBar(std::int64_t current, std::int64_t total, int width);

// The name of the copy a backup makes of `table` for `plan`:
// "quodra_backup_<digits of the plan id>_<table>".
std::string BackupTableName(const DestroyPlan& plan, std::string_view table);

// The effects of executing a plan.
class DestroyActions {
 public:
  virtual ~DestroyActions() = default;
  // One answer line from the user, without its line end; nullopt when none
  // can be read (end of input, an interrupt).
  virtual std::optional<std::string> ReadAnswer() = 0;
  // Called once after validation, before the user is asked: settles how
  // the plan is carried out (connects the database when something is to be
  // dropped). An error ends the run before anything changes.
  virtual base::Error Prepare(const DestroyPlan& plan) = 0;
  // Copies the rows of the table `step` drops into `backupTable`, in the
  // table's schema.
  virtual base::Error BackupTable(const DestroyStep& step, const std::string& backupTable) = 0;
  // Removes plan.Steps[index]: drops its object, when it has one, and
  // removes it from the stored state before returning.
  virtual base::Error DestroyResource(std::size_t index, const DestroyStep& step) = 0;
  // Makes every removal so far part of the stored state; called once after
  // the walk, also after a failure.
  virtual base::Error Finish() = 0;
};

// Carries `plan` out: validation, the user's approval (unless
// AutoApprove; a refusal succeeds and changes nothing), the backup copies
// (BackupFirst with a plan that needs a backup; a failed copy stops the run
// before anything is dropped), then the batch walk with its progress line
// and summary on `out`.
base::Error ExecuteDestroy(const DestroyPlan& plan, const EnhancedDestroyOptions& options,
                           DestroyActions& actions, std::ostream& out, log::RunLogger& logger,
                           const base::Clock& clock);

}  // namespace quodra::plan
