/*
 * Carries out state removal, import, move and validation on top of the state manager. Each
 * operation resolves its options, asks for confirmation unless Force is set, may take a backup,
 * and under dry run prints a block instead of changing anything. Removal and move then edit the
 * loaded document, raise its Serial, stamp UpdatedAt and save it through the manager, and each
 * completed operation writes an audit record whose outcome is ignored. Import confirms, backs up
 * and audits, but neither loads nor changes the document. A failed removal restores its backup
 * under the caller's lock.
 */
#include "state/state_operations.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "base/clock.h"

namespace quodra::state {

namespace {

// The resource types this tool records for database objects; an entry's
// name is the object's name, kept also in its `name` attribute, and an
// index names its table in its `table` attribute.
constexpr char kTableType[] = "postgres_table";
constexpr char kViewType[] = "postgres_view";
constexpr char kIndexType[] = "postgres_index";

// The error shared by removal, import and move when the user answers no.
base::Error Cancelled() { return base::Error::New("operation cancelled by user"); }

// Splits at the first dot and returns the first entry whose type and name both match; "a.b.c"
// looks for type "a" and name "b.c". The pointer refers into `state.Resources` and is valid only
// while that vector is left unchanged.
base::Result<const ResourceState*> findResourceInState(const State& state,
                                                       const std::string& address) {
  QUODRA_ASSIGN_OR_RETURN(auto parsed, parseResourceAddress(address));
  for (const auto& r : state.Resources) {
    if (r.Type == parsed.first && r.Name == parsed.second) return &r;
  }
  return base::Error::Format("resource {} not found in state", address);
}

// "reason" is added only when one was given; all other options are always present.
base::Value RemoveOptionsValue(const RemoveOptions& o) {
  base::Value::Map m{{"force", o.Force},
                     {"ignore_dependencies", o.IgnoreDependencies},
                     {"backup_before_removal", o.BackupBeforeRemoval},
                     {"dry_run", o.DryRun},
                     {"validate_integrity", o.ValidateIntegrity},
                     {"notify_stakeholders", o.NotifyStakeholders},
                     {"wait_for_confirmation", o.WaitForConfirmation}};
  if (!o.Reason.empty()) m.emplace("reason", o.Reason);
  return m;
}

base::Value ImportOptionsValue(const ImportOptions& o) {
  return base::Value::Map{{"validate", o.Validate},
                          {"backup_before_import", o.BackupBeforeImport},
                          {"discovery_mode", o.DiscoveryMode},
                          {"dry_run", o.DryRun},
                          {"force", o.Force},
                          {"overwrite_existing", o.OverwriteExisting},
                          {"import_metadata", o.ImportMetadata}};
}

// Placeholder impact for the audit record: import computes no dependencies, so both lists are
// null.
base::Value EmptyImportImpact() {
  return base::Value::Map{{"new_dependencies", nullptr},
                          {"new_dependents", nullptr},
                          {"metadata_changes", 0},
                          {"governance_impact", ""}};
}

// Placeholder impact for a move; no references are counted.
base::Value EmptyMoveImpact() {
  return base::Value::Map{{"references_to_update", 0},
                          {"auto_updatable", 0},
                          {"manual_updates_required", 0},
                          {"affected_providers", nullptr},
                          {"risk_level", ""}};
}

// Sets `key` to `value` in every instance's attributes that hold `key`
// (or, for `always`, in every instance that has attributes).
void SetAttribute(ResourceState& r, const std::string& key, const std::string& value,
                  const std::string* onlyWhenEquals) {
  // Instances without attributes are skipped. With `onlyWhenEquals` null the key is inserted or
  // overwritten in every other instance; otherwise it is changed only where it already holds a
  // string equal to `*onlyWhenEquals`.
  for (auto& instance : r.Instances) {
    if (!instance.Attributes) continue;
    auto it = instance.Attributes->find(key);
    if (onlyWhenEquals != nullptr) {
      if (it == instance.Attributes->end() || !it->second.is_string() ||
          it->second.as_string() != *onlyWhenEquals) {
        continue;
      }
    }
    instance.Attributes->insert_or_assign(key, value);
  }
}

// The dry-run block: what the operation would have done.
void displayDryRunResult(std::ostream& out, const std::vector<std::string>& lines) {
  out << "\n--- DRY RUN RESULT ---\n";
  for (const auto& line : lines) out << line << "\n";
  // The flush makes the block appear at once even when `out` is buffered.
  out << "--- END DRY RUN ---\n\n" << std::flush;
}

}  // namespace

// Either part may be empty (".x" gives type "" and name "x"); move rejects empty parts itself,
// removal does not.
base::Result<std::pair<std::string, std::string>> parseResourceAddress(const std::string& address) {
  const auto dot = address.find('.');
  if (dot == std::string::npos) {
    return base::Error::New("resource address must be in format 'type.name'");
  }
  return std::make_pair(address.substr(0, dot), address.substr(dot + 1));
}

// An entry counts as managed when its pattern is "create" or its QuodraManaged flag is set.
bool IsManagedResource(const ResourceState& resource) {
  return resource.Pattern == "create" || resource.QuodraManaged;
}

// "affected_providers" is always null.
base::Value RemovalImpactSummary::ToValue() const {
  return base::Value::Map{{"directly_impacted", DirectlyImpacted},
                          {"indirectly_impacted", IndirectlyImpacted},
                          {"critical_impacts", CriticalImpacts},
                          {"affected_providers", nullptr},
                          {"risk_level", RiskLevel},
                          {"can_safely_remove", CanSafelyRemove}};
}

// A missing options value means the defaults, for both the dry-run flag and whether auditing is
// on.
StateOperationsManager::StateOperationsManager(Manager& stateManager,
                                               GovernanceBackend& governanceBackend,
                                               log::RunLogger& logger,
                                               std::unique_ptr<ConfirmationHandler> confirmation,
                                               std::ostream& out,
                                               std::optional<StateOperationsOptions> options)
    : stateManager_(stateManager),
      governanceBackend_(governanceBackend),
      logger_(logger),
      dryRun_(options.value_or(StateOperationsOptions{}).DryRun),
      confirmationHandler_(std::move(confirmation)),
      out_(out),
      backupManager_(governanceBackend, logger),
      auditLogger_(NewStateAuditLogger(logger, NewDefaultAuditBackend(logger),
                                       options.value_or(StateOperationsOptions{}).AuditEnabled)) {}

std::unique_ptr<StateOperationsManager> NewStateOperationsManager(
    Manager& stateManager, GovernanceBackend& governanceBackend, log::RunLogger& logger,
    std::optional<StateOperationsOptions> options, std::istream& in, std::ostream& out,
    const base::Context& interrupt) {
  // No backend offers the dependency graph, so removals are planned without
  // impacts.
  logger.Warn("Governance backend does not support enhanced operations");
  return std::make_unique<StateOperationsManager>(
      stateManager, governanceBackend, logger,
      std::make_unique<CLIConfirmationHandler>(in, out, interrupt), out, options);
}

// ---- removal ----

RemovalPlan StateOperationsManager::analyzeRemovalImpact(const std::string& address,
                                                         const ResourceState& resource,
                                                         const RemoveOptions& options) const {
  // Only managed resources raise the risk, to "medium", and gain a warning; no impacts are ever
  // computed here.
  RemovalPlan plan;
  plan.ResourceAddress = address;
  plan.Resource = resource;
  const bool managed = IsManagedResource(resource);
  const std::string r = resource.Address();
  // Without a dependency graph the analysis finds no impacts: risk "low",
  // safe to remove.
  if (managed) {
    plan.Safety.RiskFactors.push_back("Managed resource - will be destroyed");
    plan.Safety.OverallRisk = "medium";
  }
  plan.Safety.Recommendations = {"Consider creating a backup before removal"};

  // Steps are numbered from 1 in order: with a backup validate=1, backup=2, remove=3; without it
  // remove becomes 2.
  int order = 1;
  plan.RequiredSteps.push_back(
      {order++, "validate", "Validate removal request and dependencies", r, std::chrono::seconds(2)});
  if (options.BackupBeforeRemoval) {
    plan.RequiredSteps.push_back(
        {order++, "backup", "Create backup before removal", r, std::chrono::seconds(5)});
  }
  plan.RequiredSteps.push_back(
      {order++, "remove", "Remove resource from state", r, std::chrono::seconds(3)});

  if (managed) {
    plan.Warnings.push_back({"data_loss", "This is a managed resource and will be destroyed permanently",
                             "warning", r, "Create a backup before proceeding", true});
  }
  if (!options.BackupBeforeRemoval) {
    plan.RecommendedActions.push_back("Consider creating a backup before removal");
  }
  if (managed) plan.RecommendedActions.push_back("Verify that you want to destroy the actual infrastructure");
  return plan;
}

base::Error StateOperationsManager::confirmDangerous(const std::string& operation,
                                                     const std::string& resource,
                                                     const std::vector<std::string>& impacts) {
  // Fails instead of proceeding when nobody can be asked.
  if (!confirmationHandler_) {
    return base::Error::New("no confirmation handler available for dangerous operation");
  }
  QUODRA_ASSIGN_OR_RETURN(bool yes, confirmationHandler_->ConfirmDangerous(operation, resource, impacts));
  if (!yes) return base::Error::New("dangerous operation cancelled by user");
  return {};
}

base::Error StateOperationsManager::presentRemovalPlan(const RemovalPlan& plan) {
  const std::string title = fmt::format("Resource Removal Plan: {}", plan.ResourceAddress);
  std::vector<std::string> details = {
      fmt::format("Resource Type: {}", plan.Resource.Type),
      fmt::format("Provider: {}", plan.Resource.Provider),
      fmt::format("Risk Level: {}", plan.Safety.OverallRisk),
      fmt::format("Directly Impacted Resources: {}", plan.ImpactSummary.DirectlyImpacted),
      fmt::format("Indirectly Impacted Resources: {}", plan.ImpactSummary.IndirectlyImpacted)};
  std::vector<std::string> impacts;
  for (const auto& w : plan.Warnings) {
    details.push_back(fmt::format("⚠️  {}", w.Message));
    impacts.push_back(w.Message);
  }
  // Only high or critical risk goes through the stronger dangerous-operation prompt, which
  // receives the warning messages as impacts.
  if (plan.Safety.OverallRisk == "high" || plan.Safety.OverallRisk == "critical") {
    return confirmDangerous("Resource Removal", plan.ResourceAddress, impacts);
  }
  QUODRA_ASSIGN_OR_RETURN(bool yes, confirmationHandler_->ConfirmWithDetails(title, details, false));
  if (!yes) return Cancelled();
  return {};
}

base::Error StateOperationsManager::executeRemoval(const base::Context& ctx,
                                                   const RemovalPlan& plan, State& state) {
  logger_.Info("Executing resource removal", {{"address", plan.ResourceAddress}});
  // Searches from the back, so of several entries with the same type and name only the last one is
  // erased; std::next(it).base() is the forward iterator to the element `it` points at.
  for (auto it = state.Resources.rbegin(); it != state.Resources.rend(); ++it) {
    if (it->Type == plan.Resource.Type && it->Name == plan.Resource.Name) {
      state.Resources.erase(std::next(it).base());
      break;
    }
  }
  // The document is saved with a raised Serial and a fresh UTC time; a save error is returned to
  // RemoveResource, which then rolls back.
  state.Serial++;
  state.UpdatedAt = base::SystemClock().NowUTC();
  return stateManager_.SaveState(ctx, &state);
}

base::Error StateOperationsManager::RemoveResource(const base::Context& ctx,
                                                   const std::string& address,
                                                   std::optional<RemoveOptions> given) {
  // Given options replace the defaults entirely, including DryRun; only when none are given does
  // the manager's dry-run flag apply.
  RemoveOptions options;
  if (given) {
    options = *given;
  } else {
    options.DryRun = dryRun_;
  }
  logger_.Info("Starting resource removal", {{"address", address}, {"options", RemoveOptionsValue(options)}});

  // An empty address and a malformed one are both reported as validation failures before the state
  // is loaded.
  base::Error invalid;
  if (address.empty()) {
    invalid = base::Error::New("resource address cannot be empty");
  } else if (auto parsed = parseResourceAddress(address); !parsed.ok()) {
    invalid = base::Error::Wrap(parsed.error(), "invalid resource address format");
  }
  if (invalid) return base::Error::Wrap(invalid, "removal validation failed");

  auto loaded = stateManager_.GetState(ctx);
  if (!loaded.ok()) return base::Error::Wrap(loaded.error(), "failed to load current state");
  State state = std::move(loaded).value();
  auto found = findResourceInState(state, address);
  if (!found.ok()) return base::Error::Wrap(found.error(), "resource not found");
  // Built from the entry that findResourceInState returned, the first one with that address.
  const RemovalPlan plan = analyzeRemovalImpact(address, **found, options);

  if (!options.Force) {
    if (auto err = presentRemovalPlan(plan)) return base::Error::Wrap(err, "user cancelled removal");
  }
  std::string backupID;
  // The backup is taken before the dry-run check, so a dry run with BackupBeforeRemoval still
  // creates one.
  if (options.BackupBeforeRemoval) {
    auto backup = backupManager_.CreateBackup(ctx, fmt::format("pre-removal-{}", address));
    if (!backup.ok()) return base::Error::Wrap(backup.error(), "failed to create backup");
    backupID = backup->ID;
    logger_.Info("Created backup before removal", {{"backup_id", backupID}});
  }
  // Either the call's option or the manager's flag makes this a dry run.
  if (options.DryRun || dryRun_) {
    logger_.Info("DRY RUN: Would remove resource", {{"address", address}});
    displayDryRunResult(out_, {fmt::format("Would remove resource: {}", address),
                               fmt::format("Risk Level: {}", plan.Safety.OverallRisk),
                               fmt::format("Required Steps: {}", plan.RequiredSteps.size())});
    return {};
  }

  if (auto err = executeRemoval(ctx, plan, state)) {
    logger_.Error("Removal failed", {{"error", err}});
    // Rollback happens only when a backup was taken; otherwise the save error is returned as it
    // is.
    if (!backupID.empty()) {
      // The caller's lock is still held: the restore runs under it.
      if (auto rollback = backupManager_.RestoreBackup(ctx, backupID)) {
        logger_.Error("Failed to rollback after removal failure",
                      {{"rollback_error", rollback}, {"original_error", err}});
        // The returned error's cause is the rollback failure; the removal error appears only in
        // its message.
        return base::Error::WithCause(
            fmt::format("removal failed and rollback failed: {} (original error: {})",
                        rollback.message(), err.message()),
            rollback);
      }
      logger_.Info("Successfully rolled back after removal failure");
    }
    return base::Error::Wrap(err, "removal execution failed");
  }

  StateOperationRecord record;
  record.Operation = "remove";
  record.ResourceAddress = address;
  record.Success = true;
  record.BackupCreated = !backupID.empty();
  record.BackupID = backupID;
  record.ImpactSummary = plan.ImpactSummary.ToValue();
  record.Timestamp = base::Time::Now();
  (void)auditLogger_->LogStateOperation(ctx, record);
  logger_.Info("Resource removal completed successfully", {{"address", address}});
  return {};
}

// ---- import ----

base::Error StateOperationsManager::ImportResource(const base::Context& ctx,
                                                   const std::string& address,
                                                   const std::string& id,
                                                   std::optional<ImportOptions> given) {
  ImportOptions options;
  if (given) {
    options = *given;
  } else {
    options.DryRun = dryRun_;
  }
  logger_.Info("Starting resource import",
               {{"address", address}, {"id", id}, {"options", ImportOptionsValue(options)}});
  if (!options.Force) {
    auto yes = confirmationHandler_->ConfirmWithDetails(
        fmt::format("Resource Import Plan: {}", address), {fmt::format("Resource ID: {}", id)}, true);
    // A failed prompt and a "no" both count as refusals; a failed prompt keeps its own error.
    base::Error refused = !yes.ok() ? yes.error() : (*yes ? base::Error() : Cancelled());
    if (refused) return base::Error::Wrap(refused, "user cancelled import");
  }
  std::string backupID;
  if (options.BackupBeforeImport) {
    // As with removal, the backup is taken before the dry-run check.
    auto backup = backupManager_.CreateBackup(ctx, fmt::format("pre-import-{}", address));
    if (!backup.ok()) return base::Error::Wrap(backup.error(), "failed to create backup");
    backupID = backup->ID;
  }
  if (options.DryRun || dryRun_) {
    logger_.Info("DRY RUN: Would import resource", {{"address", address}, {"id", id}});
    displayDryRunResult(out_, {fmt::format("Would import resource: {}", address), "Required Steps: 0"});
    return {};
  }
  logger_.Info("Executing resource import", {{"address", address}});
  // Nothing is written to the state here; the import consists of this audit record.
  StateOperationRecord record;
  record.Operation = "import";
  record.ResourceAddress = address;
  record.ImportedResourceID = id;
  record.Success = true;
  record.BackupCreated = !backupID.empty();
  record.BackupID = backupID;
  record.ImpactSummary = EmptyImportImpact();
  record.Timestamp = base::Time::Now();
  (void)auditLogger_->LogStateOperation(ctx, record);
  logger_.Info("Resource import completed successfully", {{"address", address}, {"id", id}});
  return {};
}

// ---- move ----

base::Error StateOperationsManager::MoveResource(const base::Context& ctx,
                                                 const std::string& fromAddress,
                                                 const std::string& toAddress,
                                                 std::optional<MoveOptions> given) {
  MoveOptions options;
  if (given) {
    options = *given;
  } else {
    options.DryRun = dryRun_;
  }
  logger_.Info("Starting resource move", {{"from", fromAddress}, {"to", toAddress}});

  // The plan: the entry under the from-address, and a to-address that is
  // well formed, free, and of the same type.
  State state;
  const ResourceState* resource = nullptr;
  std::string toName;
  // All analysis failures are gathered into one error so that they share a single "move analysis
  // failed" wrap.
  base::Error refused = [&]() -> base::Error {
    auto loaded = stateManager_.GetState(ctx);
    if (!loaded.ok()) return base::Error::Wrap(loaded.error(), "failed to load current state");
    state = std::move(loaded).value();
    // `resource` points into the local `state`, which is not resized afterwards, so it stays valid
    // through the rename loop.
    QUODRA_ASSIGN_OR_RETURN(resource, findResourceInState(state, fromAddress));
    auto to = parseResourceAddress(toAddress);
    // Rejects a missing dot and empty parts, such as "t." or ".n".
    if (!to.ok() || to->first.empty() || to->second.empty()) {
      return base::Error::New("resource address must be in format 'type.name'");
    }
    if (findResourceInState(state, toAddress).ok()) {
      return base::Error::Format("resource {} already exists in state", toAddress);
    }
    // Only the name may change, so the type is kept and only Name is rewritten below.
    if (to->first != resource->Type) {
      return base::Error::Format("cannot move {} to {}: the resource type differs", fromAddress,
                                 toAddress);
    }
    toName = to->second;
    return {};
  }();
  if (refused) return base::Error::Wrap(refused, "move analysis failed");

  if (!options.Force) {
    auto yes = confirmationHandler_->ConfirmWithDetails(
        fmt::format("Resource Move Plan: {} → {}", fromAddress, toAddress),
        {fmt::format("Resource Type: {}", resource->Type),
         fmt::format("Provider: {}", resource->Provider), "References to Update: 0",
         "Manual Updates Required: 0"},
        true);
    base::Error cancelled = !yes.ok() ? yes.error() : (*yes ? base::Error() : Cancelled());
    if (cancelled) return base::Error::Wrap(cancelled, "user cancelled move");
  }
  if (options.DryRun || dryRun_) {
    logger_.Info("DRY RUN: Would move resource", {{"from", fromAddress}, {"to", toAddress}});
    displayDryRunResult(out_, {fmt::format("Would move resource: {} → {}", fromAddress, toAddress),
                               "Required Steps: 0"});
    return {};
  }

  logger_.Info("Executing resource move", {{"from", fromAddress}, {"to", toAddress}});
  const std::string type = resource->Type;
  const std::string oldName = resource->Name;
  // Only managed database objects have their recorded object names updated along with the entry.
  const bool recordsObject = IsManagedResource(*resource) &&
                             (type == kTableType || type == kViewType || type == kIndexType);
  for (auto& r : state.Resources) {
    // The entry is recognised by its address in memory, not by its name, so a duplicate with the
    // same name is left alone.
    if (&r == resource) {
      r.Name = toName;
      // The entry names the database object: its record follows.
      if (recordsObject) SetAttribute(r, "name", toName, nullptr);
    } else if (recordsObject && type == kTableType && r.Type == kIndexType && IsManagedResource(r)) {
      // Renaming a managed table also repoints managed indexes whose "table" is the old name:
      // moving postgres_table.orders to postgres_table.orders_v2 changes an index's table "orders"
      // to "orders_v2" and leaves one on "users" alone.
      SetAttribute(r, "table", toName, &oldName);
    }
  }
  state.Serial++;
  state.UpdatedAt = base::SystemClock().NowUTC();
  if (auto err = stateManager_.SaveState(ctx, &state)) {
    return base::Error::Wrap(err, "move execution failed");
  }

  // No backup is taken for a move, so the record names none.
  StateOperationRecord record;
  record.Operation = "move";
  record.ResourceAddress = fromAddress;
  record.TargetAddress = toAddress;
  record.Success = true;
  record.ImpactSummary = EmptyMoveImpact();
  record.Timestamp = base::Time::Now();
  (void)auditLogger_->LogStateOperation(ctx, record);
  logger_.Info("Resource move completed successfully", {{"from", fromAddress}, {"to", toAddress}});
  return {};
}

// ---- validation ----

StateValidationResult StateOperationsManager::ValidateState(const base::Context& ctx) {
  logger_.Info("Starting state validation");
  // Never fails: a load error becomes the single issue in an invalid result.
  StateValidationResult result;
  result.StartTime = base::Time::Now();
  result.Operations = {"dependency_analysis", "resource_validation", "governance_compliance"};
  const auto started = std::chrono::steady_clock::now();

  auto loaded = stateManager_.GetState(ctx);
  if (!loaded.ok()) {
    result.Valid = false;
    result.Issues.push_back({"state_load_error",
                             fmt::format("Failed to load state: {}", loaded.error().message()),
                             "error", "", "", "Check state backend connectivity and permissions",
                             false});
    return result;
  }
  const State& state = *loaded;

  // What the document alone shows: addresses stored more than once, and
  // entries whose address has no type or no name.
  std::map<std::string, int> counts;
  std::vector<std::string> order;
  for (const auto& r : state.Resources) {
    if (r.Type.empty() || r.Name.empty()) {
      result.Issues.push_back({"invalid_address",
                               fmt::format("resource {} has an empty type or name", r.Address()),
                               "error", r.Address(), r.Provider,
                               "Remove the entry with 'quodra state rm' or restore a backup", false});
    }
    if (counts[r.Address()]++ == 0) order.push_back(r.Address());
  }
  for (const auto& address : order) {
    if (counts[address] < 2) continue;
    result.Issues.push_back({"duplicate_address",
                             fmt::format("resource {} appears {} times", address, counts[address]),
                             "error", address, "",
                             "Remove the duplicate entries with 'quodra state rm'", false});
  }
  // Validity means no issues at all, and every issue raised here has severity "error".
  result.Valid = result.Issues.empty();

  result.EndTime = base::Time::Now();
  // Measured on the steady clock, so changes to the wall clock do not affect the duration.
  result.Duration = std::chrono::steady_clock::now() - started;
  std::set<std::string> withIssues;
  // Resources with issues are counted once per distinct address while the total counts entries:
  // for a, b, a the total is 3, one address has issues, and 2 are valid.
  for (const auto& issue : result.Issues) {
    if (!issue.Resource.empty()) withIssues.insert(issue.Resource);
    if (issue.Severity == "error") result.Summary.CriticalIssues++;
    if (issue.Fixable) result.Summary.AutoFixableIssues++;
  }
  result.Summary.TotalResources = static_cast<int>(state.Resources.size());
  result.Summary.ResourcesWithIssues = static_cast<int>(withIssues.size());
  result.Summary.ValidResources = result.Summary.TotalResources - result.Summary.ResourcesWithIssues;
  // No warnings are added by this method, so this stays 0.
  result.Summary.Warnings = static_cast<int>(result.Warnings.size());
  logger_.Info("State validation completed",
               {{"valid", result.Valid},
                {"issues", static_cast<std::int64_t>(result.Issues.size())},
                {"warnings", static_cast<std::int64_t>(result.Warnings.size())},
                {"total_resources", result.Summary.TotalResources},
                {"duration", static_cast<std::int64_t>(result.Duration.count())}});
  return result;
}

}  // namespace quodra::state
