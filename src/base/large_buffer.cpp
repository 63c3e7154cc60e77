#include "base/large_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace quodra::base {

namespace {

// Asks for huge pages over the whole pages inside [p, p + n).
void AdviseHugePages(char* p, std::size_t n) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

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
