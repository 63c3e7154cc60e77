// The `state` commands through the real binary over the Azure Blob (azurite),
// Cloud Storage and hosted state service backends (in-process peers that
// answer their requests), each chosen by a tool configuration.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "platform/cloud_azure.h"
#include "platform/cloud_fake_gcs.h"
#include "platform/fake_corvelstrand.h"
#include "state/backend.h"
#include "state/state_json.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/run_log_output.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
namespace az = testing::azuresvc;
using ::testing::HasSubstr;

constexpr int kResources = 400;

base::Context Ctx() { return base::Context::Background(); }

state::State LocalState() {
  state::State s;
  s.Version = 1;
  s.Serial = 7;
  s.Lineage = "services-lineage";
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
    inst.Attributes = state::ValueMap{{"name", base::Value(r.Name)}};
    r.Instances.push_back(inst);
    s.Resources.push_back(r);
  }
  s.Backend.Type = "local";
  return s;
}

class StateStorageServicesTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() / "work/.quodra");
    options_.cwd = (root_.path() / "work").string();
    const std::string& kind = GetParam();
    if (kind == "azure") {
      QUODRA_REQUIRE_EMULATOR(az::Endpoint(), "Azure Blob");
      const std::string container = testing::cloudsvc::UniqueName("quodra-e2e-");
      ASSERT_FALSE(az::CreateContainer(container));
      secret_ = az::Key();
      settings_ = {{"storage_account", az::Account()}, {"container_name", container},
                   {"blob_name", "env/quodra.qdstate"}, {"endpoint", az::Endpoint()},
                   {"access_key", secret_}};
      lockName_ = "lease on blob 'env/quodra.qdstate' in container '" + container + "'";
    } else if (kind == "gcs") {
      gcs_ = std::make_unique<testing::cloudsvc::FakeGCS>("gcs-e2e-token-7f3a");
      gcs_->AddBucket("e2e-bucket");
      secret_ = gcs_->token();
      settings_ = {{"project_id", "e2e"}, {"bucket", "e2e-bucket"}, {"object_name", "env/quodra.qdstate"},
                   {"oauth2_token", secret_}, {"endpoint", gcs_->Endpoint()}};
      lockName_ = "lock object 'env/quodra.qdstate.lock' in bucket 'e2e-bucket'";
    } else {
      hosted_ = std::make_unique<testing::cloudsvc::FakeCorvelStrand>("cs-e2e-key-91bd");
      secret_ = hosted_->key();
      settings_ = {{"api_key", secret_}, {"api_url", hosted_->URL()}, {"environment_id", "e2e"}};
    }
    WriteConfig(settings_);
  }

  void WriteConfig(const base::Value::Map& settings) {
    base::Value::Map cfg{{"state", base::Value::Map{{"backend", GetParam()}, {"config", settings}}}};
    ASSERT_FALSE(base::WriteFileAtomic(In("quodra.json"), base::WriteJSON(base::Value(cfg))));
  }

  std::string In(const std::string& name) const { return (root_.path() / "work" / name).string(); }

  testing::RunResult Run(std::vector<std::string> args) {
    auto r = testing::RunQuodra(args, options_);
    EXPECT_EQ(r.out.find(secret_), std::string::npos) << "a credential on stdout";
    EXPECT_EQ(r.err.find(secret_), std::string::npos) << "a credential on stderr";
    return r;
  }

  state::State Stored() {
    auto b = state::CreateBackend(GetParam());
    base::Value::Map s = settings_;
    if (s.contains("bucket")) s["bucket_name"] = s["bucket"];
    ::testing::internal::CaptureStdout();
    base::Error err = (*b)->Configure(Ctx(), s);
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(err) << err.message();
    auto loaded = (*b)->Load(Ctx());
    EXPECT_TRUE(loaded.ok()) << loaded.error().message();
    return loaded.ok() ? *loaded : state::State{};
  }

  testing::TempDir root_;
  testing::RunOptions options_;
  base::Value::Map settings_;
  std::string secret_, lockName_;
  std::unique_ptr<testing::cloudsvc::FakeGCS> gcs_;
  std::unique_ptr<testing::cloudsvc::FakeCorvelStrand> hosted_;
};

TEST_P(StateStorageServicesTest, LocalBackupRestoredListedEditedAndLocked) {
  ASSERT_FALSE(base::WriteFileAtomic(In(".quodra/terraform.tfstate"), state::EncodeState(LocalState(), 2)));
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
  if (GetParam() == "corvelstrand") return;  // no lock to contend for

  // While one rm waits at its prompt, another fails naming the lock.
  testing::RunOptions o = options_;
  o.keepStdinOpen = true;
  testing::Child first(testing::BuiltProgram("quodra"),
                       {"state", "rm", "-c", "quodra.json", "postgres_table.table_18"}, o);
  ASSERT_TRUE(first.WaitForOutput("Do you want to proceed? (yes/no) [no]: ", std::chrono::seconds(60)));
  auto second = Run({"state", "rm", "--force", "-c", "quodra.json", "postgres_table.table_19"});
  EXPECT_EQ(second.exitCode, 1);
  const std::string refusal = testing::ApplicationError(second.out);
  EXPECT_THAT(refusal, HasSubstr("state is locked: " + lockName_));
  first.WriteStdin("no\n");
  auto firstDone = first.Wait();
  EXPECT_EQ(firstDone.exitCode, 1) << firstDone.out;
  EXPECT_EQ(Stored().Serial, after.Serial);
  // The lock went with the first rm.
  auto third = Run({"state", "rm", "--force", "-c", "quodra.json", "postgres_table.table_19"});
  EXPECT_EQ(third.exitCode, 0) << third.out << third.err;
}

INSTANTIATE_TEST_SUITE_P(Kinds, StateStorageServicesTest, ::testing::Values("azure", "gcs", "corvelstrand"),
                         [](const auto& info) { return info.param; });

class HostedStateURLTest : public StateStorageServicesTest {};

TEST_P(HostedStateURLTest, RequiredAndOnlyHTTPSOrLoopback) {
  base::Value::Map noURL = settings_;
  noURL.erase("api_url");
  WriteConfig(noURL);
  auto missing = Run({"state", "list", "-c", "quodra.json"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_THAT(testing::ApplicationError(missing.out), HasSubstr("api_url is required"));

  base::Value::Map anyHost = settings_;
  anyHost["api_url"] = "http://0.0.0.0:" + std::to_string(hosted_->port());
  WriteConfig(anyHost);
  auto refused = Run({"state", "list", "-c", "quodra.json"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(testing::ApplicationError(refused.out),
              HasSubstr("api_url must use https (plain http only to a loopback host)"));
  EXPECT_TRUE(hosted_->Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Hosted, HostedStateURLTest, ::testing::Values("corvelstrand"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quodra
