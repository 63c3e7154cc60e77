// The run object's project and state: read once per run, served from that
// read afterwards, and located where the project keeps its state.
#include "cli/shared/project_run.h"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "hcl/parse_cache.h"
#include "plan/desired_state_loader.h"
#include "state/backends/local_backend.h"
#include "support/temp_dir.h"

namespace quodra::cli::shared {
namespace {

namespace fs = std::filesystem;

constexpr char kProject[] = R"(
provider "sqlite" "main" {
  database = "app.db"
}
resource "postgres_table" "items" {
  column "id" {
    type = "INTEGER"
  }
}
)";

class ProjectRunTest : public ::testing::Test {
 protected:
  ProjectRunTest() : in_(dir_.path()) {}

  testing::TempDir dir_;
  testing::ChangeDir in_;
  std::ostringstream records_;
  log::RunLogger logger_{&records_};
  std::ostringstream warnings_;
};

TEST_F(ProjectRunTest, TheProjectFileIsReadOnceForTheWholeRun) {
  dir_.Write("main.qd", kProject);
  {
    ProjectRun run(logger_, base::Context::Background(), warnings_);
    ASSERT_FALSE(run.LoadProject("main.qd"));
    EXPECT_EQ(run.Config().Database.Type, "sqlite");
    EXPECT_EQ(run.Target().Database, "app.db");

    // Changed on disk during the run: every reader still sees the text read
    // at the start, and the planner gets the desired state loaded with it.
    dir_.Write("main.qd", "provider \"postgres\" \"other\" {}\n");
    EXPECT_EQ(*hcl::ReadFileCached("main.qd"), kProject);
    auto desired = run.DesiredLoader().LoadFromFile("main.qd");
    ASSERT_TRUE(desired.ok()) << desired.error().message();
    EXPECT_TRUE(desired->Tables.contains("items"));
  }
  // After the run the file is read as it is.
  EXPECT_EQ(*hcl::ReadFileCached("main.qd"), "provider \"postgres\" \"other\" {}\n");
}

TEST_F(ProjectRunTest, TheStateIsLoadedOnceAndReadAgainAfterASave) {
  dir_.Write("main.qd", kProject);
  ProjectRun run(logger_, base::Context::Background(), warnings_);
  ASSERT_FALSE(run.LoadProject("main.qd"));
  ASSERT_FALSE(run.OpenState(StateSettings::kProject));
  EXPECT_EQ(run.StateSettingsInUse().ProjectName, "quodra-hcl-project");
  EXPECT_EQ(run.StateSettingsInUse().Environment, "development");

  // None stored: the manager's first save writes the state file where the
  // project keeps it.
  auto none = run.StoredState();
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE((*none)->has_value());
  state::State fresh;
  fresh.Version = 1;
  fresh.Serial = 1;
  fresh.Lineage = "lineage-1";
  ASSERT_FALSE(run.Manager().SaveState(run.ctx(), &fresh));
  EXPECT_TRUE(fs::exists(dir_ / ".quodra/terraform.tfstate"));

  // Read again after the save, then served from that read: the file's
  // removal goes unnoticed for the rest of the run.
  auto saved = run.Manager().GetState(run.ctx());
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(saved->Lineage, "lineage-1");
  fs::remove(dir_ / ".quodra/terraform.tfstate");
  auto again = run.Manager().GetState(run.ctx());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->Serial, 1);
}

TEST_F(ProjectRunTest, StateCommandsFindTheStatePlanAndApplyKeep) {
  struct Case {
    std::string backend;
    std::string path;
    std::vector<std::string> existing;
    std::string want;
  };
  const std::vector<Case> cases = {
      // The default path names the state plan and apply keep...
      {"file", ".quodra/state.json", {}, ".quodra/terraform.tfstate"},
      {"LOCAL", ".quodra/state.json", {".quodra/terraform.tfstate"}, ".quodra/terraform.tfstate"},
      {"file", ".quodra/state.json", {".quodra/state.json", ".quodra/terraform.tfstate"},
       ".quodra/terraform.tfstate"},
      // ...unless only a state under the default name exists.
      {"file", ".quodra/state.json", {".quodra/state.json"}, ".quodra/state.json"},
      // Any other path, or another kind, is used as given.
      {"file", "custom/s.json", {}, "custom/s.json"},
      {"s3", ".quodra/state.json", {}, ".quodra/state.json"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / ".quodra");
    fs::create_directories(dir_.path() / ".quodra");
    for (const auto& f : c.existing) dir_.Write(f, "{}");
    config::StateConfig configured{c.backend, c.path, "default", {}};
    EXPECT_EQ(LocateState(configured).Path, c.want) << c.backend << " " << c.path;
  }
}

TEST_F(ProjectRunTest, OutputFindsTheStateBesideItsConfiguration) {
  struct Case {
    std::string given;
    std::vector<std::string> existing;
    std::string want;  // "!" and the error when none is found
  };
  const std::vector<Case> cases = {
      {"", {"p/quodra.tfstate", "p/.quodra/terraform.tfstate", "quodra.tfstate"}, "p/quodra.tfstate"},
      {"", {"p/.quodra/terraform.tfstate", "quodra.tfstate"}, "p/.quodra/terraform.tfstate"},
      {"", {"quodra.tfstate", ".quodra/terraform.tfstate"}, "quodra.tfstate"},
      {"", {".quodra/terraform.tfstate"}, "!no state file found"},
      {"s.json", {"s.json", "p/quodra.tfstate"}, "s.json"},
      {"s.json", {"p/quodra.tfstate"}, "!specified state file does not exist: s.json"},
  };
  for (const auto& c : cases) {
    for (const char* d : {"p", ".quodra"}) fs::remove_all(dir_ / d);
    fs::remove(dir_ / "quodra.tfstate");
    fs::remove(dir_ / "s.json");
    fs::create_directories(dir_.path() / "p/.quodra");
    fs::create_directories(dir_.path() / ".quodra");
    for (const auto& f : c.existing) dir_.Write(f, "{}");
    auto found = LocateState(c.given, "p/main.qd");
    EXPECT_EQ(found.ok() ? *found : "!" + found.error().message(), c.want) << c.want;
  }
}

TEST_F(ProjectRunTest, AStateReadBeforeTheLockIsReadAgainUnderIt) {
  fs::create_directories(dir_.path() / ".quodra");
  auto save = [&](std::int64_t serial) {
    auto local = state::backends::NewLocalBackend();
    ASSERT_FALSE(local->Configure(base::Context::Background(), LocateState()));
    state::State s;
    s.Version = 1;
    s.Serial = serial;
    s.Lineage = "L";
    ASSERT_FALSE(local->Save(base::Context::Background(), s));
  };
  save(1);
  ProjectRun run(logger_, base::Context::Background(), warnings_);
  // The factory's connectivity test read serial 1; the run serves that read.
  ASSERT_FALSE(run.OpenConfiguredState(""));
  EXPECT_EQ((*run.StoredState().value())->Serial, 1);
  // Another run saved before this one took the lock: the lock's holder
  // works on what is stored now.
  save(2);
  ASSERT_FALSE(run.LockState("state rm", "test"));
  EXPECT_EQ((*run.StoredState().value())->Serial, 2);
}

TEST_F(ProjectRunTest, ApplyNeedsAPlanOrAConfiguration) {
  ProjectRun run(logger_, base::Context::Background(), warnings_);
  auto applied = run.Apply(ApplyRequest{}, ApplyPrompts{});
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().message(), "either --plan or --config must be specified");
}

}  // namespace
}  // namespace quodra::cli::shared
