/*
 * Encodes and decodes base64 in two forms: the standard alphabet with "=" padding, and the URL
 * alphabet without padding. Both directions pick the alphabet, or its lookup table built at
 * compile time, from the form. Decoding skips line breaks, works one four-symbol quantum at a time
 * and reports the input offset of the first bad byte.
 */
#include "base/base64.h"

#include <array>

#include "base/error.h"

namespace quodra::base {

namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kPad = '=';

using DecodeTable = std::array<int, 256>;

// Every byte outside the alphabet maps to -1, which decoding treats as an illegal symbol or, in
// the padded form, as a possible "=".
constexpr DecodeTable MakeDecodeTable(std::string_view alphabet) {
  DecodeTable values{};
  for (auto& v : values) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  }
  return values;
}

constexpr DecodeTable kStdValues = MakeDecodeTable(kStdAlphabet);
constexpr DecodeTable kURLValues = MakeDecodeTable(kURLAlphabet);

Error Corrupt(std::size_t offset) {
  return Error::Format("illegal base64 data at input byte {}", offset);
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64Form form) {
  const std::string_view alphabet = form == Base64Form::kStd ? kStdAlphabet : kURLAlphabet;
  const bool pad = form == Base64Form::kStd;
  std::string out;
  // Each three input bytes become four symbols; rounding up leaves room for a padded tail.
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto byte = [&](std::size_t k) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[k]));
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out.push_back(alphabet[(v >> shift) & 0x3F]);
  }
  // Example: 4 input bytes leave one full group and rest 1, giving two symbols plus "==" in the
  // standard form or just two symbols in the URL form.
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out.push_back(alphabet[(v >> 18) & 0x3F]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 0x3F]);
    if (pad) out.append(rest == 2 ? 1 : 2, kPad);
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Form form) {
  const DecodeTable& values = form == Base64Form::kStd ? kStdValues : kURLValues;
  const bool padded = form == Base64Form::kStd;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::size_t si = 0;
  auto skipNewlines = [&] {
    while (si < text.size() && IsNewline(text[si])) ++si;
  };
  for (;;) {
    // One quantum of four symbols; fewer only at the end (closed by padding
    // in the padded form).
    std::array<unsigned, 4> quantum{};
    std::size_t count = 0;
    bool last = false;
    for (; count < 4; ++count) {
      skipNewlines();
      if (si == text.size()) {
        if (count == 0) return out;
        // A single leftover symbol holds only six bits, less than one byte, and the padded form
        // never accepts a quantum that ends without "=".
        if (count == 1 || padded) return Corrupt(si - count);
        last = true;
        break;
      }
      const char c = text[si++];
      const int v = values[static_cast<unsigned char>(c)];
      if (v >= 0) {
        quantum[count] = static_cast<unsigned>(v);
        continue;
      }
      if (!padded || c != kPad) return Corrupt(si - 1);
      // "=" may only close a quantum of two or three symbols ("xx==", "xxx=").
      if (count < 2) return Corrupt(si - 1);
      if (count == 2) {
        skipNewlines();
        // "xx=" at the end of the input, lacking its second "=", is reported at the input's
        // length.
        if (si == text.size()) return Corrupt(text.size());
        if (text[si] != kPad) return Corrupt(si - 1);
        ++si;
      }
      skipNewlines();
      if (si < text.size()) return Corrupt(si);  // data after the padding
      last = true;
      break;
    }
    // Example: unpadded "TWE" gives 19, 22, 4, so v is 0x4D6100 and count 3 emits the bytes 0x4D
    // and 0x61, "Ma"; two symbols yield one byte, four yield three.
    const unsigned v = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
    out.push_back(static_cast<char>(v >> 16));
    if (count >= 3) out.push_back(static_cast<char>(v >> 8 & 0xFF));
    if (count == 4) out.push_back(static_cast<char>(v & 0xFF));
    if (last) return out;
  }
}

}  // namespace quodra::base
