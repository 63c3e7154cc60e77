#include "platform/cty/large_buffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace quodra::platform::cty {

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
// Below this a buffer is left to the allocator's reused memory.
constexpr std::size_t kLargeBytes = std::size_t{4} << 20;

}  // namespace

void AdviseHugePages(const void* data, std::size_t bytes) noexcept {
  if (data == nullptr || bytes < kLargeBytes) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
  // A failure (no huge pages in this kernel) leaves ordinary pages.
  if (begin < end) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace quodra::platform::cty
