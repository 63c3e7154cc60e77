#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quodra::base {

namespace {

constexpr std::size_t kMaxThreads = 8;

// Whether this thread is one of the pool's helpers.
thread_local bool tHelper = false;

// One call as the helper threads see it: `run` takes pieces until none are
// left. Guarded by the pool's mutex.
struct Job {
  const std::function<void()>* run = nullptr;
  std::size_t queued = 0;   // invitations to help not yet taken
  std::size_t running = 0;  // helpers inside `run`
};

// Helper threads kept for the life of the process, so that a call does not
// pay for starting and ending threads (and for mapping their stacks).
class HelperPool {
 public:
  // Never destroyed: helpers may still wait on it while the process exits.
  static HelperPool& Instance() {
    static HelperPool* pool = new HelperPool();
    return *pool;
  }

  // Invites up to `helpers` threads to call job.run, starting threads for it
  // as far as the system allows. Returns the number invited (perhaps 0).
  std::size_t Invite(Job& job, std::size_t helpers) {
    std::lock_guard lock(mu_);
    while (started_ < helpers) {
      try {
        std::thread([this] { Work(); }).detach();
      } catch (const std::system_error&) {
        break;  // no more threads to be had: fewer helpers
      }
      ++started_;
    }
    helpers = std::min(helpers, started_);
    for (std::size_t i = 0; i < helpers; ++i) queue_.push_back(&job);
    job.queued += helpers;
    if (helpers == started_) {
      wake_.notify_all();
    } else {
      for (std::size_t i = 0; i < helpers; ++i) wake_.notify_one();
    }
    return helpers;
  }

  // Withdraws the invitations not yet taken and waits until no helper is
  // inside job.run any more.
  void Dismiss(Job& job) {
    std::unique_lock lock(mu_);
    if (job.queued > 0) {
      queue_.erase(std::remove(queue_.begin(), queue_.end(), &job), queue_.end());
      job.queued = 0;
    }
    done_.wait(lock, [&] { return job.running == 0; });
  }

  // Waits until every invited helper has taken its invitation and left
  // job.run: each leaves only when no pieces are left to take.
  void AwaitAll(Job& job) {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return job.queued == 0 && job.running == 0; });
  }

 private:
  HelperPool() = default;

  void Work() {
    tHelper = true;
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      --job->queued;
      ++job->running;
      lock.unlock();
      (*job->run)();  // catches what the pieces throw
      lock.lock();
      if (--job->running == 0) done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;  // an invitation was queued
  std::condition_variable done_;  // a helper left a job
  std::deque<Job*> queue_;
  std::size_t started_ = 0;
};

// The pieces of one call, taken in runs of `grain` by whichever threads
// call Run; the first exception a piece throws stops the rest.
class Pieces {
 public:
  Pieces(std::size_t n, const std::function<void(std::size_t)>& work, std::size_t grain)
      : n_(n), grain_(grain), work_(work) {}

  void Run() {
    try {
      for (std::size_t start; (start = next_.fetch_add(grain_)) < n_;) {
        for (std::size_t i = start; i < std::min(n_, start + grain_); ++i) work_(i);
      }
    } catch (...) {
      // Leave the remaining pieces undone and hand the exception over.
      next_.store(n_);
      std::lock_guard lock(mu_);
      if (!failure_) failure_ = std::current_exception();
    }
  }

  // On the caller's thread, once no thread runs pieces any more.
  void RethrowFailure() {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  const std::size_t n_;
  const std::size_t grain_;
  const std::function<void(std::size_t)>& work_;
  std::atomic<std::size_t> next_{0};
  std::mutex mu_;
  std::exception_ptr failure_;  // the first exception any thread met
};

std::size_t Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

// The pieces not yet taken, and how many helpers are taking them: a helper
// leaves when it finds none left, and Add invites another while fewer than
// the limit are at work.
struct HelperTasks::Shared {
  std::mutex mu;
  std::condition_variable idle;  // the last unfinished piece finished
  std::deque<std::function<void()>> pieces;
  std::size_t unfinished = 0;  // added and not yet done
  std::size_t working = 0;     // helpers invited and not yet gone
  std::size_t limit = 0;
  std::exception_ptr failure;
  std::function<void()> run;
  Job job;

  // Takes and runs one piece; false when there was none.
  bool RunOne() {
    std::function<void()> piece;
    {
      std::lock_guard lock(mu);
      if (pieces.empty()) return false;
      piece = std::move(pieces.front());
      pieces.pop_front();
    }
    try {
      piece();
    } catch (...) {
      std::lock_guard lock(mu);
      if (!failure) failure = std::current_exception();
    }
    std::lock_guard lock(mu);
    if (--unfinished == 0) idle.notify_all();
    return true;
  }
};

HelperTasks::HelperTasks() : shared_(std::make_unique<Shared>()) {
  Shared& s = *shared_;
  s.limit = tHelper ? 0 : std::min(Cores() - 1, kMaxThreads - 1);
  s.run = [&s] {
    for (;;) {
      {
        std::lock_guard lock(s.mu);
        if (s.pieces.empty()) {
          --s.working;
          return;
        }
      }
      s.RunOne();
    }
  };
  s.job.run = &s.run;
}

HelperTasks::~HelperTasks() {
  try {
    Wait();
  } catch (...) {
    // Dropped, as documented: the owner is going away.
  }
}

void HelperTasks::Add(std::function<void()> piece) {
  Shared& s = *shared_;
  bool invite = false;
  {
    std::lock_guard lock(s.mu);
    s.pieces.push_back(std::move(piece));
    ++s.unfinished;
    if (s.working < s.limit) {
      ++s.working;
      invite = true;
    }
  }
  if (invite && HelperPool::Instance().Invite(s.job, 1) == 0) {
    std::lock_guard lock(s.mu);
    --s.working;
    s.limit = 0;  // no helper to be had: Wait runs the pieces
  }
}

void HelperTasks::Wait() {
  Shared& s = *shared_;
  while (s.RunOne()) {
  }
  {
    std::unique_lock lock(s.mu);
    s.idle.wait(lock, [&] { return s.unfinished == 0; });
  }
  // No helper is inside `run` any more once Dismiss returns, and none is
  // still invited.
  HelperPool::Instance().Dismiss(s.job);
  std::exception_ptr failure;
  {
    std::lock_guard lock(s.mu);
    s.working = 0;
    failure = std::exchange(s.failure, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

void ParallelFor(std::size_t n, const std::function<void(std::size_t)>& work,
                 std::size_t grain) {
  grain = std::max<std::size_t>(grain, 1);
  const std::size_t threads = std::min({Cores(), kMaxThreads, (n + grain - 1) / grain});
  if (threads <= 1) {
    for (std::size_t i = 0; i < n; ++i) work(i);
    return;
  }
  Pieces pieces(n, work, grain);
  const std::function<void()> run = [&pieces] { pieces.Run(); };
  Job job;
  job.run = &run;
  HelperPool& pool = HelperPool::Instance();
  pool.Invite(job, threads - 1);
  pieces.Run();
  pool.Dismiss(job);  // every helper is out of `run`
  pieces.RethrowFailure();
}

void ParallelForOnHelpers(std::size_t n, const std::function<void(std::size_t)>& work) {
  const std::size_t helpers = tHelper ? 0 : std::min({Cores() - 1, kMaxThreads - 1, n});
  Pieces pieces(n, work, 1);
  const std::function<void()> run = [&pieces] { pieces.Run(); };
  Job job;
  job.run = &run;
  HelperPool& pool = HelperPool::Instance();
  if (helpers > 0 && pool.Invite(job, helpers) > 0) {
    pool.AwaitAll(job);
  } else {
    pieces.Run();
  }
  pieces.RethrowFailure();
}

}  // namespace quodra::base
