// The backend factory: the settings map of each kind, the validation rules,
// creation with its retries, the connectivity test and the pool's cleanup
// task.
#include "state/backend_factory.h"

#include <chrono>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "state/backends/local_backend.h"
#include "support/temp_dir.h"

namespace quodra::state {
namespace {

using ::testing::HasSubstr;

// Background context shared by every test in this file; nothing in these tests cancels it.
const base::Context kCtx = base::Context::Background();

// Builds a config for the given backend kind and state.config map, with a fixed database section.
// Name ("app") and Database ("other") differ so the tests can tell which field the SQL settings
// read. Port 5433 shows that the port is copied through.
config::Config ConfigOf(const std::string& backend, base::Value::Map stateConfig = {}) {
  config::Config c;
  c.State.Backend = backend;
  c.State.Path = ".quodra/state.json";
  c.State.Workspace = "default";
  c.State.Config = std::move(stateConfig);
  c.Database.Type = "postgres";
  c.Database.Host = "db.local";
  c.Database.Port = 5433;
  c.Database.Name = "app";
  c.Database.Database = "other";
  c.Database.Username = "u";
  c.Database.Password = "p";
  c.Database.SSLMode = "require";
  return c;
}

// Each case lists only the keys beyond path and workspace; the loop adds those two before
// comparing whole maps.
TEST(BackendSettingsTest, EachKindGetsTheKeysItsBackendReads) {
  struct Case {
    std::string kind;
    base::Value::Map stateConfig;
    base::Value::Map want;  // besides path and workspace
  };
  // The s3 case has a null secret_key, and its expected map omits it, so null values are dropped.
  // "FILE" in capitals still takes the local path, and so does "local".
  const std::vector<Case> cases = {
      // The local kinds take nothing from state.config.
      {"FILE", {{"bucket", "b"}}, {}},
      {"local", {{"anything", 1}}, {}},
      // s3: endpoint and keys pass through beside the named keys.
      {"s3",
       {{"bucket", "b"}, {"key", "k"}, {"endpoint", "http://127.0.0.1:9000"},
        {"access_key", "AK"}, {"secret_key", nullptr}},
       {{"bucket", "b"}, {"key", "k"}, {"endpoint", "http://127.0.0.1:9000"}, {"access_key", "AK"}}},
      // gcs: bucket_name from bucket when only bucket is given.
      {"gcs",
       {{"bucket", "b"}, {"project_id", "p"}, {"object_name", "o"}},
       {{"bucket", "b"}, {"bucket_name", "b"}, {"project_id", "p"}, {"object_name", "o"}}},
      {"gcs", {{"bucket", "b"}, {"bucket_name", "real"}}, {{"bucket", "b"}, {"bucket_name", "real"}}},
      {"azure",
       {{"storage_account", "a"}, {"container_name", "c"}, {"blob_name", "n"}, {"account_key", "K"}},
       {{"storage_account", "a"}, {"container_name", "c"}, {"blob_name", "n"}, {"account_key", "K"}}},
      {"dynamodb", {{"table", "t"}, {"lock_table", "l"}}, {{"table", "t"}, {"lock_table", "l"}}},
      // The SQL kinds read the database section (name, not database).
      {"postgresql",
       {{"schema", "s"}},
       {{"host", "db.local"}, {"port", 5433}, {"database", "app"}, {"username", "u"},
        {"password", "p"}, {"ssl_mode", "require"}, {"schema", "s"}}},
      {"mysql",
       {},
       {{"host", "db.local"}, {"port", 5433}, {"database", "app"}, {"username", "u"}, {"password", "p"}}},
      // corvelstrand: endpoint over api_url, organization over
      // environment_id, state.config's workspace over state.workspace.
      {"corvelstrand",
       {{"api_key", "K"}, {"api_url", "u1"}, {"endpoint", "u2"}, {"environment_id", "e1"},
        {"organization", "e2"}, {"workspace", "w"}},
       {{"api_key", "K"}, {"api_url", "u2"}, {"endpoint", "u2"}, {"environment_id", "e2"},
        {"organization", "e2"}, {"workspace", "w"}}},
  };
  for (const auto& c : cases) {
    // emplace never overwrites. The corvelstrand case keeps its own workspace "w" instead of
    // "default", and that is what the test asserts for that kind.
    base::Value::Map want = c.want;
    want.emplace("path", ".quodra/state.json");
    want.emplace("workspace", "default");
    // Wrapping both maps in base::Value compares them entirely, so an extra or missing key fails
    // the case; the kind is printed to name the failing row.
    EXPECT_EQ(base::Value(BackendSettings(ConfigOf(c.kind, c.stateConfig))), base::Value(want))
        << c.kind;
  }
}

TEST(BackendSettingsTest, PoolKeyNamesKindHostDatabaseAndBucket) {
  EXPECT_EQ(BackendPoolKey("FILE", BackendSettings(ConfigOf("FILE"))), "file");
  EXPECT_EQ(BackendPoolKey("postgres", BackendSettings(ConfigOf("postgres"))), "postgres:db.local:app");
  EXPECT_EQ(BackendPoolKey("s3", {{"bucket", "b"}, {"host", 3}}), "s3:b");
}

TEST(ValidateBackendConfigTest, RulesAndMessages) {
  struct Case {
    std::string kind;
    base::Value::Map settings;
    bool strict;
    std::string want;  // empty: passes
  };
  // A non-string bucket (7) counts as missing. "ab" passes without strict mode but fails the 3 to
  // 63 length rule once strict mode and a region are given, so name checks run only in strict
  // mode. "DynamoDB" is matched regardless of case, while "Redis" is echoed as written. An empty
  // database counts as missing, and both postgres spellings report "postgres". Port 0 is out of
  // range. Corvelstrand accepts organization in place of environment_id.
  const std::vector<Case> cases = {
      {"s3", {{"key", "k"}}, false, "s3 backend requires 'bucket' configuration"},
      {"s3", {{"bucket", 7}, {"key", "k"}}, false, "s3 backend requires 'bucket' configuration"},
      {"s3", {{"bucket", "b"}}, false, "s3 backend requires 'key' configuration"},
      {"s3", {{"bucket", "ab"}, {"key", "k"}}, false, ""},
      {"s3", {{"bucket", "ab"}, {"key", "k"}}, true, "s3 backend requires 'region' configuration in strict mode"},
      {"s3", {{"bucket", "ab"}, {"key", "k"}, {"region", "r"}}, true,
       "invalid S3 bucket name: bucket name must be between 3 and 63 characters"},
      {"s3", {{"bucket", "a_b"}, {"key", "k"}, {"region", "r"}}, true,
       "invalid S3 bucket name: bucket name cannot contain underscores"},
      {"dynamodb", {{"lock_table", "l"}}, false, "dynamodb backend requires 'table' configuration"},
      {"dynamodb", {{"table", "t"}}, false, "dynamodb backend requires 'lock_table' configuration"},
      {"DynamoDB", {{"table", "t"}, {"lock_table", "l"}}, false, ""},
      {"gcs", {}, false, "gcs backend requires 'bucket' configuration"},
      {"azure", {{"storage_account", "a"}, {"blob_name", "n"}}, false,
       "azure backend requires 'container_name' configuration"},
      {"postgresql", {{"host", "h"}, {"database", ""}}, false, "postgres backend requires 'database' configuration"},
      {"postgres", {{"host", "h"}, {"database", "d"}}, true, "postgres backend requires 'username' configuration in strict mode"},
      {"postgres", {{"host", "h"}, {"database", "d"}, {"username", "u"}, {"password", "p"}, {"port", 0}},
       true, "postgres port must be between 1 and 65535"},
      {"mysql", {{"host", "h"}, {"database", "d"}, {"username", "u"}, {"password", "p"}, {"port", "x"}},
       true, ""},
      {"mysql", {{"database", "d"}}, false, "mysql backend requires 'host' configuration"},
      {"sqlite", {}, false, "sqlite backend requires 'database_url' configuration"},
      {"corvelstrand", {{"api_key", "k"}, {"organization", "o"}}, false, ""},
      {"corvelstrand", {{"api_key", "k"}}, false,
       "corvelstrand backend requires 'environment_id' configuration (or legacy 'project_id', "
       "'workspace', or 'organization')"},
      {"file", {}, true, ""},
      {"Redis", {}, false, "unknown backend type: Redis"},
  };
  for (const auto& c : cases) {
    // A new manager for each case keeps one case's strict flag from leaking into the next.
    BackendManager factory;
    // validationConfig() hands back a mutable reference, so this sets strict mode on the manager
    // that validates below.
    factory.validationConfig().StrictValidation = c.strict;
    const base::Error err = factory.ValidateBackendConfig(c.kind, c.settings);
    // A falsy error means the settings passed; it maps to "" to match the empty want.
    EXPECT_EQ(err ? err.message() : "", c.want) << c.kind << " strict=" << c.strict;
  }
}

// Fixture that runs each test inside a fresh temp directory with a factory whose retry waits are
// recorded, not slept.
class BackendFactoryTest : public ::testing::Test {
 protected:
  // Members start in declaration order. dir_ exists first, in_ then changes into it, and factory_
  // is built afterwards, so the relative state path resolves inside the temp dir. SetPause swaps
  // real sleeps for a recorder, so retry tests finish at once and can assert the exact delays.
  BackendFactoryTest() : in_(dir_.path()) {
    factory_->SetPause([this](std::chrono::nanoseconds d) { pauses_.push_back(d); });
  }
  testing::TempDir dir_;
  testing::ChangeDir in_;
  // Destroyed before in_ and dir_, so the factory and its pool go away while the working directory
  // is still the temp dir.
  std::unique_ptr<BackendManager> factory_ = NewBackendFactory();
  // One entry per wait between attempts, in order.
  std::vector<std::chrono::nanoseconds> pauses_;
};

// "FILE" and "file" resolve to one pooled backend instance, whose state path is made absolute
// against the temp working directory.
TEST_F(BackendFactoryTest, FileKindIsTheLocalBackendAndIsReusedWithinTheFactory) {
  auto first = factory_->CreateBackend(kCtx, ConfigOf("FILE"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto* local = dynamic_cast<backends::LocalBackend*>(first->get());
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->StateFilePath(), (dir_.path() / ".quodra/state.json").string());
  auto second = factory_->CreateBackend(kCtx, ConfigOf("file"));
  ASSERT_TRUE(second.ok());
  // Same pointer: the second call reuses the first backend instead of building another.
  EXPECT_EQ(first->get(), second->get());
  // A missing state passed the test; the factory wrote nothing.
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".quodra/state.json"));
}

// Only bucket is given, so validation (which needs just bucket for gcs) passes, but the backend's
// own Configure refuses the missing project_id. That refusal is returned without any retry.
TEST_F(BackendFactoryTest, SettingsTheBackendRefusesFailAtOnceWithoutRetries) {
  auto created = factory_->CreateBackend(kCtx, ConfigOf("gcs", {{"bucket", "b"}}));
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message(),
            "failed to configure backend: invalid GCS configuration: project_id is required");
  // No recorded pause proves no second attempt was made.
  EXPECT_TRUE(pauses_.empty());
}

// A postgresql kind while the database provider is mysql fails at creation, and creation failures
// are retried.
TEST_F(BackendFactoryTest, ProviderMismatchFailsAfterFourAttempts) {
  auto cfg = ConfigOf("postgresql");
  cfg.Database.Type = "mysql";
  auto created = factory_->CreateBackend(kCtx, cfg);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message(),
            "failed to create backend after 4 attempts: postgres backend only available when using "
            "postgres provider");
  using std::chrono::seconds;
  // Attempt n is followed by a 2n second wait. Four attempts give three waits (2 s, 4 s, 6 s),
  // with none after the last one.
  EXPECT_EQ(pauses_, (std::vector<std::chrono::nanoseconds>{seconds(2), seconds(4), seconds(6)}));
}

// Only a missing state file lets the connectivity test pass; a malformed one fails creation.
TEST_F(BackendFactoryTest, ConnectivityPassesOnlyOnAMissingState) {
  // A state file that cannot be read is a failure, not "no state yet".
  std::filesystem::create_directories(dir_.path() / ".quodra");
  // Written before the backend exists, so the first load during creation meets unparsable JSON.
  dir_.Write(".quodra/state.json", "{not json");
  auto created = factory_->CreateBackend(kCtx, ConfigOf("local"));
  ASSERT_FALSE(created.ok());
  EXPECT_THAT(created.error().message(),
              HasSubstr("backend connectivity validation failed: connectivity test failed: "));
  // Nothing was kept: a later call tries again.
  std::filesystem::remove(dir_ / ".quodra/state.json");
  // Succeeds once the file is gone, which shows the earlier failure left no pooled backend behind.
  EXPECT_TRUE(factory_->CreateBackend(kCtx, ConfigOf("local")).ok());
}

// Destroying a factory must wake its pool's cleanup task at once, and a standalone pool must
// handle empty and repeated calls.
TEST(BackendConnectionPoolTest, CleanupTaskStopsAtOnceWithItsOwner) {
  // The task waits five minutes between passes; destroying the factory (and
  // so the pool) must not wait for that.
  const auto start = std::chrono::steady_clock::now();
  { auto factory = NewBackendFactory(); }
  // Far below the five-minute interval, so a shutdown that waited out the sleep would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));

  BackendConnectionPool pool;
  // An empty pool has nothing idle to close.
  EXPECT_EQ(pool.CleanupIdleConnections(), 0);
  // Removing an unknown key is a no-op, not an error.
  pool.RemoveBackend("absent");
  EXPECT_EQ(pool.Stats().TotalConnections, 0);
  pool.StopCleanup();
  // Stopping twice is allowed; the second call finds the task already stopped.
  pool.StopCleanup();
}

}  // namespace
}  // namespace quodra::state
