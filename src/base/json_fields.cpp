/*
 * Decodes JSON times and value maps, and turns a base::Value into strings, integers, numbers,
 * booleans, durations, times and maps, reporting a mismatch as a ValueDecodeError. A null leaves a
 * scalar or time as it is but empties a map. AtMember builds the failure path as errors return
 * outward.
 */
#include "base/json_fields.h"

namespace quodra::base {

void DecodeJSON(JsonReader& r, base::Time& out) {
  if (r.TryNull()) return;
  auto t = base::ParseRFC3339(r.ReadStringView());
  // Fail unwinds out of the reading steps, so `out` is only assigned a time that parsed.
  if (!t.ok()) r.Fail(t.error().message());
  out = *t;
}

void DecodeJSON(JsonReader& r, base::Value::Map& out) {
  if (r.TryNull()) {
    out.clear();
    return;
  }
  r.ReadMap(out);
}

ValueDecodeError AtMember(std::string_view key, ValueDecodeError error) {
  // Each enclosing member goes in front: key "columns" with path "id.nullable" gives
  // "columns.id.nullable", and an empty path gives just "columns".
  error.path = error.path.empty() ? std::string(key) : fmt::format("{}.{}", key, error.path);
  return error;
}

ValueDecodeError DecodeFromValue(const base::Value& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return {"expected a string"};
  out = v.as_string();
  return {};
}

ValueDecodeError DecodeFromValue(const base::Value& v, std::int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_int()) {
    out = v.as_int();
  } else if (v.is_uint() && v.as_uint() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v.as_uint());
  } else {
    return {v.is_uint() ? "integer overflows 64 bits" : "expected an integer"};
  }
  return {};
}

ValueDecodeError DecodeFromValue(const base::Value& v, double& out) {
  if (v.is_null()) return {};
  if (v.is_int()) {
    out = static_cast<double>(v.as_int());
  } else if (v.is_uint()) {
    out = static_cast<double>(v.as_uint());
  } else if (v.is_double()) {
    out = v.as_double();
  } else {
    return {"expected a number"};
  }
  return {};
}

ValueDecodeError DecodeFromValue(const base::Value& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return {"expected a boolean"};
  out = v.as_bool();
  return {};
}

ValueDecodeError DecodeFromValue(const base::Value& v, std::chrono::nanoseconds& out) {
  // Starts from the current count, so a null leaves the duration unchanged.
  std::int64_t count = out.count();
  if (auto err = DecodeFromValue(v, count)) return err;
  out = std::chrono::nanoseconds(count);
  return {};
}

ValueDecodeError DecodeFromValue(const base::Value& v, base::Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return {"expected a string"};
  auto t = base::ParseRFC3339(v.as_string());
  if (!t.ok()) return {t.error().message()};
  out = *t;
  return {};
}

ValueDecodeError DecodeFromValue(const base::Value& v, base::Value& out) {
  // Any kind is accepted, including null, which replaces `out`.
  out = v;
  return {};
}

ValueDecodeError DecodeFromValue(const base::Value& v, base::Value::Map& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_map()) return {"expected an object"};
  out = v.as_map();
  return {};
}

}  // namespace quodra::base
