/*
 * String helpers: splitting and joining on a separator, substring replacement, ASCII whitespace
 * trimming and case mapping, and UTF-8 encoding, decoding and counting, where malformed input
 * turns into U+FFFD.
 */
#include "base/strings.h"

namespace quodra::base {

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // Split("a,,b", ",") gives "a", "", "b". An empty input gives one empty part.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

namespace {
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t at = s.find(from); at != std::string_view::npos; at = s.find(from, start)) {
    // ReplaceAll("aXbX", "X", "-") appends "a-", then "b-", then the empty tail, giving "a-b-".
    out.append(s, start, at - start).append(to);
    start = at + from.size();
  }
  return out.append(s.substr(start));
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

char32_t DecodeRune(std::string_view s, int& size) {
  constexpr char32_t kError = 0xFFFD;
  if (s.empty()) {
    size = 0;
    return kError;
  }
  size = 1;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return c0;
  int need;
  char32_t r;
  char32_t min;
  // Lead bytes 0xC0 and 0xC1 fall to the error branch, since they could only encode values below
  // 0x80. Lead bytes above 0xF4 fall there too, since they would exceed 0x10FFFF.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3, r = c0 & 0x07, min = 0x10000;
  } else {
    return kError;
  }
  // A truncated sequence is an error with size 1, so the caller skips only the lead byte.
  if (s.size() < static_cast<std::size_t>(need) + 1) return kError;
  for (int i = 1; i <= need; ++i) {
    unsigned char c = b(i);
    if ((c & 0xC0) != 0x80) return kError;
    r = (r << 6) | (c & 0x3F);
  }
  // Overlong forms are rejected here: E0 80 80 decodes to 0, which is below 0x800. Values above
  // 0x10FFFF and surrogates are rejected as well.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kError;
  size = need + 1;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  // Code points that UTF-8 cannot carry are written as U+FFFD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // U+00E9 becomes 0xC0 | 0x03 = 0xC3, then 0x80 | 0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    int size;
    // Each invalid byte counts as one rune, because DecodeRune reports size 1 for it. The size is
    // never 0 here because s is not empty.
    DecodeRune(s, size);
    s.remove_prefix(static_cast<std::size_t>(size));
    ++n;
  }
  return n;
}

}  // namespace quodra::base
