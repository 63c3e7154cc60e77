// Where code that stamps or compares times reads the current time, so that a
// test can fix the time or move it on instead of waiting for the wall clock.
//
// Code that reads the time takes a `const Clock&` (by default SystemClock())
// and keeps the reference; the clock must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "base/time.h"

namespace quodra::base {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current instant, in UTC (offset 0).
  virtual Time NowUTC() const = 0;
  // The same instant with the offset of the local zone.
  Time Now() const { return NowUTC().Local(); }
};

// The system's real-time clock; lives for the whole process and may be used
// from any thread.
const Clock& SystemClock();

// A clock that stands still until it is set or advanced. Safe to use from
// several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time start) : now_(start.UTC()) {}

  Time NowUTC() const override;
  void Set(Time t);
  // Moves the clock forward (or back, for a negative step).
  void Advance(std::chrono::nanoseconds step);

 private:
  mutable std::mutex mu_;
  Time now_;  // guarded by mu_
};

}  // namespace quodra::base
