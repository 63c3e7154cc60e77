/*
 * Checks the state lock with two local backends that point at one state file. The second caller is
 * refused at once, with an error that names the lock file, its holder, the operation and the start
 * time. That caller gets the lock once the first holder is destroyed or released. A governance
 * wrapper around the backend must give the same message, and a failure that is not contention must
 * not carry the locked code.
 */
#include "state/state_lock.h"

#include <gtest/gtest.h>

#include "state/backends/local_backend.h"
#include "state/errors.h"
#include "state/governance_backend.h"
#include "support/temp_dir.h"

namespace quodra::state {
namespace {

const base::Context kCtx = base::Context::Background();

// Returns a local backend for the given state path; Configure returns a falsy error on success, so
// EXPECT_FALSE checks that configuration worked.
std::unique_ptr<backends::LocalBackend> Backend(const std::string& path) {
  auto b = backends::NewLocalBackend();
  EXPECT_FALSE(b->Configure(kCtx, {{"path", base::Value(path)}}));
  return b;
}

TEST(StateLockTest, ASecondRunFailsAtOnceNamingTheLockAndItsHolder) {
  testing::TempDir dir;
  const std::string path = dir / "quodra.qdstate";
  auto first = Backend(path);
  auto second = Backend(path);  // another run on the same state file

  // A fixed clock makes the holder's start time known; its 500000000 nanoseconds must show as a
  // fractional .5 second in the refusal message.
  const base::ManualClock clock(base::FromCivil(2025, 9, 10, 14, 25, 1, 500000000, 0));
  auto held = StateLock::Acquire(kCtx, *first, "apply", "apply -c main.qd", clock);
  ASSERT_TRUE(held.ok()) << held.error().message();
  auto holder = first->LockHolder(kCtx);
  ASSERT_TRUE(holder.ok() && holder->has_value());

  // No clock is passed here, so the time checked in the message below can only come from the first
  // run's lock record.
  auto refused = StateLock::Acquire(kCtx, *second, "apply", "apply --plan p.json");
  ASSERT_FALSE(refused.ok());
  const base::Error& err = refused.error();
  EXPECT_TRUE(base::Is(err, "STATE_LOCKED"));
  EXPECT_TRUE(base::Matches(err, ErrStateLocked));
  const std::string& msg = err.message();
  // rfind from position 0 checks that the message starts with this prefix, not just that it
  // contains it.
  EXPECT_EQ(msg.rfind("state is locked: " + path + ".lock is held by " + (*holder)->Who, 0), 0u)
      << msg;
  EXPECT_NE(msg.find("operation \"apply\""), std::string::npos) << msg;
  EXPECT_NE(msg.find((*holder)->ID), std::string::npos) << msg;
  EXPECT_NE(msg.find("since 2025-09-10T14:25:01.5Z)"), std::string::npos) << msg;
  EXPECT_NE((*holder)->Who.find("(pid "), std::string::npos) << (*holder)->Who;

  // Released on destruction: the other run gets it now.
  held->reset();
  auto retaken = StateLock::Acquire(kCtx, *second, "apply", "apply --plan p.json");
  ASSERT_TRUE(retaken.ok()) << retaken.error().message();
  EXPECT_FALSE((*retaken)->Release(kCtx));
  EXPECT_FALSE((*retaken)->Release(kCtx));  // a second release is a no-op
  // After both releases the first backend can take the lock again, even with an empty command
  // text.
  EXPECT_TRUE(StateLock::Acquire(kCtx, *first, "refresh", "").ok());
}

TEST(StateLockTest, ALockTakenThroughTheGovernanceWrapperNamesItsHolder) {
  testing::TempDir dir;
  const std::string path = dir / "quodra.qdstate";
  governanceBackendWrapper wrapped(Backend(path), "governance");
  auto held = StateLock::Acquire(kCtx, wrapped, "state rm", "");
  ASSERT_TRUE(held.ok()) << held.error().message();

  governanceBackendWrapper other(Backend(path), "governance");
  auto refused = StateLock::Acquire(kCtx, other, "state mv", "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("state is locked: " + path + ".lock is held by ", 0),
            0u)
      << refused.error().message();
  EXPECT_NE(refused.error().message().find("operation \"state rm\""), std::string::npos);
}

TEST(StateLockTest, OtherLockFailuresAreNotReportedAsContention) {
  auto unconfigured = backends::NewLocalBackend();
  // A backend that was never configured cannot take the lock; that failure must keep the generic
  // prefix and not carry the STATE_LOCKED code.
  auto refused = StateLock::Acquire(kCtx, *unconfigured, "apply", "");
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(base::Is(refused.error(), "STATE_LOCKED"));
  EXPECT_EQ(refused.error().message().rfind("failed to acquire state lock: ", 0), 0u)
      << refused.error().message();
}

}  // namespace
}  // namespace quodra::state
