/*
 * Takes and releases the backend's state lock for one run. Acquire stamps a LockInfo with a new
 * id, the user, host, process id and time, and asks the backend to lock; a STATE_LOCKED failure is
 * replaced by an error that names the lock and its holder when the backend offers a LockDescriber.
 * A StateLock keeps a reference to the backend and the lock id, so the backend must outlive it.
 * Release unlocks at most once, and the destructor calls it if the lock is still held.
 */
#include "state/state_lock.h"

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/format.h"
#include "base/time.h"
#include "log/logger.h"
#include "state/errors.h"
#include "state/manager.h"
#include "state/uuid.h"

namespace quodra::state {

namespace {

std::string UserName() {
  // Falls back to "uid N" when the effective uid has no passwd entry or that entry has no name.
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) {
    return pw->pw_name;
  }
  return fmt::format("uid {}", ::geteuid());
}

std::string HostName() {
  char buf[256] = {};
  // The zeroed buffer and the size minus one leave a terminating zero even when the host name is
  // cut short.
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "unknown-host";
  return buf;
}

// "state is locked: <lock> is held by <who> (operation "apply", id ..., since
// ...)", as much of it as the backend can tell.
base::Error LockedError(const base::Context& ctx, Backend& backend) {
  auto* describer = backend.LockDescription();
  // Without a describer the error still carries ErrStateLocked, so callers can detect it the same
  // way.
  if (describer == nullptr) {
    return base::Error::WithCause("state is locked by another run", ErrStateLocked);
  }
  std::string text = fmt::format("state is locked: {}", describer->LockName());
  auto holder = describer->LockHolder(ctx);
  if (holder.ok() && holder->has_value()) {
    const LockInfo& h = **holder;
    text += fmt::format(" is held by {} (operation {}, id {}, since {})", h.Who,
                        base::Quote(h.Operation), h.ID, base::FormatRFC3339Nano(h.Created));
  } else {
    // The holder let go between our attempt and our question, or its record
    // cannot be read: the attempt still failed.
    text += " is held by another run";
  }
  return base::Error::WithCause(text, ErrStateLocked);
}

}  // namespace

LockInfo NewLockInfo(const std::string& operation, const std::string& info,
                     const base::Clock& clock) {
  LockInfo lock;
  lock.ID = NewUUID();
  lock.Operation = operation;
  lock.Info = info;
  lock.Who = fmt::format("{}@{} (pid {})", UserName(), HostName(), ::getpid());
  lock.Version = kQuodraVersion;
  lock.Created = clock.NowUTC();
  return lock;
}

base::Result<std::unique_ptr<StateLock>> StateLock::Acquire(const base::Context& ctx,
                                                            Backend& backend,
                                                            const std::string& operation,
                                                            const std::string& info,
                                                            const base::Clock& clock) {
  LockInfo lock = NewLockInfo(operation, info, clock);
  if (auto err = backend.Lock(ctx, lock)) {
    // Only a held lock gets the descriptive error; any other failure is wrapped unchanged.
    if (base::Is(err, ErrStateLocked.Code)) return LockedError(ctx, backend);
    return base::Error::Wrap(err, "failed to acquire state lock");
  }
  // The constructor is private, so the object is built with new here; held_ starts out true.
  return std::unique_ptr<StateLock>(new StateLock(backend, lock.ID));
}

StateLock::~StateLock() {
  if (!held_) return;
  // A destructor has no caller context, so the background context is used.
  if (auto err = Release(base::Context::Background())) {
    log::Error("Failed to release state lock: %v", err);
  }
}

base::Error StateLock::Release(const base::Context& ctx) {
  if (!held_) return {};
  // Cleared before unlocking, so a failed unlock is retried neither by the destructor nor by a
  // second Release.
  held_ = false;
  if (auto err = backend_.Unlock(ctx, id_)) {
    return base::Error::Wrap(err, "failed to release state lock");
  }
  return {};
}

}  // namespace quodra::state
