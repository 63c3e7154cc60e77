/*
 * Serializes a governance state into a document of per-kind snapshots, each carrying a SHA-256
 * content hash, plus an optional dependency graph, a state hash and an optional integrity check,
 * and reads such documents back. Hashes are taken over a canonical text: map keys in byte order,
 * numbers in ECMAScript form, strings with HTML-safe escapes, and a record's own top-level times
 * left out. Typed records are written straight from their field tables, so they give the same text
 * as their generic value would. Build assembles the document, SerializeWithOptions encodes it, and
 * DeserializeEnhanced reads it back with each snapshot state kept as raw JSON text.
 */
#include "state/resource_serializer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json_stream.h"
#include "log/logger.h"
#include "state/governance_json.h"

namespace quodra::state {

// ---- JSON forms ----

// A snapshot's state: a record is written in its own key order, a generic
// value as the writer writes values; reading back always gives the value.
void StreamJSON(base::JsonStream& s, const SnapshotState& v) {
  // A typed record streams through its own field table. A RawState is parsed first, and text that
  // fails to parse is written as null.
  if (const auto* record = std::get_if<AnyRecord>(&v)) {
    std::visit([&](const auto& r) { StreamJSON(s, r); }, *record);
    return;
  }
  auto value = SnapshotStateValue(v);
  s.writer().Write(value.ok() ? *value : base::Value());
}
void DecodeJSON(base::JsonReader& r, SnapshotState& out) {
  r.Peek();  // past white space
  // The capture starts after Peek, so the saved text begins at the value's first byte. Skip
  // consumes exactly one value, nested members included, without building it.
  r.BeginCapture();
  r.Skip();
  std::string storage;
  std::string_view text = r.EndCapture(storage);
  // EndCapture fills `storage` only when it cannot hand back a view. When `storage` stays empty,
  // the view is copied instead. Either way a decoded snapshot state is always a RawState, never a
  // typed record.
  out = RawState{storage.empty() ? std::string(text) : std::move(storage)};
}

// A kind's snapshots: a large map is read on several threads.
void DecodeJSON(base::JsonReader& r, SnapshotMap& out) { base::DecodeMapInParallel(r, out); }

base::Result<base::Value> SnapshotStateValue(const SnapshotState& state) {
  // A raw state is parsed on each call. A typed record is encoded through its field table, and a
  // null record pointer gives a null value.
  if (const auto* raw = std::get_if<RawState>(&state)) return base::ParseJSON(raw->json);
  return std::visit(
      [](const auto& r) -> base::Result<base::Value> {
        return r ? base::EncodeValue(*r) : base::Value();
      },
      std::get<AnyRecord>(state));
}

QUODRA_JSON_FIELDS(SerializationMetadata, Always("created_at", &T::CreatedAt),
                   Always("updated_at", &T::UpdatedAt), Always("version", &T::Version),
                   OmitEmpty("tags", &T::Tags), OmitEmpty("annotations", &T::Annotations),
                   OmitEmpty("last_applied", &T::LastApplied), OmitEmpty("source", &T::Source));
QUODRA_JSON_FIELDS(ResourceSnapshot, Always("resource_type", &T::ResourceType),
                   Always("resource_name", &T::ResourceName), Always("hash", &T::Hash),
                   Always("state", &T::State), OmitEmpty("dependencies", &T::Dependencies),
                   OmitEmpty("metadata", &T::Metadata),
                   Always("snapshot_time", &T::SnapshotTime));
QUODRA_JSON_FIELDS(DependencyNode, Always("id", &T::ID), Always("resource_type", &T::ResourceType),
                   Always("resource_name", &T::ResourceName), Always("level", &T::Level));
QUODRA_JSON_FIELDS(DependencyEdge, Always("from", &T::From), Always("to", &T::To),
                   Always("relationship", &T::Relationship));
QUODRA_JSON_FIELDS(DependencyGraph, Always("nodes", &T::Nodes), Always("edges", &T::Edges));
QUODRA_JSON_FIELDS(IntegrityCheck, Always("total_resources", &T::TotalResources),
                   Always("hash_algorithm", &T::HashAlgorithm),
                   Always("check_time", &T::CheckTime),
                   OmitEmpty("validation_errors", &T::ValidationErrors),
                   OmitEmpty("consistency_issues", &T::ConsistencyIssues));
QUODRA_JSON_FIELDS(SerializedGovernanceState, Always("version", &T::Version),
                   Always("serialization_time", &T::SerializationTime),
                   Always("resource_count", &T::ResourceCount),
                   Always("data_object_snapshots", &T::DataObjectSnapshots),
                   Always("implementation_snapshots", &T::ImplementationSnapshots),
                   Always("permission_snapshots", &T::PermissionSnapshots),
                   Always("encryption_snapshots", &T::EncryptionSnapshots),
                   Always("sync_job_snapshots", &T::SyncJobSnapshots),
                   Always("view_snapshots", &T::ViewSnapshots),
                   Always("function_snapshots", &T::FunctionSnapshots),
                   Always("resource_dependencies", &T::ResourceDependencies),
                   OmitEmpty("dependency_graph", &T::DependencyGraph),
                   Always("state_hash", &T::StateHash),
                   OmitEmpty("integrity_check", &T::IntegrityCheck));

// `indent` is passed to JsonStream unchanged; SerializeWithOptions passes -1 for "compact" and 2
// otherwise.
std::string EncodeSerializedGovernanceState(const SerializedGovernanceState& s, int indent) {
  base::JsonStream stream(indent);
  base::StreamJSON(stream, s);
  return stream.Take();
}

// ---- canonical text ----

namespace {

// ECMAScript's Number::toString over the shortest round-trip digits.
void AppendNumber(std::string& out, double d) {
  // Integers reach here as doubles too. Example for 1234.5: to_chars gives "1.2345e+03", so the
  // digits are "12345" (k=5), exp10=3 and n=4, and the second branch writes "1234.5".
  if (d == 0) {  // -0 as well
    out += '0';
    return;
  }
  if (!std::isfinite(d)) {  // no JSON form; never read from JSON
    out += "null";
    return;
  }
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  // The scientific form is always "d[.ddd]e±XX". Its mantissa digits are gathered without the
  // point, and at most 17 significant digits fit in `digits`.
  const std::size_t e = s.find('e');
  char digits[24];
  std::size_t k = 0;
  digits[k++] = s[0];
  for (std::size_t i = 2; i < e; ++i) digits[k++] = s[i];  // after "d."
  // The exponent ends where to_chars stopped: buf holds no terminating NUL.
  std::string_view exponent = s.substr(e + 1);
  if (exponent.front() == '+') exponent.remove_prefix(1);
  int exp10 = 0;
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), exp10);
  const int n = exp10 + 1;  // value = 0.digits × 10^n
  const int ki = static_cast<int>(k);
  // Examples: 1500 is "1.5e+03", so digits "15" and n=4 give "1500". 1e21 gives n=22, which falls
  // to the last branch as "1e+21". 0.000001 gives n=-5, written "0.000001". 1e-7 gives n=-6,
  // written "1e-7".
  if (ki <= n && n <= 21) {
    out.append(digits, k);
    out.append(static_cast<std::size_t>(n - ki), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits + n, k - static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits, k);
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits + 1, k - 1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
}

// The length of the valid UTF-8 sequence at the start of `s` (at least two
// bytes), or 0 when it is not one.
std::size_t ValidSequence(std::string_view s) {
  // Callers pass only text whose first byte is at least 0x80, so b(0) is always in range. Later
  // bytes are read only after the size check.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0, 0xC1 and 0xF5 to 0xFF never start a sequence. The narrowed second-byte ranges reject
  // overlong forms after 0xE0 and 0xF0, and code points above U+10FFFF after 0xF4.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return len;
}

// Bytes written as they are: printable ASCII but the quote, the backslash
// and the three HTML characters.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  // DEL (0x7F) counts as plain here; every byte below 0x20 or from 0x80 up is handled one at a
  // time below.
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t len = ValidSequence(s.substr(i));
      // Each byte that starts no valid sequence becomes one U+FFFD and the scan moves on by a
      // single byte. So "\xC3(" gives U+FFFD followed by "(".
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:  // the other control characters
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
  }
  out += '"';
}

void AppendCanonical(std::string& out, const base::Value& v);

// Members of a map in ascending byte order (std::string's order compares
// bytes as unsigned), leaving out those `skip` names.
template <typename Skip>
void AppendMembers(std::string& out, const base::Value::Map& m, Skip skip) {
  // The order comes from the map's own iteration. `skip` is applied to this level's keys only,
  // because nested maps go through AppendCanonical with a never-skip predicate.
  out += '{';
  bool first = true;
  for (const auto& [key, value] : m) {
    if (skip(key)) continue;
    if (!first) out += ',';
    first = false;
    AppendString(out, key);
    out += ':';
    AppendCanonical(out, value);
  }
  out += '}';
}

void AppendCanonical(std::string& out, const base::Value& v) {
  using K = base::Value::Kind;
  switch (v.kind()) {
    case K::Null: out += "null"; break;
    case K::Bool: out += v.as_bool() ? "true" : "false"; break;
    // Int and Uint pass through double, so they print like any JSON number, e.g. 3 as "3".
    case K::Int: AppendNumber(out, static_cast<double>(v.as_int())); break;
    case K::Uint: AppendNumber(out, static_cast<double>(v.as_uint())); break;
    case K::Double: AppendNumber(out, v.as_double()); break;
    case K::String: AppendString(out, v.as_string()); break;
    case K::Bytes: {
      // Bytes are written as a Base64 string, the same form a JSON encoder gives byte data.
      const auto& b = v.as_bytes();
      AppendString(out, base::Base64Encode(std::string_view(
                            reinterpret_cast<const char*>(b.data()), b.size())));
      break;
    }
    case K::List: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_list()) {
        if (!first) out += ',';
        first = false;
        AppendCanonical(out, e);
      }
      out += ']';
      break;
    }
    case K::Map: AppendMembers(out, v.as_map(), [](const std::string&) { return false; }); break;
  }
}

// The record's own times, left out of its content hash (top level only).
bool IsTopLevelTime(std::string_view key) {
  // The generic hash (calculateResourceHash of a Value) and the record hash (RecordHash) both use
  // this. Nested records and maps keep these keys.
  return key == "created_at" || key == "updated_at" || key == "last_sync" ||
         key == "last_run" || key == "next_run" || key == "deployment_time";
}

std::string Sha256Hex(std::string_view text) {
  // The digest is fetched once and kept for the whole process. Both calculateResourceHash
  // overloads call this, and calculateResourceHashes runs them in parallel.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, md, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  // The output is sized from the digest length: SHA-256's 32 bytes give 64 lowercase hex
  // characters.
  std::string out(2 * len, '0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

// Go's %+v of the options.
std::string OptionsText(const SerializationOptions& o) {
  // "{{" and "}}" are fmt's escapes for literal braces, so the text reads like
  // "{IncludeMetadata:true ... Version:1.0}".
  return fmt::format(
      "{{IncludeMetadata:{} IncludeHashes:{} IncludeDependencies:{} Format:{} Version:{}}}",
      o.IncludeMetadata, o.IncludeHashes, o.IncludeDependencies, o.Format, o.Version);
}

// ---- canonical text straight from a record ----
// The same text the generic form of the record gives, written from the
// record's field table (its keys visited in byte order) without building
// the generic value.

template <typename T>
void Canon(std::string& out, const T& v);
// These overloads are declared before any definition so that the templates can call each other for
// nested optionals, vectors, maps and records.
template <typename T>
void Canon(std::string& out, const std::optional<T>& v);
template <typename T>
void Canon(std::string& out, const std::vector<T>& v);
template <typename T, typename Cmp>
void Canon(std::string& out, const std::map<std::string, T, Cmp>& m);

inline void Canon(std::string& out, const std::string& v) { AppendString(out, v); }
inline void Canon(std::string& out, std::int64_t v) { AppendNumber(out, static_cast<double>(v)); }
inline void Canon(std::string& out, double v) { AppendNumber(out, v); }
inline void Canon(std::string& out, bool v) { out += v ? "true" : "false"; }
// Times are written as RFC 3339 strings with nanoseconds; durations are written as plain
// nanosecond counts.
inline void Canon(std::string& out, const base::Time& v) {
  AppendString(out, base::FormatRFC3339Nano(v));
}
inline void Canon(std::string& out, std::chrono::nanoseconds v) {
  AppendNumber(out, static_cast<double>(v.count()));
}
inline void Canon(std::string& out, const base::Value& v) { AppendCanonical(out, v); }
template <typename T>
void Canon(std::string& out, const std::optional<T>& v) {
  // An absent optional writes null. An OmitEmpty field is dropped earlier, in CanonMembers, when
  // FieldEmpty reports it empty.
  if (v) {
    Canon(out, *v);
  } else {
    out += "null";
  }
}
template <typename T>
void Canon(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    Canon(out, v[i]);
  }
  out += ']';
}
template <typename T, typename Cmp>
void Canon(std::string& out, const std::map<std::string, T, Cmp>& m) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : m) {  // byte order already
    if (!first) out += ',';
    first = false;
    AppendString(out, key);
    out += ':';
    Canon(out, value);
  }
  out += '}';
}

template <typename T>
struct FieldEntry {
  std::string_view key;
  void (*write)(std::string&, const T&);
  bool (*empty)(const T&);
};

template <typename T, std::size_t I>
void WriteField(std::string& out, const T& v) {
  // `field.member` is a pointer to member taken from the type's QUODRA_JSON_FIELDS table.
  constexpr auto field = std::get<I>(base::FieldsOf<T>());
  Canon(out, v.*(field.member));
}
template <typename T, std::size_t I>
bool FieldEmpty(const T& v) {
  constexpr auto field = std::get<I>(base::FieldsOf<T>());
  // Only OmitEmpty fields can be left out. Always fields are written even when empty, just as the
  // JSON form writes them.
  return field.omitEmpty && base::IsEmptyJSON(v.*(field.member));
}

// The fields of record T in byte order of their keys.
template <typename T, std::size_t... I>
std::vector<FieldEntry<T>> SortedFields(std::index_sequence<I...>) {
  // The pack expansion makes one entry per field, in table order. The sort then puts them in key
  // order, which is the order a generic map of the record would iterate.
  std::vector<FieldEntry<T>> out{
      {std::get<I>(base::FieldsOf<T>()).key, &WriteField<T, I>, &FieldEmpty<T, I>}...};
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return out;
}

template <typename T>
void CanonMembers(std::string& out, const T& v, bool topLevel) {
  // The table is built once per T. A function-local static is initialised thread-safely, which
  // matters because records are hashed in parallel.
  static const std::vector<FieldEntry<T>> fields = SortedFields<T>(
      std::make_index_sequence<std::tuple_size_v<decltype(base::FieldsOf<T>())>>());
  out += '{';
  bool first = true;
  for (const auto& f : fields) {
    // Top-level times are dropped only for the record being hashed. Records nested inside it come
    // through Canon with topLevel false and keep theirs.
    if ((topLevel && IsTopLevelTime(f.key)) || f.empty(v)) continue;
    if (!first) out += ',';
    first = false;
    AppendString(out, f.key);
    out += ':';
    f.write(out, v);
  }
  out += '}';
}

template <typename T>
void Canon(std::string& out, const T& v) {
  static_assert(base::JsonRecord<T>, "no JSON form for this type");
  CanonMembers(out, v, false);
}

// The hash of one record: its canonical text without its top-level times.
template <typename T>
std::string RecordHash(const std::shared_ptr<T>& record) {
  // A null record hashes as "{}", the same text the generic overload and marshalSorted give for a
  // null value.
  if (!record) return Sha256Hex("{}");
  std::string text;
  text.reserve(4096);
  CanonMembers(text, *record, true);
  return Sha256Hex(text);
}

struct SnapshotKind {
  const char* resourceType;
  const char* what;  // in the hash error: "failed to calculate hash for <what> K"
};

template <typename T>
base::Error AddSnapshots(const ResourceSerializer& serializer, const GovernanceState& state,
                         const OptRecordMap<T>& records, const SnapshotKind& kind,
                         const SerializationOptions& options, const base::Time& now,
                         SnapshotMap& out) {
  // An absent map adds no snapshots and no error.
  if (!records) return {};
  std::vector<AnyRecord> all;
  all.reserve(records->size());
  // All records of the kind are hashed in one parallel batch. The second loop walks the same map
  // in the same order, so `index` pairs each result with its key.
  for (const auto& [key, record] : *records) all.emplace_back(record);
  auto hashes = serializer.calculateResourceHashes(all);
  std::size_t index = 0;
  for (const auto& [key, record] : *records) {
    auto& hash = hashes[index++];
    // The first failed hash stops the whole call. Snapshots already added for earlier kinds stay
    // in `out`.
    if (!hash.ok()) {
      return base::Error::Wrapf(hash.error(), "failed to calculate hash for {} {}", kind.what,
                                key);
    }
    ResourceSnapshot snap;
    snap.ResourceType = kind.resourceType;
    snap.ResourceName = key;
    snap.Hash = std::move(*hash);
    snap.State = AnyRecord(record);
    // Dependencies are looked up by the record's key alone, so records of different kinds that
    // share a name get the same list.
    if (state.Dependencies) {
      if (auto it = state.Dependencies->find(key); it != state.Dependencies->end()) {
        snap.Dependencies = it->second;
      }
    }
    if (options.IncludeMetadata) {
      SerializationMetadata meta;
      meta.Version = 1;
      if (record) {
        meta.CreatedAt = record->CreatedAt;
        meta.UpdatedAt = record->UpdatedAt;
        // Only data objects carry tags into the metadata; the other kinds get times and version 1
        // only.
        if constexpr (std::is_same_v<T, DataObjectState>) {
          if (record->Tags) meta.Tags = *record->Tags;
        }
      }
      snap.Metadata = std::move(meta);
    }
    snap.SnapshotTime = now;
    // Keys arrive in the source map's order, so each one is hinted at the end of `out`.
    out.emplace_hint(out.end(), key, std::move(snap));
  }
  return {};
}

base::Error CreateResourceSnapshots(const ResourceSerializer& serializer,
                                    const GovernanceState& state,
                                    const SerializationOptions& options,
                                    SerializedGovernanceState& out) {
  // One timestamp is shared by every snapshot of the call. Only these four kinds are filled here,
  // so the sync job, view and function snapshot maps stay empty.
  const base::Time now = base::Time::Now();
  QUODRA_RETURN_IF_ERROR(AddSnapshots(serializer, state, state.DataObjects,
                                      {kDataObjectResourceType, "data object"}, options, now,
                                      out.DataObjectSnapshots));
  QUODRA_RETURN_IF_ERROR(AddSnapshots(serializer, state, state.Implementations,
                                      {kImplementationResourceType, "implementation"}, options,
                                      now, out.ImplementationSnapshots));
  QUODRA_RETURN_IF_ERROR(AddSnapshots(serializer, state, state.PermissionSets,
                                      {kPermissionSetResourceType, "permission set"}, options,
                                      now, out.PermissionSnapshots));
  QUODRA_RETURN_IF_ERROR(AddSnapshots(serializer, state, state.EncryptionPolicies,
                                      {kEncryptionPolicyResourceType, "encryption policy"},
                                      options, now, out.EncryptionSnapshots));
  log::Info(
      "Created resource snapshots: %d data objects, %d implementations, %d permission sets, "
      "%d encryption policies",
      out.DataObjectSnapshots.size(), out.ImplementationSnapshots.size(),
      out.PermissionSnapshots.size(), out.EncryptionSnapshots.size());
  return {};
}

std::int64_t DependencyLevel(std::string_view resourceType) {
  // Data objects get level 0, implementations and permission sets level 1, and every other type
  // level 2. Only data object and implementation nodes are added below, so the levels seen are 0
  // and 1.
  if (resourceType == kDataObjectResourceType) return 0;
  if (resourceType == kImplementationResourceType || resourceType == kPermissionSetResourceType) {
    return 1;
  }
  return 2;
}

DependencyGraph BuildDependencyGraph(const GovernanceState& state) {
  DependencyGraph graph;
  std::map<std::string, std::size_t, std::less<>> index;
  auto addNodes = [&](const auto& records, const char* type) {
    if (!records) return;
    for (const auto& [key, record] : *records) {
      const std::size_t position = graph.Nodes.size();
      // Node IDs follow insertion position: all data objects first, then implementations, so IDs
      // depend on both maps' iteration order.
      graph.Nodes.push_back({fmt::format("node_{}", position), type, key, 0});
      index[key] = position;  // an implementation's node wins over a data object's
    }
  };
  addNodes(state.DataObjects, kDataObjectResourceType);
  addNodes(state.Implementations, kImplementationResourceType);
  if (state.Dependencies) {
    for (const auto& [name, deps] : *state.Dependencies) {
      auto from = index.find(name);
      if (from == index.end()) continue;
      // A dependency whose name, or whose target's name, has no node is skipped silently. Example:
      // with "orders" at position 1 and "customers" at 0, orders → customers gives the edge node_1
      // → node_0.
      for (const auto& dep : deps) {
        auto to = index.find(dep);
        if (to == index.end()) continue;
        graph.Edges.push_back(
            {graph.Nodes[from->second].ID, graph.Nodes[to->second].ID, "depends_on"});
      }
    }
  }
  // Levels are set in a pass after all nodes exist and come only from the node's type, not from
  // the edges.
  for (auto& node : graph.Nodes) node.Level = DependencyLevel(node.ResourceType);
  log::Debug("Built dependency graph with %d nodes and %d edges", graph.Nodes.size(),
             graph.Edges.size());
  return graph;
}

IntegrityCheck PerformIntegrityCheck(const GovernanceState& state) {
  IntegrityCheck check;
  check.TotalResources = state.GetResourceCount();
  check.HashAlgorithm = "SHA256";
  check.CheckTime = base::Time::Now();
  check.ConsistencyIssues = state.ValidateConsistency();
  if (state.Implementations) {
    for (const auto& [key, impl] : *state.Implementations) {
      if (!impl) continue;
      // A non-null implementation whose DataObject key is missing, or that sits beside an absent
      // data object map, gives one error. Null implementation entries are skipped.
      if (!state.DataObjects || !state.DataObjects->contains(impl->DataObject)) {
        check.ValidationErrors.push_back(fmt::format(
            "Implementation {} references non-existent data object {}", key, impl->DataObject));
      }
    }
  }
  return check;
}

template <typename T>
std::int64_t Count(const OptRecordMap<T>& m) {
  return m ? static_cast<std::int64_t>(m->size()) : 0;
}

}  // namespace

std::string marshalSorted(const base::Value& object) {
  std::string out;
  // A null value gives "{}" rather than "null", which matches RecordHash and calculateResourceHash
  // on null input.
  if (object.is_null()) return "{}";
  AppendCanonical(out, object);
  return out;
}

SerializationOptions DefaultSerializationOptions() {
  return SerializationOptions{.IncludeMetadata = true,
                              .IncludeHashes = true,
                              .IncludeDependencies = true,
                              .Format = "json",
                              .Version = "1.0"};
}

ResourceSerializer NewResourceSerializer() { return ResourceSerializer(); }

base::Result<std::string> ResourceSerializer::calculateResourceHash(
    const base::Value& record) const {
  std::string text;
  // Only a map or null can be hashed. For a map, its top-level time keys are left out, so the text
  // matches what RecordHash writes for the same record.
  if (record.is_null()) {
    text = "{}";
  } else if (record.is_map()) {
    text.reserve(1024);
    AppendMembers(text, record.as_map(), IsTopLevelTime);
  } else {
    return base::Error::Wrap(base::Error::New("a resource must be a JSON object"),
                             "failed to normalize resource for hashing");
  }
  return Sha256Hex(text);
}

base::Result<std::string> ResourceSerializer::calculateResourceHash(
    const AnyRecord& record) const {
  return std::visit([](const auto& r) -> base::Result<std::string> { return RecordHash(r); },
                    record);
}

std::vector<base::Result<std::string>> ResourceSerializer::calculateResourceHashes(
    const std::vector<AnyRecord>& records) const {
  // Each slot starts as an empty string and is written by exactly one index of the parallel loop,
  // so no two workers touch the same element.
  std::vector<base::Result<std::string>> out(records.size(), std::string());
  base::ParallelFor(records.size(),
                    [&](std::size_t i) { out[i] = calculateResourceHash(records[i]); });
  return out;
}

base::Result<std::string> ResourceSerializer::calculateStateHash(
    const GovernanceState& state) const {
  // The state hash covers only the data object names, the count of each of five kinds, and the
  // version. Changing a record's contents therefore leaves it unchanged.
  base::Value::List names;
  if (state.DataObjects) {
    for (const auto& [key, record] : *state.DataObjects) names.emplace_back(key);
  }
  base::Value::Map m;
  m.emplace("data_object_names", std::move(names));
  m.emplace("data_objects_count", Count(state.DataObjects));
  m.emplace("encryption_policies_count", Count(state.EncryptionPolicies));
  m.emplace("implementations_count", Count(state.Implementations));
  m.emplace("permission_sets_count", Count(state.PermissionSets));
  m.emplace("sync_jobs_count", Count(state.SyncJobs));
  m.emplace("version", state.Version);
  // The keys are inserted in the order the map keeps anyway. For one data object "a" the text
  // starts {"data_object_names":["a"],"data_objects_count":1,.
  return Sha256Hex(marshalSorted(base::Value(std::move(m))));
}

base::Result<SerializedGovernanceState> ResourceSerializer::Build(
    const GovernanceState& state, const SerializationOptions& options) const {
  log::Debug("Serializing governance state with options: %+v", OptionsText(options));
  SerializedGovernanceState out;
  out.Version = options.Version;
  out.SerializationTime = base::Time::Now();
  out.ResourceCount = state.GetResourceCount();
  // Dependencies are copied whatever the options say. The snapshots, graph and integrity check are
  // each built only when their own option is set, but the state hash is always computed.
  out.ResourceDependencies = state.Dependencies;
  if (options.IncludeHashes) {
    if (base::Error err = CreateResourceSnapshots(*this, state, options, out)) {
      return base::Error::Wrap(err, "failed to create resource snapshots");
    }
  }
  if (options.IncludeDependencies) out.DependencyGraph = BuildDependencyGraph(state);
  auto stateHash = calculateStateHash(state);
  if (!stateHash.ok()) return base::Error::Wrap(stateHash.error(), "failed to calculate state hash");
  out.StateHash = std::move(*stateHash);
  if (options.IncludeMetadata) out.IntegrityCheck = PerformIntegrityCheck(state);
  return out;
}

base::Result<std::string> ResourceSerializer::SerializeWithOptions(
    const GovernanceState& state, const SerializationOptions& options) const {
  QUODRA_ASSIGN_OR_RETURN(SerializedGovernanceState out, Build(state, options));
  // Any Format other than "compact", "json" included, is written with two-space indentation.
  return EncodeSerializedGovernanceState(out, options.Format == "compact" ? -1 : 2);
}

base::Result<SerializedGovernanceState> ResourceSerializer::DeserializeEnhanced(
    std::string_view data) const {
  // Snapshot states come back as RawState text, and each kind's snapshot map is decoded on several
  // threads.
  auto out = base::DecodeText<SerializedGovernanceState>(data);
  if (!out.ok()) {
    return base::Error::Wrap(out.error(), "failed to deserialize enhanced governance state");
  }
  log::Info(
      "Deserialized enhanced governance state version %s with %d resources (integrity check: %t)",
      out->Version, out->ResourceCount, out->IntegrityCheck.has_value());
  return out;
}

}  // namespace quodra::state
