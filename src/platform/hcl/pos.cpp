#include "platform/hcl/pos.h"

#include <mutex>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/hcl/unicode.h"

namespace quodra::platform::hcl {

std::string RangeText(const Range& r) {
  if (r.start.line == r.end.line) {
    return fmt::format("{}:{},{}-{}", r.filename, r.start.line, r.start.column, r.end.column);
  }
  return fmt::format("{}:{},{}-{},{}", r.filename, r.start.line, r.start.column, r.end.line,
                     r.end.column);
}

Range RangeBetween(const Range& a, const Range& b) {
  Range r;
  r.filename = a.filename;
  r.start = a.start.byte <= b.start.byte ? a.start : b.start;
  r.end = a.end.byte >= b.end.byte ? a.end : b.end;
  return r;
}

Pos AdvancePos(Pos p, std::string_view text) {
  p.byte += static_cast<uint32_t>(text.size());
  size_t lastNl = text.rfind('\n');
  if (lastNl != std::string_view::npos) {
    for (size_t k = 0; k <= lastNl; ++k) {
      if (text[k] == '\n') ++p.line;
    }
    p.column = 1;
    text = text.substr(lastNl + 1);
  }
  bool simple = true;
  for (unsigned char c : text) {
    if (c >= 0x80 || c == '\r') {
      simple = false;
      break;
    }
  }
  p.column += static_cast<uint32_t>(simple ? text.size() : CountGraphemes(text));
  return p;
}

std::string_view InternFilename(std::string_view name) {
  // Node-based set: element addresses are stable across rehashing.
  static std::mutex mu;
  static std::unordered_set<std::string> names;
  std::lock_guard<std::mutex> lock(mu);
  auto it = names.emplace(name).first;
  return *it;
}

}  // namespace quodra::platform::hcl
