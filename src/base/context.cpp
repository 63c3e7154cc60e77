#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

namespace quodra::base {

// Deadlines are checked lazily: a context whose deadline has passed becomes
// done the next time anyone asks (Done, Err, WaitFor, deriving a child). A
// child's deadline is the earlier of its own and its parent's, so it never
// needs its parent to notice first. No timer threads.
struct Context::State {
  // False for Background(): never done, takes no children.
  bool cancellable = true;
  std::optional<Clock::time_point> deadline;

  std::atomic<bool> done{false};
  std::mutex mu;
  std::condition_variable cv;
  Error err;                                   // guarded by mu
  std::vector<std::weak_ptr<State>> children;  // guarded by mu; abandoned children expire
};

namespace {

using State = Context::State;

// Ends `s` and its descendants with `err`; no-op when already done.
void Finish(const std::shared_ptr<State>& s, const Error& err) {
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard lock(s->mu);
    if (s->done.load(std::memory_order_relaxed)) return;
    s->err = err;
    s->done.store(true, std::memory_order_release);
    children.swap(s->children);
  }
  s->cv.notify_all();
  for (auto& weak : children) {
    if (auto child = weak.lock()) Finish(child, err);
  }
}

// True when `s` is done, ending it first if its deadline has passed.
bool CheckDone(const std::shared_ptr<State>& s) {
  if (s->done.load(std::memory_order_acquire)) return true;
  if (s->deadline && Context::Clock::now() >= *s->deadline) {
    Finish(s, Context::DeadlineExceeded());
    return true;
  }
  return false;
}

}  // namespace

Error Context::Canceled() {
  static const Error err = Error::New("context canceled");
  return err;
}

Error Context::DeadlineExceeded() {
  static const Error err = Error::New("context deadline exceeded");
  return err;
}

Context Context::Background() {
  static const std::shared_ptr<State> background = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(background);
}

Context Context::WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto child = std::make_shared<State>();
  child->deadline = parent.s_->deadline;
  if (deadline != Clock::time_point::max() && (!child->deadline || deadline < *child->deadline)) {
    child->deadline = deadline;
  }
  if (!parent.s_->cancellable) return Context(child);
  CheckDone(parent.s_);
  {
    std::lock_guard lock(parent.s_->mu);
    if (!parent.s_->done.load(std::memory_order_relaxed)) {
      auto& children = parent.s_->children;
      // Drop children that were abandoned before adding one.
      if (children.size() == children.capacity()) {
        std::erase_if(children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      }
      children.push_back(child);
      return Context(child);
    }
  }
  Finish(child, parent.Err());
  return Context(child);
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  const auto now = Clock::now();
  const auto deadline =
      timeout >= Clock::time_point::max() - now ? Clock::time_point::max() - Clock::duration(1)
                                                : now + timeout;
  return WithDeadline(parent, deadline);
}

void Context::Cancel() const {
  if (!s_->cancellable) return;
  Finish(s_, Canceled());
}

bool Context::Done() const { return CheckDone(s_); }

Error Context::Err() const {
  if (!CheckDone(s_)) return Error();
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

bool Context::WaitFor(Clock::duration timeout) const {
  if (CheckDone(s_)) return true;
  // Bound the wait so that time-point arithmetic cannot overflow.
  constexpr auto kLongest = std::chrono::hours(24 * 365 * 100);
  if (timeout > kLongest) timeout = kLongest;
  const auto now = Clock::now();
  auto until = now + timeout;
  const bool deadlineFirst = s_->deadline && *s_->deadline <= until;
  if (deadlineFirst) until = *s_->deadline;
  {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_until(lock, until, [&] { return s_->done.load(std::memory_order_relaxed); });
  }
  return CheckDone(s_);
}

void Context::Wait() const {
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

struct SignalWatcher::Impl {
  sigset_t watched{};
  sigset_t previous{};
  std::jthread thread;
};

SignalWatcher::SignalWatcher()
    : ctx_(Context::WithCancel(Context::Background())), impl_(std::make_unique<Impl>()) {
  sigemptyset(&impl_->watched);
  sigaddset(&impl_->watched, SIGINT);
  sigaddset(&impl_->watched, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &impl_->watched, &impl_->previous);
  // Started after blocking, so the watcher thread inherits the mask.
  impl_->thread = std::jthread([watched = impl_->watched, ctx = ctx_](std::stop_token stop) {
    while (true) {
      siginfo_t info;
      if (sigwaitinfo(&watched, &info) < 0) continue;  // EINTR
      // The destructor wakes the thread with a signal of its own.
      if (stop.stop_requested()) return;
      // The first signal cancels; later ones only land here and are dropped.
      ctx.Cancel();
    }
  });
}

SignalWatcher::~SignalWatcher() {
  impl_->thread.request_stop();
  // A signal directed at the watcher thread alone wakes it at once.
  pthread_kill(impl_->thread.native_handle(), SIGINT);
  impl_->thread.join();
  // Take any signal still pending so that unblocking cannot end the process.
  const timespec none{0, 0};
  while (sigtimedwait(&impl_->watched, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &impl_->previous, nullptr);
}

}  // namespace quodra::base
