#include "base/json.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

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

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The high bit of each byte of `x` that is zero; only the lowest flag is
// exact (a borrow may flag the bytes above it).
constexpr std::uint64_t ZeroBytes(std::uint64_t x) { return (x - kOnes) & ~x & kHighBits; }

// The end of the run of plain bytes that starts at `p`.
const char* SkipPlain(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time: control bytes, non-ASCII bytes and the five
    // escaped characters end the run.
    while (end - p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p, sizeof x);
      const std::uint64_t special =
          (((x - kOnes * 0x20) & ~x) | x | ZeroBytes(x ^ (kOnes * '"')) |
           ZeroBytes(x ^ (kOnes * '\\')) | ZeroBytes(x ^ (kOnes * '<')) |
           ZeroBytes(x ^ (kOnes * '>')) | ZeroBytes(x ^ (kOnes * '&'))) &
          kHighBits;
      if (special != 0) return p + (std::countr_zero(special) >> 3);
      p += 8;
    }
  }
  while (p < end && kPlain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

void AppendString(std::string& out, std::string_view s) {
  // Room for the common case, a string without escapes, and what follows it.
  MakeRoom(out, s.size() + 16);
  out += '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    const char* run = SkipPlain(p, end);
    if (run > p) {
      out.append(p, static_cast<std::size_t>(run - p));
      p = run;
      if (p == end) break;
    }
    MakeRoom(out, 8 + static_cast<std::size_t>(end - p));
    const auto b = static_cast<unsigned char>(*p);
    if (b < 0x80) {
      ++p;
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Other control bytes and '<' '>' '&'.
          out += "\\u00";
          out += kLowerHex[b >> 4];
          out += kLowerHex[b & 0xF];
      }
      continue;
    }
    int size;
    const char32_t r = DecodeRune(std::string_view(p, static_cast<std::size_t>(end - p)), size);
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else if (r == 0xFFFD && size == 1) {
      AppendRune(out, 0xFFFD);  // an invalid byte
    } else {
      out.append(p, static_cast<std::size_t>(size));
    }
    p += size;
  }
  out += '"';
}

// Bytes as standard base64 text.
std::string Base64(const std::vector<std::uint8_t>& data) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

void NewLine(std::string& out, int indent, int depth) {
  MakeRoom(out, 1 + static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth) + 16);
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

template <typename J>
void AppendJSON(std::string& out, const J& j, int indent, int depth) {
  using T = nlohmann::json::value_t;
  MakeRoom(out, 40);
  switch (j.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += j.template get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      out += std::to_string(j.template get<std::int64_t>());
      return;
    case T::number_unsigned:
      out += std::to_string(j.template get<std::uint64_t>());
      return;
    case T::number_float:
      out += FormatFloatJSON(j.template get<double>());
      return;
    case T::string:
      AppendString(out, j.template get_ref<const std::string&>());
      return;
    case T::binary:
      AppendString(out, Base64(j.get_binary()));
      return;
    case T::array: {
      if (j.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : j) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) NewLine(out, indent, depth + 1);
        AppendJSON(out, element, indent, depth + 1);
      }
      if (indent >= 0) NewLine(out, indent, depth);
      out += ']';
      return;
    }
    case T::object: {
      if (j.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) NewLine(out, indent, depth + 1);
        AppendString(out, it.key());
        out += indent >= 0 ? ": " : ":";
        AppendJSON(out, it.value(), indent, depth + 1);
      }
      if (indent >= 0) NewLine(out, indent, depth);
      out += '}';
      return;
    }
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

void JsonWriter::NextItem() {
  if (hasItems_.back() != 0) out_ += ',';
  hasItems_.back() = 1;
  if (indent_ >= 0) NewLine(out_, indent_, static_cast<int>(hasItems_.size()));
}

void JsonWriter::BeforeValue() {
  // Room for a separator and a number or literal (a line break makes its own).
  MakeRoom(out_, 40);
  if (afterKey_) {
    afterKey_ = false;
  } else if (!hasItems_.empty()) {
    NextItem();
  }
}

void JsonWriter::Close(char bracket) {
  MakeRoom(out_, 8);
  const bool items = hasItems_.back() != 0;
  hasItems_.pop_back();
  if (items && indent_ >= 0) NewLine(out_, indent_, static_cast<int>(hasItems_.size()));
  out_ += bracket;
}

JsonWriter JsonWriter::Part(bool afterItem) const {
  JsonWriter part(indent_);
  part.hasItems_ = hasItems_;
  part.afterKey_ = afterKey_;
  if (afterItem && !part.hasItems_.empty()) part.hasItems_.back() = 1;
  return part;
}

void JsonWriter::Append(JsonWriter&& part) {
  MakeRoom(out_, part.out_.size());
  out_ += part.out_;
  hasItems_ = std::move(part.hasItems_);
  afterKey_ = part.afterKey_;
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  hasItems_.push_back(0);
}

void JsonWriter::Key(std::string_view key) {
  MakeRoom(out_, 8);
  NextItem();
  AppendString(out_, key);
  out_ += indent_ >= 0 ? ": " : ":";
  afterKey_ = true;
}

void JsonWriter::EndObject() { Close('}'); }

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  hasItems_.push_back(0);
}

void JsonWriter::EndArray() { Close(']'); }

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

namespace {

template <typename I>
void AppendInteger(std::string& out, I i) {
  char buf[24];
  out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, i).ptr - buf));
}

}  // namespace

void JsonWriter::Int(std::int64_t i) {
  BeforeValue();
  AppendInteger(out_, i);
}

void JsonWriter::Uint(std::uint64_t u) {
  BeforeValue();
  AppendInteger(out_, u);
}

void JsonWriter::Double(double d) {
  BeforeValue();
  out_ += FormatFloatJSON(d);
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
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
  std::string out;
  AppendJSON(out, j, indent, 0);
  return out;
}

std::string WriteJSON(const nlohmann::json& j, int indent) {
  std::string out;
  AppendJSON(out, j, indent, 0);
  return out;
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
