/*
 * Checks Error values and the Result macros. An empty Error means success, and wrapping prefixes
 * messages while the cause's code stays reachable through Is, Matches and Unwrap.
 * QUODRA_ASSIGN_OR_RETURN returns the first failure in a chain of calls.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace quodra::base {
namespace {

TEST(ErrorTest, EmptyIsNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.message(), "");
  EXPECT_FALSE(Error::Wrap(none, "failed to load"));
  EXPECT_FALSE(Is(none, "X"));
}

TEST(ErrorTest, WrappingKeepsTheCause) {
  const Error notFound = Error::Coded("STATE_NOT_FOUND", "state not found");
  const Error detailed = Error::Coded("STATE_LOCKED", "state locked", "held by ci");
  // A detail is joined to the text with ": " in message but is left out of summary.
  EXPECT_EQ(detailed.message(), "state locked: held by ci");
  EXPECT_EQ(detailed.summary(), "state locked");

  const Error wrapped = Error::Wrapf(Error::Wrap(notFound, "failed to load state"),
                                     "workspace {}", "dev");
  EXPECT_EQ(wrapped.message(), "workspace dev: failed to load state: state not found");
  EXPECT_TRUE(Is(wrapped, "STATE_NOT_FOUND"));
  EXPECT_FALSE(Is(wrapped, "STATE_LOCKED"));
  EXPECT_TRUE(Matches(wrapped, Error::Coded("STATE_NOT_FOUND", "state not found")));
  // Matches tells apart errors whose code and text agree but whose detail differs, while Is looks
  // at the code alone.
  EXPECT_FALSE(Matches(wrapped, Error::Coded("STATE_NOT_FOUND", "state not found", "x")));
  EXPECT_EQ(wrapped.Unwrap().Unwrap().code(), "STATE_NOT_FOUND");

  const Error custom = Error::WithCause("could not lock (retry later)", detailed);
  EXPECT_EQ(custom.message(), "could not lock (retry later)");
  EXPECT_TRUE(Is(custom, "STATE_LOCKED"));

  const Error recoded = Error::New("plain").WithCode("PLAIN");
  EXPECT_EQ(recoded.message(), "plain");
  EXPECT_TRUE(Is(Error::Wrap(recoded, "outer"), "PLAIN"));
}

Result<int> Half(int n) {
  // Half fails for odd numbers, so Quarter(6) halves 6 to 3, stops at the second call with "3 is
  // odd", and never reaches its own return.
  if (n % 2 != 0) return Error::Format("{} is odd", n);
  return n / 2;
}

Result<int> Quarter(int n) {
  QUODRA_ASSIGN_OR_RETURN(int half, Half(n));
  QUODRA_ASSIGN_OR_RETURN(int quarter, Half(half));
  return quarter;
}

TEST(ErrorTest, ResultMacros) {
  auto ok = Quarter(8);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 2);
  auto bad = Quarter(6);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "3 is odd");
}

}  // namespace
}  // namespace quodra::base
