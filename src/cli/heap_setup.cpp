#include "cli/heap_setup.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace quodra::cli {

namespace {

constexpr int kMapThreshold = 32 << 20;   // the largest the allocator accepts
constexpr int kTrimThreshold = 256 << 20;
constexpr int kGrowthStep = 64 << 20;

}  // namespace

void PrepareHeap() noexcept {
  (void)::mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  (void)::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  (void)::mallopt(M_TOP_PAD, kGrowthStep);
  // A block larger than the free space at the heap's top makes the heap
  // grow now, by the step; freed, it goes back to the top, from where the
  // next blocks are cut. The advice covers the heap from that block on.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto before = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  void* grow = std::malloc(::mallinfo2().keepcost + page);
  if (grow == nullptr) return;
  const auto top = reinterpret_cast<std::uintptr_t>(grow) & ~(page - 1);
  const auto after = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  // sbrk reports -1 where the heap cannot move; the allocator then maps
  // its memory elsewhere, which is left as it is. A failure (no huge pages
  // in this kernel) leaves ordinary pages.
  if (before != static_cast<std::uintptr_t>(-1) && before < after && top <= before) {
    (void)::madvise(reinterpret_cast<void*>(top), after - top, MADV_HUGEPAGE);
  }
  std::free(grow);
}

}  // namespace quodra::cli
