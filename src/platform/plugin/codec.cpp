/*
 * Encodes the records of plug-in calls as MessagePack maps and decodes them back. RecordWriter
 * packs each field's value into a byte string of its own as the field is written. Finish then
 * writes a map header and puts the names between those byte strings, so nested records and record
 * lists are spliced in as bytes that are already encoded. Values of any kind go through PackTagged
 * and DecodeTagged as [tag, payload] pairs, and a list's tag is kListOf plus its element tag.
 * RecordReader::Parse unpacks the whole buffer once, under size and depth limits, into a State
 * that every nested reader shares; that State keeps the buffer alive and holds the first error any
 * of those readers records.
 */
#include "platform/plugin/codec.h"

#include <cstdint>
#include <exception>
#include <limits>

#include <msgpack.hpp>

namespace quodra::platform::plugin {

namespace {

// The kind tag in front of every value of any kind: [tag, payload].
enum Tag : std::uint64_t {
  // These numbers are written on the wire, and DecodeScalar and DecodeTagged read them back, so
  // both ends must agree on every value.
  kNil = 0,
  kBool = 1,
  kInt = 2,  // word-size signed
  kInt8 = 3,
  kInt16 = 4,
  kInt32 = 5,
  kInt64 = 6,
  kUint = 7,  // word-size unsigned
  kUint8 = 8,
  kUint16 = 9,
  kUint32 = 10,
  kUint64 = 11,
  kFloat32 = 12,
  kFloat64 = 13,
  kComplex64 = 14,
  kComplex128 = 15,
  kString = 16,
  // A list: kListOf + the scalar tag of its elements. kListOf alone is an
  // empty list whose element kind is unknown.
  kListOf = 32,
  // Must stay above kListOf plus every scalar tag, because DecodeTagged treats each tag in
  // [kListOf, kMap) as a list: for example 32 + 16 = 48 is a list of texts.
  kMap = 64,
};

// Records nest a few levels; anything deeper is not ours.
constexpr std::size_t kMaxDepth = 32;

// The packer's output: appends to a string.
struct StringBuffer {
  // Grows with each packer write; Packed and Finish move the bytes out when done.
  std::string data;
  void write(const char* p, std::size_t n) { data.append(p, n); }
};
using Packer = msgpack::packer<StringBuffer>;

// A MessagePack text: a header carrying the length, then the raw bytes with no terminator.
void PackStr(Packer& pk, std::string_view s) {
  pk.pack_str(static_cast<std::uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
}

void PackBin(Packer& pk, std::string_view s) {
  pk.pack_bin(static_cast<std::uint32_t>(s.size()));
  pk.pack_bin_body(s.data(), static_cast<std::uint32_t>(s.size()));
}

// Used only in error messages. Int is named "int64" because PackTagged always tags it kInt64.
const char* KindName(base::Value::Kind k) {
  switch (k) {
    case base::Value::Kind::Null: return "null";
    case base::Value::Kind::Bool: return "bool";
    case base::Value::Kind::Int: return "int64";
    case base::Value::Kind::Uint: return "uint64";
    case base::Value::Kind::Double: return "float64";
    case base::Value::Kind::String: return "string";
    case base::Value::Kind::Bytes: return "bytes";
    case base::Value::Kind::List: return "list";
    case base::Value::Kind::Map: return "map";
  }
  return "unknown";
}

// The tag of a kind that may stand in a list; 0 for the others.
std::uint64_t ScalarTag(base::Value::Kind k) {
  switch (k) {
    case base::Value::Kind::Bool: return kBool;
    // Every Int is tagged as 64-bit, so a value decoded from a kInt8 pair goes back out tagged
    // kInt64 (6), not kInt8 (3).
    case base::Value::Kind::Int: return kInt64;
    case base::Value::Kind::Uint: return kUint64;
    case base::Value::Kind::Double: return kFloat64;
    case base::Value::Kind::String: return kString;
    default: return 0;
  }
}

// Writes only the payload, with no tag. The default nil branch is never reached from PackTagged,
// which sends only kinds that ScalarTag accepts here.
void PackScalar(Packer& pk, const base::Value& v) {
  switch (v.kind()) {
    case base::Value::Kind::Bool:
      if (v.as_bool()) {
        pk.pack_true();
      } else {
        pk.pack_false();
      }
      break;
    case base::Value::Kind::Int: pk.pack_int64(v.as_int()); break;
    case base::Value::Kind::Uint: pk.pack_uint64(v.as_uint()); break;
    case base::Value::Kind::Double: pk.pack_double(v.as_double()); break;
    case base::Value::Kind::String: PackStr(pk, v.as_string()); break;
    default: pk.pack_nil(); break;
  }
}

// The single wording for kinds the protocol refuses, shared by the encoding and decoding paths.
base::Error NotCarried(std::string_view what) {
  return base::Error::Format("{} is not carried by the plug-in protocol", what);
}

// Packs `v` as [tag, payload], or fails for a kind that is not carried. On
// failure the buffer holds a partial value: callers pack into a buffer of
// their own and drop it.
base::Error PackTagged(Packer& pk, const base::Value& v, bool allowMap) {
  using K = base::Value::Kind;
  switch (v.kind()) {
    case K::Null:
      pk.pack_array(2);
      pk.pack_uint64(kNil);
      pk.pack_nil();
      return {};
    case K::Bool:
    case K::Int:
    case K::Uint:
    case K::Double:
    case K::String:
      pk.pack_array(2);
      pk.pack_uint64(ScalarTag(v.kind()));
      PackScalar(pk, v);
      return {};
    // Packed as a MessagePack bin under tag kListOf + kUint8 = 40; DecodeTagged turns that back
    // into Bytes.
    case K::Bytes: {
      const auto& b = v.as_bytes();
      pk.pack_array(2);
      pk.pack_uint64(kListOf + kUint8);
      PackBin(pk, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      return {};
    }
    case K::List: {
      const auto& list = v.as_list();
      // Stays 0 for an empty list, which is therefore tagged kListOf alone (32). Decoding accepts
      // that tag only with an empty payload.
      std::uint64_t elem = 0;
      for (std::size_t i = 0; i < list.size(); ++i) {
        std::uint64_t t = ScalarTag(list[i].kind());
        if (t == 0) {
          return NotCarried(fmt::format("a list holding a {} value", KindName(list[i].kind())));
        }
        // Each tag is compared with the one before it, so all tags equal the first. For [1, "a"],
        // the tags 6 and 16 differ and the error reads "a list of mixed kinds (int64 and string)".
        // A bad list is refused before anything is packed.
        if (i > 0 && t != elem) {
          return NotCarried(fmt::format("a list of mixed kinds ({} and {})",
                                        KindName(list[0].kind()), KindName(list[i].kind())));
        }
        elem = t;
      }
      pk.pack_array(2);
      pk.pack_uint64(kListOf + elem);
      pk.pack_array(static_cast<std::uint32_t>(list.size()));
      for (const auto& e : list) PackScalar(pk, e);
      return {};
    }
    case K::Map: {
      // Map values are packed with allowMap false, so maps nest at most one level deep.
      if (!allowMap) return NotCarried("a nested map");
      const auto& map = v.as_map();
      pk.pack_array(2);
      pk.pack_uint64(kMap);
      pk.pack_map(static_cast<std::uint32_t>(map.size()));
      for (const auto& [key, value] : map) {
        PackStr(pk, key);
        // The error names the key, e.g. value of "opts": a nested map.
        if (base::Error err = PackTagged(pk, value, false)) {
          return base::Error::Wrapf(err, "value of \"{}\"", key);
        }
      }
      return {};
    }
  }
  // Reached only for a Kind value the switch above does not list.
  return NotCarried("a value of unknown kind");
}

// ---- decoding ----

using Obj = msgpack::object;
namespace mt = msgpack::type;

// RecordReader keeps its msgpack objects behind const void*, which keeps MessagePack types out of
// codec.h; this recovers the real type.
const Obj& AsObj(const void* p) { return *static_cast<const Obj*>(p); }

// Points into the unpacked data, which refers into State's buffer, so the view is valid only while
// that buffer lives.
std::string_view StrOf(const Obj& o) { return std::string_view(o.via.str.ptr, o.via.str.size); }

// A decoded scalar of tag `tag`, or an error naming what is wrong.
base::Result<base::Value> DecodeScalar(std::uint64_t tag, const Obj& o) {
  // MessagePack puts every non-negative integer in POSITIVE_INTEGER (u64), so the upper bound is
  // checked before the cast. With kInt8, 200 fails on hi and -129 fails on lo.
  auto signedIn = [&](std::int64_t lo, std::int64_t hi) -> base::Result<base::Value> {
    if (o.type == mt::POSITIVE_INTEGER) {
      if (o.via.u64 > static_cast<std::uint64_t>(hi)) {
        return base::Error::New("integer out of range");
      }
      return base::Value(static_cast<std::int64_t>(o.via.u64));
    }
    if (o.type == mt::NEGATIVE_INTEGER) {
      if (o.via.i64 < lo) return base::Error::New("integer out of range");
      return base::Value(o.via.i64);
    }
    return base::Error::New("expected an integer");
  };
  // A negative number fails here as the wrong type, not as out of range.
  auto unsignedIn = [&](std::uint64_t hi) -> base::Result<base::Value> {
    if (o.type != mt::POSITIVE_INTEGER) return base::Error::New("expected an unsigned integer");
    if (o.via.u64 > hi) return base::Error::New("integer out of range");
    return base::Value(o.via.u64);
  };
  using L = std::numeric_limits<std::int64_t>;
  switch (tag) {
    case kNil:
      if (o.type != mt::NIL) return base::Error::New("expected null");
      return base::Value();
    case kBool:
      if (o.type != mt::BOOLEAN) return base::Error::New("expected a boolean");
      return base::Value(o.via.boolean);
    case kInt:
    // The word-size tag kInt is read with the full 64-bit range, the same as kInt64.
    case kInt64: return signedIn(L::min(), L::max());
    case kInt8: return signedIn(INT8_MIN, INT8_MAX);
    case kInt16: return signedIn(INT16_MIN, INT16_MAX);
    case kInt32: return signedIn(INT32_MIN, INT32_MAX);
    case kUint:
    case kUint64: return unsignedIn(UINT64_MAX);
    case kUint8: return unsignedIn(UINT8_MAX);
    case kUint16: return unsignedIn(UINT16_MAX);
    case kUint32: return unsignedIn(UINT32_MAX);
    case kFloat32:
    case kFloat64:
      // msgpack-c stores both float widths in via.f64; no range check is made for kFloat32.
      if (o.type == mt::FLOAT32 || o.type == mt::FLOAT64) return base::Value(o.via.f64);
      // MessagePack writes a whole-valued float as an integer.
      if (o.type == mt::POSITIVE_INTEGER) return base::Value(static_cast<double>(o.via.u64));
      if (o.type == mt::NEGATIVE_INTEGER) return base::Value(static_cast<double>(o.via.i64));
      return base::Error::New("expected a float");
    case kComplex64:
    // Never produced by PackTagged; meeting one on input is always an error.
    case kComplex128: return NotCarried("a complex number");
    case kString:
      if (o.type != mt::STR) return base::Error::New("expected a text");
      return base::Value(std::string(StrOf(o)));
    default: return base::Error::Format("unknown value kind {}", tag);
  }
}

// Accepts only a two-element array whose first element is a non-negative integer tag; anything
// else is refused before the payload is looked at.
base::Result<base::Value> DecodeTagged(const Obj& o, bool allowMap) {
  if (o.type != mt::ARRAY || o.via.array.size != 2 ||
      o.via.array.ptr[0].type != mt::POSITIVE_INTEGER) {
    return base::Error::New("expected a [kind, value] pair");
  }
  std::uint64_t tag = o.via.array.ptr[0].via.u64;
  const Obj& payload = o.via.array.ptr[1];
  if (tag == kMap) {
    if (!allowMap) return NotCarried("a nested map");
    if (payload.type != mt::MAP) return base::Error::New("expected a map");
    base::Value::Map out;
    // A duplicate key overwrites the earlier one in out, so the last occurrence wins.
    for (std::uint32_t i = 0; i < payload.via.map.size; ++i) {
      const auto& kv = payload.via.map.ptr[i];
      if (kv.key.type != mt::STR) return base::Error::New("expected text keys");
      auto v = DecodeTagged(kv.val, false);
      if (!v.ok()) return base::Error::Wrapf(v.error(), "value of \"{}\"", StrOf(kv.key));
      out[std::string(StrOf(kv.key))] = std::move(*v);
    }
    return base::Value(std::move(out));
  }
  // Tags 32 to 63 are lists. The element tag is the difference, e.g. 33 - 32 = 1 is a list of
  // booleans.
  if (tag >= kListOf && tag < kMap) {
    std::uint64_t elem = tag - kListOf;
    // A bin payload is accepted only for byte lists, which is the form PackTagged writes for
    // Bytes.
    if ((elem == kUint8) && payload.type == mt::BIN) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(payload.via.bin.ptr);
      return base::Value(base::Value::Bytes(p, p + payload.via.bin.size));
    }
    if (payload.type != mt::ARRAY) return base::Error::New("expected a list");
    // A bare kListOf means the element kind is unknown, so only an empty array makes sense with
    // it.
    if (elem == 0 && payload.via.array.size != 0) {
      return base::Error::New("a list without an element kind must be empty");
    }
    // An array of numbers in 0..255 also becomes Bytes, so the receiver cannot tell which of the
    // two forms was sent.
    if (elem == kUint8) {
      base::Value::Bytes bytes;
      for (std::uint32_t i = 0; i < payload.via.array.size; ++i) {
        auto v = DecodeScalar(kUint8, payload.via.array.ptr[i]);
        if (!v.ok()) return v.error();
        bytes.push_back(static_cast<std::uint8_t>(v->as_uint()));
      }
      return base::Value(std::move(bytes));
    }
    // Every element is checked against the element tag. Under tag 52 (element 20) a non-empty list
    // fails with "unknown value kind 20", but an empty one decodes as an empty list.
    base::Value::List list;
    list.reserve(payload.via.array.size);
    for (std::uint32_t i = 0; i < payload.via.array.size; ++i) {
      auto v = DecodeScalar(elem, payload.via.array.ptr[i]);
      if (!v.ok()) return base::Error::Wrapf(v.error(), "element {}", i);
      list.push_back(std::move(*v));
    }
    return base::Value(std::move(list));
  }
  // Any other tag, including ones above kMap such as 65, goes to DecodeScalar, which rejects the
  // unknown ones.
  return DecodeScalar(tag, payload);
}

}  // namespace

// ---- RecordWriter ----

namespace {

// Encodes one value into a fresh buffer and returns its bytes, so a field whose packing fails can
// be dropped without touching fields_.
template <typename F>
std::string Packed(F&& f) {
  StringBuffer buf;
  Packer pk(buf);
  f(pk);
  return std::move(buf.data);
}

}  // namespace

void RecordWriter::Text(std::string_view name, std::string_view value) {
  // An empty text is left out; RecordReader::Text returns an empty string for a missing field, so
  // the receiver gets the same value.
  if (value.empty()) return;
  fields_.emplace_back(name, Packed([&](Packer& pk) { PackStr(pk, value); }));
}

void RecordWriter::Bool(std::string_view name, bool value) {
  // Only true is written; a missing field reads back as false.
  if (!value) return;
  fields_.emplace_back(name, Packed([](Packer& pk) { pk.pack_true(); }));
}

void RecordWriter::Bytes(std::string_view name, std::string_view value) {
  if (value.empty()) return;
  fields_.emplace_back(name, Packed([&](Packer& pk) { PackBin(pk, value); }));
}

void RecordWriter::TextList(std::string_view name, const std::vector<std::string>& value) {
  if (value.empty()) return;
  fields_.emplace_back(name, Packed([&](Packer& pk) {
    pk.pack_array(static_cast<std::uint32_t>(value.size()));
    for (const auto& s : value) PackStr(pk, s);
  }));
}

// Null is left out, and RecordReader::Any returns null for a missing field. On error the packed
// bytes are discarded, so fields_ is unchanged.
base::Error RecordWriter::Any(std::string_view name, const base::Value& value, bool allowTopMap) {
  if (value.is_null()) return {};
  base::Error err;
  std::string packed = Packed([&](Packer& pk) { err = PackTagged(pk, value, allowTopMap); });
  if (err) return err;
  fields_.emplace_back(name, std::move(packed));
  return {};
}

// Writes a plain map header whose values are tagged pairs. This is not a [kMap, map] pair like Any
// with allowTopMap, and RecordReader::AnyMap expects exactly this form.
base::Error RecordWriter::AnyMap(std::string_view name, const base::Value::Map& value) {
  if (value.empty()) return {};
  base::Error err;
  std::string packed = Packed([&](Packer& pk) {
    pk.pack_map(static_cast<std::uint32_t>(value.size()));
    for (const auto& [key, v] : value) {
      PackStr(pk, key);
      if (base::Error e = PackTagged(pk, v, false)) {
        err = base::Error::Wrapf(e, "value of \"{}\"", key);
        // This leaves only the lambda. The partly packed string is then dropped by the error check
        // below.
        return;
      }
    }
  });
  if (err) return err;
  fields_.emplace_back(name, std::move(packed));
  return {};
}

// Rows may differ in length; every cell is a tagged pair and may not be a map.
base::Error RecordWriter::AnyRows(std::string_view name,
                                  const std::vector<std::vector<base::Value>>& rows) {
  if (rows.empty()) return {};
  base::Error err;
  std::string packed = Packed([&](Packer& pk) {
    pk.pack_array(static_cast<std::uint32_t>(rows.size()));
    for (std::size_t r = 0; r < rows.size(); ++r) {
      pk.pack_array(static_cast<std::uint32_t>(rows[r].size()));
      for (std::size_t c = 0; c < rows[r].size(); ++c) {
        if (base::Error e = PackTagged(pk, rows[r][c], false)) {
          err = base::Error::Wrapf(e, "row {} column {}", r, c);
          return;
        }
      }
    }
  });
  if (err) return err;
  fields_.emplace_back(name, std::move(packed));
  return {};
}

// Always written, even with no fields, so the reader's Record returns a present, empty record
// rather than nullopt.
void RecordWriter::Record(std::string_view name, const RecordWriter& record) {
  fields_.emplace_back(name, record.Finish());
}

void RecordWriter::RecordList(std::string_view name, const std::vector<RecordWriter>& records) {
  if (records.empty()) return;
  // Only the array header is packed here. Each record's Finish bytes are appended after it, and a
  // header for N elements followed by N encoded maps forms a valid array.
  std::string packed =
      Packed([&](Packer& pk) { pk.pack_array(static_cast<std::uint32_t>(records.size())); });
  for (const auto& r : records) packed += r.Finish();
  fields_.emplace_back(name, std::move(packed));
}

// Const and rebuilt on each call, so it can be called more than once. The map count includes
// duplicate names, and each value's bytes are copied raw after its name.
std::string RecordWriter::Finish() const {
  StringBuffer buf;
  Packer pk(buf);
  pk.pack_map(static_cast<std::uint32_t>(fields_.size()));
  for (const auto& [name, value] : fields_) {
    PackStr(pk, name);
    buf.data += value;
  }
  return std::move(buf.data);
}

// ---- RecordReader ----

struct RecordReader::State {
  // The unpack callback makes texts and bins point into this buffer instead of copying them, so
  // the buffer must live as long as the handle and every reader.
  std::shared_ptr<const std::string> buffer;  // the bytes the objects refer to
  // Owns the memory of the decoded object tree that each reader's object_ points into.
  msgpack::object_handle handle;
  // The first error set by Fail on any reader sharing this state; later failures leave it
  // unchanged.
  base::Error error;
};

// Wraps the data in a shared buffer and parses all of it.
base::Result<RecordReader> RecordReader::Parse(std::string data) {
  auto buffer = std::make_shared<const std::string>(std::move(data));
  std::size_t size = buffer->size();
  return Parse(std::move(buffer), 0, size);
}

base::Result<RecordReader> RecordReader::Parse(std::shared_ptr<const std::string> buffer,
                                               std::size_t offset, std::size_t length) {
  // Written as length > size - offset so that the sum offset + length cannot overflow: offset 10
  // with length SIZE_MAX is refused rather than wrapping around.
  if (offset > buffer->size() || length > buffer->size() - offset) {
    return base::Error::New("record lies outside its buffer");
  }
  auto state = std::make_shared<State>();
  state->buffer = std::move(buffer);
  const char* data = state->buffer->data() + offset;
  // Every element takes at least one byte, so no count may exceed the length:
  // a short, hostile record cannot make the decoder reserve huge lists.
  msgpack::unpack_limit limit(length, length, length, length, length, kMaxDepth);
  try {
    std::size_t off = 0;
    // Texts and byte strings refer into the shared buffer instead of being copied.
    auto reference = [](mt::object_type, std::size_t, void*) { return true; };
    state->handle = msgpack::unpack(data, length, off, reference, nullptr, limit);
    // off is the number of bytes consumed. A record must fill its range exactly, so a second value
    // after the map is refused.
    if (off != length) return base::Error::New("invalid record: trailing data after the record");
  } catch (const std::exception& e) {
    return base::Error::Format("invalid record: {}", e.what());
  }
  const Obj& root = state->handle.get();
  if (root.type != mt::MAP) return base::Error::New("invalid record: not a map");
  return RecordReader(state, &root);
}

// Scans every entry without stopping early, so with duplicate names the last match wins. Non-text
// keys are skipped, and an explicit nil counts as missing.
const void* RecordReader::Field(std::string_view name) const {
  const Obj& o = AsObj(object_);
  const Obj* found = nullptr;
  for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
    const auto& kv = o.via.map.ptr[i];
    if (kv.key.type == mt::STR && StrOf(kv.key) == name) found = &kv.val;
  }
  if (found != nullptr && found->type == mt::NIL) return nullptr;
  return found;
}

// state_ is shared, so a failure in a nested reader also shows through the parent's error().
void RecordReader::Fail(std::string_view name, std::string_view what) const {
  if (!state_->error) state_->error = base::Error::Format("field {}: {}", name, what);
}

std::string RecordReader::Text(std::string_view name) const {
  const void* f = Field(name);
  if (f == nullptr) return {};
  if (AsObj(f).type != mt::STR) {
    Fail(name, "expected a text");
    return {};
  }
  return std::string(StrOf(AsObj(f)));
}

bool RecordReader::Bool(std::string_view name) const {
  const void* f = Field(name);
  if (f == nullptr) return false;
  if (AsObj(f).type != mt::BOOLEAN) {
    Fail(name, "expected a boolean");
    return false;
  }
  return AsObj(f).via.boolean;
}

std::string RecordReader::Bytes(std::string_view name) const {
  const void* f = Field(name);
  if (f == nullptr) return {};
  const Obj& o = AsObj(f);
  // Accepts a text as well as a bin, copying its bytes either way.
  if (o.type == mt::BIN) return std::string(o.via.bin.ptr, o.via.bin.size);
  if (o.type == mt::STR) return std::string(StrOf(o));
  Fail(name, "expected bytes");
  return {};
}

std::vector<std::string> RecordReader::TextList(std::string_view name) const {
  const void* f = Field(name);
  if (f == nullptr) return {};
  const Obj& o = AsObj(f);
  if (o.type != mt::ARRAY) {
    Fail(name, "expected a list of texts");
    return {};
  }
  std::vector<std::string> out;
  out.reserve(o.via.array.size);
  // One element that is not a text discards the whole list and records an error.
  for (std::uint32_t i = 0; i < o.via.array.size; ++i) {
    if (o.via.array.ptr[i].type != mt::STR) {
      Fail(name, "expected a list of texts");
      return {};
    }
    out.emplace_back(StrOf(o.via.array.ptr[i]));
  }
  return out;
}

// A missing field yields null, the same value the writer leaves out.
base::Value RecordReader::Any(std::string_view name, bool allowTopMap) const {
  const void* f = Field(name);
  if (f == nullptr) return {};
  auto v = DecodeTagged(AsObj(f), allowTopMap);
  if (!v.ok()) {
    Fail(name, v.error().message());
    return {};
  }
  return std::move(*v);
}

// Expects the untagged map written by RecordWriter::AnyMap; map values may not be maps themselves.
base::Value::Map RecordReader::AnyMap(std::string_view name) const {
  const void* f = Field(name);
  if (f == nullptr) return {};
  const Obj& o = AsObj(f);
  if (o.type != mt::MAP) {
    Fail(name, "expected a map");
    return {};
  }
  base::Value::Map out;
  for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
    const auto& kv = o.via.map.ptr[i];
    if (kv.key.type != mt::STR) {
      Fail(name, "expected text keys");
      return {};
    }
    auto v = DecodeTagged(kv.val, false);
    if (!v.ok()) {
      Fail(name, fmt::format("value of \"{}\": {}", StrOf(kv.key), v.error().message()));
      return {};
    }
    out[std::string(StrOf(kv.key))] = std::move(*v);
  }
  return out;
}

// A single bad row or cell discards all rows; the error names the row and column.
std::vector<std::vector<base::Value>> RecordReader::AnyRows(std::string_view name) const {
  const void* f = Field(name);
  if (f == nullptr) return {};
  const Obj& o = AsObj(f);
  if (o.type != mt::ARRAY) {
    Fail(name, "expected a list of rows");
    return {};
  }
  std::vector<std::vector<base::Value>> rows;
  rows.reserve(o.via.array.size);
  for (std::uint32_t r = 0; r < o.via.array.size; ++r) {
    const Obj& row = o.via.array.ptr[r];
    if (row.type != mt::ARRAY) {
      Fail(name, "expected a list of rows");
      return {};
    }
    std::vector<base::Value> cells;
    cells.reserve(row.via.array.size);
    for (std::uint32_t c = 0; c < row.via.array.size; ++c) {
      auto v = DecodeTagged(row.via.array.ptr[c], false);
      if (!v.ok()) {
        Fail(name, fmt::format("row {} column {}: {}", r, c, v.error().message()));
        return {};
      }
      cells.push_back(std::move(*v));
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

// The nested reader shares state_, so it keeps the buffer alive and reports into the same error.
std::optional<RecordReader> RecordReader::Record(std::string_view name) const {
  const void* f = Field(name);
  if (f == nullptr) return std::nullopt;
  if (AsObj(f).type != mt::MAP) {
    Fail(name, "expected a record");
    return std::nullopt;
  }
  return RecordReader(state_, f);
}

std::vector<RecordReader> RecordReader::RecordList(std::string_view name) const {
  const void* f = Field(name);
  if (f == nullptr) return {};
  const Obj& o = AsObj(f);
  if (o.type != mt::ARRAY) {
    Fail(name, "expected a list of records");
    return {};
  }
  std::vector<RecordReader> out;
  // Any element that is not a map empties the whole result and records an error.
  for (std::uint32_t i = 0; i < o.via.array.size; ++i) {
    if (o.via.array.ptr[i].type != mt::MAP) {
      Fail(name, "expected a list of records");
      return {};
    }
    out.push_back(RecordReader(state_, &o.via.array.ptr[i]));
  }
  return out;
}

// Includes failures of nested readers, because they share the same State.
base::Error RecordReader::error() const { return state_->error; }

}  // namespace quodra::platform::plugin
