// The `state` commands through the real binary over the Azure Blob (azurite),
// Cloud Storage and hosted state service backends (in-process peers that
// answer their requests), each chosen by a tool configuration.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/cloud_azure.h"
#include "platform/cloud_fake_gcs.h"
#include "platform/fake_corvelstrand.h"
#include "support/process.h"
#include "support/run_log_output.h"
#include "support/state_backend_e2e.h"

namespace quodra {
namespace {

namespace az = testing::azuresvc;
using ::testing::HasSubstr;

// Four hundred resources, with 0 passed as the last argument of LocalTableState, unlike the other
// backend tests.
constexpr int kResources = 400;

// Runs for "azure", "gcs" and "corvelstrand". Only the Azure kind needs an external emulator; the
// other two are started in process by SetUp.
class StateStorageServicesTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string& kind = GetParam();
    if (kind == "azure") {
      // Skips the test when the Azure Blob emulator is not reachable.
      QUODRA_REQUIRE_EMULATOR(az::Endpoint(), "Azure Blob");
      const std::string container = testing::cloudsvc::UniqueName("quodra-e2e-");
      ASSERT_FALSE(az::CreateContainer(container));
      // Each kind stores its one credential in secret_ for Run to check. Kinds that have a lock
      // also set lockName_, the text a refusal must contain.
      secret_ = az::Key();
      settings_ = {{"storage_account", az::Account()}, {"container_name", container},
                   {"blob_name", "env/quodra.qdstate"}, {"endpoint", az::Endpoint()},
                   {"access_key", secret_}};
      lockName_ = "lease on blob 'env/quodra.qdstate' in container '" + container + "'";
    } else if (kind == "gcs") {
      // The fake Cloud Storage service answers with this token, and the same token is used as the
      // oauth2_token setting.
      gcs_ = std::make_unique<testing::cloudsvc::FakeGCS>("gcs-e2e-token-7f3a");
      gcs_->AddBucket("e2e-bucket");
      secret_ = gcs_->token();
      settings_ = {{"project_id", "e2e"}, {"bucket", "e2e-bucket"}, {"object_name", "env/quodra.qdstate"},
                   {"oauth2_token", secret_}, {"endpoint", gcs_->Endpoint()}};
      lockName_ = "lock object 'env/quodra.qdstate.lock' in bucket 'e2e-bucket'";
    } else {
      // The hosted service kind sets no lockName_, because that backend has no lock to test.
      hosted_ = std::make_unique<testing::cloudsvc::FakeCorvelStrand>("cs-e2e-key-91bd");
      secret_ = hosted_->key();
      settings_ = {{"api_key", secret_}, {"api_url", hosted_->URL()}, {"environment_id", "e2e"}};
    }
    // Writes the configuration once per test. HostedStateURLTest rewrites it with altered
    // settings.
    WriteConfig(settings_);
  }

  void WriteConfig(const base::Value::Map& settings) { dir_.WriteToolConfig(GetParam(), settings); }

  // Every run checks that this kind's credential appears in neither stdout nor stderr.
  testing::RunResult Run(std::vector<std::string> args) {
    auto r = testing::RunQuodra(args, dir_.options());
    EXPECT_EQ(r.out.find(secret_), std::string::npos) << "a credential on stdout";
    EXPECT_EQ(r.err.find(secret_), std::string::npos) << "a credential on stderr";
    return r;
  }

  state::State Stored() {
    base::Value::Map s = settings_;
    // The settings use "bucket", and the same value is also given to LoadStoredState as
    // "bucket_name".
    if (s.contains("bucket")) s["bucket_name"] = s["bucket"];
    return testing::LoadStoredState(GetParam(), s);
  }

  testing::StateRunFn Runner() {
    return [this](std::vector<std::string> args) { return Run(std::move(args)); };
  }

  testing::StateWorkDir dir_;
  base::Value::Map settings_;
  std::string secret_, lockName_;
  // At most one of the two fakes is created, depending on the kind; the other pointer stays null.
  std::unique_ptr<testing::cloudsvc::FakeGCS> gcs_;
  std::unique_ptr<testing::cloudsvc::FakeCorvelStrand> hosted_;
};

TEST_P(StateStorageServicesTest, LocalBackupRestoredListedEditedAndLocked) {
  const auto stored = [this] { return Stored(); };
  testing::BackupRestoreListAndRemove(dir_, testing::LocalTableState(kResources, "services-lineage", 0), Runner(),
                                      stored);
  // The lock part runs only for kinds that have a lock, and only if the backup steps passed.
  if (HasFailure() || GetParam() == "corvelstrand") return;  // the hosted service has no lock to contend for

  const std::string refusal = testing::SecondRemoveRefusedWhileFirstWaits(dir_, Runner(), stored);
  EXPECT_THAT(refusal, HasSubstr("state is locked: " + lockName_));
  // The lock went with the first rm.
  auto third = Run({"state", "rm", "--force", "-c", "quodra.json", "postgres_table.table_19"});
  EXPECT_EQ(third.exitCode, 0) << third.out << third.err;
}

INSTANTIATE_TEST_SUITE_P(Kinds, StateStorageServicesTest, ::testing::Values("azure", "gcs", "corvelstrand"),
                         [](const auto& info) { return info.param; });

// Reuses the fixture, but it is instantiated only with the hosted kind, so hosted_ is never null
// in its test.
class HostedStateURLTest : public StateStorageServicesTest {};

TEST_P(HostedStateURLTest, RequiredAndOnlyHTTPSOrLoopback) {
  // First check: the configuration has no api_url at all.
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
  // The fake service logged no request, so neither refusal reached the network.
  EXPECT_TRUE(hosted_->Requests().empty());
}

// Only the hosted kind is instantiated here.
INSTANTIATE_TEST_SUITE_P(Hosted, HostedStateURLTest, ::testing::Values("corvelstrand"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quodra
