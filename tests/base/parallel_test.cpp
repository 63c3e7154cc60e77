#include "base/parallel.h"

#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace quodra::base {
namespace {

TEST(ParallelForTest, RunsEveryPieceOnce) {
  for (std::size_t n : {0u, 1u, 63u, 64u, 10000u}) {
    std::vector<std::atomic<int>> seen(n);
    ParallelFor(n, [&](std::size_t i) { seen[i].fetch_add(1); }, 7);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << "n=" << n << " i=" << i;
  }
}

// A throwing piece (on whichever thread runs it) reaches the caller, after
// every thread has stopped, instead of ending the process.
TEST(ParallelForTest, AnExceptionReachesTheCaller) {
  std::atomic<std::size_t> ran{0};
  EXPECT_THROW(ParallelFor(
                   100000,
                   [&](std::size_t i) {
                     ran.fetch_add(1);
                     if (i % 5000 == 4999) throw std::runtime_error("piece failed");
                   },
                   1),
               std::runtime_error);
  const std::size_t after = ran.load();
  EXPECT_LT(after, 100000u);
  EXPECT_EQ(ran.load(), after);  // nothing runs on once the call returned
}

}  // namespace
}  // namespace quodra::base
