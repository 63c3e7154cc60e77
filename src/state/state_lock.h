// The state lock held by a whole command run (apply from before planning to
// its last save; the refreshes of plan and apply), released on every way
// out by the destructor.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "state/backend.h"

namespace quodra::state {

// The optional capability of a backend to say which lock it takes and who
// holds it, offered through Backend::LockDescription. Without
// it a lock error can only say that the state is locked.
class LockDescriber {
 public:
  virtual ~LockDescriber() = default;
  // The lock file or key, as users know it.
  virtual std::string LockName() const = 0;
  // Whoever holds the lock now; nullopt when nobody does.
  virtual base::Result<std::optional<LockInfo>> LockHolder(const base::Context& ctx) = 0;
};

// The LockInfo of a run: a new id, `operation` and `info`, the user, host and
// process id as Who, the tool's version and the clock's now (UTC).
LockInfo NewLockInfo(const std::string& operation, const std::string& info,
                     const base::Clock& clock = base::SystemClock());

class StateLock {
 public:
  // Takes `backend`'s lock once, without waiting, for `operation` (the
  // LockInfo's Operation) with `info`. When another run holds it, fails at
  // once with an error coded STATE_LOCKED (base::Is(err, "STATE_LOCKED"))
  // whose message names the lock file or key and, when the backend can tell,
  // its holder (who, operation, id and since when). `clock` stamps the
  // LockInfo.
  static base::Result<std::unique_ptr<StateLock>> Acquire(
      const base::Context& ctx, Backend& backend, const std::string& operation,
      const std::string& info, const base::Clock& clock = base::SystemClock());
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  // Releases the lock if still held; a failure is logged, not thrown.
  ~StateLock();

  // Releases the lock now.
  base::Error Release(const base::Context& ctx);

 private:
  StateLock(Backend& backend, std::string id) : backend_(backend), id_(std::move(id)) {}
  Backend& backend_;
  std::string id_;
  bool held_ = true;
};

}  // namespace quodra::state
