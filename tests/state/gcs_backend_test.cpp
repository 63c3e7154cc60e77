// The Cloud Storage backend against an in-process peer that follows the
// JSON API for the calls it makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "platform/cloud/encoding.h"
#include "platform/cloud_fake_gcs.h"
#include "platform/http/client.h"
#include "state/backends/gcs_backend.h"
#include "state/errors.h"
#include "state/state_json.h"
#include "state/state_lock.h"

namespace quodra::state::backends {
namespace {

using ::testing::HasSubstr;
using testing::cloudsvc::FakeGCS;

// A fresh background context for each backend call; none of these tests sets a deadline or cancels
// a call.
base::Context Ctx() { return base::Context::Background(); }

// The smallest settings map ParseGCSConfig accepts. Each refusal row starts from it, so a row
// differs from a valid config only in the keys it names.
base::Value::Map Minimal() {
  return {{"project_id", "p"}, {"bucket_name", "b"}, {"object_name", "o"}, {"oauth2_token", "t"}};
}

// Every row must fail with its code, but its message is compared only when the row gives one.
// After the table, a blank storage_class, a fractional retention_period and a zero timeout are all
// accepted and normalised.
TEST(GCSConfig, RequiredFixedAndRefusedSettings) {
  struct Case {
    const char* name;
    base::Value::Map change;
    std::vector<std::string> drop;
    std::string message;
    std::string code;
  } cases[] = {
      {"no project", {}, {"project_id"}, "project_id is required", "MISSING_PROJECT_ID"},
      {"no bucket", {}, {"bucket_name"}, "bucket_name is required", "MISSING_BUCKET_NAME"},
      {"no object", {}, {"object_name"}, "object_name is required", "MISSING_OBJECT_NAME"},
      {"no credential", {}, {"oauth2_token"}, "", "MISSING_AUTHENTICATION"},
      {"default credentials only",
       {{"use_default_credentials", true}},
       {"oauth2_token"},
       "only oauth2_token authentication is supported",
       "UNSUPPORTED_AUTHENTICATION"},
      {"service account key only",
       {{"service_account_key", "/k.json"}},
       {"oauth2_token"},
       "only oauth2_token authentication is supported",
       "UNSUPPORTED_AUTHENTICATION"},
      {"class in lower case",
       {{"storage_class", "standard"}},
       {},
       "invalid storage_class: must be one of: STANDARD, NEARLINE, COLDLINE, ARCHIVE",
       "INVALID_STORAGE_CLASS"},
      {"metadata key with a blank", {{"custom_metadata", base::Value::Map{{"a b", "1"}}}}, {}, "", "INVALID_CUSTOM_METADATA"},
      {"metadata value with a line break",
       {{"custom_metadata", base::Value::Map{{"team", "x\nEvil: 1"}}}},
       {},
       "",
       "INVALID_CUSTOM_METADATA"},
      {"customer key not a key", {{"customer_supplied_key", "short"}}, {}, "", "INVALID_CUSTOMER_SUPPLIED_KEY"},
  };
  for (const Case& c : cases) {
    base::Value::Map s = Minimal();
    // Keys are dropped before changes are applied. This lets a row remove oauth2_token and add
    // another credential in its place, as the two unsupported-authentication rows do.
    for (const auto& k : c.drop) s.erase(k);
    for (const auto& [k, v] : c.change) s[k] = v;
    auto cfg = ParseGCSConfig(s);
    ASSERT_FALSE(cfg.ok()) << c.name;
    // base::Is matches the error's code. The message is streamed only to show which row failed.
    EXPECT_TRUE(base::Is(cfg.error(), c.code)) << c.name << ": " << cfg.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(cfg.error().message(), c.message) << c.name;
    }
  }
  base::Value::Map s = Minimal();
  // An empty class falls back to STANDARD, while a non-empty value must match the upper-case list
  // exactly ("standard" is refused above).
  s["storage_class"] = "";
  // 36.5 becomes 36: a fractional retention period is cut toward zero, not rounded and not
  // refused.
  s["retention_period"] = 36.5;
  // A zero timeout is kept as zero rather than replaced by a default.
  s["timeout_seconds"] = std::int64_t{0};
  auto cfg = ParseGCSConfig(s);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->StorageClass, "STANDARD");
  EXPECT_EQ(cfg->RetentionPeriod, 36);
  EXPECT_EQ(cfg->Timeout, 0);
}

// Each test gets its own FakeGCS holding one bucket named "bucket". Settings points the backend at
// the fake's endpoint with the fake's token, so requests reach the in-process peer over HTTP.
class GCSBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_.AddBucket("bucket"); }

  // extra adds keys or overrides base keys. The object name holds a slash and a space so the tests
  // can check how it is encoded on the wire.
  base::Value::Map Settings(base::Value::Map extra = {}) const {
    base::Value::Map s{{"project_id", "p"}, {"bucket_name", "bucket"}, {"object_name", "env/quodra state.json"},
                       {"oauth2_token", fake_.token()}, {"endpoint", fake_.Endpoint()}};
    for (auto& [k, v] : extra) s[k] = v;
    return s;
  }
  // Configure sends a bucket check to the fake, as BucketTestAnswers shows. A failure is recorded
  // without stopping the test, and the backend is returned anyway.
  std::unique_ptr<GCSBackend> Open(base::Value::Map extra = {}) {
    auto b = NewGCSBackend();
    base::Error err = b->Configure(Ctx(), Settings(std::move(extra)));
    EXPECT_FALSE(err) << err.message();
    return b;
  }
  // Doc leaves UpdatedAt unset and varies only the serial, so a load can be matched to the save
  // that produced it by serial alone.
  static State Doc(std::int64_t serial) {
    State s;
    s.Version = 1;
    s.Serial = serial;
    s.Lineage = "lineage-gcs";
    s.Quodra = "0.1.2-beta";
    return s;
  }

  // The fixture rebuilds the fake for every test, so stored objects, queued answers and the
  // request log never carry over between tests.
  FakeGCS fake_;
};

// The body a save sends, made in pieces on several threads, is the
// document EncodeState writes: with no resources, around a piece's
// boundary, over many pieces, and with every member around the list set
// (a lineage holding the list's own text among them).
TEST(GCSBody, IsTheEncodedDocumentGzipped) {
  // Copies the state and appends count resources with distinct names and attribute values, so the
  // encoded body grows with count.
  const auto withResources = [](State s, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      ResourceState r;
      r.Type = "postgres_table";
      r.Name = "t" + std::to_string(i);
      r.Provider = "postgres";
      r.Mode = "managed";
      r.Dependencies = {"a.b"};
      ResourceInstance inst;
      inst.Status = "created";
      inst.Attributes = ValueMap{{"columns", base::Value(std::to_string(i * 7919))}};
      r.Instances.push_back(std::move(inst));
      s.Resources.push_back(std::move(r));
    }
    return s;
  };
  State bare;
  // full sets every top-level member. Its lineage contains quotes, angle brackets, an ampersand
  // and the text of a resources key, so the resources list's own text also appears inside another
  // member.
  State full;
  full.Version = 4;
  full.Serial = 12;
  full.Lineage = R"(x"resources":[]<&>)";
  full.Terraform = "1.5.0";
  full.Quodra = "0.1.2";
  full.Outputs["dsn"] = Output{base::Value("postgres://db"), "string", true, "where"};
  full.Backend.Type = "gcs";
  full.Backend.Config = ValueMap{{"bucket_name", base::Value("b")}};
  full.CreatedAt = base::Time::FromUnix(1700000000, 5);
  full.UpdatedAt = base::Time::FromUnix(1700000100, 0);
  full.Metadata["owner"] = base::Value("team");
  full.AddEnrichmentFlag("scanned");
  // Counts 256 and 257 sit on and just past a piece boundary, and 3000 resources on top of full
  // span many pieces while every other member is set.
  for (const auto& [name, s] : {std::pair<const char*, State>{"empty", bare},
                                {"one", withResources(bare, 1)},
                                {"one piece exactly", withResources(bare, 256)},
                                {"one past a piece", withResources(bare, 257)},
                                {"many pieces, every member", withResources(full, 3000)},
                                {"every member, no resources", full}}) {
    SCOPED_TRACE(name);
    // GzipState produces the upload body on its own, without a backend, so the comparison isolates
    // the encoder.
    auto body = GzipState(s);
    ASSERT_TRUE(body.ok()) << body.error().message();
    auto plain = platform::cloud::Gunzip(*body);
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    // The gunzipped bytes must equal EncodeState exactly, so any difference in key order, spacing
    // or escaping fails this check.
    EXPECT_TRUE(*plain == EncodeState(s));
  }
}

// Configure issues a bucket GET. AnswerNext makes the fake answer the next GET with the given
// status, and each status gets its own text under a common prefix. 403 and 404 also carry codes,
// while 500 is checked by message alone.
TEST_F(GCSBackendTest, BucketTestAnswers) {
  struct Case {
    int status;
    std::string text;
    std::string code;
  } cases[] = {{403, "insufficient permissions for bucket", "ACCESS_DENIED"},
               {404, "bucket not found", "BUCKET_NOT_FOUND"},
               {500, "bucket validation failed with status 500", ""}};
  for (const Case& c : cases) {
    fake_.AnswerNext("GET", c.status, "{}");
    // A new backend for each row, so the queued answer is consumed by this Configure's bucket
    // check.
    base::Error err = NewGCSBackend()->Configure(Ctx(), Settings());
    EXPECT_EQ(err.message(), "GCS bucket validation failed: " + c.text);
    if (!c.code.empty()) {
      EXPECT_TRUE(base::Is(err, c.code));
    }
  }
  // A wrong token meets the service's refusal.
  base::Error err = NewGCSBackend()->Configure(Ctx(), Settings({{"oauth2_token", "wrong"}}));
  EXPECT_EQ(err.message(), "GCS bucket validation failed: bucket validation failed with status 401");
}

// custom_metadata includes a key spelled Quodra-Serial. The stored object still shows the
// backend's quodra-serial of 6, and the user entry does not appear under its own spelling.
TEST_F(GCSBackendTest, SavesGzipWithMetadataAndLoadsBack) {
  auto b = Open({{"custom_metadata", base::Value::Map{{"team", "data"}, {"Quodra-Serial", "user"}}}});
  // Before the first save, Exists gives false and Load gives ErrStateNotFound rather than a
  // generic error.
  EXPECT_FALSE(*b->Exists(Ctx()));
  EXPECT_TRUE(IsStateError(b->Load(Ctx()).error(), ErrStateNotFound));
  ASSERT_FALSE(b->Save(Ctx(), Doc(6)));
  auto loaded = b->Load(Ctx());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->Serial, 6);
  // Doc never sets UpdatedAt, so a value within 600 seconds of now shows that the save stamps it.
  EXPECT_LT(std::abs(loaded->UpdatedAt.unixSeconds - base::Time::Now().unixSeconds), 600);
  EXPECT_TRUE(*b->Exists(Ctx()));

  auto stored = fake_.Stored("bucket", "env/quodra state.json");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->second.at("quodra-serial"), "6");
  EXPECT_EQ(stored->second.at("quodra-lineage"), "lineage-gcs");
  EXPECT_EQ(stored->second.at("team"), "data");
  EXPECT_FALSE(stored->second.contains("Quodra-Serial"));
  // GzipLabelled counts uploads labelled gzip. NonGzipUnderGzipLabel must stay zero, which means
  // every labelled body really was gzip.
  EXPECT_GT(fake_.GzipLabelled(), 0);
  EXPECT_EQ(fake_.NonGzipUnderGzipLabel(), 0);
  // The name travels encoded: "/" as %2F in the path and the name query.
  bool sawUpload = false;
  // POST requests are the uploads. Each must carry the name query with "/" as %2F and the space as
  // %20.
  for (const auto& r : fake_.Requests()) {
    if (r.method == "POST") {
      sawUpload = true;
      EXPECT_THAT(r.target, HasSubstr("name=env%2Fquodra%20state.json"));
    }
  }
  EXPECT_TRUE(sawUpload);

  // The second Delete finds nothing to remove and still returns no error.
  ASSERT_FALSE(b->Delete(Ctx()));
  EXPECT_FALSE(*b->Exists(Ctx()));
  EXPECT_FALSE(b->Delete(Ctx()));
}

// With gzip off the upload is plain JSON, and a default instance still reads it back. Reading
// therefore does not depend on the gzip setting.
TEST_F(GCSBackendTest, GzipOffAndPlainJSONUnderTheLabel) {
  auto plain = Open({{"enable_gzip_compression", false}});
  ASSERT_FALSE(plain->Save(Ctx(), Doc(2)));
  // Plain JSON read by an instance that asks for gzip.
  EXPECT_EQ(Open()->Load(Ctx())->Serial, 2);
  // The fake counts a plain body sent under the gzip label as the fault it is.
  platform::http::Client raw;
  // This bypasses the backend with a direct media upload: the fake's bearer token and a gzip label
  // on a body that is not gzip. The counter reaching 1 shows it detects such bodies, which gives
  // the zero check in the previous test its meaning.
  auto r = raw.Do(Ctx(), {"POST", fake_.Endpoint() + "/upload/storage/v1/b/bucket/o?uploadType=media&name=x",
                          {{"Authorization", "Bearer " + fake_.token()}, {"Content-Encoding", "gzip"}},
                          "{\"plain\":true}"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(fake_.NonGzipUnderGzipLabel(), 1);
}

// Base64 of 32 bytes forms a key that config parsing accepts, unlike the "short" value refused in
// the config table.
TEST_F(GCSBackendTest, CustomerSuppliedKeyOnUploadAndDownload) {
  const std::string key = base::Base64Encode(std::string(32, 'k'));
  auto b = Open({{"customer_supplied_key", key}});
  ASSERT_FALSE(b->Save(Ctx(), Doc(3)));
  EXPECT_EQ(b->Load(Ctx())->Serial, 3);
  auto without = Open();
  auto refused = without->Load(Ctx());
  ASSERT_FALSE(refused.ok());
  // Reading an object saved under a customer key without that key gets a 400 from the fake,
  // surfaced under the code GCS_ERROR_400.
  EXPECT_TRUE(base::Is(refused.error(), "GCS_ERROR_400")) << refused.error().message();
}

// Two backends share one object. The second is refused with ErrStateLocked and can read the
// holder's ID. Unlock with a foreign id returns no error but leaves the lock in place; only the
// holder's id removes it, and unlocking again with nothing held also succeeds.
TEST_F(GCSBackendTest, LockObjectNamesItsHolderAndOnlyItsOwnerReleasesIt) {
  auto holder = Open();
  auto other = Open();
  LockInfo info = NewLockInfo("apply", "");
  ASSERT_FALSE(holder->Lock(Ctx(), info));
  EXPECT_TRUE(IsStateError(other->Lock(Ctx(), NewLockInfo("apply", "")), ErrStateLocked));
  auto named = other->LockHolder(Ctx());
  // LockHolder yields an optional inside a result: a value while the lock object exists, and empty
  // after release.
  ASSERT_TRUE(named.ok() && named->has_value());
  EXPECT_EQ((*named)->ID, info.ID);
  // Another id leaves it.
  ASSERT_FALSE(other->Unlock(Ctx(), "someone-else"));
  EXPECT_TRUE(IsStateError(other->Lock(Ctx(), NewLockInfo("apply", "")), ErrStateLocked));
  ASSERT_FALSE(holder->Unlock(Ctx(), info.ID));
  EXPECT_FALSE(other->LockHolder(Ctx())->has_value());
  ASSERT_FALSE(holder->Unlock(Ctx(), info.ID));  // nothing left to release
  // Locking off: no request, nothing to contend for.
  auto off = Open({{"enable_object_locking", false}});
  const auto before = fake_.Requests().size();
  ASSERT_FALSE(off->Lock(Ctx(), info));
  ASSERT_FALSE(off->Lock(Ctx(), info));
  ASSERT_FALSE(off->Unlock(Ctx(), info.ID));
  EXPECT_EQ(fake_.Requests().size(), before);
}

// Each AnswerNext applies to the next request of that method only. The 403 body carries a message,
// so its code is GCS_ERROR_403 and its message includes that text.
TEST_F(GCSBackendTest, ErrorAnswers) {
  auto b = Open();
  fake_.AnswerNext("GET", 403, R"({"error":{"code":403,"message":"Forbidden","errors":[]}})");
  auto denied = b->Load(Ctx());
  EXPECT_TRUE(base::Is(denied.error(), "GCS_ERROR_403"));
  EXPECT_THAT(denied.error().message(), HasSubstr("Forbidden"));
  fake_.AnswerNext("GET", 500, R"({"error":{"code":500,"message":""}})");
  // With an empty message in the error body, the whole body is reported after "HTTP <status>: ".
  EXPECT_EQ(b->Load(Ctx()).error().message(), R"(HTTP 500: {"error":{"code":500,"message":""}})");
  fake_.AnswerNext("HEAD", 403, "");
  // A HEAD answer has no body, so the message ends right after the status.
  EXPECT_EQ(b->Exists(Ctx()).error().message(), "HTTP 403: ");
  fake_.AnswerNext("POST", 412, "{}");
  // A 412 on the lock upload is reported as the lock being held, not as a generic HTTP error.
  EXPECT_TRUE(IsStateError(b->Lock(Ctx(), NewLockInfo("x", "")), ErrStateLocked));
}

}  // namespace
}  // namespace quodra::state::backends
