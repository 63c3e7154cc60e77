#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace quodra::base {

void ParallelFor(std::size_t n, const std::function<void(std::size_t)>& work,
                 std::size_t grain) {
  grain = std::max<std::size_t>(grain, 1);
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads = std::min({cores, std::size_t{8}, (n + grain - 1) / grain});
  if (threads <= 1) {
    for (std::size_t i = 0; i < n; ++i) work(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::exception_ptr failure;  // the first exception any thread met
  auto run = [&] {
    try {
      for (std::size_t start; (start = next.fetch_add(grain)) < n;) {
        for (std::size_t i = start; i < std::min(n, start + grain); ++i) work(i);
      }
    } catch (...) {
      // Leave the remaining pieces undone and hand the exception over.
      next.store(n);
      std::lock_guard lock(mu);
      if (!failure) failure = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(run);
    run();
  }  // every thread joined
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quodra::base
