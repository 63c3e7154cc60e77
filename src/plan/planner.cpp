/*
 * Builds a Plan from a desired and a current DatabaseState, and reads the current state back
 * through a provider's introspection. GeneratePlan writes every per-kind comparison into one
 * DiffOutput and stops early if the dialect check fails. It then grades each change and optionally
 * adds rollback SQL, and only after that derives the summary and warnings from the finished list.
 * GetCurrentState runs IntrospectEach once per object kind: list the names, describe each name,
 * convert the provider record into a state record. Indexes are listed table by table, so the
 * tables have to be read first.
 */
#include "plan/planner.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>

#include "plan/dialect_check.h"
#include "plan/diff.h"
#include "plan/plan_json.h"

namespace quodra::plan {

namespace {

// Added as a validation warning, not an error, so the change stays in the plan.
constexpr char kAnalysisUnavailable[] =
    "Data analysis unavailable: no provider can measure the rows this change affects";

// Both high and critical grades count here; the plan-level high-risk warning further down tests
// kRiskHigh alone.
bool IsHighRisk(const Change& c) { return c.Risk == kRiskHigh || c.Risk == kRiskCritical; }

}  // namespace

// The same kind, name and action always give the same ID. For kind "table", name "users" and
// action "create", the digest is taken over "table:users:create".
std::string GenerateChangeID(std::string_view kind, std::string_view name,
                             std::string_view action) {
  const std::string text = fmt::format("{}:{}:{}", kind, name, action);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-256 fills 32 bytes of `digest`; only the first 8 are used below.
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string id;
  // Each byte becomes two zero-padded lower-case hex digits (0x0a gives "0a"), so the ID is always
  // 16 characters long.
  for (int i = 0; i < 8; ++i) id += fmt::format("{:02x}", digest[i]);
  return id;
}

// Only the table itself is marked managed; its indexes are not filled here and are read separately
// by GetCurrentState.
TableState ConvertTableInfoToState(const provider::TableInfo& info) {
  TableState t;
  t.Name = info.Name;
  t.Schema = info.Schema;
  t.Managed = true;
  for (const auto& col : info.Columns) {
    ColumnState c;
    c.Name = col.Name;
    c.DataType = col.DataType;
    c.Nullable = col.Nullable;
    // An empty provider default leaves DefaultValue default-constructed instead of storing an
    // empty string.
    if (!col.Default.empty()) c.DefaultValue = col.Default;
    c.IsIdentity = col.IsIdentity;
    c.IsPrimaryKey = col.IsPrimaryKey;
    c.IsUnique = col.IsUnique;
    c.Position = col.OrdinalPosition;
    // Columns are keyed by name, so if a name repeats, the last column described is kept.
    t.Columns.insert_or_assign(col.Name, std::move(c));
  }
  for (const auto& con : info.Constraints) {
    ConstraintState c;
    c.Name = con.Name;
    c.Type = con.Type.String();
    c.Columns = con.Columns;
    c.ReferencedTable = con.ReferencedTable;
    c.ReferencedColumns = con.ReferencedColumns;
    c.UpdateAction = con.UpdateAction;
    c.DeleteAction = con.DeleteAction;
    // The same keying applies to constraints: a later constraint with a name already seen replaces
    // the earlier one.
    t.Constraints.insert_or_assign(con.Name, std::move(c));
  }
  return t;
}

DefaultPlanner::DefaultPlanner(std::shared_ptr<provider::Provider> provider, log::RunLogger& logger)
    : provider_(std::move(provider)), logger_(logger) {}

bool DefaultPlanner::OffersIntrospection() const {
  // True only when a provider was given and it hands out an EnhancedProvider; GetCurrentState
  // makes the same test.
  return provider_ && provider_->Enhanced() != nullptr;
}

base::Result<Plan> DefaultPlanner::GeneratePlan(const DatabaseState& desired,
                                                const DatabaseState& current,
                                                const PlanOptions& options) {
  logger_.Info("Starting plan generation", {{"options", ToValue(options)}});
  Plan plan;
  plan.Version = "1.0";
  plan.Timestamp = base::Time::Now();
  plan.Database = "default";
  // A null provider yields "unknown", and that is also the dialect name the dialect check
  // receives.
  plan.Provider = provider_ ? provider_->Dialect() : "unknown";

  // All comparisons write into this one DiffOutput, whose changes and warnings become the plan's.
  DiffOutput out;
  CompareTableStates(desired.Tables, current.Tables, out);
  CompareViewStates(desired.Views, current.Views, out);
  CompareMaterializedViewStates(desired.MaterializedViews, current.MaterializedViews, out);
  CompareIndexStates(desired.Indexes, current.Indexes, out);
  CompareProcedureStates(desired.Procedures, current.Procedures, out);
  CompareFunctionStates(desired.Functions, current.Functions, out);
  CompareAggregateStates(desired.Aggregates, current.Aggregates, out);
  // An error from the dialect check is returned at once, before any change is graded, and no plan
  // is produced.
  QUODRA_RETURN_IF_ERROR(CheckDialectSupport(plan.Provider, out.changes, &current));

  for (Change& change : out.changes) {
    // A failed analysis is only logged; the change is kept as it stands, so one bad change does
    // not stop the plan.
    if (auto err = analyzer_.AnalyzeChange(change, &current)) {
      logger_.Warn("Failed to analyze change", {{"changeID", change.ID}, {"error", err}});
    }
    // No provider can count rows, so a detailed analysis is reported as
    // unavailable rather than estimated.
    if (options.DetailedAnalysis && IsHighRisk(change) && change.Resource.Type == kResourceColumn &&
        change.Type == kChangeUpdate) {
      // All four conditions must hold: detailed analysis requested, risk high or critical, a
      // column resource, and an update.
      change.Validation.Warnings.push_back(kAnalysisUnavailable);
    }
    if (options.IncludeRollback) {
      // A rollback that cannot be generated is dropped without a log record, leaving Rollback
      // empty.
      if (auto rollback = analyzer_.GenerateRollbackSQL(change, &current); rollback.ok()) {
        change.Rollback = std::move(rollback).value();
      }
    }
  }

  // The summary is computed after analysis, so the grades it counts are the analysed ones.
  plan.Summary = BuildSummary(out.changes);
  std::vector<Warning> warnings;
  // When present, the destructive ERROR warning always comes first, then the high-risk WARN, then
  // the diff's own resource warnings.
  if (plan.Summary.HasDestructive) {
    warnings.push_back(Warning{"ERROR",
                               "Plan contains destructive changes that may result in data loss", "",
                               "Review all CRITICAL risk changes carefully before applying"});
  }
  const bool anyHigh = std::any_of(out.changes.begin(), out.changes.end(),
                                   [](const Change& c) { return c.Risk == kRiskHigh; });
  if (anyHigh) {
    warnings.push_back(
        Warning{"WARN", "Plan contains high-risk changes that require validation", "",
                "Consider running with --data-analysis for detailed impact assessment"});
  }
  for (auto& w : out.warnings) warnings.push_back(std::move(w));
  // Warnings is assigned only when there is at least one; otherwise the Plan keeps its default.
  if (!warnings.empty()) plan.Warnings = std::move(warnings);
  // Moved last, after the summary and the high-risk test have read out.changes.
  plan.Changes = std::move(out.changes);

  logger_.Info("Plan generation completed", {{"total_changes", plan.Summary.TotalChanges},
                                             {"has_destructive", plan.Summary.HasDestructive}});
  return plan;
}

namespace {

// Lists one kind of object and stores each one that can be described under
// its listed name. Failures leave objects out.
template <typename List, typename Describe, typename Convert, typename Record>
void IntrospectEach(log::RunLogger& logger, std::string_view kind, List list, Describe describe,
                    Convert convert, std::map<std::string, Record>& into) {
  // A listing failure drops the whole kind and is logged only at debug level.
  auto names = list();
  if (!names.ok()) {
    logger.Debug(fmt::format("Error listing {}", kind), {{"error", names.error()}});
    return;
  }
  logger.Debug(fmt::format("Found {} in current state", kind),
               {{"count", static_cast<std::int64_t>(names->size())}});
  for (const auto& name : *names) {
    // Names that fail to describe are dropped without a log record; a name listed twice keeps its
    // last description.
    if (auto info = describe(name); info.ok()) into.insert_or_assign(name, convert(*info));
  }
}

}  // namespace

DatabaseState DefaultPlanner::GetCurrentState(const base::Context& ctx) {
  logger_.Info("Retrieving current database state");
  DatabaseState s;
  // Without a provider or its introspection capability, an empty state is returned with a warning,
  // never an error.
  auto* p = provider_ ? provider_->Enhanced() : nullptr;
  if (p == nullptr) {
    logger_.Warn("Provider does not implement EnhancedProvider interface");
    return s;
  }
  // Turns a pointer to an EnhancedProvider member taking (ctx, name) into the one-argument
  // callable IntrospectEach expects. `p` is captured by value and `ctx` by reference, so the
  // callable must not outlive this call.
  auto named = [&](auto method) {
    return [=, &ctx](const std::string& n) { return (p->*method)(ctx, n); };
  };
  IntrospectEach(
      logger_, "tables", [&] { return p->ListTables(ctx); },
      named(&EnhancedProvider::IntrospectTable), ConvertTableInfoToState, s.Tables);
  IntrospectEach(
      logger_, "views", [&] { return p->ListViews(ctx); }, named(&EnhancedProvider::IntrospectView),
      [](const provider::ViewInfo& v) {
        // Positional fields follow ViewState's member order: name, schema, definition, an empty
        // comment, managed.
        return ViewState{v.Name, v.Schema, v.Definition, "", true};
      },
      s.Views);
  // s.Tables is a std::map, so tables are visited in name order. All indexes go into one map keyed
  // by index name, so if two tables have an index with the same name, only the index of the table
  // that sorts later is kept.
  for (const auto& [table, record] : s.Tables) {
    IntrospectEach(
        logger_, "indexes", [&] { return p->ListIndexes(ctx, table); },
        [&](const std::string& n) { return p->IntrospectIndex(ctx, table, n); },
        [](const provider::IndexInfo& i) {
          IndexState idx;
          idx.Name = i.Name;
          idx.Table = i.Table;
          idx.Columns = i.Columns;
          idx.Unique = i.IsUnique;
          idx.Type = i.Method;
          idx.Managed = true;
          return idx;
        },
        s.Indexes);
  }
  IntrospectEach(
      logger_, "functions", [&] { return p->ListFunctions(ctx); },
      named(&EnhancedProvider::IntrospectFunction),
      [](const provider::FunctionInfo& f) {
        // Positional: name, schema, definition, return type, language, an empty comment, managed.
        return FunctionState{f.Name, f.Schema, f.Definition, f.ReturnType, f.Language, "", true};
      },
      s.Functions);
  IntrospectEach(
      logger_, "procedures", [&] { return p->ListProcedures(ctx); },
      named(&EnhancedProvider::IntrospectProcedure),
      [](const provider::ProcedureInfo& f) {
        return ProcedureState{f.Name, f.Schema, f.Definition, f.Language, "", true};
      },
      s.Procedures);
  IntrospectEach(
      logger_, "aggregates", [&] { return p->ListAggregates(ctx); },
      named(&EnhancedProvider::IntrospectAggregate),
      [](const provider::AggregateInfo& info) {
        AggregateState a;
        a.Name = info.Name;
        a.Schema = info.Schema;
        a.InputTypes = info.InputTypes;
        a.ReturnType = info.ReturnType;
        a.StateFunc = info.SFunc;
        a.StateType = info.SType;
        // Absent optional values become empty strings, which the field table leaves out of the
        // JSON because final_func and init_cond are OmitEmpty.
        a.FinalFunc = info.FinalFunc.value_or("");
        a.InitCond = info.InitCond.value_or("");
        a.Managed = true;
        return a;
      },
      s.Aggregates);
  logger_.Debug("Current state introspection completed", {{"tables", s.Tables.size()},
                                                          {"views", s.Views.size()},
                                                          {"indexes", s.Indexes.size()},
                                                          {"functions", s.Functions.size()},
                                                          {"procedures", s.Procedures.size()},
                                                          {"aggregates", s.Aggregates.size()}});
  return s;
}

}  // namespace quodra::plan
