// The apply engine's state-only road, which destroy takes for resources it
// only removes from the stored state: no provider, one raise of the serial
// for the run, journal entries replayed by the local backend's loads.
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plan/applier.h"
#include "plan/target.h"
#include "rpc/plugin_test_support.h"
#include "state/backends/local_backend.h"

namespace quodra::plan {
namespace {

const base::Context kCtx = base::Context::Background();

class StateOnlyApplierTest : public ::testing::Test {
 protected:
  std::unique_ptr<state::Backend> Backend() const {
    std::unique_ptr<state::Backend> b(state::backends::NewLocalBackend());
    EXPECT_FALSE(b->Configure(kCtx, {{"path", base::Value(dir_ / "state.json")}}));
    return b;
  }
  state::State Stored() const {
    auto loaded = Backend()->Load(kCtx);
    EXPECT_TRUE(loaded.ok()) << loaded.error().message();
    return loaded.ok() ? *loaded : state::State{};
  }
  static std::vector<std::string> Addresses(const state::State& s) {
    std::vector<std::string> out;
    for (const auto& r : s.Resources) out.push_back(r.Address());
    return out;
  }

  rpc::testing::TempDir dir_;
  std::ostringstream log_;
  log::RunLogger logger_{&log_};
};

TEST_F(StateOnlyApplierTest, RemovesAnyResourceRaisingTheSerialOnceAndRunsNoStatement) {
  state::State stored;
  stored.Version = 1;
  stored.Lineage = "l";
  stored.Serial = 7;
  for (const char* type : {"mysql_table", "custom", "mysql_table"}) {
    state::ResourceState r;
    r.Type = type;
    r.Name = "x";
    stored.Resources.push_back(r);
  }
  BindTarget(stored, DatabaseTarget{"sqlite", "", 0, "app.db", "", ""});
  auto backend = Backend();
  ASSERT_FALSE(backend->Save(kCtx, stored));

  auto applier = Applier::NewStateOnly(*backend, logger_, ApplierConfig{}, stored);
  ASSERT_TRUE(applier.ok()) << applier.error().message();
  // Every resource of that type and name goes; one that is not there is no error.
  EXPECT_FALSE((*applier)->RemoveResource(kCtx, "mysql_table", "x"));
  EXPECT_FALSE((*applier)->RemoveResource(kCtx, "mysql_table", "x"));
  EXPECT_EQ(Addresses(Stored()), std::vector<std::string>{"custom.x"});
  EXPECT_EQ(Stored().Serial, 8);

  Change drop;
  drop.ID = "d";
  drop.Type = kChangeDelete;
  drop.Resource.Type = kResourceTable;
  drop.Resource.Name = "x";
  drop.SQL = {"DROP TABLE x"};
  base::Error err = (*applier)->ApplyChange(kCtx, drop);
  EXPECT_EQ(err.message(), "change d has statements to run but no provider is connected");

  EXPECT_FALSE((*applier)->RemoveResource(kCtx, "custom", "x"));
  EXPECT_FALSE((*applier)->Finish(kCtx));
  const state::State last = Stored();
  EXPECT_TRUE(last.Resources.empty());
  EXPECT_EQ(last.Serial, 8);
  // The recorded target stays, and no intent is left behind.
  auto target = RecordedTarget(last);
  ASSERT_TRUE(target.ok() && target->has_value());
  EXPECT_EQ((*target)->Database, "app.db");
  EXPECT_FALSE(last.Metadata.contains("pending_changes"));
}

}  // namespace
}  // namespace quodra::plan
