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
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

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
  const bool grew = before != static_cast<std::uintptr_t>(-1) && before < after && top <= before;
  if (grew) (void)::madvise(reinterpret_cast<void*>(top), after - top, MADV_HUGEPAGE);
  // The space from there to the next huge page boundary could only be
  // given ordinary pages, one fault each as blocks fill it: a block that is
  // kept and never written takes it (address space only), so that the
  // blocks cut after it lie in whole huge pages.
  const auto start = reinterpret_cast<std::uintptr_t>(grow);
  const std::uintptr_t distance = ((start + kHugePage) & ~(kHugePage - 1)) - start;
  std::free(grow);
  // The allocator's own record of a block lies just before it.
  const std::size_t record = 2 * sizeof(std::size_t);
  if (grew && distance > 2 * record) {
    [[maybe_unused]] static void* const kept = std::malloc(distance - record);
  }
}

}  // namespace quodra::cli
