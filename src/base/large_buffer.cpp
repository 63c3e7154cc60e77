/*
 * Grows string buffers and asks the kernel to back large ones with 2 MiB huge pages through
 * madvise; ReserveBuffer allocates the new storage, advises it, then copies the old text in and
 * swaps.
 */
#include "base/large_buffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace quodra::base {

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

}  // namespace

void AdviseHugePages(const void* data, std::size_t bytes) noexcept {
  if (data == nullptr || bytes < kLargeBufferBytes) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // Only whole huge pages inside the range are advised: start 0x1F0000 with 0x400000 bytes gives
  // begin 0x200000 and end 0x400000.
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
  // A failure (no huge pages in this kernel) leaves ordinary pages.
  if (begin < end) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void ReserveBuffer(std::string& s, std::size_t capacity) {
  if (capacity <= s.capacity()) return;
  if (capacity < kLargeBufferBytes) {
    s.reserve(capacity);
    return;
  }
  std::string bigger;
  bigger.reserve(capacity);
  AdviseHugePages(bigger.data(), bigger.capacity());
  bigger.append(s);
  s.swap(bigger);
}

}  // namespace quodra::base
