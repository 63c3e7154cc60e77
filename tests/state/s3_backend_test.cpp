/*
 * Tests for the S3 state backend. Settings defaults and required names are checked without any
 * service. Locking and unconditional saves run through an S3 emulator with a DynamoDB lock table.
 * ETag-conditional saves run against an in-process fake S3, and a final test checks the headers
 * each save sends. Open configures a backend while capturing stdout and can hand back the printed
 * audit lines; Doc builds a state whose serial tells saves apart.
 */
#include "state/backends/s3_backend.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/cloud_fake_s3.h"
#include "platform/cloud_services.h"
#include "state/backends/settings.h"
#include "state/errors.h"
#include "state/state_json.h"
#include "state/state_lock.h"

namespace quodra::state::backends {
namespace {

namespace svc = testing::cloudsvc;
namespace aws = platform::cloud::aws;

base::Context Ctx() { return base::Context::Background(); }

// Only Serial varies between calls, so a later Load shows which save won.
State Doc(std::int64_t serial) {
  State s;
  s.Version = 1;
  s.Serial = serial;
  s.Lineage = "lin";
  s.Quodra = "0.1.2-beta";
  s.CreatedAt = base::Time::FromUnix(1710000000, 123456789);
  s.UpdatedAt = base::Time::FromUnix(1710000100, 5);
  return s;
}

// Any configure error is reported by a non-fatal expectation, and the backend is returned anyway.
std::unique_ptr<S3Backend> Open(const base::Value::Map& settings, std::string* audit = nullptr) {
  auto b = NewS3Backend();
  ::testing::internal::CaptureStdout();
  base::Error err = b->Configure(Ctx(), settings);
  std::string out = ::testing::internal::GetCapturedStdout();
  if (audit != nullptr) *audit = out;
  EXPECT_FALSE(err) << err.message();
  return b;
}

TEST(S3BackendTest, SettingsDefaultsAndRequiredNames) {
  // A default-constructed backend is unconfigured. The bucket is checked before the key, so empty
  // settings report MISSING_BUCKET and a bucket alone reports MISSING_KEY.
  EXPECT_TRUE(IsStateError(S3Backend().Exists(Ctx()).error(), ErrNotConfigured));
  base::Error noBucket = S3Backend().Configure(Ctx(), {});
  EXPECT_EQ(noBucket.message(), "invalid S3 configuration: bucket name is required");
  EXPECT_TRUE(base::Is(noBucket, "MISSING_BUCKET"));
  EXPECT_TRUE(base::Is(S3Backend().Configure(Ctx(), {{"bucket", "b"}}), "MISSING_KEY"));

  S3Backend b;
  base::Error err = b.Configure(Ctx(), {{"bucket", "b"}, {"key", "k"}, {"endpoint", "http://127.0.0.1:1"},
                                        {"max_retries", 1.9}, {"skip_credentials", true},
                                        {"storage_class", ""}, {"workspace_key_prefix", "prod"}});
  EXPECT_EQ(err.message().rfind("bucket validation failed: bucket 'b' not accessible: ", 0), 0u) << err.message();
  ASSERT_NE(b.config(), nullptr);
  EXPECT_EQ(b.config()->Region, "us-east-1");
  EXPECT_EQ(b.config()->MaxRetries, 1);
  EXPECT_EQ(b.config()->StorageClass, "");
  // The workspace key is the prefix, a slash and "default"; a backend without config gives just
  // "default".
  EXPECT_EQ(b.WorkspaceKey(), "prod/default");
  EXPECT_EQ(S3Backend().WorkspaceKey(), "default");
}

TEST(S3BackendTest, EmulatorWithALockTable) {
  QUODRA_REQUIRE_EMULATOR(svc::S3Endpoint(), "S3");
  QUODRA_REQUIRE_EMULATOR(svc::DynamoDBEndpoint(), "DynamoDB");
  const std::string bucket = svc::UniqueName("quodra-s3-");
  const std::string locks = svc::UniqueName("quodra_locks_");
  ASSERT_FALSE(svc::CreateBucket(bucket));
  ASSERT_FALSE(svc::CreateTable(locks));
  const base::Value::Map settings{{"bucket", bucket},
                                  {"key", "env/prod/quodra.qdstate"},
                                  {"endpoint", svc::S3Endpoint()},
                                  {"force_path_style", true},
                                  {"dynamodb_table", locks},
                                  {"dynamodb_endpoint", svc::DynamoDBEndpoint()},
                                  {"access_key", svc::kS3AccessKey},
                                  {"secret_key", svc::kS3AccessKey}};
  std::string audit;
  auto b = Open(settings, &audit);
  // Each key read once, for both clients.
  EXPECT_EQ(audit,
            "AUDIT: SecureString accessed - Purpose: secure_string, Classification: secret, Count: 1\n"
            "AUDIT: SecureString accessed - Purpose: secure_string, Classification: secret, Count: 1\n");
  EXPECT_TRUE(IsStateError(b->Load(Ctx()).error(), ErrStateNotFound));
  EXPECT_FALSE(*b->Exists(Ctx()));

  // With a lock table saves are unconditional, from any instance.
  ASSERT_FALSE(b->Save(Ctx(), Doc(2)));
  // A second instance saving serial 1 after serial 2 still wins, so with a lock table no serial or
  // ETag check guards a save.
  ASSERT_FALSE(Open(settings)->Save(Ctx(), Doc(1)));
  auto loaded = b->Load(Ctx());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->Serial, 1);
  // CreatedAt comes from the stored document, while UpdatedAt is replaced on load, so it is only
  // checked to lie within 600 s of now.
  EXPECT_EQ(loaded->CreatedAt.unixSeconds, 1710000000);
  EXPECT_LT(std::abs(loaded->UpdatedAt.unixSeconds - base::Time::Now().unixSeconds), 600);  // Last-Modified
  EXPECT_TRUE(*b->Exists(Ctx()));

  // The lock item sits in the table under "default", shared with a
  // DynamoDB backend's default workspace key.
  LockInfo info = NewLockInfo("apply", "");
  ASSERT_FALSE(b->Lock(Ctx(), info));
  // The same LockInfo cannot lock twice, so holding the lock does not make a repeated Lock
  // succeed.
  EXPECT_TRUE(IsStateError(b->Lock(Ctx(), info), ErrStateLocked));
  aws::DynamoDBClient raw(svc::DynamoDBConfig());
  // Read straight from the table, the item's key is the workspace key "default" and its lock_id
  // holds the lock's ID.
  auto item = raw.GetItem(Ctx(), {locks, {{"workspace_key", aws::AttributeValue::S("default")}}, true, ""});
  ASSERT_TRUE(item.ok() && item->has_value());
  EXPECT_EQ((*item)->at("lock_id").value, info.ID);
  // Unlock with a wrong ID returns success, yet the holder stays the same.
  ASSERT_FALSE(b->Unlock(Ctx(), "wrong-id"));
  EXPECT_EQ((*b->LockHolder(Ctx()))->ID, info.ID);
  ASSERT_FALSE(b->Delete(Ctx()));
  EXPECT_FALSE(*b->Exists(Ctx()));
  EXPECT_TRUE(b->LockHolder(Ctx())->has_value());  // Delete leaves the lock
  ASSERT_FALSE(b->Unlock(Ctx(), info.ID));
  EXPECT_FALSE(b->LockHolder(Ctx())->has_value());
  EXPECT_FALSE(b->Validate(Ctx()));

  auto prefixed = settings;
  prefixed["workspace_key_prefix"] = "prod";
  auto p = Open(prefixed);
  // With the prefix set, the lock item is stored under "prod/default" instead.
  ASSERT_FALSE(p->Lock(Ctx(), info));
  EXPECT_TRUE(raw.GetItem(Ctx(), {locks, {{"workspace_key", aws::AttributeValue::S("prod/default")}}, true, ""})
                  ->has_value());
  ASSERT_FALSE(p->Unlock(Ctx(), info.ID));
}

TEST(S3BackendTest, WithoutALockTableSavesAreConditional) {
  svc::FakeS3 fake;
  const base::Value::Map settings{{"bucket", "b"},
                                  {"key", "state.json"},
                                  {"endpoint", fake.Endpoint()},
                                  {"force_path_style", true},
                                  {"access_key", "id"},
                                  {"secret_key", "secret"}};
  auto a = Open(settings);
  // Without a lock table each save is conditional: the first creates the object, and each later
  // one must match the ETag this instance last saw.
  ASSERT_FALSE(a->Save(Ctx(), Doc(1)));
  ASSERT_FALSE(a->Save(Ctx(), Doc(2)));  // its own last save's ETag

  // An instance that knows of no object may only create it.
  auto b = Open(settings);
  // b has neither loaded nor saved, so it may only create the object and is refused with
  // STATE_EXISTS; after its Load it can overwrite.
  base::Error exists = b->Save(Ctx(), Doc(3));
  EXPECT_TRUE(base::Is(exists, "STATE_EXISTS")) << exists.message();
  EXPECT_EQ(exists.message(), "state file already exists");
  ASSERT_EQ(b->Load(Ctx())->Serial, 2);
  ASSERT_FALSE(b->Save(Ctx(), Doc(3)));
  // `a` now holds a stale ETag.
  base::Error conflict = a->Save(Ctx(), Doc(4));
  EXPECT_TRUE(base::Is(conflict, "STATE_CONFLICT")) << conflict.message();
  EXPECT_EQ(conflict.message(), "state was changed by another writer since it was loaded");
  EXPECT_EQ(Open(settings)->Load(Ctx())->Serial, 3);

  // A write whose answer was lost is retried, refused by its own condition,
  // and recognised by reading the object back.
  fake.LoseAnswers(1);
  // The fake stores the write but loses the answer. The backend retries, its condition fails
  // against its own write, and it reads the object back to accept the save. The fake's put count
  // rises by exactly one over the whole exchange.
  const int before = fake.puts();
  ASSERT_FALSE(b->Save(Ctx(), Doc(5)));
  EXPECT_EQ(fake.puts(), before + 1);
  ASSERT_FALSE(b->Save(Ctx(), Doc(6)));  // and its ETag is the one held
  EXPECT_EQ(Open(settings)->Load(Ctx())->Serial, 6);

  // No lock: Lock and Unlock succeed at once.
  LockInfo info = NewLockInfo("apply", "");
  // Even the same LockInfo locks twice here, unlike with a lock table, and LockHolder reports no
  // holder.
  ASSERT_FALSE(b->Lock(Ctx(), info));
  ASSERT_FALSE(b->Lock(Ctx(), info));
  ASSERT_FALSE(b->Unlock(Ctx(), info.ID));
  EXPECT_FALSE(b->LockHolder(Ctx())->has_value());

  // After Delete the next save creates the object again.
  ASSERT_FALSE(b->Delete(Ctx()));
  EXPECT_TRUE(IsStateError(b->Load(Ctx()).error(), ErrStateNotFound));
  ASSERT_FALSE(b->Save(Ctx(), Doc(7)));
}

// The encryption, ACL and storage-class headers a save carries, as the
// settings ask for them. s3rver drops the encryption and ACL headers, so
// each save goes to the recording peer; s3rver keeps the storage class,
// which its answer to HEAD returns.
TEST(S3BackendTest, SavesCarryEncryptionACLAndStorageClassHeaders) {
  using Headers = std::map<std::string, std::string>;
  const std::string kms = "arn:aws:kms:us-east-1:111122223333:key/quodra-test";
  // The KMS key is sent only when encrypt is true, server_side_encryption adds no header, and an
  // empty storage class drops the default STANDARD header.
  const struct {
    const char* name;
    base::Value::Map settings;
    Headers want;
  } cases[] = {
      {"defaults", {}, {{"x-amz-storage-class", "STANDARD"}}},
      {"encrypt", {{"encrypt", true}},
       {{"x-amz-server-side-encryption", "AES256"}, {"x-amz-storage-class", "STANDARD"}}},
      {"encrypt with a KMS key", {{"encrypt", true}, {"kms_key_id", kms}},
       {{"x-amz-server-side-encryption", "aws:kms"},
        {"x-amz-server-side-encryption-aws-kms-key-id", kms},
        {"x-amz-storage-class", "STANDARD"}}},
      {"KMS key without encrypt", {{"kms_key_id", kms}}, {{"x-amz-storage-class", "STANDARD"}}},
      {"server_side_encryption is read only", {{"server_side_encryption", "aws:kms"}},
       {{"x-amz-storage-class", "STANDARD"}}},
      {"ACL and storage class", {{"acl", "bucket-owner-full-control"}, {"storage_class", "STANDARD_IA"}},
       {{"x-amz-acl", "bucket-owner-full-control"}, {"x-amz-storage-class", "STANDARD_IA"}}},
      {"empty storage class", {{"storage_class", ""}}, {}},
  };
  // Each case gets a new fake, so LastPutHeaders holds the headers of that case's only save. Only
  // the encryption, ACL and storage-class headers are compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc::FakeS3 fake;
    base::Value::Map settings{{"bucket", "b"},       {"key", "state.json"},    {"endpoint", fake.Endpoint()},
                              {"force_path_style", true}, {"access_key", "id"}, {"secret_key", "secret"}};
    for (const auto& [k, v] : c.settings) settings[k] = v;
    ASSERT_FALSE(Open(settings)->Save(Ctx(), Doc(1)));
    Headers sent;
    for (const auto& [name, value] : fake.LastPutHeaders()) {
      if (name.starts_with("x-amz-server-side-encryption") || name == "x-amz-acl" || name == "x-amz-storage-class") {
        sent.emplace(name, value);
      }
    }
    EXPECT_EQ(sent, c.want);
  }

  QUODRA_REQUIRE_EMULATOR(svc::S3Endpoint(), "S3");
  const std::string bucket = svc::UniqueName("quodra-s3-class-");
  ASSERT_FALSE(svc::CreateBucket(bucket));
  auto b = Open({{"bucket", bucket}, {"key", "state.json"}, {"endpoint", svc::S3Endpoint()},
                 {"force_path_style", true}, {"storage_class", "STANDARD_IA"}, {"access_key", svc::kS3AccessKey},
                 {"secret_key", svc::kS3SecretKey}});
  ASSERT_FALSE(b->Save(Ctx(), Doc(1)));
  // A raw HeadObject request reads the stored storage class back, bypassing the backend.
  auto head = aws::S3Client(svc::S3Config()).Send(Ctx(), "HEAD", bucket, "state.json", "HeadObject");
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head->Header("x-amz-storage-class"), "STANDARD_IA");
}

}  // namespace
}  // namespace quodra::state::backends
