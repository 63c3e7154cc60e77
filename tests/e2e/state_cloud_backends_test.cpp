// The `state` commands through the real binary over the S3 and DynamoDB
// state backends (s3rver and dynalite), each chosen by a tool
// configuration, with a local state large enough for DynamoDB to chunk.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/cloud_services.h"
#include "state/state_json.h"
#include "support/process.h"
#include "support/state_backend_e2e.h"

namespace quodra {
namespace {

namespace svc = testing::cloudsvc;
namespace aws = platform::cloud::aws;
using ::testing::HasSubstr;

// Three thousand resources are enough for the two-space-indented encoding to pass the 1 MiB
// threshold asserted in the test, so the stored document is far bigger than any single item.
constexpr int kResources = 3000;

// A background context for the test's own direct calls to the DynamoDB lock table, made outside
// the binary.
base::Context Ctx() { return base::Context::Background(); }

// Runs once with "dynamodb" and once with "s3". Both kinds keep their lock in a DynamoDB table, so
// both emulators are needed for either one.
class StateCloudBackendsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The S3 kind also locks through DynamoDB, so both emulators are required whichever parameter
    // is running.
    QUODRA_REQUIRE_EMULATOR(svc::DynamoDBEndpoint(), "DynamoDB");
    QUODRA_REQUIRE_EMULATOR(svc::S3Endpoint(), "S3");
    // Unique names keep repeated or parallel runs on the same emulators from sharing tables or
    // buckets. A false result from CreateTable means it succeeded.
    locks_ = svc::UniqueName("quodra_locks_");
    ASSERT_FALSE(svc::CreateTable(locks_));
    if (GetParam() == "dynamodb") {
      const std::string table = svc::UniqueName("quodra_state_");
      ASSERT_FALSE(svc::CreateTable(table));
      // Kept so that Run can check that no output ever contains it.
      secret_ = svc::kDynamoSecretKey;
      settings_ = {{"table", table}, {"lock_table", locks_}, {"endpoint", svc::DynamoDBEndpoint()},
                   {"access_key", svc::kDynamoAccessKey}, {"secret_key", secret_}};
    } else {
      const std::string bucket = svc::UniqueName("quodra-e2e-");
      ASSERT_FALSE(svc::CreateBucket(bucket));
      // Kept so that Run can check that no output ever contains it, as in the DynamoDB branch.
      secret_ = "S3RVER";
      // The object is addressed by path style on the emulator endpoint, and the lock lives in the
      // same DynamoDB lock table as in the other kind.
      settings_ = {{"bucket", bucket}, {"key", "env/quodra.qdstate"}, {"endpoint", svc::S3Endpoint()},
                   {"force_path_style", true}, {"dynamodb_table", locks_},
                   {"dynamodb_endpoint", svc::DynamoDBEndpoint()}, {"access_key", svc::kS3AccessKey},
                   {"secret_key", secret_}};
    }
    // The tool configuration names the parameter as the state backend kind, with settings_ as its
    // configuration.
    dir_.WriteToolConfig(GetParam(), settings_);
  }

  // Every run goes through here, and stdout and stderr are each checked for the DynamoDB access
  // key and for this kind's secret.
  testing::RunResult Run(std::vector<std::string> args) {
    auto r = testing::RunQuodra(args, dir_.options());
    for (const std::string& key : {std::string(svc::kDynamoAccessKey), secret_}) {
      EXPECT_EQ(r.out.find(key), std::string::npos) << "a key on stdout";
      EXPECT_EQ(r.err.find(key), std::string::npos) << "a key on stderr";
    }
    return r;
  }

  // Reads what the backend holds by using the same settings, without going through the binary.
  state::State Stored() { return testing::LoadStoredState(GetParam(), settings_); }

  // The shared helpers run the binary only through this, so each of their runs gets the credential
  // checks too.
  testing::StateRunFn Runner() {
    return [this](std::vector<std::string> args) { return Run(std::move(args)); };
  }

  testing::StateWorkDir dir_;
  base::Value::Map settings_;
  std::string locks_, secret_;
};

TEST_P(StateCloudBackendsTest, LocalBackupRestoredListedEditedAndLocked) {
  const state::State local = testing::LocalTableState(kResources, "cloud-lineage", 300);
  // Asserts that the encoded state is larger than 1,048,576 bytes, so the size this test relies on
  // is checked rather than assumed.
  ASSERT_GT(state::EncodeState(local, 2).size(), 1024u * 1024u);
  const auto stored = [this] { return Stored(); };
  testing::BackupRestoreListAndRemove(dir_, local, Runner(), stored);
  // The lock check below works on the state the helper left, so it is skipped once the helper has
  // failed.
  if (HasFailure()) return;

  // While one rm waits at its prompt its lock item is in the lock table,
  // and another rm fails naming the lock.
  aws::DynamoDBClient raw(svc::DynamoDBConfig());
  // Reads the lock item directly from the lock table. Its key is workspace_key "default".
  const aws::GetItemInput lockItem{locks_, {{"workspace_key", aws::AttributeValue::S("default")}}, true, ""};
  // The callback runs while the first rm is waiting at its prompt. At that moment the lock item
  // must exist and must hold a non-empty operation.
  const std::string refusal = testing::SecondRemoveRefusedWhileFirstWaits(dir_, Runner(), stored, [&] {
    auto item = raw.GetItem(Ctx(), lockItem);
    ASSERT_TRUE(item.ok() && item->has_value());
    EXPECT_FALSE((*item)->at("operation").value.empty());
  });
  EXPECT_THAT(refusal, HasSubstr("state is locked: "));
  // The refusal must name the lock table.
  EXPECT_THAT(refusal, HasSubstr(locks_));
  // After both removes have ended, the lock item is gone from the table.
  EXPECT_FALSE(raw.GetItem(Ctx(), lockItem)->has_value());
}

// The parameter string becomes the test name suffix, for example "s3".
INSTANTIATE_TEST_SUITE_P(Kinds, StateCloudBackendsTest, ::testing::Values("dynamodb", "s3"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quodra
