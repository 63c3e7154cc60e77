#include "base/parallel.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quodra::base {
namespace {

using Runner = std::function<void(std::size_t, const std::function<void(std::size_t)>&)>;

struct Flavour {
  const char* name;
  Runner run;
};

const std::vector<Flavour>& Flavours() {
  static const std::vector<Flavour> flavours = {
      {"ParallelFor", [](std::size_t n, const std::function<void(std::size_t)>& work) { ParallelFor(n, work, 7); }},
      {"ParallelForOnHelpers", [](std::size_t n, const std::function<void(std::size_t)>& work) {
         ParallelForOnHelpers(n, work);
       }}};
  return flavours;
}

TEST(ParallelForTest, RunsEveryPieceOnce) {
  for (const Flavour& f : Flavours()) {
    for (std::size_t n : {0u, 1u, 63u, 64u, 10000u}) {
      std::vector<std::atomic<int>> seen(n);
      f.run(n, [&](std::size_t i) { seen[i].fetch_add(1); });
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << f.name << " n=" << n << " i=" << i;
    }
  }
}

// A throwing piece (on whichever thread runs it) reaches the caller, after
// every thread has stopped, instead of ending the process.
TEST(ParallelForTest, AnExceptionReachesTheCaller) {
  for (const Flavour& f : Flavours()) {
    std::atomic<std::size_t> ran{0};
    EXPECT_THROW(f.run(100000,
                       [&](std::size_t i) {
                         ran.fetch_add(1);
                         if (i % 5000 == 4999) throw std::runtime_error("piece failed");
                       }),
                 std::runtime_error)
        << f.name;
    const std::size_t after = ran.load();
    EXPECT_LT(after, 100000u) << f.name;
    EXPECT_EQ(ran.load(), after) << f.name;  // nothing runs on once the call returned
  }
}

// Calls made from inside pieces, of either kind, and from several threads
// at once all finish, with every piece run once, although they share the
// same helper threads.
TEST(ParallelForTest, NestedAndConcurrentCallsFinish) {
  constexpr std::size_t kOuter = 24;
  constexpr std::size_t kInner = 200;
  auto nested = [](const Flavour& outer, const Flavour& inner) {
    std::vector<std::atomic<int>> seen(kOuter * kInner);
    outer.run(kOuter, [&](std::size_t i) {
      inner.run(kInner, [&](std::size_t k) { seen[i * kInner + k].fetch_add(1); });
    });
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << outer.name << "/" << inner.name;
  };
  for (const Flavour& outer : Flavours()) {
    for (const Flavour& inner : Flavours()) {
      std::vector<std::thread> callers;
      for (int t = 0; t < 3; ++t) callers.emplace_back([&] { nested(outer, inner); });
      for (auto& c : callers) c.join();
    }
  }
}

// With other threads to be had, the caller of ParallelForOnHelpers runs none
// of the pieces itself.
TEST(ParallelForTest, OnHelpersLeavesTheCallerOut) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "a single core";
  const auto caller = std::this_thread::get_id();
  std::mutex mu;
  std::set<std::thread::id> threads;
  ParallelForOnHelpers(64, [&](std::size_t) {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
  });
  EXPECT_FALSE(threads.empty());
  EXPECT_EQ(threads.count(caller), 0u);
}

// Pieces handed over one at a time while the caller goes on all run once;
// Wait returns when they are done and hands over the first exception. A set
// works the same when used again after Wait, and from inside a piece.
TEST(HelperTasksTest, PiecesAddedAsTheCallerGoesOnAllRunOnce) {
  HelperTasks tasks;
  std::vector<std::atomic<int>> runs(500);
  for (int round = 1; round <= 2; ++round) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      tasks.Add([&runs, i] {
        ++runs[i];
        if (i % 50 == 0) std::this_thread::yield();
      });
    }
    tasks.Wait();
    for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i], round) << i;
  }

  std::atomic<int> inner{0};
  for (int k = 0; k < 4; ++k) {
    tasks.Add([&inner] {
      HelperTasks nested;
      for (int j = 0; j < 10; ++j) nested.Add([&inner] { ++inner; });
      nested.Wait();
    });
  }
  tasks.Wait();
  EXPECT_EQ(inner, 40);

  tasks.Add([] { throw std::runtime_error("boom"); });
  tasks.Add([&inner] { ++inner; });
  EXPECT_THROW(tasks.Wait(), std::runtime_error);
  EXPECT_EQ(inner, 41);
  tasks.Add([&inner] { ++inner; });
  EXPECT_NO_THROW(tasks.Wait());
  EXPECT_EQ(inner, 42);
}

}  // namespace
}  // namespace quodra::base
