// Source positions and ranges of HCL native-syntax files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quodra::platform::hcl {

// One position in a source file. `line` and `column` count from 1; the
// column counts characters as a reader sees them (grapheme clusters, so a
// combining sequence or an emoji is one column); `byte` is the 0-based byte
// offset into the file.
struct Pos {
  uint32_t line = 1;
  uint32_t column = 1;
  uint32_t byte = 0;

  friend bool operator==(const Pos&, const Pos&) = default;
};

// A half-open range [start, end) of one file. `filename` is interned (see
// InternFilename), so a Range can be copied freely and never dangles.
struct Range {
  std::string_view filename;
  Pos start;
  Pos end;

  friend bool operator==(const Range&, const Range&) = default;

  bool Empty() const { return start.byte == end.byte; }
  // True when `byte` lies inside [start, end).
  bool ContainsOffset(uint32_t byte) const { return byte >= start.byte && byte < end.byte; }
};

// A range inside a parsed source, small enough for syntax trees: the
// number of the source's SourceMap and byte offsets. It turns into a full
// Range (file name, lines, columns) wherever one is asked for; the Range
// referred to stays valid as long as the source (its File) is alive, so
// `const Range& r = expr.range;` is safe. A SrcRange of no live source turns
// into an empty Range.
struct SrcRange {
  uint32_t file = 0;  // SourceMap number; 0 for none
  uint32_t begin = 0;
  uint32_t end = 0;

  operator const Range&() const;  // NOLINT: implicit on purpose
  bool Empty() const { return begin == end; }
  friend bool operator==(const SrcRange&, const SrcRange&) = default;
};

// The text form of a range: "file:line,col-col" when start and end share a
// line, "file:line,col-line,col" otherwise.
std::string RangeText(const Range& r);

// The smallest range covering both ranges (which must share a file).
Range RangeBetween(const Range& a, const Range& b);
// From the start of `a` to the end of `b` (of one source).
inline SrcRange RangeBetween(const SrcRange& a, const SrcRange& b) { return SrcRange{a.file, a.begin, b.end}; }

// A range of zero width at `p`.
inline Range PointRange(std::string_view filename, Pos p) { return Range{filename, p, p}; }

// Returns a view of a process-wide copy of `name` that lives until the
// process ends. Ranges refer to file names through such views so that
// diagnostics and syntax trees can outlive the objects that parsed them.
// Thread-safe; interning the same name twice gives the same view.
std::string_view InternFilename(std::string_view name);

}  // namespace quodra::platform::hcl
