/*
 * Compares a desired and a current governance document kind by kind and turns the differences into
 * plan changes, then joins them with an infrastructure plan. Each public compare function hands
 * the shared Compare template a preset risk triple and its text patterns, and gets back creates,
 * deletes and updates. generateGovernancePlan runs the four comparisons in a fixed order and fills
 * in the summary and metadata. mergeInfrastructureAndGovernancePlans appends that plan to the
 * infrastructure plan. generateGovernanceAwarePlan drives the whole sequence: infrastructure plan,
 * desired document from the project file, comparison against a fresh empty document, merge and
 * extra metadata.
 */
#include "plan/governance_planning.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

namespace quodra::plan {

namespace {

// The preset risks of one kind of governance object per change type; an
// empty risk means the kind has no such change.
struct Kind {
  const char* resourceType;
  const char* createRisk;
  const char* deleteRisk;
  const char* updateRisk;
};

// Data objects are low risk to create or update and medium to delete; implementations are one
// level higher for each change type.
constexpr Kind kDataObjectKind{"quodra_data_object", kRiskLow, kRiskMedium, kRiskLow};
constexpr Kind kImplementationKind{"quodra_data_object_implementation", kRiskMedium, kRiskHigh,
                                   kRiskMedium};
// These two kinds have no update risk, which matches their Texts having a null updateAction, so
// Compare never emits updates for them.
constexpr Kind kPermissionSetKind{"quodra_permission_set", kRiskLow, kRiskMedium, ""};
constexpr Kind kEncryptionPolicyKind{"quodra_encryption_policy", kRiskLow, kRiskHigh, ""};

// The type, risk and resource type are plain C strings assigned as given; action and reason are
// moved in because every caller passes a freshly formatted temporary.
Change MakeChange(const char* type, const char* risk, const char* resourceType,
                  const std::string& name, std::string action, std::string reason) {
  Change c;
  c.Type = type;
  c.Risk = risk;
  c.Resource.Type = resourceType;
  c.Resource.Name = name;
  c.Action = std::move(action);
  c.Reason = std::move(reason);
  return c;
}

// Texts of one kind's changes.
template <typename T>
struct Texts {
  // Only the create action receives the record, since its text quotes a field of it; the other
  // action and reason members are fmt patterns with a single placeholder, which is filled with the
  // name.
  std::function<std::string(const std::string&, const T&)> createAction;
  const char* createReason;
  const char* deleteAction;
  const char* deleteReason;
  const char* updateAction;  // null: no updates for the kind
  // differs decides whether a name present on both sides yields an update, and updateReason then
  // explains it; both are null when updateAction is null.
  std::function<bool(const T&, const T&)> differs;
  std::function<std::string(const T&, const T&)> updateReason;
};

// Creates, then deletes, then updates; std::map walks names in order. A
// null record (from a decoded document) reads as an empty one.
template <typename T>
std::vector<Change> Compare(const Kind& kind, const Texts<T>& texts,
                            const state::OptRecordMap<T>& desiredMap,
                            const state::OptRecordMap<T>& currentMap) {
  // Both are static so that the reference returned by get still refers to a live object after the
  // lambda returns; a local or temporary blank would leave it dangling.
  static const state::RecordMap<T> kEmpty;
  static const T kBlank{};
  const auto& desired = desiredMap ? *desiredMap : kEmpty;
  const auto& current = currentMap ? *currentMap : kEmpty;
  auto get = [](const std::shared_ptr<T>& p) -> const T& { return p ? *p : kBlank; };
  // Example: desired {a, b}, current {b, c}, and b differs. The walks give creates [a], deletes
  // [c] and updates [b], and the result is create a, delete c, update b.
  std::vector<Change> creates, deletes, updates;
  for (const auto& [name, record] : desired) {
    auto it = current.find(name);
    if (it == current.end()) {
      // fmt::runtime is needed because the patterns are runtime const char* values, so their
      // placeholders are not checked at compile time.
      creates.push_back(MakeChange(kChangeCreate, kind.createRisk, kind.resourceType, name,
                                   texts.createAction(name, get(record)),
                                   fmt::format(fmt::runtime(texts.createReason), name)));
    } else if (texts.updateAction != nullptr && texts.differs(get(record), get(it->second))) {
      // An update is produced only when the kind has an updateAction and differs reports a change.
      // An equal record produces no change at all.
      updates.push_back(MakeChange(kChangeUpdate, kind.updateRisk, kind.resourceType, name,
                                   fmt::format(fmt::runtime(texts.updateAction), name),
                                   texts.updateReason(get(record), get(it->second))));
    }
  }
  // The second walk goes over current, so a name found only there becomes a delete. Names found in
  // both were already handled by the first walk.
  for (const auto& [name, record] : current) {
    if (!desired.contains(name)) {
      deletes.push_back(MakeChange(kChangeDelete, kind.deleteRisk, kind.resourceType, name,
                                   fmt::format(fmt::runtime(texts.deleteAction), name),
                                   fmt::format(fmt::runtime(texts.deleteReason), name)));
    }
  }
  // The deletes and updates are moved onto the end of creates, which gives the documented order
  // without copying.
  creates.insert(creates.end(), std::make_move_iterator(deletes.begin()),
                 std::make_move_iterator(deletes.end()));
  creates.insert(creates.end(), std::make_move_iterator(updates.begin()),
                 std::make_move_iterator(updates.end()));
  return creates;
}

// A null column list counts as zero. differs compares only these counts, so two column lists of
// equal length read as unchanged.
std::size_t ColumnCount(const state::DataObjectState& d) { return d.Columns ? d.Columns->size() : 0; }

// An absent map counts as zero entries, for logging and metadata.
template <typename T>
std::int64_t SizeOf(const state::OptRecordMap<T>& m) {
  return m ? static_cast<std::int64_t>(m->size()) : 0;
}

std::int64_t ChangeCount(const Plan& p) {
  return p.Changes ? static_cast<std::int64_t>(p.Changes->size()) : 0;
}

}  // namespace

std::vector<Change> compareDataObjects(const state::OptRecordMap<state::DataObjectState>& desired,
                                       const state::OptRecordMap<state::DataObjectState>& current) {
  // Built once on first call and only read afterwards; the lambdas capture nothing.
  static const Texts<state::DataObjectState> texts{
      [](const std::string& name, const state::DataObjectState& d) {
        return fmt::format("Create data object '{}' with classification '{}'", name,
                           d.Classification);
      },
      "New data object '{}' defined in configuration", "Delete data object '{}'",
      "Data object '{}' removed from configuration", "Update data object '{}' properties",
      [](const state::DataObjectState& d, const state::DataObjectState& c) {
        // The same four fields decide the reason text. Example: if only the column count differs,
        // getDataObjectChangeReason falls through to "Data object properties modified".
        return d.Classification != c.Classification || d.Description != c.Description ||
               d.Owner != c.Owner || ColumnCount(d) != ColumnCount(c);
      },
      getDataObjectChangeReason};
  return Compare(kDataObjectKind, texts, desired, current);
}

std::vector<Change> compareImplementations(
    const state::OptRecordMap<state::ImplementationState>& desired,
    const state::OptRecordMap<state::ImplementationState>& current) {
  static const Texts<state::ImplementationState> texts{
      [](const std::string& name, const state::ImplementationState& i) {
        return fmt::format("Create implementation '{}' for data object '{}' on provider '{}'",
                           name, i.DataObject, i.TargetProvider);
      },
      "New implementation '{}' defined in configuration", "Delete implementation '{}'",
      "Implementation '{}' removed from configuration", "Update implementation '{}' configuration",
      [](const state::ImplementationState& d, const state::ImplementationState& c) {
        return d.TargetProvider != c.TargetProvider || d.ResourceName != c.ResourceName ||
               d.SchemaName != c.SchemaName;
      },
      getImplementationChangeReason};
  return Compare(kImplementationKind, texts, desired, current);
}

std::vector<Change> comparePermissionSets(
    const state::OptRecordMap<state::PermissionSetState>& desired,
    const state::OptRecordMap<state::PermissionSetState>& current) {
  // The three null members leave permission sets with creates and deletes only.
  static const Texts<state::PermissionSetState> texts{
      [](const std::string& name, const state::PermissionSetState& p) {
        return fmt::format("Create permission set '{}' with security level '{}'", name,
                           p.SecurityLevel);
      },
      "New permission set '{}' defined in configuration", "Delete permission set '{}'",
      "Permission set '{}' removed from configuration", nullptr, nullptr, nullptr};
  return Compare(kPermissionSetKind, texts, desired, current);
}

std::vector<Change> compareEncryptionPolicies(
    const state::OptRecordMap<state::EncryptionPolicyState>& desired,
    const state::OptRecordMap<state::EncryptionPolicyState>& current) {
  static const Texts<state::EncryptionPolicyState> texts{
      [](const std::string& name, const state::EncryptionPolicyState& e) {
        return fmt::format("Create encryption policy '{}' for regulation '{}'", name,
                           e.Regulation);
      },
      "New encryption policy '{}' defined in configuration", "Delete encryption policy '{}'",
      "Encryption policy '{}' removed from configuration", nullptr, nullptr, nullptr};
  return Compare(kEncryptionPolicyKind, texts, desired, current);
}

// The checks run in the same order as differs, and the first difference found wins. Example: if
// the classification changes from 'internal' to 'secret' and the owner also changes, only the
// classification is reported.
std::string getDataObjectChangeReason(const state::DataObjectState& desired,
                                      const state::DataObjectState& current) {
  if (desired.Classification != current.Classification) {
    return fmt::format("Classification changed from '{}' to '{}'", current.Classification,
                       desired.Classification);
  }
  if (desired.Description != current.Description) return "Description updated";
  if (desired.Owner != current.Owner) {
    return fmt::format("Owner changed from '{}' to '{}'", current.Owner, desired.Owner);
  }
  return "Data object properties modified";
}

// The reason text names the first of target provider, resource name and schema name that differs,
// giving the old value and then the new one.
std::string getImplementationChangeReason(const state::ImplementationState& desired,
                                          const state::ImplementationState& current) {
  if (desired.TargetProvider != current.TargetProvider) {
    return fmt::format("Target provider changed from '{}' to '{}'", current.TargetProvider,
                       desired.TargetProvider);
  }
  if (desired.ResourceName != current.ResourceName) {
    return fmt::format("Resource name changed from '{}' to '{}'", current.ResourceName,
                       desired.ResourceName);
  }
  if (desired.SchemaName != current.SchemaName) {
    return fmt::format("Schema name changed from '{}' to '{}'", current.SchemaName,
                       desired.SchemaName);
  }
  return "Implementation configuration modified";
}

Plan generateGovernancePlan(const state::GovernanceState& desired,
                            const state::GovernanceState* current, log::RunLogger& logger) {
  logger.Debug("Generating governance plan");
  // The local empty document lives until the function returns, so current can point at it for the
  // rest of the call.
  state::GovernanceState empty;
  if (current == nullptr) {
    empty = state::NewGovernanceState();
    current = &empty;
  }
  std::vector<Change> changes = compareDataObjects(desired.DataObjects, current->DataObjects);
  // A braced list evaluates its elements left to right, so the order is data objects,
  // implementations, permission sets, encryption policies. Its vectors are const, so they are
  // copied in.
  for (auto&& more : {compareImplementations(desired.Implementations, current->Implementations),
                      comparePermissionSets(desired.PermissionSets, current->PermissionSets),
                      compareEncryptionPolicies(desired.EncryptionPolicies,
                                                current->EncryptionPolicies)}) {
    changes.insert(changes.end(), more.begin(), more.end());
  }
  Plan plan;
  plan.Version = "v1";
  plan.Timestamp = base::Time::Now();
  plan.Database = "governance";
  plan.Provider = "governance";
  // Gives an engaged but empty warning list rather than an absent one.
  plan.Warnings.emplace();
  plan.Summary.TotalChanges = static_cast<std::int64_t>(changes.size());
  // Counts are keyed by each change's type string. Example: two creates and one delete give 2 and
  // 1 under those keys.
  for (const Change& c : changes) ++plan.Summary.ChangesByType[c.Type.str()];
  plan.Changes = std::move(changes);
  plan.Metadata["plan_category"] = "governance";
  plan.Metadata["resource_types"] = base::Value::List{"data_objects", "implementations",
                                                      "permission_sets", "encryption_policies"};
  logger.Info("Generated governance plan", {{"total_changes", plan.Summary.TotalChanges}});
  return plan;
}

Plan mergeInfrastructureAndGovernancePlans(Plan infrastructure, const Plan& governance,
                                           log::RunLogger& logger) {
  logger.Debug("Merging infrastructure and governance plans");
  // The count is read before the changes are moved out, because a moved-from list no longer
  // reflects the plan's size.
  const std::int64_t infrastructureChanges = ChangeCount(infrastructure);
  Plan merged;
  merged.Version = std::move(infrastructure.Version);
  merged.Database = std::move(infrastructure.Database);
  merged.Provider = std::move(infrastructure.Provider);
  merged.Timestamp = base::Time::Now();
  // The infrastructure plan's lists are taken over whole (a large plan's
  // changes are never copied); the governance plan's are appended.
  merged.Changes = infrastructure.Changes ? std::move(*infrastructure.Changes) : std::vector<Change>{};
  merged.Warnings = infrastructure.Warnings ? std::move(*infrastructure.Warnings) : std::vector<Warning>{};
  if (governance.Changes) {
    merged.Changes->insert(merged.Changes->end(), governance.Changes->begin(), governance.Changes->end());
  }
  if (governance.Warnings) {
    merged.Warnings->insert(merged.Warnings->end(), governance.Warnings->begin(),
                            governance.Warnings->end());
  }
  // Summary is read through a const view of infrastructure, whose Summary was not moved. Counts
  // per type add up, flags are ORed and durations are summed. Example: a type counted 3 in one
  // plan and 2 in the other totals 5.
  for (const PlanSummary* s : {&std::as_const(infrastructure).Summary, &governance.Summary}) {
    for (const auto& [type, n] : s->ChangesByType) merged.Summary.ChangesByType[type] += n;
    merged.Summary.HasDestructive |= s->HasDestructive;
    merged.Summary.RequiresApproval |= s->RequiresApproval;
    merged.Summary.EstimatedDuration += s->EstimatedDuration;
  }
  // The total is recounted from the merged list rather than summed from the two summaries.
  merged.Summary.TotalChanges = static_cast<std::int64_t>(merged.Changes->size());
  merged.Metadata = std::move(infrastructure.Metadata);
  // Example: "plan_category" becomes "governance_plan_category". Keys from the infrastructure
  // metadata stay unprefixed.
  for (const auto& [key, value] : governance.Metadata) merged.Metadata["governance_" + key] = value;
  logger.Info("Merged infrastructure and governance plans",
              {{"infrastructure_changes", infrastructureChanges},
               {"governance_changes", ChangeCount(governance)},
               {"total_combined_changes", merged.Summary.TotalChanges}});
  return merged;
}

state::GovernanceState processGovernanceResourcesThroughQuodraProvider(
    const config::HCLConfig& cfg, log::RunLogger& logger) {
  logger.Debug("Processing governance resources through Quodra provider");
  state::GovernanceState state = state::NewGovernanceState();
  std::int64_t count = 0;
  // The block type is matched exactly against all eleven listed names, including
  // "quodra_compliance". The count is only logged and does not affect the returned document.
  for (const auto& block : cfg.CreateResources) {
    if (std::find(kGovernanceResourceTypes.begin(), kGovernanceResourceTypes.end(), block.Type) !=
        kGovernanceResourceTypes.end()) {
      ++count;
    }
  }
  logger.Info("Found Quodra governance resources", {{"count", count}});
  logger.Debug("Governance resource processing deferred to apply phase");
  return state;
}

base::Result<state::GovernanceState> extractGovernanceResourcesFromConfig(
    const std::string& configPath, log::RunLogger& logger) {
  logger.Debug("Parsing HCL configuration for governance resources", {{"file", configPath}});
  auto cfg = config::ParseHCLConfigFile(configPath);
  if (!cfg.ok()) return base::Error::Wrap(cfg.error(), "failed to parse HCL config");
  // A parse failure has already returned above, so only a parsed file reaches the counting step.
  state::GovernanceState state = processGovernanceResourcesThroughQuodraProvider(*cfg, logger);
  logger.Info("Processed governance resources from configuration",
              {{"data_objects", SizeOf(state.DataObjects)},
               {"implementations", SizeOf(state.Implementations)},
               {"permission_sets", SizeOf(state.PermissionSets)},
               {"encryption_policies", SizeOf(state.EncryptionPolicies)},
               {"classifications", SizeOf(state.Classifications)},
               {"permissions", SizeOf(state.Permissions)},
               {"roles", SizeOf(state.Roles)},
               {"service_accounts", SizeOf(state.ServiceAccounts)},
               {"identity_providers", SizeOf(state.IdentityProviders)}});
  return state;
}

base::Result<Plan> generateGovernanceAwarePlan(const base::Context& ctx,
                                               StateAwarePlanner& planner,
                                               const std::string& configPath,
                                               const PlanOptions& options,
                                               log::RunLogger& logger) {
  logger.Info("Generating governance-aware execution plan");
  logger.Info("Generating infrastructure plan");
  // The infrastructure plan comes first; if it fails, the project file is not read for governance
  // resources.
  auto infrastructure = planner.PlanWithState(ctx, configPath, options);
  if (!infrastructure.ok()) {
    return base::Error::Wrap(infrastructure.error(), "failed to generate infrastructure plan");
  }
  logger.Info("Extracting governance resources from configuration");
  auto desired = extractGovernanceResourcesFromConfig(configPath, logger);
  if (!desired.ok()) return base::Error::Wrap(desired.error(), "failed to extract governance resources");
  logger.Info("Generating governance plan");
  // The current document is always fresh and empty, so every desired record becomes a create, and
  // no delete or update can be produced.
  const state::GovernanceState current = state::NewGovernanceState();
  const Plan governance = generateGovernancePlan(*desired, &current, logger);
  logger.Info("Merging infrastructure and governance plans");
  // Read before the move below, and used for both the metadata and the log record.
  const std::int64_t infrastructureChanges = ChangeCount(*infrastructure);
  Plan merged =
      mergeInfrastructureAndGovernancePlans(std::move(infrastructure).value(), governance, logger);
  // Adds the data objects, implementations and permission sets of the desired document; an absent
  // map counts as zero.
  merged.Metadata["governance_resources"] = SizeOf(desired->DataObjects) +
                                            SizeOf(desired->Implementations) +
                                            SizeOf(desired->PermissionSets);
  merged.Metadata["infrastructure_resources"] = infrastructureChanges;
  merged.Metadata["plan_type"] = "governance_aware";
  logger.Info("Governance-aware plan generated successfully",
              {{"infrastructure_changes", infrastructureChanges},
               {"governance_changes", ChangeCount(governance)},
               {"total_changes", ChangeCount(merged)}});
  return merged;
}

}  // namespace quodra::plan
