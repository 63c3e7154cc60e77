// Context: cancellation and deadlines handed down a call chain.
//
// A Context is a cheap handle to shared state. Cancelling a context cancels
// every context derived from it. Err() reads "context canceled" or
// "context deadline exceeded" once done. Thread-safe.
//
// A parent holds its children weakly: a child nobody refers to any more is
// freed. Deadlines need no timer: a context whose deadline has passed is
// done the moment anyone asks (Done, Err, WaitFor, Wait), and a child's
// deadline is never later than its parent's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace quodra::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  // A child cancelled by its parent or by calling Cancel() on it.
  static Context WithCancel(const Context& parent);
  // A child that is also cancelled at `deadline` / after `timeout`.
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout);

  // Cancels this context and its descendants with "context canceled".
  // A no-op on Background() and on a context that is already done.
  void Cancel() const;

  bool Done() const;
  // Empty while not done; then the reason it ended.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done or `timeout` passes; true when done.
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until the context is done. Never returns for Background().
  void Wait() const;

  // Errors the contexts end with.
  static Error Canceled();          // "context canceled"
  static Error DeadlineExceeded();  // "context deadline exceeded"

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The process's signal-cancelled root context. The constructor blocks SIGINT
// and SIGTERM in the calling thread (construct it before any other thread
// starts, so every thread inherits the mask) and starts a watcher thread: the
// first of those signals cancels context(), later ones are absorbed, and
// neither ends the process. Destroying the watcher (in the constructing
// thread) stops the watcher thread, takes any signal still pending and
// restores the previous signal mask. One per process.
//
// A blocked mask is inherited across fork and exec: code that starts a child
// process must reset the child's mask (base::ResetChildSignals in base/spawn.h, i.e. posix_spawnattr_setsigmask with an
// empty set and POSIX_SPAWN_SETSIGMASK), or the child cannot be interrupted.
class SignalWatcher {
 public:
  SignalWatcher();
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  const Context& context() const { return ctx_; }

 private:
  struct Impl;
  Context ctx_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quodra::base
