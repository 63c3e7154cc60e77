// The JSON forms of the plan records and the database-state records.
//
// Members come in field order, map keys sorted, members marked "omitted"
// left out when empty; <, > and & inside strings are written as \u003c,
// \u003e and \u0026; times are RFC 3339 with up to nine fractional digits in
// the time's own zone offset; durations are integer nanoseconds. Reading
// ignores unknown members, leaves missing ones at their zero values and
// reads null lists and maps as empty.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/value.h"
#include "plan/database_state.h"
#include "plan/plan.h"
#include "base/json_stream.h"

namespace quodra::plan {

// The plan file: the plan indented by two spaces, then one line break.
std::string EncodePlan(const Plan& plan);
// The plan record's JSON written straight into `stream` where its writer
// stands (a document of its own, or the value after a key of an enclosing
// object, indented to that depth), without building a tree first; the text
// is EncodePlan's when the stream has the same indent.
void StreamPlan(base::JsonStream& stream, const Plan& plan);
// A plan from plan-file text. A syntax error, a timestamp that is not RFC
// 3339 or a duration that is not an integer fails with the decoder's message.
base::Result<Plan> DecodePlan(std::string_view text);

// Reads and decodes a plan file: "failed to read plan file: %w" when it cannot
// be read, "failed to parse plan file: %w" when it does not decode.
base::Result<Plan> LoadPlanFromFile(const std::string& path);

// A whole database state as JSON text (indent < 0: compact) and back.
std::string EncodeDatabaseState(const DatabaseState& state, int indent = -1);
base::Result<DatabaseState> DecodeDatabaseState(std::string_view text);

// Records as dynamic values (their JSON form, keys sorted), for metadata maps
// and stored resource attributes, and back. Reading fails with the decoder's
// message when a member has the wrong kind.
base::Value ToValue(const PlanOptions& options);
base::Value ToValue(const TableState& table);
base::Value ToValue(const ColumnState& column);
base::Value ToValue(const IndexState& index);
base::Value ToValue(const ViewState& view);
base::Value ToValue(const MaterializedViewState& view);
base::Value ToValue(const ProcedureState& procedure);
base::Value ToValue(const FunctionState& function);
base::Value ToValue(const AggregateState& aggregate);
base::Value ToValue(const DesiredObject& desired);
base::Error FromValue(const base::Value& value, TableState& table);
base::Error FromValue(const base::Value& value, ColumnState& column);
base::Error FromValue(const base::Value& value, IndexState& index);
base::Error FromValue(const base::Value& value, ViewState& view);
base::Error FromValue(const base::Value& value, AggregateState& aggregate);

// The desired object of a change about `resourceType` from the value a plan
// file holds under kDesiredKey, decoded by the record type kDesiredResourceTypes
// gives. Fails with "not an object", "no table name" or "no column" (a
// column change's value lacks one), the decoder's message naming the member
// of the wrong kind, or "no desired object for resource type %s".
base::Result<DesiredObject> DecodeDesired(std::string_view resourceType, const base::Value& value);

}  // namespace quodra::plan
