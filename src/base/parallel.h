// Spreading independent pieces of work over the machine's cores.
#pragma once

#include <cstddef>
#include <functional>

namespace quodra::base {

// Runs work(i) for every i below n, on up to eight threads (the caller's
// among them) taking pieces in runs of `grain`; returns when all are done.
// Small counts run on the caller's thread alone. An exception thrown by
// `work` (an allocation failure, say) leaves the remaining pieces undone and
// is rethrown on the caller's thread once every thread has finished.
void ParallelFor(std::size_t n, const std::function<void(std::size_t)>& work,
                 std::size_t grain = 64);

}  // namespace quodra::base
