// The `state` commands through the real binary over the S3 and DynamoDB
// state backends (s3rver and dynalite), each chosen by a tool
// configuration, with a local state large enough for DynamoDB to chunk.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "platform/cloud_services.h"
#include "state/backend.h"
#include "state/state_json.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/run_log_output.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
namespace svc = testing::cloudsvc;
namespace aws = platform::cloud::aws;
using ::testing::HasSubstr;

constexpr int kResources = 3000;

base::Context Ctx() { return base::Context::Background(); }

state::State BigLocalState() {
  state::State s;
  s.Version = 1;
  s.Serial = 7;
  s.Lineage = "cloud-lineage";
  s.Quodra = "0.1.2-beta";
  for (int i = 0; i < kResources; ++i) {
    state::ResourceState r;
    r.Type = "postgres_table";
    r.Name = "table_" + std::to_string(i);
    r.Provider = "postgres";
    r.Mode = "managed";
    r.Pattern = "create";
    state::ResourceInstance inst;
    inst.Status = "created";
    inst.Attributes = state::ValueMap{{"name", base::Value(r.Name)},
                                      {"comment", base::Value(std::string(300, 'c'))}};
    r.Instances.push_back(inst);
    s.Resources.push_back(r);
  }
  s.Backend.Type = "local";
  return s;
}

class StateCloudBackendsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    QUODRA_REQUIRE_EMULATOR(svc::DynamoDBEndpoint(), "DynamoDB");
    QUODRA_REQUIRE_EMULATOR(svc::S3Endpoint(), "S3");
    fs::create_directories(root_.path() / "work/.quodra");
    options_.cwd = (root_.path() / "work").string();
    locks_ = svc::UniqueName("quodra_locks_");
    ASSERT_FALSE(svc::CreateTable(locks_));
    if (GetParam() == "dynamodb") {
      const std::string table = svc::UniqueName("quodra_state_");
      ASSERT_FALSE(svc::CreateTable(table));
      secret_ = svc::kDynamoSecretKey;
      settings_ = {{"table", table}, {"lock_table", locks_}, {"endpoint", svc::DynamoDBEndpoint()},
                   {"access_key", svc::kDynamoAccessKey}, {"secret_key", secret_}};
    } else {
      const std::string bucket = svc::UniqueName("quodra-e2e-");
      ASSERT_FALSE(svc::CreateBucket(bucket));
      secret_ = "S3RVER";
      settings_ = {{"bucket", bucket}, {"key", "env/quodra.qdstate"}, {"endpoint", svc::S3Endpoint()},
                   {"force_path_style", true}, {"dynamodb_table", locks_},
                   {"dynamodb_endpoint", svc::DynamoDBEndpoint()}, {"access_key", svc::kS3AccessKey},
                   {"secret_key", secret_}};
    }
    base::Value::Map cfg{{"state", base::Value::Map{{"backend", GetParam()}, {"config", settings_}}}};
    ASSERT_FALSE(base::WriteFileAtomic(In("quodra.json"), base::WriteJSON(base::Value(cfg))));
  }

  std::string In(const std::string& name) const { return (root_.path() / "work" / name).string(); }

  testing::RunResult Run(std::vector<std::string> args) {
    auto r = testing::RunQuodra(args, options_);
    for (const std::string& key : {std::string(svc::kDynamoAccessKey), secret_}) {
      EXPECT_EQ(r.out.find(key), std::string::npos) << "a key on stdout";
      EXPECT_EQ(r.err.find(key), std::string::npos) << "a key on stderr";
    }
    return r;
  }

  state::State Stored() {
    auto b = state::CreateBackend(GetParam());
    ::testing::internal::CaptureStdout();
    base::Error err = (*b)->Configure(Ctx(), settings_);
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(err) << err.message();
    auto loaded = (*b)->Load(Ctx());
    EXPECT_TRUE(loaded.ok()) << loaded.error().message();
    return loaded.ok() ? *loaded : state::State{};
  }

  testing::TempDir root_;
  testing::RunOptions options_;
  base::Value::Map settings_;
  std::string locks_, secret_;
};

TEST_P(StateCloudBackendsTest, LocalBackupRestoredListedEditedAndLocked) {
  const std::string local = state::EncodeState(BigLocalState(), 2);
  ASSERT_GT(local.size(), 1024u * 1024u);
  ASSERT_FALSE(base::WriteFileAtomic(In(".quodra/terraform.tfstate"), local));
  auto backup = Run({"state", "backup"});
  ASSERT_EQ(backup.exitCode, 0) << backup.out << backup.err;
  std::string id;
  for (const auto& e : fs::directory_iterator(root_.path() / "work/.quodra/backups")) id = e.path().stem().string();
  ASSERT_FALSE(id.empty());

  auto restored = Run({"state", "restore", id, "--force", "-c", "quodra.json"});
  ASSERT_EQ(restored.exitCode, 0) << restored.out << restored.err;
  auto list = Run({"state", "list", "-c", "quodra.json", "--format", "yaml"});
  ASSERT_EQ(list.exitCode, 0) << list.out << list.err;
  const std::string names = testing::WithoutRecords(list.out);
  for (int i = 0; i < kResources; ++i) {
    ASSERT_THAT(names, HasSubstr("postgres_table.table_" + std::to_string(i) + "\n"));
  }
  const state::State before = Stored();
  ASSERT_EQ(before.Resources.size(), static_cast<std::size_t>(kResources));

  auto rm = Run({"state", "rm", "--force", "-c", "quodra.json", "postgres_table.table_17"});
  ASSERT_EQ(rm.exitCode, 0) << rm.out << rm.err;
  const state::State after = Stored();
  EXPECT_EQ(after.Serial, before.Serial + 1);
  EXPECT_EQ(after.Resources.size(), static_cast<std::size_t>(kResources - 1));

  // While one rm waits at its prompt its lock item is in the lock table,
  // and another rm fails naming the lock.
  testing::RunOptions o = options_;
  o.keepStdinOpen = true;
  testing::Child first(testing::BuiltProgram("quodra"),
                       {"state", "rm", "-c", "quodra.json", "postgres_table.table_18"}, o);
  ASSERT_TRUE(first.WaitForOutput("Do you want to proceed? (yes/no) [no]: ", std::chrono::seconds(60)));
  aws::DynamoDBClient raw(svc::DynamoDBConfig());
  auto item = raw.GetItem(Ctx(), {locks_, {{"workspace_key", aws::AttributeValue::S("default")}}, true, ""});
  ASSERT_TRUE(item.ok() && item->has_value());
  EXPECT_EQ((*item)->at("operation").value.empty(), false);
  auto second = Run({"state", "rm", "--force", "-c", "quodra.json", "postgres_table.table_19"});
  EXPECT_EQ(second.exitCode, 1);
  const std::string refusal = testing::ApplicationError(second.out);
  EXPECT_THAT(refusal, HasSubstr("state is locked: "));
  EXPECT_THAT(refusal, HasSubstr(locks_));
  first.WriteStdin("no\n");
  auto firstDone = first.Wait();
  EXPECT_EQ(firstDone.exitCode, 1) << firstDone.out;
  EXPECT_EQ(Stored().Serial, after.Serial);
  EXPECT_FALSE(raw.GetItem(Ctx(), {locks_, {{"workspace_key", aws::AttributeValue::S("default")}}, true, ""})
                   ->has_value());
}

INSTANTIATE_TEST_SUITE_P(Kinds, StateCloudBackendsTest, ::testing::Values("dynamodb", "s3"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quodra
