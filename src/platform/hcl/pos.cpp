#include "platform/hcl/pos.h"

#include <array>
#include <mutex>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/hcl/source_map.h"

namespace quodra::platform::hcl {

std::string RangeText(const Range& r) {
  if (r.start.line == r.end.line) {
    return fmt::format("{}:{},{}-{}", r.filename, r.start.line, r.start.column, r.end.column);
  }
  return fmt::format("{}:{},{}-{},{}", r.filename, r.start.line, r.start.column, r.end.line,
                     r.end.column);
}

SrcRange::operator const Range&() const {
  static const Range kNone{};
  const SourceMap* map = FindSourceMap(file);
  if (map == nullptr) return kNone;
  // Evaluation converts the same few ranges over and over: a small cache
  // per thread spares the map's lock. Source numbers are never reused, so a
  // hit always belongs to this live map.
  struct Entry {
    uint32_t file = 0, begin = 0, end = 0;
    const Range* range = nullptr;
  };
  thread_local std::array<Entry, 256> cache;
  Entry& e = cache[(file * 31u + begin * 17u + end) & 255u];
  if (e.range != nullptr && e.file == file && e.begin == begin && e.end == end) return *e.range;
  const Range& r = map->Resolved(begin, end);
  e = Entry{file, begin, end, &r};
  return r;
}

Range RangeBetween(const Range& a, const Range& b) {
  Range r;
  r.filename = a.filename;
  r.start = a.start.byte <= b.start.byte ? a.start : b.start;
  r.end = a.end.byte >= b.end.byte ? a.end : b.end;
  return r;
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
