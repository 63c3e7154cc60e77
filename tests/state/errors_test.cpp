/*
 * Tests the state error type: its text form, its conversion to base::Error and back, and how it is
 * recognised.
 */
#include "state/errors.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace quodra::state {
namespace {

// Error() gives the message alone when details are empty, and "message: details" otherwise.
TEST(StateErrorTest, TextIsMessageOrMessageColonDetails) {
  EXPECT_EQ(ErrStateNotFound.Error(), "state not found");
  EXPECT_EQ(ErrStateLocked.Error(), "state is locked");
  const StateError withDetails{"backend not found", "BACKEND_NOT_FOUND",
                               "backend type 'x' is not registered"};
  EXPECT_EQ(withDetails.Error(), "backend not found: backend type 'x' is not registered");
  // The converted error reads the same and keeps the three fields.
  const base::Error err = withDetails;
  EXPECT_EQ(err.message(), withDetails.Error());
  EXPECT_EQ(AsStateError(err), withDetails);
}

// IsStateError needs the message, code and details all to match and does not look through
// wrapping. base::Matches finds the error under one or more Wrap layers, but plain text without
// the code never matches.
TEST(StateErrorTest, RecognisedByAllThreeFieldsAndOnlyThroughWrappingWithMatches) {
  struct Case {
    const char* name;
    base::Error err;
    bool equal;    // IsStateError(err, ErrStateNotFound)
    bool matches;  // base::Matches(err, ErrStateNotFound)
  };
  const Case cases[] = {
      {"the value itself", ErrStateNotFound, true, true},
      {"a fresh copy", StateError{"state not found", "STATE_NOT_FOUND", ""}, true, true},
      {"details added", StateError{"state not found", "STATE_NOT_FOUND", "x"}, false, false},
      {"other code", StateError{"state not found", "STATE_MISSING", ""}, false, false},
      {"other message", StateError{"no state", "STATE_NOT_FOUND", ""}, false, false},
      {"same text without code", base::Error::New("state not found"), false, false},
      {"wrapped once", base::Error::Wrap(ErrStateNotFound, "failed to load state"), false, true},
      {"wrapped twice",
       base::Error::Wrap(base::Error::Wrap(ErrStateNotFound, "failed to load state"), "outer"),
       false, true},
      {"the other shared value", ErrStateLocked, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsStateError(c.err, ErrStateNotFound), c.equal);
    EXPECT_EQ(base::Matches(c.err, ErrStateNotFound), c.matches);
  }
}

}  // namespace
}  // namespace quodra::state
