/*
 * Plans one configuration against the stored state and one provider plug-in, and refreshes or
 * imports into that state. PlanWithState loads the stored state through the manager, checks it
 * against the bound target, and takes the current database state from introspection or from the
 * state's recorded objects. It then loads and validates the desired state, has a DefaultPlanner
 * diff the two, puts the changes in execution order and assembles the Plan with warnings, summary
 * and provenance metadata. RefreshState and ImportResource both require an existing state, probe
 * or query the provider, and save the state once with its serial raised. The settable clock
 * supplies every timestamp these methods write.
 */
#include "plan/state_aware_planner.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "plan/index_tables.h"
#include "plan/object_probe.h"
#include "plan/planner.h"
#include "plan/recorded_objects.h"
#include "state/errors.h"
#include "base/json_fields.h"

namespace quodra::plan {

namespace {

// The "import_result" object of the provider's Import reply, decoded field by field as the
// QUODRA_JSON_FIELDS mapping below names them.
struct ImportResult {
  std::string ResourceType;
  std::string ResourceID;
  std::string ResourceName;
  ValueMap State;
  ValueMap Config;
  Strings Dependencies;
  Strings Warnings;
  ValueMap Metadata;
};

// The whole Import reply: Success with no ImportResult is still treated as a failure by
// ImportFromDatabase.
struct ImportReply {
  bool Success = false;
  std::optional<plan::ImportResult> ImportResult;
  std::string Error;
};

// Maps each JSON key to its member, for example "resource_id" to ResourceID, so DecodeText can
// fill the struct.
QUODRA_JSON_FIELDS(ImportResult, Always("resource_type", &T::ResourceType),
                   Always("resource_id", &T::ResourceID),
                   Always("resource_name", &T::ResourceName), Always("state", &T::State),
                   Always("config", &T::Config), Always("dependencies", &T::Dependencies),
                   Always("warnings", &T::Warnings), Always("metadata", &T::Metadata));

QUODRA_JSON_FIELDS(ImportReply, Always("success", &T::Success),
                   Always("import_result", &T::ImportResult), Always("error", &T::Error));

// The order in which deletes run: dependants before what they depend on.
int DeleteRank(const Change& c) {
  const auto& type = c.Resource.Type;
  // Indexes rank lowest, so they are dropped before the tables they sit on; tables and every other
  // type share rank 3.
  if (type == kResourceIndex) return 0;
  if (type == kResourceMaterializedView) return 1;
  if (type == kResourceView) return 2;
  return 3;
}

// Creates first, then updates and renames, then deletes by DeleteRank; -1
// for any other type, which is left out.
int OrderRank(const Change& c) {
  // Worked ranks: a Create is 0, an Update or Rename 1, a Delete of an index 2, of a view 4 and of
  // a table 5.
  switch (c.Type.kind()) {
    case ChangeKind::Create:
      return 0;
    case ChangeKind::Update:
    case ChangeKind::Rename:
      return 1;
    case ChangeKind::Delete:
      return 2 + DeleteRank(c);
    case ChangeKind::Other:
      break;
  }
  return -1;
}

}  // namespace

std::vector<Change> OrderChanges(std::vector<Change> changes) {
  // Removing the Other changes first means every rank in `order` is at least 0.
  std::erase_if(changes, [](const Change& c) { return OrderRank(c) < 0; });
  // The ranks are sorted, not the changes themselves, which are large to
  // move: each change moves once, and not at all when already in order.
  std::vector<std::pair<int, std::size_t>> order(changes.size());
  // Each entry pairs a rank with the change's position; stable_sort keeps equal ranks in their
  // given order. For [Delete table (5), Create (0), Update (1)], order is [(5,0),(0,1),(1,2)],
  // sorts to [(0,1),(1,2),(5,0)], and yields Create, Update, Delete.
  for (std::size_t i = 0; i < changes.size(); ++i) order[i] = {OrderRank(changes[i]), i};
  const auto byRank = [](const auto& a, const auto& b) { return a.first < b.first; };
  // Already ordered: the filtered vector is returned without any change being moved.
  if (std::is_sorted(order.begin(), order.end(), byRank)) return changes;
  std::stable_sort(order.begin(), order.end(), byRank);
  std::vector<Change> ordered;
  ordered.reserve(changes.size());
  // Each position appears once in `order`, so no element of `changes` is moved from twice.
  for (const auto& [rank, i] : order) ordered.push_back(std::move(changes[i]));
  return ordered;
}

StateAwarePlanner::StateAwarePlanner(UniversalProvider& provider, state::Manager& manager,
                                     log::RunLogger& logger, DesiredStateLoader& loader)
    : provider_(provider), manager_(manager), loader_(loader), logger_(logger) {}

std::unique_ptr<StateAwarePlanner> NewStateAwarePlanner(UniversalProvider& provider,
                                                        state::Manager& manager,
                                                        log::RunLogger& logger,
                                                        DesiredStateLoader& loader) {
  return std::make_unique<StateAwarePlanner>(provider, manager, logger, loader);
}

// Builds its own DefaultPlanner over a ProviderAdapter of provider_. Introspection is asked for
// first, and its result is discarded when the planner reports it offers none.
base::Result<DatabaseState> StateAwarePlanner::CurrentDatabaseState(const base::Context& ctx,
                                                                    const state::State& stored) {
  DefaultPlanner planner(std::make_shared<ProviderAdapter>(provider_), logger_);
  DatabaseState introspected = planner.GetCurrentState(ctx);
  if (planner.OffersIntrospection()) return introspected;
  logger_.Info("Using the objects recorded in the stored state as the current database state",
               {{"resources", static_cast<std::int64_t>(stored.Resources.size())}});
  // The fallback needs the stored state, which is why PlanWithState loads the state before asking
  // for the current one.
  return CurrentStateFromStored(stored, logger_);
}

base::Result<DatabaseState> StateAwarePlanner::LoadDesiredState(const std::string& configPath) {
  logger_.Info("Loading desired state with cross-provider resource reference support",
               {{"configPath", configPath}});
  struct stat st {};
  // A path that does not exist fails here, with the system's error text for errno.
  if (::stat(configPath.c_str(), &st) != 0) {
    return base::Error::Format("failed to stat config path: stat {}: {}", configPath,
                               std::strerror(errno));
  }
  // Only a directory goes to LoadDirectory; any other kind of path is read as a single file.
  auto desired =
      S_ISDIR(st.st_mode) ? loader_.LoadDirectory(configPath) : loader_.LoadFromFile(configPath);
  if (!desired.ok()) return base::Error::Wrap(desired.error(), "failed to load HCL configuration");
  // A non-empty error from validation rejects the configuration even though it loaded.
  if (auto err = ValidateDatabaseState(*desired)) {
    return base::Error::Wrap(err, "invalid configuration");
  }
  logger_.Info("State-aware planning with resource references", {{"cross_provider_support", true},
                                                                 {"dependency_tracking", true},
                                                                 {"auto_join_capabilities", true}});
  return desired;
}

base::Result<Plan> StateAwarePlanner::PlanWithState(const base::Context& ctx,
                                                    const std::string& configPath,
                                                    const PlanOptions&) {
  logger_.Info("Starting state-aware plan generation");
  state::State stored;
  // Three outcomes: a loaded state, no state at all (plan from a fresh one), or any other error,
  // which ends the plan.
  auto loaded = manager_.GetState(ctx);
  if (loaded.ok()) {
    stored = std::move(loaded).value();
    // The target is checked only against a loaded state; a fresh state records no target to
    // compare.
    if (target_) QUODRA_RETURN_IF_ERROR(CheckTarget(stored, *target_));
  } else if (base::Matches(loaded.error(), state::ErrStateNotFound)) {
    logger_.Info("No existing state found or error loading state", {{"error", loaded.error()}});
    logger_.Info("No existing state found, starting fresh");
    stored = state::NewPlanningState(*clock_);
  } else {
    // A corrupt or unreadable state must not be planned against as if empty:
    // the next apply would overwrite it.
    return loaded.error();
  }

  auto current = CurrentDatabaseState(ctx, stored);
  if (!current.ok())
    return base::Error::Wrap(current.error(), "failed to get actual database state");
  auto desired = LoadDesiredState(configPath);
  if (!desired.ok()) return base::Error::Wrap(desired.error(), "failed to load desired state");

  // No drift is detected yet: the changes come from the configuration only.
  std::vector<Change> drift;

  // A second DefaultPlanner over the same provider; the caller's options are not passed on, only
  // default ones.
  DefaultPlanner planner(std::make_shared<ProviderAdapter>(provider_), logger_);
  auto planned = planner.GeneratePlan(*desired, *current, PlanOptions{});
  if (!planned.ok()) {
    return base::Error::Wrap(planned.error(), "failed to generate planned changes");
  }
  std::vector<Change> plannedChanges;
  // The planner may return no change list at all, which is taken as no changes.
  if (planned->Changes) plannedChanges = std::move(*planned->Changes);
  // An error from CheckIndexTables ends the plan before any ordering or assembly.
  QUODRA_RETURN_IF_ERROR(CheckIndexTables(*desired, *current, stored, plannedChanges));
  // Counted before OrderChanges drops changes of kind Other, so planned_changes can exceed
  // total_changes.
  const auto plannedCount = static_cast<std::int64_t>(plannedChanges.size());

  for (Change& c : drift) {
    if (auto err = analyzer_.AnalyzeChange(c, &*current)) {
      logger_.Warn("Failed to analyze change", {{"changeID", c.ID}, {"error", err}});
    }
  }
  const auto driftCount = static_cast<std::int64_t>(drift.size());
  std::vector<Change> joined = std::move(plannedChanges);
  if (!drift.empty()) {
    // The drift first, each change moved once.
    joined.reserve(drift.size() + joined.size());
    joined.insert(joined.begin(), std::make_move_iterator(drift.begin()),
                  std::make_move_iterator(drift.end()));
  }
  // Ordering runs on drift and planned changes together, so a drift delete still follows every
  // create.
  std::vector<Change> ordered = OrderChanges(std::move(joined));

  Plan plan;
  plan.Version = "1.0";
  plan.Timestamp = clock_->Now();
  plan.Database = "default";
  plan.Provider = ProviderName(provider_);
  std::vector<Warning> warnings;
  if (driftCount > 0) {
    warnings.push_back(Warning{
        "WARN",
        fmt::format("Drift detected: {} resources have changed outside of Quodra", driftCount), "",
        "Run 'quodra refresh' to update state file, or review changes carefully"});
  }
  // The planner's warnings about settings it does not carry out; its risk
  // warnings (which name no resource) are not repeated.
  for (auto& w : planned->Warnings.value_or(std::vector<Warning>{})) {
    if (!w.Resource.empty()) warnings.push_back(std::move(w));
  }
  // Warnings stays unset rather than empty when there are none.
  if (!warnings.empty()) plan.Warnings = std::move(warnings);
  // The summary is built from the ordered list, so dropped Other changes are not counted in it.
  plan.Summary = BuildSummary(ordered);
  plan.Metadata = {
      {"state_version", base::Value(stored.Version)},
      {"state_serial", base::Value(stored.Serial)},
      {"state_lineage", base::Value(stored.Lineage)},
      {"drift_detected", base::Value(driftCount > 0)},
      {"planned_changes", base::Value(plannedCount)},
      {"total_changes", base::Value(static_cast<std::int64_t>(ordered.size()))},
      {kMetadataConfigPath, base::Value(configPath)},
  };
  // Without a target, the metadata carries no provider type and no recorded target.
  if (target_) {
    plan.Metadata.insert_or_assign(kMetadataProviderType, target_->ProviderType);
    RecordPlanTarget(plan, *target_);
  }
  // Moved in last: the summary and total_changes above still read `ordered`.
  plan.Changes = std::move(ordered);

  logger_.Info("State-aware plan generation completed",
               {{"total_changes", plan.Summary.TotalChanges},
                {"drift_changes", driftCount},
                {"planned_changes", plannedCount},
                {"has_destructive", plan.Summary.HasDestructive}});
  return plan;
}

// Unlike PlanWithState, a missing state is an error here, so refresh and import need a saved state
// to exist.
base::Result<state::State> StateAwarePlanner::LoadExistingState(const base::Context& ctx) {
  auto loaded = manager_.GetState(ctx);
  if (!loaded.ok()) return base::Error::Wrap(loaded.error(), "failed to load current state");
  return loaded;
}

base::Error StateAwarePlanner::RefreshState(const base::Context& ctx) {
  logger_.Info("Refreshing state from database");
  QUODRA_ASSIGN_OR_RETURN(state::State stored, LoadExistingState(ctx));
  // The plug-ins offer no introspection to merge; what the database is asked
  // is whether each recorded object is still there, and each one missing is
  // named.
  std::int64_t checked = 0;
  std::int64_t missing = 0;
  for (const auto& r : stored.Resources) {
    ObjectRef object;
    // Only these three resource types map to a probe kind; any other type leaves Kind empty and is
    // skipped below.
    if (r.Type == kTableResourceType) object.Kind = kResourceTable;
    if (r.Type == kViewResourceType) object.Kind = kResourceView;
    if (r.Type == kIndexResourceType) object.Kind = kResourceIndex;
    // Resources that IsRecorded rejects, or that have no instance, are neither probed nor counted.
    if (object.Kind.empty() || !IsRecorded(r) || r.Instances.empty()) continue;
    object.Name = r.Name;
    // The schema comes from the first instance only and stays empty when absent or not a string.
    if (const auto& attributes = r.Instances.front().Attributes) {
      auto schema = attributes->find("schema");
      if (schema != attributes->end() && schema->second.is_string()) {
        object.Schema = schema->second.as_string();
      }
    }
    // The dialect is the bound target's provider type when there is one, else the provider's own
    // name.
    auto found = ProbeObject(ctx, provider_, target_ ? target_->ProviderType : ProviderName(provider_),
                             object);
    // The first probe failure returns before SaveState, so the state file is left untouched.
    if (!found.ok()) return base::Error::Wrapf(found.error(), "failed to read {} from the database", r.Address());
    ++checked;
    // A probe that succeeds with an empty optional means the object was not found.
    if (!found->has_value()) {
      ++missing;
      logger_.Warn("Recorded object not found in the database", {{"resource", r.Address()}});
    }
  }
  // Only the serial and timestamp change; missing objects are reported but kept in the state. A
  // state at serial 7 is saved as serial 8.
  state::State updated = stored;
  updated.Serial += 1;
  updated.UpdatedAt = clock_->Now();
  if (auto err = manager_.SaveState(ctx, &updated)) {
    return base::Error::Wrap(err, "failed to save updated state");
  }
  logger_.Info("State refreshed successfully",
               {{"resources_count", static_cast<std::int64_t>(updated.Resources.size())},
                {"checked_in_database", checked},
                {"missing_in_database", missing}});
  return {};
}

base::Error StateAwarePlanner::ImportResource(const base::Context& ctx,
                                              const std::string& resourceType,
                                              const std::string& resourceName,
                                              const std::string& resourceID) {
  logger_.Info("Importing resource into state",
               {{"type", resourceType}, {"name", resourceName}, {"id", resourceID}});
  QUODRA_ASSIGN_OR_RETURN(state::State stored, LoadExistingState(ctx));
  // The provider is queried before anything is built, so a failed import saves nothing.
  auto attributes = ImportFromDatabase(ctx, resourceType, resourceID);
  if (!attributes.ok()) {
    return base::Error::Wrap(attributes.error(), "failed to import resource from database");
  }
  state::ResourceState resource;
  resource.Type = resourceType;
  resource.Name = resourceName;
  resource.Provider = ProviderName(provider_);
  resource.Mode = "managed";
  state::ResourceInstance instance;
  instance.SchemaVersion = 1;
  instance.Attributes = std::move(attributes).value();
  instance.Status = "created";
  // Now() is read separately for each timestamp, so with a moving clock CreatedAt, UpdatedAt and
  // the state's UpdatedAt can differ slightly.
  instance.CreatedAt = clock_->Now();
  instance.UpdatedAt = clock_->Now();
  resource.Instances.push_back(std::move(instance));
  stored.Resources.push_back(std::move(resource));
  stored.Serial += 1;
  stored.UpdatedAt = clock_->Now();
  if (auto err = manager_.SaveState(ctx, &stored)) {
    return base::Error::Wrap(err, "failed to save state after import");
  }
  logger_.Info(fmt::format("Resource imported successfully resourceType={} name={}", resourceType,
                           resourceName));
  return {};
}

base::Result<base::Value::Map> StateAwarePlanner::ImportFromDatabase(
    const base::Context& ctx, const std::string& resourceType, const std::string& resourceID) {
  logger_.Info("Importing resource from database", {{"type", resourceType}, {"id", resourceID}});
  // The request is serialised to JSON text with both options set to true.
  const base::Value input(base::Value::Map{
      {"options",
       base::Value(base::Value::Map{{"resolve_dependencies", true}, {"verify_state", true}})},
      {"resource_id", base::Value(resourceID)},
      {"resource_type", base::Value(resourceType)}});
  auto reply = provider_.CallFunction(ctx, "Import", base::WriteJSON(input));
  if (!reply.ok()) return base::Error::Wrap(reply.error(), "RPC import call failed");

  auto parsed = base::DecodeText<ImportReply>(*reply);
  if (!parsed.ok()) return base::Error::Wrap(parsed.error(), "failed to unmarshal import response");
  const ImportReply decoded = std::move(parsed).value();
  // A reply reporting failure carries the provider's own message into the error.
  if (!decoded.Success) return base::Error::Format("import operation failed: {}", decoded.Error);
  if (!decoded.ImportResult)
    return base::Error::New("import succeeded but no result data returned");
  const ImportResult& result = *decoded.ImportResult;

  base::Value::Map attributes{{"id", base::Value(result.ResourceID)},
                              {"type", base::Value(result.ResourceType)},
                              {"name", base::Value(result.ResourceName)}};
  // State entries overwrite the three base keys when named alike: a State of {"id": "x2", "owner":
  // "app"} gives id "x2" plus "owner".
  for (const auto& [key, value] : result.State) attributes.insert_or_assign(key, value);
  // Config, dependencies and metadata are added only when non-empty, and each replaces any State
  // entry of the same key.
  if (!result.Config.empty()) attributes.insert_or_assign("config", base::Value(result.Config));
  if (!result.Dependencies.empty()) {
    base::Value::List deps(result.Dependencies.begin(), result.Dependencies.end());
    attributes.insert_or_assign("dependencies", base::Value(std::move(deps)));
  }
  if (!result.Metadata.empty())
    attributes.insert_or_assign("metadata", base::Value(result.Metadata));
  // Warnings are logged per resource but not stored in the attributes.
  for (const auto& warning : result.Warnings) {
    logger_.Warn("Import warning", {{"warning", warning}, {"resource", resourceID}});
  }
  logger_.Info("Successfully imported resource",
               {{"type", resourceType},
                {"id", resourceID},
                {"state_fields", static_cast<std::int64_t>(attributes.size())}});
  return attributes;
}

}  // namespace quodra::plan
