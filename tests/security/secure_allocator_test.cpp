/*
 * Tests the secure allocator: how a request plus 64 bytes of guards rounds up to whole pages, the
 * cap on locked bytes, the guard pattern and random fill of a new region, the read and write
 * limits, freeing, and cleanup through the queue or the allocator's destructor. Each test builds
 * its own SecureAllocator, so totalLocked counts only that test's regions. The test that lowers
 * the locked-memory limit forks, so the lowered limit and any dropped rights stay in the child.
 */
#include "security/memory/secure_allocator.h"
#include "security/types/secure_string.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

namespace quodra::security::memory {
namespace {

// Page size of the running system; the expected sizes below are computed from it rather than
// hard-coded.
std::size_t SystemPage() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// Expected mapping is size + 64 rounded up to the page: 4032 + 64 = 4096 fits one 4096 page, 4033
// + 64 = 4097 needs two (8192), and even a 0-byte request takes a whole page.
TEST(SecureAllocatorTest, MappingLengthRoundsRequestPlusGuardsToPages) {
  struct Case {
    std::int64_t size;
    std::size_t page;
    std::size_t mapping;
  } cases[] = {
      {0, 4096, 4096},     {0, 16384, 16384},    {4032, 4096, 4096},
      {4033, 4096, 8192},  {16320, 16384, 16384}, {16321, 16384, 32768},
      {100, 4096, 4096},   {8128, 4096, 8192},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SecureAllocator::MappingLength(c.size, c.page), c.mapping)
        << c.size << " bytes on " << c.page << "-byte pages";
  }
}

// Usable size is the mapping minus 64 bytes, so a 0-byte request still gets page - 64, and page -
// 63 spills into a second page. The three regions lock 1 + 1 + 2 = 4 pages, checked under the
// system page and under a page four times as large.
TEST(SecureAllocatorTest, RegionSizesFollowThePageSize) {
  for (std::size_t page : {SystemPage(), SystemPage() * 4}) {
    SecureAllocator alloc({.pageSize = page});
    auto empty = alloc.AllocateSecure(0, "t");
    ASSERT_TRUE(empty.ok()) << empty.error().message();
    EXPECT_EQ((*empty)->Size(), page - 64);
    auto fits = alloc.AllocateSecure(static_cast<std::int64_t>(page) - 64, "t");
    ASSERT_TRUE(fits.ok());
    EXPECT_EQ((*fits)->Size(), page - 64);
    auto more = alloc.AllocateSecure(static_cast<std::int64_t>(page) - 63, "t");
    ASSERT_TRUE(more.ok());
    EXPECT_EQ((*more)->Size(), 2 * page - 64);
    EXPECT_EQ(alloc.totalLocked(), static_cast<std::int64_t>(4 * page));
  }
}

// The cap check counts guards: 3 * page - 63 + 64 is one byte over three pages, so it is refused
// and nothing is counted.
TEST(SecureAllocatorTest, CapComparesRequestPlusGuards) {
  const std::int64_t page = static_cast<std::int64_t>(SystemPage());
  // A cap of three pages: one byte more than cap - 64 is refused.
  SecureAllocator alloc({.maxLocked = 3 * page});
  auto over = alloc.AllocateSecure(3 * page - 63, "t");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(),
            "secure memory allocation would exceed limit (" + std::to_string(3 * page) + " bytes)");
  EXPECT_EQ(alloc.totalLocked(), 0);
  auto exact = alloc.AllocateSecure(3 * page - 64, "t");
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(alloc.totalLocked(), 3 * page);
  // The counter holds whole mappings: even a 0-byte request no longer fits.
  EXPECT_FALSE(alloc.AllocateSecure(0, "t").ok());

  // A default-built allocator uses kMaxLockedBytes as its cap, and the refusal message reports
  // that cap.
  SecureAllocator standard;
  auto big = standard.AllocateSecure(kMaxLockedBytes - 63, "t");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "secure memory allocation would exceed limit (134217728 bytes)");
}

// Checks both guard areas at the ends of the mapping against a repeating 4-byte pattern, then the
// id: "region_" followed by 32 characters and another underscore at offset 39.
TEST(SecureAllocatorTest, FreshRegionIsRandomAndFenced) {
  SecureAllocator alloc;
  auto region = alloc.AllocateSecure(100, "secure_string");
  ASSERT_TRUE(region.ok());
  auto& r = **region;
  EXPECT_TRUE(r.IsLocked());
  EXPECT_FALSE(r.IsWiped());
  EXPECT_EQ(r.purpose(), "secure_string");
  EXPECT_TRUE(r.id().starts_with("region_"));
  EXPECT_EQ(r.id().find('_', 7), 7u + 32u);
  auto map = r.mapping();
  ASSERT_EQ(map.size(), r.Size() + 64);
  const std::uint8_t pattern[4] = {0xEF, 0xBE, 0xAD, 0xDE};
  for (std::size_t i = 0; i < kGuardSize; ++i) {
    EXPECT_EQ(map[i], pattern[i % 4]);
    EXPECT_EQ(map[map.size() - kGuardSize + i], pattern[i % 4]);
    EXPECT_EQ(r.guardBefore()[i], pattern[i % 4]);
  }
  // Random bytes are zero about once in 256, so fewer than one in 16 zeros shows the usable area
  // was not left zeroed.
  auto bytes = r.GetMemoryRegion();
  ASSERT_TRUE(bytes.ok());
  std::size_t zeros = 0;
  for (auto b : *bytes) zeros += b == 0;
  EXPECT_LT(zeros, bytes->size() / 16) << "usable bytes should be random";
}

// Refused reads still count: 1000 allowed plus 2 refused leaves accessCount at 1002.
TEST(SecureAllocatorTest, ReadsAreLimitedToAThousand) {
  SecureAllocator alloc;
  auto region = alloc.AllocateSecure(8, "t");
  ASSERT_TRUE(region.ok());
  for (int i = 1; i <= 1000; ++i) ASSERT_TRUE((*region)->GetMemoryRegion().ok()) << "read " << i;
  for (int i = 0; i < 2; ++i) {
    auto refused = (*region)->GetMemoryRegion();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "memory region access limit exceeded");
  }
  EXPECT_EQ((*region)->accessCount(), 1002);
}

// A 0-byte request gives the largest region one page allows; writing one byte more than Size() is
// refused with both sizes in the message.
TEST(SecureAllocatorTest, WritesClearTheRestAndRefuseOversize) {
  SecureAllocator alloc;
  auto region = alloc.AllocateSecure(0, "t");
  ASSERT_TRUE(region.ok());
  auto& r = **region;
  std::vector<std::uint8_t> full(r.Size(), 7);
  EXPECT_TRUE(r.WriteToMemoryRegion(full).ok());
  full.push_back(7);
  base::Error over = r.WriteToMemoryRegion(full);
  EXPECT_EQ(over.message(), "data size (" + std::to_string(r.Size() + 1) +
                                ") exceeds memory region size (" + std::to_string(r.Size()) + ")");
  const std::uint8_t shorter[3] = {1, 2, 3};
  // A shorter write zeroes the bytes after it: only indices 0 to 2 hold data afterwards.
  ASSERT_TRUE(r.WriteToMemoryRegion(shorter).ok());
  auto bytes = r.GetMemoryRegion();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ((*bytes)[0], 1);
  EXPECT_EQ((*bytes)[2], 3);
  for (std::size_t i = 3; i < bytes->size(); ++i) ASSERT_EQ((*bytes)[i], 0) << i;
}

TEST(SecureAllocatorTest, FreedRegionRefusesAndIsUncounted) {
  SecureAllocator alloc;
  // A second live region keeps totalLocked above zero, so the check shows only the freed region's
  // whole mapping was subtracted.
  auto keep = alloc.AllocateSecure(10, "t");
  auto region = alloc.AllocateSecure(5000, "t");
  ASSERT_TRUE(keep.ok() && region.ok());
  const std::int64_t before = alloc.totalLocked();
  const std::string id = (*region)->id();
  ASSERT_TRUE(alloc.IsRegistered(id));
  ASSERT_TRUE(alloc.FreeSecure(*region).ok());
  EXPECT_FALSE((*region)->IsLocked());
  EXPECT_TRUE((*region)->IsWiped());
  EXPECT_FALSE(alloc.IsRegistered(id));
  const auto mapped = static_cast<std::int64_t>(SecureAllocator::MappingLength(5000, SystemPage()));
  EXPECT_EQ(alloc.totalLocked(), before - mapped);
  EXPECT_EQ((*region)->GetMemoryRegion().error().message(), "memory region has been wiped");
  const std::uint8_t one[1] = {1};
  EXPECT_EQ((*region)->WriteToMemoryRegion(one).message(), "cannot write to wiped memory region");
  // A second free changes nothing.
  EXPECT_TRUE(alloc.FreeSecure(*region).ok());
  EXPECT_EQ(alloc.totalLocked(), before - mapped);
  EXPECT_EQ(alloc.FreeSecure(nullptr).message(), "cannot free nil memory region");
}

TEST(SecureAllocatorTest, RefusedPageLockIsReportedAndLeavesNothing) {
  // In a child with no locked-memory allowance (and, when we are root, no
  // root rights, which would ignore the limit).
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Soft and hard memlock limits both 0, so the child cannot raise them back.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_MEMLOCK, &none);
    // Exit code 3 separates a failed uid change from a wrong result.
    if (::getuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    SecureAllocator alloc;
    auto r = alloc.AllocateSecure(10, "t");
    if (r.ok()) ::_exit(1);
    const bool named = r.error().message().starts_with("failed to lock memory pages: ");
    auto str = types::NewSecureString("secret");
    const bool wrapped = !str.ok() && str.error().message().starts_with(
        "failed to allocate secure memory for SecureString: failed to lock memory pages: ");
    ::_exit(named && wrapped && alloc.totalLocked() == 0 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: locked anyway, 2: wrong errors or counted, 3: setresuid";
}

TEST(SecureAllocatorTest, IdsDifferEvenWhenMadeTogether) {
  SecureAllocator alloc;
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    auto r = alloc.AllocateSecure(1, "t");
    ASSERT_TRUE(r.ok());
    // Only "region_" plus the 32 characters is compared, so whatever follows the second underscore
    // cannot make two ids differ.
    ids.insert((*r)->id().substr(0, 7 + 32));
  }
  EXPECT_EQ(ids.size(), 20u);
}

TEST(SecureAllocatorTest, QueuedRegionIsFreedByTheWorker) {
  SecureAllocator alloc;
  auto region = alloc.AllocateSecure(1, "t");
  ASSERT_TRUE(region.ok());
  ASSERT_TRUE(alloc.QueueForCleanup(*region));
  // The worker runs asynchronously; this polls every 5 ms for up to about 10 s before checking.
  for (int i = 0; i < 2000 && !(*region)->IsWiped(); ++i) ::usleep(5000);
  EXPECT_TRUE((*region)->IsWiped());
  EXPECT_EQ(alloc.totalLocked(), 0);
}

// The shared_ptr outlives the allocator, so after the scope closes the region object still exists
// but has been wiped and its mapping released.
TEST(SecureAllocatorTest, DestroyingTheAllocatorFreesItsRegions) {
  std::shared_ptr<LockedMemoryRegion> region;
  {
    SecureAllocator alloc;
    auto r = alloc.AllocateSecure(1, "t");
    ASSERT_TRUE(r.ok());
    region = *r;
  }
  EXPECT_TRUE(region->IsWiped());
  EXPECT_TRUE(region->mapping().empty());
}

}  // namespace
}  // namespace quodra::security::memory
