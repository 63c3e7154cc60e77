// Procedures, functions and aggregates. The change IDs are "proc_", "func_"
// and "agg_" followed by the routine's name; two routines are equal when
// their definitions are the same text.
#include <fmt/format.h>

#include "plan/ddl.h"
#include "plan/diff.h"

namespace quodra::plan {

namespace {

// How one kind of routine is named and written.
template <typename Record>
struct RoutineKind {
  // Copied into each change's resource type.
  const char* resourceType;
  // Prepended to the routine's name to form the change ID; "proc_" and "cleanup" give
  // "proc_cleanup".
  std::string_view idPrefix;
  std::string_view noun;  // in actions: "Create procedure %s"
  // These are plain function pointers, so each kind fills them with captureless lambdas. Each
  // returns its statements in run order.
  std::vector<std::string> (*create)(const std::string& name, const Record&);
  // The desired record first, the existing one second.
  std::vector<std::string> (*replace)(const std::string& name, const Record&, const Record&);
  std::vector<std::string> (*drop)(const std::string& name, const Record&);
};

// Fills in the ID, resource and action; verb "Drop", noun "function" and name "f" give "Drop
// function f". The change is unmanaged and has an empty reason.
template <typename Record>
Change RoutineChange(const RoutineKind<Record>& kind, const char* type, std::string_view verb,
                     const std::string& name, const Record& record) {
  Change c = NewChange(type, kind.resourceType, "", false);
  c.ID = std::string(kind.idPrefix) + name;
  c.Resource.Name = name;
  c.Resource.Schema = record.Schema;
  c.Action = fmt::format("{} {} {}", verb, kind.noun, name);
  return c;
}

// One pass over the desired map for creations and updates, then one over the current map for
// drops.
template <typename Record>
void CompareRoutines(const RoutineKind<Record>& kind, const std::map<std::string, Record>& desired,
                     const std::map<std::string, Record>& current, DiffOutput& out) {
  for (const auto& [name, routine] : desired) {
    auto found = current.find(name);
    Change c;
    if (found == current.end()) {
      c = RoutineChange(kind, kChangeCreate, "Create", name, routine);
      c.SQL = kind.create(name, routine);
    } else if (routine.Definition != found->second.Definition) {
      c = RoutineChange(kind, kChangeUpdate, "Update", name, routine);
      c.SQL = kind.replace(name, routine, found->second);
    } else {
      out.SchemaMove(kind.noun, name, routine.Schema, found->second.Schema);
      continue;
    }
    // Creations and updates carry the desired record; drops carry none.
    SetDesired(c, routine);
    out.changes.push_back(std::move(c));
  }
  for (const auto& [name, routine] : current) {
    // There is no Managed check: any current routine that is not desired is dropped.
    if (desired.count(name) != 0) continue;
    Change c = RoutineChange(kind, kChangeDelete, "Drop", name, routine);
    c.SQL = kind.drop(name, routine);
    out.changes.push_back(std::move(c));
  }
}

const RoutineKind<ProcedureState> kProcedures{
    kResourceProcedure,
    "proc_",
    "procedure",
    [](const std::string& n, const ProcedureState& p) { return Strings{CreateProcedureSQL(n, p)}; },
    [](const std::string& n, const ProcedureState& p, const ProcedureState&) {
      // Procedures and functions are replaced by a single statement built from the desired record;
      // the existing record is unused.
      return Strings{ReplaceProcedureSQL(n, p)};
    },
    [](const std::string& n, const ProcedureState& p) {
      return Strings{DropProcedureSQL(p.Schema, n)};
    }};

const RoutineKind<FunctionState> kFunctions{
    kResourceFunction,
    "func_",
    "function",
    [](const std::string& n, const FunctionState& f) { return Strings{CreateFunctionSQL(n, f)}; },
    [](const std::string& n, const FunctionState& f, const FunctionState&) {
      return Strings{ReplaceFunctionSQL(n, f)};
    },
    [](const std::string& n, const FunctionState& f) {
      return Strings{DropFunctionSQL(f.Schema, n)};
    }};

const RoutineKind<AggregateState> kAggregates{
    kResourceAggregate, "agg_", "aggregate",
    [](const std::string& n, const AggregateState& a) { return Strings{CreateAggregateSQL(n, a)}; },
    // The existing aggregate is dropped by its own signature.
    [](const std::string& n, const AggregateState& a, const AggregateState& existing) {
      // The drop is built from the existing record and runs before the create.
      return Strings{DropAggregateSQL(n, existing), CreateAggregateSQL(n, a)};
    },
    [](const std::string& n, const AggregateState& a) { return Strings{DropAggregateSQL(n, a)}; }};

}  // namespace

void CompareProcedureStates(const std::map<std::string, ProcedureState>& desired,
                            const std::map<std::string, ProcedureState>& current, DiffOutput& out) {
  // The three public comparers differ only in the kind table they pass.
  CompareRoutines(kProcedures, desired, current, out);
}

void CompareFunctionStates(const std::map<std::string, FunctionState>& desired,
                           const std::map<std::string, FunctionState>& current, DiffOutput& out) {
  CompareRoutines(kFunctions, desired, current, out);
}

void CompareAggregateStates(const std::map<std::string, AggregateState>& desired,
                            const std::map<std::string, AggregateState>& current, DiffOutput& out) {
  CompareRoutines(kAggregates, desired, current, out);
}

}  // namespace quodra::plan
