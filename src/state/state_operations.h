// Safe state operations: removing, importing and moving a resource entry
// and validating the document, each wrapped in a plan, a confirmation on
// the terminal (unless forced), a backup where it applies, a dry run or the
// change itself, and an audit record.
//
// The operations take no lock: a caller that lets them write holds the
// state lock (state_lock.h) from before the operation loads the state until
// it returns, across the prompt. Removal and move change the stored
// document, raise its serial once and save it; the import is recorded and
// audited only (the `state import` command imports through the planner).
//
// A manager is made per command run and used by one thread.
#pragma once

#include <chrono>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "base/value.h"
#include "log/run_log.h"
#include "state/audit.h"
#include "state/backup_manager.h"
#include "state/confirmation.h"
#include "state/governance_backend.h"
#include "state/manager.h"

namespace quodra::state {

struct StateOperationsOptions {
  bool DryRun = false;
  bool AuditEnabled = true;
};

struct RemoveOptions {
  bool Force = false;
  bool IgnoreDependencies = false;  // not read
  bool BackupBeforeRemoval = true;
  bool DryRun = false;
  std::string Reason;               // not read
  bool ValidateIntegrity = false;   // not read
  bool NotifyStakeholders = false;  // not read
  int WaitForConfirmation = 0;      // not read
};

struct ImportOptions {
  bool Validate = true;
  bool BackupBeforeImport = true;
  std::string DiscoveryMode = "automatic";
  bool DryRun = false;
  bool Force = false;
  bool OverwriteExisting = false;
  bool ImportMetadata = false;
};

struct MoveOptions {
  bool DryRun = false;
  bool Force = false;
};

struct RemovalImpactSummary {
  int DirectlyImpacted = 0;
  int IndirectlyImpacted = 0;
  int CriticalImpacts = 0;
  std::string RiskLevel = "low";
  bool CanSafelyRemove = true;
  base::Value ToValue() const;
};

struct SafetyAssessment {
  std::string OverallRisk = "low";
  std::vector<std::string> RiskFactors;
  std::vector<std::string> Recommendations;
};

struct RemovalWarning {
  std::string Type, Message, Severity, Resource, Mitigation;
  bool Ignorable = false;
};

struct RemovalStep {
  int Order = 0;
  std::string Type, Description, Resource;
  std::chrono::seconds Estimated{0};
};

struct RemovalPlan {
  std::string ResourceAddress;
  ResourceState Resource;
  RemovalImpactSummary ImpactSummary;
  SafetyAssessment Safety;
  std::vector<std::string> RecommendedActions;
  std::vector<RemovalWarning> Warnings;
  std::vector<RemovalStep> RequiredSteps;
};

struct ValidationIssue {
  std::string Type, Message, Severity, Resource, Provider, Suggestion;
  bool Fixable = false;
};

struct StateValidationWarning {
  std::string Type, Message, Resource, Impact;
  bool Actionable = false;
  std::string Action;
};

struct StateValidationSummary {
  int TotalResources = 0, ValidResources = 0, ResourcesWithIssues = 0, CriticalIssues = 0,
      Warnings = 0, AutoFixableIssues = 0;
};

struct StateValidationResult {
  bool Valid = true;
  std::vector<ValidationIssue> Issues;
  std::vector<StateValidationWarning> Warnings;
  StateValidationSummary Summary;
  std::vector<std::string> Operations;
  base::Time StartTime, EndTime;
  std::chrono::nanoseconds Duration{0};
};

// "type.name" split at its first "."; an address without one fails with
// "resource address must be in format 'type.name'".
base::Result<std::pair<std::string, std::string>> parseResourceAddress(const std::string& address);

// A resource is "managed" when its pattern is "create" or it is
// quodra_managed.
bool IsManagedResource(const ResourceState& resource);

class StateOperationsManager {
 public:
  // `stateManager`, `governanceBackend`, `logger` and `out` must outlive the
  // manager; `out` receives the prompts and dry-run summaries.
  StateOperationsManager(Manager& stateManager, GovernanceBackend& governanceBackend,
                         log::RunLogger& logger, std::unique_ptr<ConfirmationHandler> confirmation,
                         std::ostream& out, std::optional<StateOperationsOptions> options = {});

  base::Error RemoveResource(const base::Context& ctx, const std::string& address,
                             std::optional<RemoveOptions> options = {});
  base::Error ImportResource(const base::Context& ctx, const std::string& address,
                             const std::string& id, std::optional<ImportOptions> options = {});
  base::Error MoveResource(const base::Context& ctx, const std::string& fromAddress,
                           const std::string& toAddress, std::optional<MoveOptions> options = {});
  // Never fails: a state that cannot be loaded is reported in the result.
  StateValidationResult ValidateState(const base::Context& ctx);

  StateBackupManager& backupManager() { return backupManager_; }

 private:
  RemovalPlan analyzeRemovalImpact(const std::string& address, const ResourceState& resource,
                                   const RemoveOptions& options) const;
  base::Error presentRemovalPlan(const RemovalPlan& plan);
  base::Error confirmDangerous(const std::string& operation, const std::string& resource,
                               const std::vector<std::string>& impacts);
  base::Error executeRemoval(const base::Context& ctx, const RemovalPlan& plan, State& state);

  Manager& stateManager_;
  GovernanceBackend& governanceBackend_;
  log::RunLogger& logger_;
  bool dryRun_;
  std::unique_ptr<ConfirmationHandler> confirmationHandler_;
  std::ostream& out_;
  StateBackupManager backupManager_;
  std::unique_ptr<StateAuditLogger> auditLogger_;
};

// A manager that asks on `in`/`out` (CLIConfirmationHandler), its waits for
// an answer ended by `interrupt`. Logs the warning that the governance
// backend offers no dependency analysis.
std::unique_ptr<StateOperationsManager> NewStateOperationsManager(
    Manager& stateManager, GovernanceBackend& governanceBackend, log::RunLogger& logger,
    std::optional<StateOperationsOptions> options, std::istream& in, std::ostream& out,
    const base::Context& interrupt);

}  // namespace quodra::state
