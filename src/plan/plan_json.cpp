#include "plan/plan_json.h"

#include "base/file.h"
#include "base/json.h"
#include "plan/record_fields.h"

namespace quodra::plan {

namespace {

template <typename T>
base::Value Encode(const T& record) {
  return base::EncodeValue(record);
}

// Straight through the field tables: no JSON text in between. `out` is
// left as it is on failure.
template <typename T>
base::Error DecodeValue(const base::Value& value, T& out) {
  QUODRA_ASSIGN_OR_RETURN(out, base::DecodeValue<T>(value));
  return {};
}

}  // namespace

std::string EncodePlan(const Plan& plan) {
  base::JsonStream stream(2);
  StreamPlan(stream, plan);
  std::string text = stream.Take();
  text.push_back('\n');
  return text;
}

void StreamPlan(base::JsonStream& stream, const Plan& plan) { base::StreamJSON(stream, plan); }

base::Result<Plan> DecodePlan(std::string_view text) { return base::DecodeText<Plan>(text); }

base::Result<Plan> LoadPlanFromFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return base::Error::Wrap(text.error(), "failed to read plan file");
  auto plan = DecodePlan(*text);
  if (!plan.ok()) return base::Error::Wrap(plan.error(), "failed to parse plan file");
  return plan;
}

std::string EncodeDatabaseState(const DatabaseState& state, int indent) {
  return base::WriteJSON(base::EncodeJSON(state), indent);
}

base::Result<DatabaseState> DecodeDatabaseState(std::string_view text) {
  return base::DecodeText<DatabaseState>(text);
}

base::Value ToValue(const PlanOptions& options) { return Encode(options); }
base::Value ToValue(const TableState& table) { return Encode(table); }
base::Value ToValue(const ColumnState& column) { return Encode(column); }
base::Value ToValue(const IndexState& index) { return Encode(index); }
base::Value ToValue(const ViewState& view) { return Encode(view); }
base::Value ToValue(const MaterializedViewState& view) { return Encode(view); }
base::Value ToValue(const ProcedureState& procedure) { return Encode(procedure); }
base::Value ToValue(const FunctionState& function) { return Encode(function); }
base::Value ToValue(const AggregateState& aggregate) { return Encode(aggregate); }

base::Error FromValue(const base::Value& value, TableState& table) {
  return DecodeValue(value, table);
}
base::Error FromValue(const base::Value& value, ColumnState& column) {
  return DecodeValue(value, column);
}
base::Error FromValue(const base::Value& value, IndexState& index) {
  return DecodeValue(value, index);
}
base::Error FromValue(const base::Value& value, ViewState& view) {
  return DecodeValue(value, view);
}
base::Error FromValue(const base::Value& value, AggregateState& aggregate) {
  return DecodeValue(value, aggregate);
}

}  // namespace quodra::plan
