// The per-kind comparers of the database planner (private to src/plan).
//
// Each takes the desired map first and the current map second and appends
// the changes that turn the current objects into the desired ones: the
// desired map is walked once (creations and replacements interleaved in key
// order), then the current map for the drops. The map key is the object's
// name. Changes come ungraded; the planner grades them afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "plan/database_state.h"
#include "plan/plan.h"

namespace quodra::plan {

struct DiffOutput {
  std::vector<Change> changes;
  // Declared settings the plan does not carry out, each naming its resource.
  std::vector<Warning> warnings;

  void NotApplied(std::string message, std::string resource, std::string details);
  // Warns when an existing object would have to move to another schema.
  void SchemaMove(std::string_view kind, const std::string& name, const std::string& desired,
                  const std::string& current);
};

// A change of the given type and resource type with everything else empty.
Change NewChange(const char* type, const char* resourceType, std::string reason, bool managed);

// A change of a table, view or materialized view with its digest ID ("kind",
// the name and `action`) and its resource (name, schema, identifier) filled in.
Change NamedChange(const char* type, const char* resourceType, std::string_view idKind,
                   std::string_view action, std::string reason, const std::string& name,
                   const std::string& schema);

// Stores the object `c` brings about.
void SetDesired(Change& c, DesiredObject desired);

// "schema.name"; a leading dot when the schema is empty.
std::string ResourceIdentifier(std::string_view schema, std::string_view name);

void CompareTableStates(const std::map<std::string, TableState>& desired,
                        const std::map<std::string, TableState>& current, DiffOutput& out);
void CompareViewStates(const std::map<std::string, ViewState>& desired,
                       const std::map<std::string, ViewState>& current, DiffOutput& out);
void CompareMaterializedViewStates(const std::map<std::string, MaterializedViewState>& desired,
                                   const std::map<std::string, MaterializedViewState>& current,
                                   DiffOutput& out);
void CompareIndexStates(const std::map<std::string, IndexState>& desired,
                        const std::map<std::string, IndexState>& current, DiffOutput& out);
void CompareProcedureStates(const std::map<std::string, ProcedureState>& desired,
                            const std::map<std::string, ProcedureState>& current, DiffOutput& out);
void CompareFunctionStates(const std::map<std::string, FunctionState>& desired,
                           const std::map<std::string, FunctionState>& current, DiffOutput& out);
void CompareAggregateStates(const std::map<std::string, AggregateState>& desired,
                            const std::map<std::string, AggregateState>& current, DiffOutput& out);

// True when the definitions, the storage parameters, the tablespace or the
// refresh policy differ.
bool MaterializedViewsDiffer(const MaterializedViewState& desired,
                             const MaterializedViewState& current);

}  // namespace quodra::plan
