#include "plan/target.h"

#include <gtest/gtest.h>

#include "state/state_json.h"

namespace quodra::plan {
namespace {

TEST(TargetTest, BindOnlyOnceAndRejectMalformedEntries) {
  state::State s;
  EXPECT_FALSE(CheckTarget(s, DatabaseTarget{"sqlite", "", 0, "a.db"}));
  BindTarget(s, DatabaseTarget{"sqlite", "", 0, "a.db"});
  BindTarget(s, DatabaseTarget{"sqlite", "", 0, "b.db"});
  auto recorded = RecordedTarget(s);
  ASSERT_TRUE(recorded.ok() && recorded->has_value());
  EXPECT_EQ((*recorded)->Database, "a.db");
  EXPECT_TRUE(CheckTarget(s, DatabaseTarget{"sqlite", "", 0, "b.db"}));

  // The binding survives the state file.
  auto back = state::DecodeState(state::EncodeState(s, 2));
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(CheckTarget(*back, DatabaseTarget{"sqlite", "", 0, "a.db"}));

  s.Metadata[kTargetMetadataKey] = base::Value("db1");
  EXPECT_EQ(CheckTarget(s, DatabaseTarget{}).message(),
            "invalid target entry in the state's metadata");
}

}  // namespace
}  // namespace quodra::plan
