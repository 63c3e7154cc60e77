// The heap set-up of the executable: large blocks come from a heap advised
// for huge pages instead of fresh mappings of their own.
#include "cli/heap_setup.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace quodra::cli {
namespace {

struct Mapping {
  std::string name;   // "[heap]", a file, or "" for anonymous memory
  std::string flags;  // the VmFlags line of smaps
};

// The mapping of this process that holds `p`, from /proc/self/smaps.
Mapping MappingOf(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  Mapping found;
  while (std::getline(smaps, line)) {
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> begin >> dash >> end && dash == '-') {
      if (inside) break;
      inside = begin <= at && at < end;
      if (inside) {
        std::string perms, offset, device, inode;
        head >> perms >> offset >> device >> inode;
        std::getline(head >> std::ws, found.name);
      }
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      found.flags = line + " ";
    }
  }
  return found;
}

bool HugePagesOffered() {
  std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  return std::getline(enabled, modes) && modes.find("[never]") == std::string::npos;
}

TEST(PrepareHeapTest, LargeBlocksComeFromTheHeapAdvisedForHugePages) {
  PrepareHeap();
  for (std::size_t size : {std::size_t{1} << 20, std::size_t{8} << 20}) {
    SCOPED_TRACE(size);
    void* block = std::malloc(size);
    ASSERT_NE(block, nullptr);
    const Mapping mapping = MappingOf(block);
    std::free(block);
    EXPECT_EQ(mapping.name, "[heap]");
    if (HugePagesOffered()) {
      EXPECT_NE(mapping.flags.find(" hg "), std::string::npos) << mapping.flags;
    }
  }
}

}  // namespace
}  // namespace quodra::cli
