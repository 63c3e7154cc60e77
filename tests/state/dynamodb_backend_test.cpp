/*
 * Tests the DynamoDB state backend in two ways. Without any service, it checks that an
 * unconfigured backend refuses calls, which settings are required and which defaults Configure
 * fills in. Against an emulator, each test gets its own state and lock tables. Those tests cover
 * the serial rule on save, locking across two backend instances, splitting large documents into
 * chunk items under a generation and removing old chunks, and many saves in one process.
 */
#include "state/backends/dynamodb_backend.h"

#include <gtest/gtest.h>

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

TEST(DynamoDBBackendTest, SettingsDefaultsAndRequiredTables) {
  DynamoDBBackend fresh;
  EXPECT_TRUE(IsStateError(fresh.Load(Ctx()).error(), ErrNotConfigured));
  EXPECT_TRUE(IsStateError(fresh.Lock(Ctx(), LockInfo{}), ErrNotConfigured));

  // Settings are checked in order: the table first, then the lock table.
  base::Error noTable = DynamoDBBackend().Configure(Ctx(), {});
  EXPECT_EQ(noTable.message(), "invalid DynamoDB configuration: table name is required");
  EXPECT_TRUE(base::Is(noTable, "MISSING_TABLE"));
  base::Error noLock = DynamoDBBackend().Configure(Ctx(), {{"table", "t"}});
  EXPECT_TRUE(base::Is(noLock, "MISSING_LOCK_TABLE")) << noLock.message();

  // Nothing answers on port 1: Configure gets as far as the table check.
  DynamoDBBackend b;
  // The config is stored before the table check fails, so defaults and the retry count from 1.0
  // can be read back. The backend still counts as unconfigured, and the error text must not
  // contain the secret key value.
  base::Error err = b.Configure(Ctx(), {{"table", "t"}, {"lock_table", "l"}, {"max_retries", 1.0},
                                        {"endpoint", "http://127.0.0.1:1"}, {"access_key", "AKID"},
                                        {"secret_key", "SECRET-VALUE"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("table validation failed: state table 't' not accessible: ", 0), 0u)
      << err.message();
  EXPECT_EQ(err.message().find("SECRET-VALUE"), std::string::npos);
  const DynamoDBConfig* c = b.config();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Region, "us-east-1");
  EXPECT_EQ(c->WorkspaceKey, "default");
  EXPECT_EQ(c->MaxRetries, 1);
  EXPECT_TRUE(b.config()->Keys.AccessKey != nullptr);
  EXPECT_TRUE(IsStateError(b.Load(Ctx()).error(), ErrNotConfigured));
}

class DynamoDBEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUODRA_REQUIRE_EMULATOR(svc::DynamoDBEndpoint(), "DynamoDB");
    table_ = svc::UniqueName("quodra_state_");
    lockTable_ = svc::UniqueName("quodra_locks_");
    ASSERT_FALSE(svc::CreateTable(table_));
    ASSERT_FALSE(svc::CreateTable(lockTable_));
  }
  base::Value::Map Settings() const {
    return {{"table", table_},
            {"lock_table", lockTable_},
            {"endpoint", svc::DynamoDBEndpoint()},
            {"access_key", svc::kDynamoAccessKey},
            {"secret_key", svc::kDynamoSecretKey}};
  }
  // Stdout is captured only while Configure runs, so audit_ holds just the key-access lines it
  // prints.
  std::unique_ptr<DynamoDBBackend> Open() {
    auto b = NewDynamoDBBackend();
    ::testing::internal::CaptureStdout();
    base::Error err = b->Configure(Ctx(), Settings());
    audit_ = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(err) << err.message();
    return b;
  }
  // The multi-byte group is repeated until the byte size reaches padding, so a document can
  // overshoot by up to one group. Fixed timestamps let two encodings of the same serial compare
  // equal.
  static State Doc(std::int64_t serial, std::size_t padding = 0) {
    State s;
    s.Version = 1;
    s.Serial = serial;
    s.Lineage = "lin";
    // Multi-byte text throughout, so chunk borders fall inside characters.
    std::string pad;
    while (pad.size() < padding) pad += "ü日✓x";
    s.Metadata["pad"] = base::Value(pad);
    s.CreatedAt = base::Time::FromUnix(1710000000, 123456789);
    s.UpdatedAt = base::Time::FromUnix(1710000100, 5);
    return s;
  }
  std::string table_, lockTable_, audit_;
};

TEST_F(DynamoDBEmulatorTest, SerialRuleLocksAndKeysReadOnce) {
  auto b = Open();
  // The two keys are read once, for the client's life.
  EXPECT_EQ(audit_,
            "AUDIT: SecureString accessed - Purpose: secure_string, Classification: confidential, Count: 1\n"
            "AUDIT: SecureString accessed - Purpose: secure_string, Classification: confidential, Count: 1\n");
  EXPECT_TRUE(IsStateError(b->Load(Ctx()).error(), ErrStateNotFound));
  EXPECT_FALSE(*b->Exists(Ctx()));

  // An equal serial overwrites and a lower one is refused with NEWER_STATE_EXISTS. After the
  // refusal, the stored document still encodes exactly like Doc(6).
  ASSERT_FALSE(b->Save(Ctx(), Doc(6)));
  ASSERT_FALSE(b->Save(Ctx(), Doc(6)));  // the same serial again overwrites
  base::Error lower = b->Save(Ctx(), Doc(5));
  EXPECT_TRUE(base::Is(lower, "NEWER_STATE_EXISTS")) << lower.message();
  EXPECT_EQ(lower.message(), "newer state exists");
  auto loaded = b->Load(Ctx());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->Serial, 6);
  EXPECT_EQ(EncodeState(*loaded), EncodeState(Doc(6)));
  EXPECT_TRUE(*b->Exists(Ctx()));

  LockInfo info = NewLockInfo("apply", "");
  ASSERT_FALSE(b->Lock(Ctx(), info));
  // The same backend locking again with the same info is also refused.
  EXPECT_TRUE(IsStateError(b->Lock(Ctx(), info), ErrStateLocked));
  auto other = Open();
  EXPECT_TRUE(IsStateError(other->Lock(Ctx(), NewLockInfo("apply", "")), ErrStateLocked));
  // Unlocking with the wrong id returns no error, yet the holder below is still the first lock.
  ASSERT_FALSE(other->Unlock(Ctx(), "wrong-id"));
  auto holder = other->LockHolder(Ctx());
  ASSERT_TRUE(holder.ok() && holder->has_value());
  EXPECT_EQ((*holder)->ID, info.ID);
  EXPECT_EQ((*holder)->Who, info.Who);
  // Delete leaves the lock item.
  ASSERT_FALSE(b->Delete(Ctx()));
  EXPECT_TRUE(IsStateError(b->Load(Ctx()).error(), ErrStateNotFound));
  ASSERT_TRUE(other->LockHolder(Ctx())->has_value());
  ASSERT_FALSE(b->Unlock(Ctx(), info.ID));
  EXPECT_FALSE(other->LockHolder(Ctx())->has_value());
  EXPECT_FALSE(b->Validate(Ctx()));
}

TEST_F(DynamoDBEmulatorTest, LargeDocumentsAreChunkedAndOldChunksRemoved) {
  auto b = Open();
  aws::DynamoDBClient raw(svc::DynamoDBConfig());
  // The raw client reads items directly, bypassing the backend. The state item's key is the
  // "default" workspace.
  auto stateItem = [&] {
    auto got = raw.GetItem(Ctx(), {table_, {{"workspace_key", aws::AttributeValue::S("default")}}, true, ""});
    EXPECT_TRUE(got.ok() && got->has_value());
    return **got;
  };
  auto chunkExists = [&](const std::string& generation, int n) {
    auto got = raw.GetItem(Ctx(), {table_,
                                   {{"workspace_key", aws::AttributeValue::S(
                                                          "default#chunk#" + generation + "#" + std::to_string(n))}},
                                   true, ""});
    return got.ok() && got->has_value();
  };

  // With about 1200 KiB of padding, state_data is absent and the document is stored as four chunk
  // items under a generation. Chunk keys are "default#chunk#<generation>#<n>".
  const State big = Doc(1, 1200 * 1024);
  ASSERT_FALSE(b->Save(Ctx(), big));
  aws::Item first = stateItem();
  ASSERT_FALSE(first.contains("state_data"));
  const std::string gen1 = first.at("chunk_generation").value;
  EXPECT_EQ(first.at("chunk_count").value, "4");
  auto loaded = b->Load(Ctx());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(EncodeState(*loaded), EncodeState(big));

  // A new generation replaces the old one, whose chunks go.
  ASSERT_FALSE(b->Save(Ctx(), Doc(2, 800 * 1024)));
  const std::string gen2 = stateItem().at("chunk_generation").value;
  EXPECT_NE(gen1, gen2);
  // (Chunks are written and deleted several at a time: every one counts.)
  for (int n = 0; n < 4; ++n) EXPECT_FALSE(chunkExists(gen1, n)) << n;
  for (int n = 0; n < 3; ++n) EXPECT_TRUE(chunkExists(gen2, n)) << n;
  EXPECT_EQ(Open()->Load(Ctx())->Serial, 2);

  // A refused chunked save leaves the stored one and no chunks of its own.
  EXPECT_TRUE(base::Is(b->Save(Ctx(), Doc(1, 800 * 1024)), "NEWER_STATE_EXISTS"));
  EXPECT_EQ(stateItem().at("chunk_generation").value, gen2);

  // Back to one item; then Delete removes the item and its chunks.
  ASSERT_FALSE(b->Save(Ctx(), Doc(3, 1000)));
  EXPECT_TRUE(stateItem().contains("state_data"));
  EXPECT_FALSE(chunkExists(gen2, 0));
  ASSERT_FALSE(b->Save(Ctx(), Doc(4, 500 * 1024)));
  const std::string gen4 = stateItem().at("chunk_generation").value;
  ASSERT_FALSE(b->Delete(Ctx()));
  for (int n = 0; n < 2; ++n) EXPECT_FALSE(chunkExists(gen4, n)) << n;
  EXPECT_FALSE(*b->Exists(Ctx()));
}

TEST_F(DynamoDBEmulatorTest, ManySavesInOneProcessKeepWorking) {
  auto b = Open();
  // Serials rise on every save, so the serial rule never refuses one of the 2000.
  for (int serial = 1; serial <= 2000; ++serial) {
    ASSERT_FALSE(b->Save(Ctx(), Doc(serial))) << "save " << serial;
  }
  EXPECT_EQ(b->Load(Ctx())->Serial, 2000);
}

}  // namespace
}  // namespace quodra::state::backends
