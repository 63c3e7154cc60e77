// Views for the records of syntax trees, packed to 12 bytes with 4-byte
// alignment so that records made of them and of SrcRanges need no padding.
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <span>
#include <string_view>

#include <fmt/format.h>

namespace quodra::platform::hcl {

namespace compact_detail {

// A pointer held as two 32-bit halves.
class PackedPtr {
 public:
  constexpr PackedPtr() = default;
  explicit PackedPtr(const void* p) {
    auto v = reinterpret_cast<uintptr_t>(p);
    lo_ = static_cast<uint32_t>(v);
    hi_ = static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32);
  }
  template <typename T>
  const T* Get() const {
    return reinterpret_cast<const T*>(static_cast<uintptr_t>((static_cast<uint64_t>(hi_) << 32) | lo_));
  }

 private:
  uint32_t lo_ = 0;
  uint32_t hi_ = 0;
};

}  // namespace compact_detail

// A read-only view of text, at most 4 GiB long, that converts to
// std::string_view wherever one is expected.
class TextView {
 public:
  constexpr TextView() = default;
  TextView(std::string_view s)  // NOLINT: implicit on purpose
      : data_(s.data()), size_(static_cast<uint32_t>(s.size())) {}
  TextView(const char* s) : TextView(std::string_view(s)) {}  // NOLINT: implicit on purpose

  const char* data() const { return data_.Get<char>(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char front() const { return data()[0]; }
  char back() const { return data()[size_ - 1]; }
  char operator[](size_t i) const { return data()[i]; }
  const char* begin() const { return data(); }
  const char* end() const { return data() + size_; }
  std::string_view view() const { return std::string_view(data(), size_); }
  operator std::string_view() const { return view(); }  // NOLINT: implicit on purpose

  friend bool operator==(TextView a, TextView b) { return a.view() == b.view(); }
  friend bool operator==(TextView a, std::string_view b) { return a.view() == b; }
  friend bool operator==(TextView a, const char* b) { return a.view() == b; }
  friend auto operator<=>(TextView a, TextView b) { return a.view() <=> b.view(); }
  friend auto operator<=>(TextView a, std::string_view b) { return a.view() <=> b; }
  friend std::ostream& operator<<(std::ostream& os, TextView t) { return os << t.view(); }

 private:
  compact_detail::PackedPtr data_;
  uint32_t size_ = 0;
};
static_assert(sizeof(TextView) == 12 && alignof(TextView) == 4);

// A read-only array view of at most 4G elements that converts to
// std::span<const T> wherever one is expected.
template <typename T>
class CompactSpan {
 public:
  constexpr CompactSpan() = default;
  CompactSpan(std::span<const T> s)  // NOLINT: implicit on purpose
      : data_(s.data()), size_(static_cast<uint32_t>(s.size())) {}

  const T* data() const { return data_.Get<T>(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](size_t i) const { return data()[i]; }
  const T& front() const { return data()[0]; }
  const T& back() const { return data()[size_ - 1]; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  std::span<const T> span() const { return std::span<const T>(data(), size_); }
  operator std::span<const T>() const { return span(); }  // NOLINT: implicit on purpose

 private:
  compact_detail::PackedPtr data_;
  uint32_t size_ = 0;
};

}  // namespace quodra::platform::hcl

template <>
struct fmt::formatter<quodra::platform::hcl::TextView> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(quodra::platform::hcl::TextView t, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};
