#include "base/redact.h"

#include <gtest/gtest.h>

namespace quodra::base {
namespace {

// Registered values stay hidden for the rest of the process, so each case
// uses values of its own.
TEST(RedactTest, HidesEveryRegisteredValueButNotShortOnes) {
  EXPECT_EQ(Redact("host db-7f3a.internal"), "host db-7f3a.internal");
  RegisterSecret("db-7f3a.internal");
  RegisterSecret("db-7f3a");
  RegisterSecret("abc");
  EXPECT_EQ(Redact("connect to \"db-7f3a.internal\" or db-7f3a, abc"),
            "connect to \"(sensitive)\" or (sensitive), abc");
  EXPECT_EQ(Redact("db-7f3a.internaldb-7f3a.internal"), "(sensitive)(sensitive)");
}

}  // namespace
}  // namespace quodra::base
