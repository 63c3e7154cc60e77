/*
 * Implements base64encode, base64decode, urlencode and urldecode as one-string functions built by
 * StringFunction. The base64 work is delegated to base::Base64Encode and base::Base64Decode. URL
 * query escaping is done here byte by byte by QueryEscape and QueryUnescape, and each decoding
 * failure is wrapped with a function-specific message.
 */
#include "hcl/functions/encoding.h"
#include "base/hex.h"

#include "base/base64.h"
#include "base/error.h"
#include "base/format.h"
#include "hcl/functions/params.h"

namespace quodra::hcl::functions {

namespace {

using base::HexValue;

cty::Function StringFunction(const char* description, cty::Implementation impl) {
  return MakeFunction(description, {Param("string", Type::String())}, std::nullopt, Type::String(), std::move(impl));
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The cast to unsigned char lets bytes at or above 0x80 index kHex correctly; shifting a
    // negative char would not.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Multi-byte UTF-8 characters are escaped one byte at a time, and "a b&" becomes "a+b%26".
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
      // Two characters must follow the "%": "%4" at the end of the text fails, while "%41" passes.
      // HexValue is negative for any non-hexadecimal character.
      if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
        return Error::New("invalid URL escape " + base::Quote(text.substr(i, 3)));
      }
      out.push_back(static_cast<char>(HexValue(text[i + 1]) << 4 | HexValue(text[i + 2])));
      // Skips the two digits just consumed, so "%41x" yields "Ax".
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

cty::Function createBase64EncodeFunc() {
  return StringFunction("Encodes the bytes of a string as base64.", [](const Args& args, const Type&) -> Outcome<Value> {
    return Value::StringVal(base::Base64Encode(args[0].AsString()));
  });
}

cty::Function createBase64DecodeFunc() {
  return StringFunction("Decodes a base64 string.", [](const Args& args, const Type&) -> Outcome<Value> {
    auto bytes = base::Base64Decode(args[0].AsString());
    // The decoded bytes are returned as they are, with no check that they form valid UTF-8.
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
