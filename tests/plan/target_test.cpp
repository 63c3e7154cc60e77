/*
 * Tests how a database target is bound to a state, and recorded in a plan, under
 * kTargetMetadataKey in the metadata. BindTarget writes the binding, RecordedTarget and PlanTarget
 * read it back, and CheckTarget compares a configured target with the recorded one, returning an
 * error on mismatch or malformed metadata. The tests also cover a round trip through the encoded
 * state file, sensitive ports, and entries written before users were recorded.
 */
#include "plan/target.h"

#include <gtest/gtest.h>

#include "state/state_json.h"
#include "test_records.h"

namespace quodra::plan {
namespace {

TEST(TargetTest, BindOnlyOnceAndRejectMalformedEntries) {
  state::State s;
  // An unbound state accepts any target.
  EXPECT_FALSE(CheckTarget(s, SQLiteTarget("a.db")));
  BindTarget(s, SQLiteTarget("a.db"));
  // Binding is first-wins: the second call leaves a.db in place, so b.db is then refused.
  BindTarget(s, SQLiteTarget("b.db"));
  auto recorded = RecordedTarget(s);
  ASSERT_TRUE(recorded.ok() && recorded->has_value());
  EXPECT_EQ((*recorded)->Database, "a.db");
  EXPECT_TRUE(CheckTarget(s, SQLiteTarget("b.db")));

  // The binding survives the state file.
  auto back = state::DecodeState(state::EncodeState(s, 2));
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(CheckTarget(*back, SQLiteTarget("a.db")));

  // A plain string in place of the target map is rejected as malformed.
  s.Metadata[kTargetMetadataKey] = base::Value("db1");
  EXPECT_EQ(CheckTarget(s, DatabaseTarget{}).message(),
            "invalid target entry in the state's metadata");
}

// The user and SSL mode say how a database is reached, not which one it is;
// a sensitive port is recorded and compared as "(sensitive)".
TEST(TargetTest, BindingComparesTheDatabaseAndReadsOlderStates) {
  // The port is marked sensitive here.
  state::State s;
  DatabaseTarget bound{"postgres", "db1", 0, "app", "owner", "require", true};
  BindTarget(s, bound);
  auto back = state::DecodeState(state::EncodeState(s, 2));
  ASSERT_TRUE(back.ok());
  auto recorded = RecordedTarget(*back);
  ASSERT_TRUE(recorded.ok() && recorded->has_value());
  EXPECT_EQ(**recorded, bound);
  // A sensitive port is stored as the text "(sensitive)", not as a number.
  EXPECT_EQ(s.Metadata[kTargetMetadataKey].Find("port")->as_string(), "(sensitive)");

  DatabaseTarget otherUser = bound;
  otherUser.User = "reader";
  otherUser.SSLMode = "disable";
  // Only the user and SSL mode differ, so this is still the same database and the check passes.
  EXPECT_FALSE(CheckTarget(*back, otherUser));
  DatabaseTarget plainPort = bound;
  plainPort.PortSensitive = false;
  plainPort.Port = 5432;
  // The third argument names the other side in the message, which appears as "the plan".
  EXPECT_EQ(CheckTarget(*back, plainPort, "the plan").message(),
            "the state belongs to another database: it records provider \"postgres\", host "
            "\"db1\", port (sensitive), database \"app\", but the plan names provider "
            "\"postgres\", host \"db1\", port 5432, database \"app\"");

  // A state written before users were recorded.
  state::State older;
  // An entry with only database, host, numeric port and provider type still decodes, to the same
  // target SQLiteTarget builds.
  older.Metadata[kTargetMetadataKey] = base::Value(base::Value::Map{
      {"database", "a.db"}, {"host", ""}, {"port", 0}, {"provider_type", "sqlite"}});
  recorded = RecordedTarget(older);
  ASSERT_TRUE(recorded.ok() && recorded->has_value());
  EXPECT_EQ(**recorded, (SQLiteTarget("a.db")));
  // A port given as a string without the sensitive marker makes the entry unreadable.
  older.Metadata[kTargetMetadataKey] = base::Value(base::Value::Map{
      {"database", "a.db"}, {"host", ""}, {"port", "5432"}, {"provider_type", "sqlite"}});
  EXPECT_FALSE(RecordedTarget(older).ok());
}

TEST(TargetTest, PlanRecordsItsTarget) {
  Plan p;
  // A plan without the entry yields success holding no target.
  auto none = PlanTarget(p);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // A database value of "(sensitive)" makes SensitiveSettings report "database".
  const DatabaseTarget target = SQLiteTarget("(sensitive)");
  RecordPlanTarget(p, target);
  auto recorded = PlanTarget(p);
  ASSERT_TRUE(recorded.ok() && recorded->has_value());
  EXPECT_EQ(**recorded, target);
  EXPECT_EQ((*recorded)->SensitiveSettings(), std::vector<std::string>{"database"});
  // A numeric database value is rejected with the plan-specific message.
  p.Metadata[kTargetMetadataKey] = base::Value(base::Value::Map{{"database", 1}});
  EXPECT_EQ(PlanTarget(p).error().message(), "invalid target entry in the plan's metadata");
}

}  // namespace
}  // namespace quodra::plan
