/*
 * Exercises the Context tree. Cancelling reaches a node and all its descendants but not its parent
 * or siblings, and a deadline never outlasts the parent's. The first reason a context ends with is
 * kept, and blocked waiters wake when an ancestor is cancelled.
 */
#include "base/context.h"

#include <thread>

#include <gtest/gtest.h>

namespace quodra::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  // Cancel on the background root has no effect, so it stays not done with no error and no
  // deadline, and WaitFor times out after 1ms.
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(ContextTest, CancelPropagatesDownNotUp) {
  Context root = Context::WithCancel(Context::Background());
  Context mid = Context::WithCancel(root);
  Context leaf = Context::WithTimeout(mid, 1h);
  Context sibling = Context::WithCancel(root);

  mid.Cancel();
  EXPECT_TRUE(mid.Done());
  EXPECT_TRUE(leaf.Done());
  EXPECT_EQ(leaf.Err().message(), "context canceled");
  EXPECT_TRUE(Matches(leaf.Err(), Context::Canceled()));
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());

  root.Cancel();
  EXPECT_TRUE(sibling.Done());
  // A child of a done parent starts done, with the parent's reason.
  Context late = Context::WithCancel(root);
  EXPECT_TRUE(late.Done());
  EXPECT_EQ(late.Err().message(), "context canceled");
}

TEST(ContextTest, FirstReasonWins) {
  Context ctx = Context::WithTimeout(Context::Background(), 1ms);
  // The 1ms deadline fires well within the 10s wait, and the Cancel that follows does not replace
  // the deadline reason.
  EXPECT_TRUE(ctx.WaitFor(10s));
  ctx.Cancel();
  EXPECT_TRUE(Matches(ctx.Err(), Context::DeadlineExceeded()));
}

TEST(ContextTest, Timeout) {
  Context parent = Context::WithTimeout(Context::Background(), 50ms);
  Context child = Context::WithCancel(parent);
  Context later = Context::WithTimeout(parent, 1h);
  EXPECT_EQ(later.Deadline(), parent.Deadline());  // never later than the parent's
  EXPECT_FALSE(child.Done());
  EXPECT_TRUE(child.WaitFor(10s));
  EXPECT_EQ(child.Err().message(), "context deadline exceeded");
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(Matches(later.Err(), Context::DeadlineExceeded()));
}

TEST(ContextTest, WaitForReturnsFalseOnItsOwnTimeout) {
  Context ctx = Context::WithTimeout(Context::Background(), 1h);
  // A 5ms wait on a context due in 1h returns false and leaves Err empty, so the result tells an
  // expired wait apart from a finished context.
  EXPECT_FALSE(ctx.WaitFor(5ms));
  EXPECT_FALSE(ctx.Err());
}

TEST(ContextTest, CancelWakesWaiters) {
  Context root = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(root);
  std::thread waiter([&] { child.Wait(); });
  // The pause gives the waiter thread time to block in Wait, so the join tests a wake-up by an
  // ancestor's cancel rather than a check of a context that is already done.
  std::this_thread::sleep_for(10ms);
  root.Cancel();
  waiter.join();
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, AbandonedChildrenDoNotDisturbCancel) {
  Context root = Context::WithCancel(Context::Background());
  // Each child here is a temporary destroyed at once, and cancelling the root afterwards must
  // still reach the one child kept.
  for (int i = 0; i < 1000; ++i) Context::WithCancel(root);
  // Survivors still get cancelled after many abandoned siblings.
  Context kept = Context::WithCancel(root);
  root.Cancel();
  EXPECT_TRUE(kept.Done());
}

}  // namespace
}  // namespace quodra::base
