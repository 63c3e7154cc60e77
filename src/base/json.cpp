#include "base/json.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/format.h"
#include "base/large_buffer.h"
#include "base/strings.h"

namespace quodra::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Bytes written as they are: printable ASCII other than the quote, the
// backslash and the three HTML characters.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

#if defined(__SSE2__)
// A flag per byte of `x` that is special: a control byte, a non-ASCII byte
// or one of the five escaped characters.
[[gnu::always_inline]] inline unsigned SpecialMask(__m128i x) {
  // As signed bytes, the control bytes and every non-ASCII one are below 0x20.
  const __m128i special =
      _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(x, _mm_set1_epi8('"'))),
                   _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(x, _mm_set1_epi8('<'))),
                                _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('>')), _mm_cmpeq_epi8(x, _mm_set1_epi8('&')))));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}

template <typename W>
[[gnu::always_inline]] inline W Load(const char* p) {
  W x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// The end of the run of plain bytes that starts at `p`. A string shorter
// than 16 bytes is read as two words, the second overlapping the first, so
// that a key or a short value costs two loads and one test; longer ones 16
// bytes at a time, the last 16 overlapping the bytes already found plain.
[[gnu::always_inline]] inline const char* SkipPlain(const char* p, const char* end) {
  const auto n = static_cast<std::size_t>(end - p);
  if (n >= 16) {
    for (; end - p >= 16; p += 16) {
      if (const unsigned mask = SpecialMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))) {
        return p + std::countr_zero(mask);
      }
    }
    if (p == end) return p;
    const unsigned mask = SpecialMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16)));
    return mask == 0 ? end : end - 16 + std::countr_zero(mask);
  }
  if (n >= 8) {
    const unsigned mask = SpecialMask(_mm_set_epi64x(Load<std::int64_t>(end - 8), Load<std::int64_t>(p)));
    if ((mask & 0xFF) != 0) return p + std::countr_zero(mask);
    return mask == 0 ? end : end - 8 + std::countr_zero(mask >> 8);
  }
  if (n >= 4) {
    const std::uint64_t words = Load<std::uint32_t>(p) | std::uint64_t{Load<std::uint32_t>(end - 4)} << 32;
    // The upper half of the register holds zeros, which would count as
    // control bytes: only the low eight flags count.
    const unsigned mask = SpecialMask(_mm_cvtsi64_si128(static_cast<std::int64_t>(words))) & 0xFF;
    if ((mask & 0xF) != 0) return p + std::countr_zero(mask);
    return mask == 0 ? end : end - 4 + std::countr_zero(mask >> 4);
  }
  while (p < end && kPlain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}
#else
const char* SkipPlain(const char* p, const char* end) {
  while (p < end && kPlain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}
#endif

// Copies a run of `n` bytes: short runs as two loads and two stores, the
// second overlapping the first, rather than through a call.
[[gnu::always_inline]] inline void CopyRun(char* to, const char* from, std::size_t n) {
  if (n >= 8 && n <= 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else {
    std::memcpy(to, from, n);
  }
}

// Writes the escape of the byte or character at `p` (which is not plain)
// to `out`, at most six bytes; returns the number of input bytes it took
// and sets `written`.
std::size_t Escape(const char* p, const char* end, char* out, std::size_t& written) {
  const auto b = static_cast<unsigned char>(*p);
  if (b < 0x80) {
    const char* e = nullptr;
    switch (b) {
      case '"': e = "\\\""; break;
      case '\\': e = "\\\\"; break;
      case '\b': e = "\\b"; break;
      case '\f': e = "\\f"; break;
      case '\n': e = "\\n"; break;
      case '\r': e = "\\r"; break;
      case '\t': e = "\\t"; break;
      default:
        // Other control bytes and '<' '>' '&'.
        std::memcpy(out, "\\u00", 4);
        out[4] = kLowerHex[b >> 4];
        out[5] = kLowerHex[b & 0xF];
        written = 6;
        return 1;
    }
    out[0] = e[0];
    out[1] = e[1];
    written = 2;
    return 1;
  }
  int size;
  const char32_t r = DecodeRune(std::string_view(p, static_cast<std::size_t>(end - p)), size);
  if (r == 0x2028 || r == 0x2029) {
    std::memcpy(out, r == 0x2028 ? "\\u2028" : "\\u2029", 6);
    written = 6;
  } else if (r == 0xFFFD && size == 1) {
    std::memcpy(out, "\xef\xbf\xbd", 3);  // an invalid byte becomes U+FFFD
    written = 3;
  } else {
    std::memcpy(out, p, static_cast<std::size_t>(size));
    written = static_cast<std::size_t>(size);
  }
  return static_cast<std::size_t>(size);
}

// Bytes as standard base64 text.
std::string Base64(const std::vector<std::uint8_t>& data) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

template <typename J>
void WriteTree(JsonWriter& w, const J& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded:
      return w.Null();
    case T::boolean:
      return w.Bool(j.template get<bool>());
    case T::number_integer:
      return w.Int(j.template get<std::int64_t>());
    case T::number_unsigned:
      return w.Uint(j.template get<std::uint64_t>());
    case T::number_float:
      return w.Double(j.template get<double>());
    case T::string:
      return w.String(j.template get_ref<const std::string&>());
    case T::binary:
      return w.String(Base64(j.get_binary()));
    case T::array:
      w.BeginArray();
      for (const auto& element : j) WriteTree(w, element);
      return w.EndArray();
    case T::object:
      w.BeginObject();
      for (auto it = j.begin(); it != j.end(); ++it) {
        w.Key(it.key());
        WriteTree(w, it.value());
      }
      return w.EndObject();
  }
}

template <typename J>
Value FromJSONImpl(const J& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded:
      return Value();
    case T::boolean:
      return Value(j.template get<bool>());
    case T::number_integer:
      return Value(j.template get<std::int64_t>());
    case T::number_unsigned: {
      const auto u = j.template get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value(static_cast<std::int64_t>(u));
      }
      return Value(u);
    }
    case T::number_float:
      return Value(j.template get<double>());
    case T::string:
      return Value(j.template get<std::string>());
    case T::binary:
      return Value(Value::Bytes(j.get_binary().begin(), j.get_binary().end()));
    case T::array: {
      Value::List list;
      list.reserve(j.size());
      for (const auto& element : j) list.push_back(FromJSONImpl(element));
      return Value(std::move(list));
    }
    case T::object: {
      Value::Map map;
      for (auto it = j.begin(); it != j.end(); ++it) {
        map.insert_or_assign(it.key(), FromJSONImpl(it.value()));
      }
      return Value(std::move(map));
    }
  }
  return Value();
}

}  // namespace

// Room is made ahead in steps of at least this much (within the capacity
// the text already has), so that growing is rare and the bytes it clears
// stay in the cache until they are written.
constexpr std::size_t kRoomStep = 16 * 1024;

void JsonWriter::Grow(std::size_t n) {
  if (open_) {
    out_.resize(pos_);
  } else {
    pos_ = out_.size();
    open_ = true;
  }
  MakeRoom(out_, n);
  out_.resize(pos_ + std::max(n, std::min(kRoomStep, out_.capacity() - pos_)));
  lim_ = out_.size();
}

void JsonWriter::Settle() {
  out_.resize(pos_);
  pos_ = lim_ = 0;
  open_ = false;
}

void JsonWriter::NewLine(std::size_t depth) {
  const std::size_t blanks = static_cast<std::size_t>(indent_) * depth;
  char* p = Room(1 + blanks);
  *p = '\n';
  std::memset(p + 1, ' ', blanks);
  pos_ += 1 + blanks;
}

void JsonWriter::NextItem() {
  if (hasItems_.back() != 0) {
    Put(',');
  }
  hasItems_.back() = 1;
  if (indent_ >= 0) NewLine(hasItems_.size());
}

void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
  } else if (!hasItems_.empty()) {
    NextItem();
  }
}

void JsonWriter::Close(char bracket) {
  const bool items = hasItems_.back() != 0;
  hasItems_.pop_back();
  if (items && indent_ >= 0) NewLine(hasItems_.size());
  Put(bracket);
}

void JsonWriter::WriteString(std::string_view s) {
  const char* in = s.data();
  const char* const end = in + s.size();
  // Room for the common case, a string without escapes; past an escape,
  // room is made for each run of plain bytes as it comes.
  char* p = Room(s.size() + 8);
  *p++ = '"';
  for (;;) {
    const char* run = SkipPlain(in, end);
    const auto plain = static_cast<std::size_t>(run - in);
    // The run, then an escape (up to six bytes) or the closing quote.
    if (static_cast<std::size_t>(out_.data() + lim_ - p) < plain + 7) {
      pos_ = static_cast<std::size_t>(p - out_.data());
      p = Room(plain + 7);
    }
    CopyRun(p, in, plain);
    p += plain;
    in = run;
    if (in == end) break;
    std::size_t written;
    in += Escape(in, end, p, written);
    p += written;
  }
  *p++ = '"';
  pos_ = static_cast<std::size_t>(p - out_.data());
}

JsonWriter JsonWriter::Part(bool afterItem) const {
  JsonWriter part(indent_);
  part.hasItems_ = hasItems_;
  part.afterKey_ = afterKey_;
  if (afterItem && !part.hasItems_.empty()) part.hasItems_.back() = 1;
  return part;
}

void JsonWriter::Append(JsonWriter&& part) {
  // Appended as a whole, without clearing room for it first.
  const std::string& more = part.text();
  MakeRoom(text(), more.size());
  out_ += more;
  hasItems_ = std::move(part.hasItems_);
  afterKey_ = part.afterKey_;
}

void JsonWriter::BeginObject() {
  BeforeValue();
  Put('{');
  hasItems_.push_back(0);
}

void JsonWriter::Key(std::string_view key) {
  NextItem();
  WriteString(key);
  Put(indent_ >= 0 ? ": " : ":");
  afterKey_ = true;
}

void JsonWriter::EndObject() { Close('}'); }

void JsonWriter::BeginArray() {
  BeforeValue();
  Put('[');
  hasItems_.push_back(0);
}

void JsonWriter::EndArray() { Close(']'); }

void JsonWriter::Null() {
  BeforeValue();
  Put("null");
}

void JsonWriter::Bool(bool b) {
  BeforeValue();
  Put(b ? "true" : "false");
}

void JsonWriter::Int(std::int64_t i) {
  BeforeValue();
  char* p = Room(24);
  pos_ += static_cast<std::size_t>(std::to_chars(p, p + 24, i).ptr - p);
}

void JsonWriter::Uint(std::uint64_t u) {
  BeforeValue();
  char* p = Room(24);
  pos_ += static_cast<std::size_t>(std::to_chars(p, p + 24, u).ptr - p);
}

void JsonWriter::Double(double d) {
  BeforeValue();
  Put(FormatFloatJSON(d));
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  WriteString(s);
}

void JsonWriter::Write(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return Null();
    case Value::Kind::Bool:
      return Bool(v.as_bool());
    case Value::Kind::Int:
      return Int(v.as_int());
    case Value::Kind::Uint:
      return Uint(v.as_uint());
    case Value::Kind::Double:
      return Double(v.as_double());
    case Value::Kind::String:
      return String(v.as_string());
    case Value::Kind::Bytes:
      return String(Base64(v.as_bytes()));
    case Value::Kind::List:
      BeginArray();
      for (const auto& element : v.as_list()) Write(element);
      return EndArray();
    case Value::Kind::Map:
      BeginObject();
      for (const auto& [key, member] : v.as_map()) {
        Key(key);
        Write(member);
      }
      return EndObject();
  }
}

std::string WriteJSON(const nlohmann::ordered_json& j, int indent) {
  JsonWriter w(indent);
  WriteTree(w, j);
  return std::move(w.text());
}

std::string WriteJSON(const nlohmann::json& j, int indent) {
  JsonWriter w(indent);
  WriteTree(w, j);
  return std::move(w.text());
}

std::string WriteJSON(const Value& v, int indent) {
  JsonWriter w(indent);
  w.Write(v);
  return std::move(w.text());
}

nlohmann::ordered_json ToJSON(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::Bool:
      return v.as_bool();
    case Value::Kind::Int:
      return v.as_int();
    case Value::Kind::Uint:
      return v.as_uint();
    case Value::Kind::Double:
      return v.as_double();
    case Value::Kind::String:
      return v.as_string();
    case Value::Kind::Bytes:
      return Base64(v.as_bytes());
    case Value::Kind::List: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& element : v.as_list()) out.push_back(ToJSON(element));
      return out;
    }
    case Value::Kind::Map: {
      auto out = nlohmann::ordered_json::object();
      for (const auto& [key, member] : v.as_map()) out[key] = ToJSON(member);
      return out;
    }
  }
  return nullptr;
}

Value FromJSON(const nlohmann::json& j) { return FromJSONImpl(j); }
Value FromJSON(const nlohmann::ordered_json& j) { return FromJSONImpl(j); }

Result<Value> ParseJSON(std::string_view text) {
  try {
    return FromJSON(nlohmann::json::parse(text));
  } catch (const nlohmann::json::exception& e) {
    std::string message = e.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag.
    if (!message.empty() && message[0] == '[') {
      const std::size_t end = message.find("] ");
      if (end != std::string::npos) message.erase(0, end + 2);
    }
    return Error::New("invalid JSON: " + message);
  }
}

}  // namespace quodra::base
