#include "base/json.h"

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/format.h"
#include "base/strings.h"

namespace quodra::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// True for ASCII bytes written as they are.
bool IsPlainASCII(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    std::size_t run = 0;
    while (run < s.size() && IsPlainASCII(static_cast<unsigned char>(s[run]))) ++run;
    if (run > 0) {
      out.append(s.substr(0, run));
      s.remove_prefix(run);
      continue;
    }
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      s.remove_prefix(1);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out += kLowerHex[b >> 4];
            out += kLowerHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      continue;
    }
    int size;
    const char32_t r = DecodeRune(s, size);
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else if (r == 0xFFFD && size == 1) {
      AppendRune(out, 0xFFFD);  // an invalid byte
    } else {
      out.append(s.substr(0, static_cast<std::size_t>(size)));
    }
    s.remove_prefix(static_cast<std::size_t>(size));
  }
  out += '"';
}

// Bytes as standard base64 text.
std::string Base64(const std::vector<std::uint8_t>& data) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

void NewLine(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

template <typename J>
void AppendJSON(std::string& out, const J& j, int indent, int depth) {
  using T = nlohmann::json::value_t;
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
  if (afterKey_) {
    afterKey_ = false;
  } else if (!hasItems_.empty()) {
    NextItem();
  }
}

void JsonWriter::Close(char bracket) {
  const bool items = hasItems_.back() != 0;
  hasItems_.pop_back();
  if (items && indent_ >= 0) NewLine(out_, indent_, static_cast<int>(hasItems_.size()));
  out_ += bracket;
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  hasItems_.push_back(0);
}

void JsonWriter::Key(std::string_view key) {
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
