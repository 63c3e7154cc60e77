// Where byte offsets of a source lie in lines and columns.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/hcl/pos.h"

namespace quodra::platform::hcl {

// The line table of one source text, registered under a process-wide
// number so that a SrcRange (number and byte offsets) can be turned back
// into lines and columns. The source text must outlive the map. A map is
// registered for its whole life; after it is destroyed its number finds
// nothing. Thread-safe to read; construct and destroy on any thread.
class SourceMap {
 public:
  SourceMap(std::string_view filename, std::string_view source);
  ~SourceMap();
  SourceMap(const SourceMap&) = delete;
  SourceMap& operator=(const SourceMap&) = delete;

  uint32_t id() const { return id_; }
  std::string_view filename() const { return filename_; }
  std::string_view source() const { return source_; }

  // The position of byte offset `byte` (at most the source's size).
  Pos PosAt(uint32_t byte) const;
  Range Resolve(uint32_t begin, uint32_t end) const {
    return Range{filename_, PosAt(begin), PosAt(end)};
  }
  Range Resolve(SrcRange r) const { return Resolve(r.begin, r.end); }
  // Resolve, kept for the life of the map so that references to the result
  // stay valid (what SrcRange's conversion hands out).
  const Range& Resolved(uint32_t begin, uint32_t end) const;
  SrcRange Src(uint32_t begin, uint32_t end) const { return SrcRange{id_, begin, end}; }

 private:
  uint32_t id_;
  std::string_view filename_;  // interned
  std::string_view source_;
  uint32_t bom_ = 0;  // bytes of a leading byte-order mark
  // Byte offset of each line, built on first use: a parse without errors
  // never needs it.
  mutable std::once_flag linesOnce_;
  mutable std::vector<uint32_t> lineStarts_;
  mutable std::mutex mu_;
  mutable std::unordered_map<uint64_t, Range> resolved_;  // node-based: stable references
};

// The map registered under `id`, or null.
const SourceMap* FindSourceMap(uint32_t id);

}  // namespace quodra::platform::hcl
