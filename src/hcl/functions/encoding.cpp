#include "hcl/functions/encoding.h"

#include <array>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "hcl/functions/params.h"

namespace quodra::hcl::functions {

namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

constexpr std::array<int, 256> Base64Values() {
  std::array<int, 256> values{};
  for (auto& v : values) v = -1;
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int>(i);
  }
  return values;
}
constexpr std::array<int, 256> kBase64Values = Base64Values();

Error CorruptBase64(std::size_t offset) { return Error::Format("illegal base64 data at input byte {}", offset); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

cty::Function StringFunction(const char* description, cty::Implementation impl) {
  return MakeFunction(description, {Param("string", Type::String())}, std::nullopt, Type::String(), std::move(impl));
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out.push_back(kBase64Alphabet[(v >> shift) & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out.push_back(kBase64Alphabet[(v >> 18) & 0x3F]);
    out.push_back(kBase64Alphabet[(v >> 12) & 0x3F]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : kPad);
    out.push_back(kPad);
  }
  return out;
}

base::Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  std::size_t si = 0;
  auto skipNewlines = [&] {
    while (si < text.size() && (text[si] == '\n' || text[si] == '\r')) ++si;
  };
  while (true) {
    // One quantum of four symbols (fewer only at a padded end).
    std::array<int, 4> quantum{};
    std::size_t count = 0;
    bool padded = false;
    for (; count < 4; ++count) {
      skipNewlines();
      if (si == text.size()) {
        if (count == 0) return out;
        return CorruptBase64(si - count);  // the padding is missing
      }
      const char c = text[si++];
      if (c == kPad) {
        // "=" may only close a quantum of two or three symbols ("xx==", "xxx=").
        if (count < 2) return CorruptBase64(si - 1);
        if (count == 2) {
          skipNewlines();
          if (si == text.size()) return CorruptBase64(text.size());
          if (text[si] != kPad) return CorruptBase64(si - 1);
          ++si;
        }
        skipNewlines();
        if (si < text.size()) return CorruptBase64(si);  // data after the padding
        padded = true;
        break;
      }
      const int v = kBase64Values[static_cast<unsigned char>(c)];
      if (v < 0) return CorruptBase64(si - 1);
      quantum[count] = v;
    }
    const unsigned v = static_cast<unsigned>(quantum[0]) << 18 | static_cast<unsigned>(quantum[1]) << 12 |
                       static_cast<unsigned>(quantum[2]) << 6 | static_cast<unsigned>(quantum[3]);
    // Bits past the last whole byte of a padded quantum are ignored.
    out.push_back(static_cast<char>(v >> 16));
    if (count >= 3) out.push_back(static_cast<char>(v >> 8 & 0xFF));
    if (count == 4) out.push_back(static_cast<char>(v & 0xFF));
    if (padded) return out;
  }
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

base::Result<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
        return Error::New("invalid URL escape " + base::Quote(text.substr(i, 3)));
      }
      out.push_back(static_cast<char>(HexValue(text[i + 1]) << 4 | HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

cty::Function createBase64EncodeFunc() {
  return StringFunction("Encodes the bytes of a string as base64.", [](const Args& args, const Type&) -> Outcome<Value> {
    return Value::StringVal(Base64Encode(args[0].AsString()));
  });
}

cty::Function createBase64DecodeFunc() {
  return StringFunction("Decodes a base64 string.", [](const Args& args, const Type&) -> Outcome<Value> {
    auto bytes = Base64Decode(args[0].AsString());
    if (!bytes.ok()) return Error::Wrap(bytes.error(), "invalid base64 string");
    return Value::StringVal(bytes.value());
  });
}

cty::Function createURLEncodeFunc() {
  return StringFunction("Escapes a string for use in a URL query.", [](const Args& args, const Type&) -> Outcome<Value> {
    return Value::StringVal(QueryEscape(args[0].AsString()));
  });
}

cty::Function createURLDecodeFunc() {
  return StringFunction("Unescapes a URL query component.", [](const Args& args, const Type&) -> Outcome<Value> {
    auto bytes = QueryUnescape(args[0].AsString());
    if (!bytes.ok()) return Error::Wrap(bytes.error(), "invalid URL-encoded string");
    return Value::StringVal(bytes.value());
  });
}

}  // namespace quodra::hcl::functions
