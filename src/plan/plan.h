// The plan of changes the planners produce, and its vocabulary.
//
// A Plan is plain data: the changes in execution order, plan-level warnings,
// a summary and free metadata. Its JSON form is the plan file (plan_json.h).
// These records are unrelated to the state layer's own Plan and Change
// (state/manager.h). A plan and everything in it belongs to whoever asked for
// it; nothing is shared between threads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "base/value.h"
#include "plan/database_state.h"
#include "plan/vocabulary.h"

namespace quodra::plan {

// Change type, risk level and category are closed vocabularies that keep
// any other text a plan file holds (vocabulary.h); resource type is an open
// text compared exactly: governance plans write the configuration
// language's type names. The constants are the texts of the values the
// planners and the analyser use.
using ResourceType = std::string;

inline constexpr char kChangeCreate[] = "CREATE";
inline constexpr char kChangeUpdate[] = "UPDATE";
inline constexpr char kChangeDelete[] = "DELETE";
inline constexpr char kChangeRename[] = "RENAME";

inline constexpr char kRiskLow[] = "LOW";
inline constexpr char kRiskMedium[] = "MEDIUM";
inline constexpr char kRiskHigh[] = "HIGH";
inline constexpr char kRiskCritical[] = "CRITICAL";

inline constexpr char kCategoryNonMigration[] = "NON_MIGRATION";
inline constexpr char kCategoryMigrationRequired[] = "MIGRATION_REQUIRED";

inline constexpr char kResourceTable[] = "TABLE";
inline constexpr char kResourceColumn[] = "COLUMN";
inline constexpr char kResourceView[] = "VIEW";
inline constexpr char kResourceMaterializedView[] = "MATERIALIZED_VIEW";
inline constexpr char kResourceIndex[] = "INDEX";
inline constexpr char kResourceProcedure[] = "PROCEDURE";
inline constexpr char kResourceFunction[] = "FUNCTION";
inline constexpr char kResourceAggregate[] = "AGGREGATE";
inline constexpr char kResourceTrigger[] = "TRIGGER";
inline constexpr char kResourceConstraint[] = "CONSTRAINT";

using Duration = std::chrono::nanoseconds;

// The object a change is about.
struct Resource {
  ResourceType Type;
  std::string Name;        // for a column, the column's name
  std::string Schema;      // omitted when empty
  std::string Identifier;  // "schema.name"; "schema.table.column" for a column
  bool Managed = false;
};

// The impact estimate of a change on existing rows.
struct DataAnalysisResult {
  std::int64_t TotalRows = 0;
  std::int64_t AffectedRows = 0;
  double AffectedPercent = 0;
  Strings SampleIssues;        // omitted when empty
  base::Value MaxValue;        // omitted when null
  base::Value MinValue;        // omitted when null
  std::int64_t NullCount = 0;  // omitted when zero
};

// What the analyser found about a change.
struct ValidationResult {
  bool Valid = false;
  Strings Warnings;  // omitted when empty
  Strings Errors;    // omitted when empty
  std::optional<DataAnalysisResult> DataAnalysis;
  Strings Suggestions;  // omitted when empty
  // Free facts. The plan file also holds the change's desired object here,
  // under kDesiredKey: Change::Desired, not this map, carries it in memory.
  ValueMap Metadata;  // omitted when empty
  bool RequiresDataCheck = false;
  bool RequiresBackup = false;
  bool RequiresIndexRebuild = false;
  bool RequiresDowntime = false;
};

// The key of ValidationResult::Metadata under which a plan file holds the
// object a change brings about, in the recorded-object layout of
// recorded_objects.h: the JSON form of the record, keys sorted. A column
// change holds a DesiredColumn there.
inline constexpr char kDesiredKey[] = "desired";

// What a column change brings about: the column record and the table it
// belongs to ("column", "schema" and "table" in the plan file).
struct DesiredColumn {
  std::string Table;
  std::string Schema;
  ColumnState Column;
  bool operator==(const DesiredColumn&) const = default;
};

// The object a change brings about, of the record type its resource type
// names: TableState for TABLE (without its indexes: each index is an object
// of its own), ViewState for VIEW, and so on; DesiredColumn for COLUMN.
using DesiredObject = std::variant<TableState, ViewState, MaterializedViewState, IndexState,
                                   ProcedureState, FunctionState, AggregateState, DesiredColumn>;

// The resource type of a change each DesiredObject alternative belongs to,
// in the variant's order.
inline constexpr std::array<std::string_view, std::variant_size_v<DesiredObject>>
    kDesiredResourceTypes = {kResourceTable,     kResourceView,      kResourceMaterializedView,
                             kResourceIndex,     kResourceProcedure, kResourceFunction,
                             kResourceAggregate, kResourceColumn};

// One planned change.
struct Change {
  std::string ID;
  ChangeType Type;
  RiskLevel Risk;
  ChangeCategory Category;
  plan::Resource Resource;
  std::string Action;  // one-line description
  std::string Reason;
  Strings SQL;  // the statements carrying the change out, in order
  ValidationResult Validation;
  Strings Dependencies;  // omitted when empty: objects depending on this one
  Strings Rollback;      // omitted when empty
  Duration EstimatedDuration{0};
  bool IsDrift = false;  // omitted when false
  // The object a CREATE or UPDATE brings about, as the planner compared it;
  // absent for a DELETE. The plan file writes it as the validation
  // metadata's kDesiredKey member, where its reader takes it from.
  std::optional<DesiredObject> Desired;
};

// A plan-level warning.
struct Warning {
  std::string Level;  // "ERROR" or "WARN"
  std::string Message;
  std::string Resource;  // omitted when empty
  std::string Details;   // omitted when empty
};

struct PlanSummary {
  std::int64_t TotalChanges = 0;
  std::map<std::string, std::int64_t> ChangesByType;
  // Absent (JSON null) where a plan counts its changes by type only, as the
  // governance and merged plans do; BuildSummary always fills them.
  std::optional<std::map<std::string, std::int64_t>> ChangesByRisk;
  std::optional<std::map<std::string, std::int64_t>> ChangesByCategory;
  bool HasDestructive = false;  // some change is CRITICAL
  Duration EstimatedDuration{0};
  bool RequiresApproval = false;  // some change is HIGH or CRITICAL
};

struct Plan {
  std::string Version;
  base::Time Timestamp;
  std::string Database;
  std::string Provider;
  // Absent (JSON null) and empty ([]) are kept apart so that a plan file
  // reads back and writes out unchanged.
  std::optional<std::vector<Change>> Changes;
  std::optional<std::vector<Warning>> Warnings;
  PlanSummary Summary;
  ValueMap Metadata;  // omitted when empty
};

// The plan's changes in order; none when it records no list (JSON null).
const std::vector<Change>& ChangesOf(const Plan& plan);

// The options of one planning run.
struct PlanOptions {
  bool DetailedAnalysis = false;  // look at the data behind high-risk changes
  bool IncludeRollback = false;   // attach rollback statements
  std::string OutputFormat;       // carried and logged only
  std::string OutFile;            // carried and logged only; omitted when empty
  bool DryRun = false;            // carried and logged only
};

// The counts and flags of a plan over `changes`.
PlanSummary BuildSummary(const std::vector<Change>& changes);

// The orders of risk levels: LOW < MEDIUM < HIGH < CRITICAL; any other text
// ranks below LOW.
int RiskRank(const RiskLevel& risk);

// Shared error values of the package (defined for callers that choose among
// planner kinds; no planner here returns them).
extern const base::Error ErrLegacyProviderRequired;
extern const base::Error ErrProviderOperationsRequired;
extern const base::Error ErrStateManagerRequired;
extern const base::Error ErrUnknownPlannerType;
extern const base::Error ErrNoMigrationPath;
extern const base::Error ErrUnsafeMigrationPath;

}  // namespace quodra::plan
