#include "plan/plan_json.h"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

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

template <std::size_t I = 0>
base::Result<DesiredObject> DecodeAlternative(std::string_view resourceType,
                                              const base::Value& value) {
  if constexpr (I == std::variant_size_v<DesiredObject>) {
    return base::Error::Format("no desired object for resource type {}", resourceType);
  } else {
    if (kDesiredResourceTypes[I] != resourceType) {
      return DecodeAlternative<I + 1>(resourceType, value);
    }
    std::variant_alternative_t<I, DesiredObject> record{};
    if (auto err = base::DecodeFromValue(value, record)) return base::Error::New(err.Text());
    return DesiredObject(std::in_place_index<I>, std::move(record));
  }
}

// Writes record `v` as its field table does, except that `special` writes
// the value of its member of type M (of which it has one), whether empty or
// not.
template <typename M, typename T, typename F>
void StreamWith(base::JsonStream& s, const T& v, const F& special) {
  s.writer().BeginObject();
  std::apply(
      [&](const auto&... field) {
        const auto member = [&](const auto& f) {
          const auto& value = v.*(f.member);
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, M>) {
            s.writer().Key(f.key);
            special(value);
          } else if (!f.omitEmpty || !base::IsEmptyJSON(value)) {
            s.writer().Key(f.key);
            StreamJSON(s, value);
          }
        };
        (member(field), ...);
      },
      base::FieldsOf<T>());
  s.writer().EndObject();
}

// ---- a record with its keys sorted ----
// The desired object is written as a dynamic value's map writes it (keys
// sorted at every level), the form it had when the planners kept it as a
// value; written straight from the record, without building that value.

// The positions of record T's fields in the order of their keys.
template <typename T>
constexpr auto SortedFieldOrder() {
  constexpr auto fields = base::FieldsOf<T>();
  constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
  const auto keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, n>{f.key...}; }, fields);
  std::array<std::size_t, n> order{};
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return order;
}

template <typename T>
void StreamSorted(base::JsonStream& s, const T& v);

template <typename T, std::size_t... P>
void StreamSortedMembers(base::JsonStream& s, const T& v, std::index_sequence<P...>) {
  static constexpr auto fields = base::FieldsOf<T>();
  static constexpr auto order = SortedFieldOrder<T>();
  const auto member = [&](const auto& f) {
    if (f.omitEmpty && base::IsEmptyJSON(v.*(f.member))) return;
    s.writer().Key(f.key);
    StreamSorted(s, v.*(f.member));
  };
  (member(std::get<order[P]>(fields)), ...);
}

template <typename T>
void StreamSorted(base::JsonStream& s, const T& v) {
  if constexpr (base::JsonRecord<T>) {
    s.writer().BeginObject();
    constexpr std::size_t n = std::tuple_size_v<decltype(base::FieldsOf<T>())>;
    StreamSortedMembers(s, v, std::make_index_sequence<n>());
    s.writer().EndObject();
  } else if constexpr (requires { v.has_value(); }) {
    if (v) {
      StreamSorted(s, *v);
    } else {
      s.writer().Null();
    }
  } else if constexpr (requires { v.begin()->second; }) {
    s.writer().BeginObject();  // a std::map: its keys are in order
    for (const auto& [key, e] : v) {
      s.writer().Key(key);
      StreamSorted(s, e);
    }
    s.writer().EndObject();
  } else if constexpr (requires { v.push_back(*v.begin()); } && !std::is_same_v<T, std::string>) {
    s.writer().BeginArray();
    for (const auto& e : v) StreamSorted(s, e);
    s.writer().EndArray();
  } else {
    base::StreamJSON(s, v);  // a scalar or text
  }
}

// The validation metadata with the desired object among its members, at
// the place its key sorts to.
void StreamMetadata(base::JsonStream& s, const ValueMap& metadata, const DesiredObject& desired) {
  constexpr std::string_view kKey = kDesiredKey;
  base::JsonWriter& w = s.writer();
  bool written = false;
  const auto writeDesired = [&] {
    w.Key(kKey);
    std::visit([&](const auto& record) { StreamSorted(s, record); }, desired);
    s.Checkpoint();
    written = true;
  };
  w.BeginObject();
  for (const auto& [key, value] : metadata) {
    if (key == kKey) continue;  // Desired stands for it
    if (!written && key > kKey) writeDesired();
    w.Key(key);
    w.Write(value);
    s.Checkpoint();
  }
  if (!written) writeDesired();
  w.EndObject();
}

}  // namespace

void StreamJSON(base::JsonStream& s, const Change& change) {
  StreamWith<ValidationResult>(s, change, [&](const ValidationResult& validation) {
    if (!change.Desired) return base::StreamJSON(s, validation);
    StreamWith<ValueMap>(s, validation, [&](const ValueMap& metadata) {
      StreamMetadata(s, metadata, *change.Desired);
    });
  });
}

void DecodeJSON(base::JsonReader& r, Change& change) {
  base::DecodeJSON<Change>(r, change);
  auto it = change.Validation.Metadata.find(kDesiredKey);
  if (it == change.Validation.Metadata.end()) return;
  auto desired = DecodeDesired(change.Resource.Type, it->second);
  // One that does not decode stays where it was written, and written back
  // as it was; CheckApplicable names its fault.
  if (!desired.ok()) return;
  change.Desired = std::move(desired).value();
  change.Validation.Metadata.erase(it);
}

base::Result<DesiredObject> DecodeDesired(std::string_view resourceType, const base::Value& value) {
  if (!value.is_map()) return base::Error::New("not an object");
  if (resourceType == kResourceColumn) {
    // Without these the column change names no table or brings no column
    // about; each reads as an empty record otherwise.
    const base::Value* table = value.Find("table");
    if (table == nullptr || !table->is_string() || table->as_string().empty()) {
      return base::Error::New("no table name");
    }
    if (value.Find("column") == nullptr) return base::Error::New("no column");
  }
  return DecodeAlternative(resourceType, value);
}

base::Value ToValue(const DesiredObject& desired) {
  return std::visit([](const auto& record) { return base::EncodeValue(record); }, desired);
}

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
