// A bump allocator for syntax trees.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quodra::platform::hcl {

// Hands out memory from large chunks and frees it all at once when the arena
// is destroyed. Only trivially destructible objects may live in it: their
// destructors never run, which is what makes dropping a tree of any depth a
// constant-stack operation. Not thread-safe.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* Allocate(size_t size, size_t align) {
    size_t p = (used_ + align - 1) & ~(align - 1);
    if (chunks_.empty() || p + size > capacity_) {
      Grow(size + align);
      p = (used_ + align - 1) & ~(align - 1);
    }
    used_ = p + size;
    allocated_ += size;
    return chunks_.back().get() + p;
  }

  template <typename T, typename... Args>
  T* New(Args&&... args) {
    static_assert(std::is_trivially_destructible_v<T>, "arena objects are never destroyed");
    return new (Allocate(sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
  }

  // A copy of `items` in the arena.
  template <typename T>
  std::span<const T> CopyArray(const std::vector<T>& items) {
    static_assert(std::is_trivially_destructible_v<T> && std::is_trivially_copyable_v<T>,
                  "arena objects are never destroyed");
    if (items.empty()) return {};
    T* p = static_cast<T*>(Allocate(sizeof(T) * items.size(), alignof(T)));
    std::memcpy(static_cast<void*>(p), items.data(), sizeof(T) * items.size());
    return std::span<const T>(p, items.size());
  }

  // A copy of `s` in the arena.
  std::string_view CopyString(std::string_view s) {
    if (s.empty()) return {};
    char* p = static_cast<char*>(Allocate(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return std::string_view(p, s.size());
  }

  // Bytes reserved in chunks, and bytes handed out of them.
  size_t BytesReserved() const { return reserved_; }
  size_t BytesAllocated() const { return allocated_; }

 private:
  void Grow(size_t atLeast) {
    size_t size = chunks_.empty() ? 4096 : capacity_ * 2;
    if (size > (1u << 20)) size = 1u << 20;
    if (size < atLeast) size = atLeast;
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    capacity_ = size;
    used_ = 0;
    reserved_ += size;
  }

  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t capacity_ = 0;
  size_t used_ = 0;
  size_t reserved_ = 0;
  size_t allocated_ = 0;
};

}  // namespace quodra::platform::hcl
