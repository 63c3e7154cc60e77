// Field tables that give a record its JSON form once, for both directions.
//
// A record type T opts in with QUODRA_JSON_FIELDS, listing Field entries
// (Always, OmitEmpty) in JSON key order. EncodeJSON then writes the record's members in that order (omitting
// empty ones where marked), StreamJSON writes the same text straight to a
// JsonStream, and DecodeJSON reads them back, ignoring unknown keys.
// Members may be strings, int64, double, bool, base::Time, durations,
// base::Value and its maps, std::optional, vectors, string-keyed std::maps
// and other records with field tables.
//
// Included only by the .cpp files that encode or decode records: it pulls in
// nlohmann/json.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "base/value.h"
#include "base/json_reader.h"
#include "base/json_stream.h"
#include "base/parallel.h"

namespace quodra::base {

template <typename C, typename M>
struct Field {
  std::string_view key;
  M C::*member;
  bool omitEmpty;
};

// A member that is always written.
template <typename C, typename M>
constexpr Field<C, M> Always(std::string_view key, M C::*member) {
  return {key, member, false};
}
// A member left out when empty (empty text or container, zero, false, absent).
template <typename C, typename M>
constexpr Field<C, M> OmitEmpty(std::string_view key, M C::*member) {
  return {key, member, true};
}

// Gives the record `Type` its field table. Use it in the namespace that
// declares `Type` (the table is found by argument-dependent lookup), with
// `T` naming the record in the entries:
//   QUODRA_JSON_FIELDS(LockInfo, Always("id", &T::ID), ...);
#define QUODRA_JSON_FIELDS(Type, ...)                 \
  constexpr auto JsonFieldsOf(const Type*) {          \
    using T = Type;                                   \
    using ::quodra::base::Always;                     \
    using ::quodra::base::OmitEmpty;                  \
    return std::make_tuple(__VA_ARGS__);              \
  }                                                   \
  static_assert(true)

// The field table of record `T`.
template <typename T>
constexpr auto FieldsOf() {
  return JsonFieldsOf(static_cast<const T*>(nullptr));
}

template <typename T>
concept JsonRecord = requires(const T* p) {
  JsonFieldsOf(p);
};

// A value written as its text: text() gives it, the constructor from a
// string_view reads it back (closed vocabularies that keep unknown texts).
template <typename T>
concept JsonText = requires(const T& v, std::string_view s) {
  { v.text() } -> std::convertible_to<std::string_view>;
  T(s);
};

// ---- encoding ----

// All templates are declared before any is defined, so that each finds the
// others for members whose types live in other namespaces (std, base).
template <typename T>
nlohmann::ordered_json EncodeJSON(const T& v);
template <JsonText T>
nlohmann::ordered_json EncodeJSON(const T& v) {
  return std::string(v.text());
}
template <typename T>
nlohmann::ordered_json EncodeJSON(const std::optional<T>& v);
template <typename T>
nlohmann::ordered_json EncodeJSON(const std::vector<T>& v);
template <typename T, typename Cmp>
nlohmann::ordered_json EncodeJSON(const std::map<std::string, T, Cmp>& m);

inline nlohmann::ordered_json EncodeJSON(const std::string& v) { return v; }
inline nlohmann::ordered_json EncodeJSON(std::int64_t v) { return v; }
inline nlohmann::ordered_json EncodeJSON(double v) { return v; }
inline nlohmann::ordered_json EncodeJSON(bool v) { return v; }
inline nlohmann::ordered_json EncodeJSON(const base::Time& v) { return base::FormatRFC3339Nano(v); }
inline nlohmann::ordered_json EncodeJSON(std::chrono::nanoseconds v) {
  return static_cast<std::int64_t>(v.count());
}
inline nlohmann::ordered_json EncodeJSON(const base::Value& v) { return base::ToJSON(v); }

template <typename T>
nlohmann::ordered_json EncodeJSON(const std::optional<T>& v) {
  return v ? EncodeJSON(*v) : nlohmann::ordered_json(nullptr);
}
template <typename T>
nlohmann::ordered_json EncodeJSON(const std::vector<T>& v) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& e : v) out.push_back(EncodeJSON(e));
  return out;
}
template <typename T, typename Cmp>
nlohmann::ordered_json EncodeJSON(const std::map<std::string, T, Cmp>& m) {
  auto out = nlohmann::ordered_json::object();
  for (const auto& [k, e] : m) out[k] = EncodeJSON(e);  // std::map: keys already sorted
  return out;
}

template <typename T>
bool IsEmptyJSON(const T& v) {
  if constexpr (std::is_same_v<T, std::string>)
    return v.empty();
  else if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == T{};
  else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>)
    return v.count() == 0;
  else if constexpr (std::is_same_v<T, base::Value>)
    return v.is_null();
  else if constexpr (requires { v.has_value(); })
    return !v.has_value();
  else if constexpr (requires { v.empty(); })
    return v.empty();
  else
    return false;  // records and times are never left out
}

template <typename T>
nlohmann::ordered_json EncodeJSON(const T& v) {
  static_assert(JsonRecord<T>, "no JSON form for this type");
  auto out = nlohmann::ordered_json::object();
  std::apply(
      [&](const auto&... f) {
        ((f.omitEmpty && IsEmptyJSON(v.*(f.member))
              ? void()
              : void(out[std::string(f.key)] = EncodeJSON(v.*(f.member)))),
         ...);
      },
      FieldsOf<T>());
  return out;
}

// ---- to a Value ----
// EncodeValue gives the base::Value that base::FromJSON(EncodeJSON(v))
// gives, without building the JSON tree: times become text, durations
// nanoseconds, and unsigned numbers that fit int64 become signed, as JSON
// reads them back.

template <typename T>
base::Value EncodeValue(const T& v);
template <JsonText T>
base::Value EncodeValue(const T& v) {
  return base::Value(std::string(v.text()));
}
template <typename T>
base::Value EncodeValue(const std::optional<T>& v);
template <typename T>
base::Value EncodeValue(const std::vector<T>& v);
template <typename T, typename Cmp>
base::Value EncodeValue(const std::map<std::string, T, Cmp>& m);
inline base::Value EncodeValue(const base::Value& v);

inline base::Value EncodeValue(const std::string& v) { return base::Value(v); }
inline base::Value EncodeValue(std::int64_t v) { return base::Value(v); }
inline base::Value EncodeValue(double v) { return base::Value(v); }
inline base::Value EncodeValue(bool v) { return base::Value(v); }
inline base::Value EncodeValue(const base::Time& v) {
  return base::Value(base::FormatRFC3339Nano(v));
}
inline base::Value EncodeValue(std::chrono::nanoseconds v) {
  return base::Value(static_cast<std::int64_t>(v.count()));
}

inline base::Value EncodeValue(const base::Value& v) {
  switch (v.kind()) {
    case base::Value::Kind::Uint:
      if (v.as_uint() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return base::Value(static_cast<std::int64_t>(v.as_uint()));
      }
      return v;
    case base::Value::Kind::List: {
      base::Value::List out;
      out.reserve(v.as_list().size());
      for (const auto& e : v.as_list()) out.push_back(EncodeValue(e));
      return base::Value(std::move(out));
    }
    case base::Value::Kind::Map: {
      base::Value::Map out;
      for (const auto& [k, e] : v.as_map()) out.emplace_hint(out.end(), k, EncodeValue(e));
      return base::Value(std::move(out));
    }
    default:
      return v;
  }
}

template <typename T>
base::Value EncodeValue(const std::optional<T>& v) {
  return v ? EncodeValue(*v) : base::Value();
}
template <typename T>
base::Value EncodeValue(const std::vector<T>& v) {
  base::Value::List out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(EncodeValue(e));
  return base::Value(std::move(out));
}
template <typename T, typename Cmp>
base::Value EncodeValue(const std::map<std::string, T, Cmp>& m) {
  base::Value::Map out;
  for (const auto& [k, e] : m) out.emplace_hint(out.end(), k, EncodeValue(e));
  return base::Value(std::move(out));
}

template <typename T>
base::Value EncodeValue(const T& v) {
  static_assert(JsonRecord<T>, "no JSON form for this type");
  base::Value::Map out;
  std::apply(
      [&](const auto&... f) {
        ((f.omitEmpty && IsEmptyJSON(v.*(f.member))
              ? void()
              : void(out.insert_or_assign(std::string(f.key), EncodeValue(v.*(f.member))))),
         ...);
      },
      FieldsOf<T>());
  return base::Value(std::move(out));
}

// ---- streaming ----
// StreamJSON writes exactly the text base::WriteJSON(EncodeJSON(v), indent)
// gives, without building the tree; JsonStream checkpoints fall between the
// elements of lists and maps.

template <typename T>
void StreamJSON(JsonStream& s, const T& v);
template <JsonText T>
void StreamJSON(JsonStream& s, const T& v) {
  s.writer().String(v.text());
}
template <typename T>
void StreamJSON(JsonStream& s, const std::optional<T>& v);
template <typename T>
void StreamJSON(JsonStream& s, const std::vector<T>& v);
template <typename T, typename Cmp>
void StreamJSON(JsonStream& s, const std::map<std::string, T, Cmp>& m);

inline void StreamJSON(JsonStream& s, const std::string& v) { s.writer().String(v); }
inline void StreamJSON(JsonStream& s, std::string_view v) { s.writer().String(v); }
inline void StreamJSON(JsonStream& s, std::int64_t v) { s.writer().Int(v); }
inline void StreamJSON(JsonStream& s, double v) { s.writer().Double(v); }
inline void StreamJSON(JsonStream& s, bool v) { s.writer().Bool(v); }
inline void StreamJSON(JsonStream& s, const base::Time& v) {
  char text[base::kRFC3339Room];
  s.writer().String(std::string_view(text, base::FormatRFC3339Nano(v, text)));
}
inline void StreamJSON(JsonStream& s, std::chrono::nanoseconds v) {
  s.writer().Int(static_cast<std::int64_t>(v.count()));
}
inline void StreamJSON(JsonStream& s, const base::Value& v) { s.writer().Write(v); }

template <typename T>
void StreamJSON(JsonStream& s, const std::optional<T>& v) {
  if (v) {
    StreamJSON(s, *v);
  } else {
    s.writer().Null();
  }
}
template <typename T>
void StreamJSON(JsonStream& s, const std::vector<T>& v) {
  s.writer().BeginArray();
  for (const auto& e : v) {
    StreamJSON(s, e);
    s.Checkpoint();
  }
  s.writer().EndArray();
}
template <typename T, typename Cmp>
void StreamJSON(JsonStream& s, const std::map<std::string, T, Cmp>& m) {
  s.writer().BeginObject();
  for (const auto& [k, e] : m) {
    s.writer().Key(k);
    StreamJSON(s, e);
    s.Checkpoint();
  }
  s.writer().EndObject();
}

// Writes the members of record `v` (without the braces).
template <typename T>
void StreamMembers(JsonStream& s, const T& v) {
  static_assert(JsonRecord<T>, "no JSON form for this type");
  std::apply(
      [&](const auto&... f) {
        ((f.omitEmpty && IsEmptyJSON(v.*(f.member))
              ? void()
              : (s.writer().Key(f.key), StreamJSON(s, v.*(f.member)))),
         ...);
      },
      FieldsOf<T>());
}

template <typename T>
void StreamJSON(JsonStream& s, const T& v) {
  s.writer().BeginObject();
  StreamMembers(s, v);
  s.writer().EndObject();
}

// ---- decoding ----
// A JSON null leaves a scalar or record as it is and empties an optional,
// list or map (as absent).

template <typename T>
void DecodeJSON(JsonReader& r, T& out);
template <JsonText T>
void DecodeJSON(JsonReader& r, T& out) {
  if (!r.TryNull()) out = T(r.ReadStringView());
}
template <typename T>
void DecodeJSON(JsonReader& r, std::optional<T>& out);
template <typename T>
void DecodeJSON(JsonReader& r, std::vector<T>& out);
template <typename T>
void DecodeJSON(JsonReader& r, std::map<std::string, T>& out);
void DecodeJSON(JsonReader& r, base::Time& out);
void DecodeJSON(JsonReader& r, base::Value::Map& out);

inline void DecodeJSON(JsonReader& r, std::string& out) {
  if (!r.TryNull()) r.ReadString(out);
}
inline void DecodeJSON(JsonReader& r, std::int64_t& out) {
  if (!r.TryNull()) out = r.ReadInt();
}
inline void DecodeJSON(JsonReader& r, double& out) {
  if (!r.TryNull()) out = r.ReadDouble();
}
inline void DecodeJSON(JsonReader& r, bool& out) {
  if (!r.TryNull()) out = r.ReadBool();
}
inline void DecodeJSON(JsonReader& r, std::chrono::nanoseconds& out) {
  if (!r.TryNull()) out = std::chrono::nanoseconds(r.ReadInt());
}
inline void DecodeJSON(JsonReader& r, base::Value& out) { r.ReadValue(out); }

template <typename T>
void DecodeJSON(JsonReader& r, std::optional<T>& out) {
  if (r.TryNull()) {
    out.reset();
    return;
  }
  DecodeJSON(r, out.emplace());
}
template <typename T>
void DecodeJSON(JsonReader& r, std::vector<T>& out) {
  out.clear();
  if (r.TryNull()) return;
  r.BeginArray();
  while (r.NextElement()) DecodeJSON(r, out.emplace_back());
}
template <typename T>
void DecodeJSON(JsonReader& r, std::map<std::string, T>& out) {
  out.clear();
  if (r.TryNull()) return;
  r.BeginObject();
  std::string_view key;
  while (r.NextMember(key)) {
    // Keys usually come sorted, so the end is the place to try first.
    const std::size_t size = out.size();
    auto it = out.emplace_hint(out.end(), std::piecewise_construct, std::forward_as_tuple(key),
                               std::forward_as_tuple());
    if (out.size() == size) it->second = T{};  // a repeated key: its last value counts
    DecodeJSON(r, it->second);
  }
}

// ---- large objects on several threads ----

// Objects of at least this many bytes are read on several threads by
// DecodeMapInParallel, in runs of members of about kParallelRunBytes.
inline constexpr std::size_t kParallelObjectBytes = std::size_t{1} << 20;
inline constexpr std::size_t kParallelRunBytes = std::size_t{256} << 10;

// Decodes the members of each run of `split` (an object's text cut by
// SplitMembers, found at the reader's position) on several threads, then
// puts them into `out` in text order. False, leaving `out` and the reader
// as they were, when any run fails: the caller then reads the object in
// order, which meets the same fault and names it as reading in order does.
template <typename T>
bool DecodeRuns(JsonReader& r, std::string_view rest, const MemberRuns& split,
                std::map<std::string, T>& out) {
  const std::size_t depth = r.Depth() + 1;
  const std::size_t start = r.Offset();
  std::vector<std::vector<std::pair<std::string, T>>> members(split.runs.size());
  std::atomic<bool> failed{false};
  ParallelFor(
      split.runs.size(),
      [&](std::size_t i) {
        if (failed) return;
        const std::string_view run = split.runs[i];
        auto& into = members[i];
        const std::size_t offset = start + static_cast<std::size_t>(run.data() - rest.data());
        try {
          const auto failure = JsonReader::ReadPiece(
              run, offset,
              [&into](JsonReader& p) {
                do {
                  std::pair<std::string, T> member;
                  p.ReadString(member.first);
                  if (!p.TryConsume(':')) p.Fail("expected ':'");
                  DecodeJSON(p, member.second);
                  into.push_back(std::move(member));
                } while (p.TryConsume(','));
                p.ExpectEnd();
              },
              depth);
          if (failure) failed = true;
        } catch (...) {
          failed = true;  // reading in order meets it again
        }
      },
      1);
  if (failed) return false;
  out.clear();
  for (auto& run : members) {
    for (auto& [key, value] : run) {
      // A key that comes twice keeps its last value, as reading in order does.
      auto it = out.emplace_hint(out.end(), std::piecewise_construct,
                                 std::forward_as_tuple(std::move(key)), std::forward_as_tuple());
      it->second = std::move(value);
    }
  }
  return true;
}

// Decodes the object (or null) that comes next into `out` exactly as
// DecodeJSON(r, out) does, on malformed input with the same error, reading
// an object of kParallelObjectBytes or more on several threads. The values
// must decode independently of each other. Only a reader that holds the
// whole text reads in parallel.
template <typename T>
void DecodeMapInParallel(JsonReader& r, std::map<std::string, T>& out) {
  if (r.Peek() == '{') {
    if (const auto rest = r.Rest(); rest && rest->size() >= kParallelObjectBytes) {
      const auto split = SplitMembers(*rest, kParallelRunBytes);
      if (split && split->size >= kParallelObjectBytes && DecodeRuns(r, *rest, *split, out)) {
        r.Advance(split->size);
        return;
      }
    }
  }
  ::quodra::base::DecodeJSON(r, out);  // in order (never an overload that comes back here)
}

// The field table of record `T` as a constant: decoding neither builds it
// per call nor reads its keys at run time.
template <typename T>
inline constexpr auto kDecodeFields = FieldsOf<T>();

// Decodes the member of record `v` that field `I` names when `key` is its
// key. The key's length, known when compiling, is compared first.
template <typename T, std::size_t I>
bool DecodeField(JsonReader& r, std::string_view key, T& v) {
  constexpr auto& field = std::get<I>(kDecodeFields<T>);
  constexpr std::string_view name = field.key;
  if (key.size() != name.size() || std::memcmp(key.data(), name.data(), name.size()) != 0) {
    return false;
  }
  DecodeJSON(r, v.*(field.member));
  return true;
}

template <typename T, std::size_t... I>
bool DecodeMemberOf(JsonReader& r, std::string_view key, T& v, std::size_t& next,
                    std::index_sequence<I...>) {
  constexpr std::size_t kNone = sizeof...(I);
  std::size_t found = kNone;
  auto at = [&found](std::size_t i) {
    found = i;
    return true;
  };
  // The field expected next, then the others.
  ((I == next && DecodeField<T, I>(r, key, v) && at(I)) || ...);
  if (found == kNone) ((I != next && DecodeField<T, I>(r, key, v) && at(I)) || ...);
  if (found == kNone) return false;
  next = found + 1;
  return true;
}

// Decodes the member `key` of record `v` when the table has it; false for an
// unknown key (the caller skips its value). `next` is the table position
// after the member found last: keys mostly come in table order, so the
// field there is tried first.
template <typename T>
bool DecodeMember(JsonReader& r, std::string_view key, T& v, std::size_t& next) {
  return DecodeMemberOf(
      r, key, v, next,
      std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(kDecodeFields<T>)>>>());
}

template <typename T>
bool DecodeMember(JsonReader& r, std::string_view key, T& v) {
  std::size_t next = 0;
  return DecodeMember(r, key, v, next);
}

template <typename T>
void DecodeJSON(JsonReader& r, T& out) {
  static_assert(JsonRecord<T>, "no JSON form for this type");
  if (r.TryNull()) return;
  r.BeginObject();
  std::string_view key;
  std::size_t next = 0;
  while (r.NextMember(key)) {
    if (!DecodeMember(r, key, out, next)) r.Skip();
  }
}

// ---- whole texts ----
// A record decoded from the JSON text `text`, which must hold that one value
// and nothing after it. A syntax error or a member of the wrong kind fails
// with the reader's message (naming the byte offset).
template <typename T>
Result<T> DecodeText(std::string_view text);
// The same, with the text pulled from `source` as the reader goes.
template <typename T>
Result<T> DecodeText(JsonReader::Source source);

// `input`: the text or its source.
template <typename T, typename Input>
Result<T> DecodeWhole(Input&& input) {
  T out{};
  Error err = JsonReader::Read(std::forward<Input>(input), [&out](JsonReader& r) {
    DecodeJSON(r, out);
    r.ExpectEnd();
  });
  if (err) return err;
  return out;
}
template <typename T>
Result<T> DecodeText(std::string_view text) {
  return DecodeWhole<T>(text);
}
template <typename T>
Result<T> DecodeText(JsonReader::Source source) {
  return DecodeWhole<T>(std::move(source));
}

// ---- from a Value ----
// DecodeFromValue reads a record from the base::Value of its JSON form (as
// the reader's ReadValue or EncodeValue give it) straight through the field
// table, by the rules of DecodeJSON: unknown keys are ignored, a null leaves
// a scalar or record as it is and empties an optional, list or map. A member
// of the wrong kind fails with a message naming where it sits
// ("columns.id.nullable: expected a boolean"); `out` is then partly filled.

// What failed, and the path of the member where, gathered while the failure
// unwinds.
struct ValueDecodeError {
  ValueDecodeError() = default;
  ValueDecodeError(std::string what) : message(std::move(what)) {}

  std::string message;  // empty: no failure
  std::string path;     // "columns.id.nullable"; empty at the top
  explicit operator bool() const { return !message.empty(); }
  // "path: message", or the message alone at the top.
  std::string Text() const { return path.empty() ? message : path + ": " + message; }
};

template <typename T>
ValueDecodeError DecodeFromValue(const base::Value& v, T& out);
template <JsonText T>
ValueDecodeError DecodeFromValue(const base::Value& v, T& out);
template <typename T>
ValueDecodeError DecodeFromValue(const base::Value& v, std::optional<T>& out);
template <typename T>
ValueDecodeError DecodeFromValue(const base::Value& v, std::vector<T>& out);
template <typename T>
ValueDecodeError DecodeFromValue(const base::Value& v, std::map<std::string, T>& out);
ValueDecodeError DecodeFromValue(const base::Value& v, std::string& out);
ValueDecodeError DecodeFromValue(const base::Value& v, std::int64_t& out);
ValueDecodeError DecodeFromValue(const base::Value& v, double& out);
ValueDecodeError DecodeFromValue(const base::Value& v, bool& out);
ValueDecodeError DecodeFromValue(const base::Value& v, std::chrono::nanoseconds& out);
ValueDecodeError DecodeFromValue(const base::Value& v, base::Time& out);
ValueDecodeError DecodeFromValue(const base::Value& v, base::Value& out);
ValueDecodeError DecodeFromValue(const base::Value& v, base::Value::Map& out);

// `error` with `key` put in front of the path it names.
ValueDecodeError AtMember(std::string_view key, ValueDecodeError error);

template <JsonText T>
ValueDecodeError DecodeFromValue(const base::Value& v, T& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return {"expected a string"};
  out = T(std::string_view(v.as_string()));
  return {};
}
template <typename T>
ValueDecodeError DecodeFromValue(const base::Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  return DecodeFromValue(v, out.emplace());
}
template <typename T>
ValueDecodeError DecodeFromValue(const base::Value& v, std::vector<T>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_list()) return {"expected an array"};
  out.reserve(v.as_list().size());
  for (const auto& e : v.as_list()) {
    if (auto err = DecodeFromValue(e, out.emplace_back())) {
      return AtMember(std::to_string(out.size() - 1), std::move(err));
    }
  }
  return {};
}
template <typename T>
ValueDecodeError DecodeFromValue(const base::Value& v, std::map<std::string, T>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_map()) return {"expected an object"};
  for (const auto& [k, e] : v.as_map()) {
    auto it = out.emplace_hint(out.end(), k, T{});
    if (auto err = DecodeFromValue(e, it->second)) return AtMember(k, std::move(err));
  }
  return {};
}
template <typename T>
ValueDecodeError DecodeFromValue(const base::Value& v, T& out) {
  static_assert(JsonRecord<T>, "no JSON form for this type");
  if (v.is_null()) return {};
  if (!v.is_map()) return {"expected an object"};
  const auto& members = v.as_map();
  ValueDecodeError error;
  std::apply(
      [&](const auto&... f) {
        auto visit = [&](const auto& field) {
          if (error) return;
          auto it = members.find(field.key);
          if (it == members.end()) return;
          if (auto err = DecodeFromValue(it->second, out.*(field.member))) {
            error = AtMember(field.key, std::move(err));
          }
        };
        (visit(f), ...);
      },
      FieldsOf<T>());
  return error;
}

// The record `T` read from `value` by the rules of DecodeFromValue; a member
// of the wrong kind fails with the message naming where it sits.
template <typename T>
Result<T> DecodeValue(const Value& value) {
  T out{};
  if (auto err = DecodeFromValue(value, out)) return Error::New(err.Text());
  return out;
}

}  // namespace quodra::base
