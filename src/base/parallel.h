// Spreading independent pieces of work over the machine's cores.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace quodra::base {

// Runs work(i) for every i below n, on up to eight threads (the caller's
// among them) taking pieces in runs of `grain`; returns when all are done.
// Small counts run on the caller's thread alone. The other threads are
// kept between calls; a call made from inside a piece works the same way.
// An exception thrown by `work` (an allocation failure, say) leaves the
// remaining pieces undone and is rethrown on the caller's thread once every
// thread has finished.
void ParallelFor(std::size_t n, const std::function<void(std::size_t)>& work,
                 std::size_t grain = 64);

// Runs work(i) for every i below n on the other threads alone, one piece at
// a time, while the caller waits, so that what the pieces allocate comes
// from those threads' allocator arenas rather than the caller's. Where no
// other thread can be had (a single core, none could be started, or the
// call comes from inside a piece) the caller runs the pieces itself.
// Exceptions as for ParallelFor.
void ParallelForOnHelpers(std::size_t n, const std::function<void(std::size_t)>& work);

// Pieces of work handed to the helper threads one at a time while the
// caller goes on (receiving the data the next pieces read, say). Wait runs
// the pieces no helper has taken yet on the caller's thread and returns
// once every piece added so far is done. Where no helper can be had (a
// single core, none could be started, or the caller is itself a helper)
// the pieces wait for Wait. Destroying the set waits as Wait does, and
// drops an exception a piece threw; Wait rethrows the first one.
class HelperTasks {
 public:
  HelperTasks();
  ~HelperTasks();
  HelperTasks(const HelperTasks&) = delete;
  HelperTasks& operator=(const HelperTasks&) = delete;

  void Add(std::function<void()> piece);
  void Wait();

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace quodra::base
