/*
 * Supplies the process-wide real clock and a settable clock for tests; every ManualClock read and
 * change takes its mutex, and the stored time is always kept in UTC.
 */
#include "base/clock.h"

namespace quodra::base {

namespace {

class RealClock final : public Clock {
 public:
  Time NowUTC() const override { return Time::NowUTC(); }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

Time ManualClock::NowUTC() const {
  std::lock_guard l(mu_);
  return now_;
}

void ManualClock::Set(Time t) {
  std::lock_guard l(mu_);
  now_ = t.UTC();
}

void ManualClock::Advance(std::chrono::nanoseconds step) {
  std::lock_guard l(mu_);
  const std::int64_t n = step.count();
  // Example: a step of 1.5e9 ns adds 1 to unixSeconds and 500000000 to nanos; a negative step
  // gives negative parts, since integer division and remainder truncate toward zero.
  now_ = Time::FromUnix(now_.unixSeconds + n / 1000000000,
                        now_.nanos + static_cast<std::int32_t>(n % 1000000000));
}

}  // namespace quodra::base
