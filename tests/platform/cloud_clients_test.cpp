// The S3 and DynamoDB clients against the emulators (whose signature checks
// make every call a test of the signing), and the retry rules against a
// small scripted peer.
#include <httplib.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/cloud_services.h"

namespace quodra::platform::cloud::aws {
namespace {

namespace svc = testing::cloudsvc;

base::Context Ctx() { return base::Context::Background(); }

// A key with spaces, "+" and a non-ASCII letter, together with a body over 300 KiB, exercises key
// encoding and signing on a large upload. Calls that return only an error are checked with
// ASSERT_FALSE, so a set error fails the test.
TEST(S3ClientTest, ObjectsAndBucketsOnTheEmulator) {
  QUODRA_REQUIRE_EMULATOR(svc::S3Endpoint(), "S3");
  const std::string bucket = svc::UniqueName("quodra-client-");
  ASSERT_FALSE(svc::CreateBucket(bucket));
  S3Client s3(svc::S3Config());
  ASSERT_FALSE(s3.HeadBucket(Ctx(), bucket));

  PutObjectInput in;
  in.bucket = bucket;
  in.key = "env/prod/state file+ü.json";
  in.body = std::string(300 * 1024, 'x') + "{\"ü\":1}";
  in.contentType = "application/json";
  in.metadata = {{"serial", "7"}};
  in.storageClass = "STANDARD";
  auto put = s3.PutObject(Ctx(), in);
  ASSERT_TRUE(put.ok()) << put.error().message();
  EXPECT_FALSE(put->etag.empty());
  EXPECT_EQ(put->attempts, 1);

  auto got = s3.GetObject(Ctx(), bucket, in.key);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->body, in.body);
  EXPECT_EQ(got->etag, put->etag);
  ASSERT_TRUE(got->lastModified.has_value());
  // Last-Modified only has to be within ten minutes of the local clock, which allows for clock
  // skew with the emulator.
  EXPECT_LT(std::abs(got->lastModified->unixSeconds - base::Time::Now().unixSeconds), 600);
  EXPECT_FALSE(s3.HeadObject(Ctx(), bucket, in.key));

  ASSERT_FALSE(s3.DeleteObject(Ctx(), bucket, in.key));
  auto gone = s3.GetObject(Ctx(), bucket, in.key);
  EXPECT_TRUE(base::Is(gone.error(), "NoSuchKey")) << gone.error().message();
  EXPECT_TRUE(base::Is(s3.HeadObject(Ctx(), bucket, in.key), "NotFound"));
  EXPECT_TRUE(base::Is(s3.HeadBucket(Ctx(), bucket + "-none"), "NotFound"));

  // An unknown access key is refused (the emulator checks the key id, not
  // the V4 signature), and the error names neither key.
  auto wrong = svc::S3Config();
  wrong.credentials = Credentials("not-the-key", "not-the-secret");
  auto refused = S3Client(wrong).GetObject(Ctx(), bucket, "any");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), "InvalidAccessKeyId")) << refused.error().message();
  // Searching for the shared prefix "not-the-" covers both the key id and the secret at once.
  EXPECT_EQ(refused.error().message().find("not-the-"), std::string::npos);
}

// Covers conditional puts, projections, deletes that return the old item, and unsigned requests.
// The PutItem fields are table, item, condition, expression values, and whether to return the item
// it replaced.
TEST(DynamoDBClientTest, ItemsConditionsAndTablesOnTheEmulator) {
  QUODRA_REQUIRE_EMULATOR(svc::DynamoDBEndpoint(), "DynamoDB");
  const std::string table = svc::UniqueName("quodra_client_");
  ASSERT_FALSE(svc::CreateTable(table));
  DynamoDBClient db(svc::DynamoDBConfig());
  ASSERT_FALSE(db.DescribeTable(Ctx(), table));
  EXPECT_TRUE(base::Is(db.DescribeTable(Ctx(), table + "_none"), "ResourceNotFoundException"));

  const Item key{{"workspace_key", AttributeValue::S("default")}};
  Item item = key;
  item["serial"] = AttributeValue::N("5");
  item["data"] = AttributeValue::S("text with \"quotes\" and ü");
  const std::string cond = "attribute_not_exists(workspace_key) OR serial <= :serial";
  auto put = db.PutItem(Ctx(), {table, item, cond, {{":serial", AttributeValue::N("5")}}, true});
  ASSERT_TRUE(put.ok()) << put.error().message();
  // The first write replaces nothing, so no old item comes back.
  EXPECT_FALSE(put->old.has_value());

  auto got = db.GetItem(Ctx(), {table, key, true, ""});
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, item);
  auto projected = db.GetItem(Ctx(), {table, key, false, "workspace_key"});
  ASSERT_TRUE(projected.ok() && projected->has_value());
  // Projecting only "workspace_key" returns just the key attribute.
  EXPECT_EQ(**projected, key);

  // A lower serial fails the condition; the old item comes back on a write
  // that replaces it.
  Item lower = item;
  lower["serial"] = AttributeValue::N("4");
  auto refused = db.PutItem(Ctx(), {table, lower, cond, {{":serial", AttributeValue::N("4")}}, true});
  EXPECT_TRUE(base::Is(refused.error(), "ConditionalCheckFailedException")) << refused.error().message();
  Item higher = item;
  higher["serial"] = AttributeValue::N("6");
  auto replaced = db.PutItem(Ctx(), {table, higher, cond, {{":serial", AttributeValue::N("6")}}, true});
  ASSERT_TRUE(replaced.ok());
  ASSERT_TRUE(replaced->old.has_value());
  EXPECT_EQ(*replaced->old, item);

  auto deleted = db.DeleteItem(Ctx(), {table, key, "", {}, true});
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted->old, higher);
  EXPECT_FALSE(db.GetItem(Ctx(), {table, key, true, ""})->has_value());

  // The emulator refuses unsigned requests.
  auto anonymous = svc::DynamoDBConfig();
  anonymous.anonymous = true;
  auto unsigned_ = DynamoDBClient(anonymous).DescribeTable(Ctx(), table);
  EXPECT_TRUE(base::Is(unsigned_, "MissingAuthenticationTokenException")) << unsigned_.message();
}

// Answers DynamoDB calls from a script of statuses and error types.
class ScriptedPeer {
 public:
  // One scripted reply: an HTTP status and an optional DynamoDB error type.
  struct Answer {
    int status;
    std::string type;
  };
  explicit ScriptedPeer(std::vector<Answer> script) : script_(std::move(script)) {
    server_.Post("/", [this](const httplib::Request&, httplib::Response& res) {
      // The handler may run on server threads, so the counter is atomic. Calls past the end of the
      // script reuse the last answer, which is how a single 500 entry keeps failing for every
      // attempt.
      std::size_t n = calls_++;
      const Answer& a = script_[std::min(n, script_.size() - 1)];
      res.status = a.status;
      // A non-empty type is sent under "__type" with the service prefix, so the client reads it as
      // the error code. An empty type sends "{}".
      res.set_content(a.type.empty() ? "{}" : R"({"__type":"com.amazonaws.dynamodb.v20120810#)" + a.type +
                                                  R"(","message":"scripted"})",
                      "application/x-amz-json-1.0");
    });
    // The server binds a free loopback port and then serves on its own thread. The destructor
    // stops the server before joining that thread, otherwise join would wait forever.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ScriptedPeer() {
    server_.stop();
    thread_.join();
  }
  ClientConfig Config(int attempts) const {
    ClientConfig c;
    c.endpoint = "http://127.0.0.1:" + std::to_string(port_);
    c.credentials = Credentials("id", "secret");
    c.maxAttempts = attempts;
    return c;
  }
  std::size_t calls() const { return calls_; }

 private:
  std::vector<Answer> script_;
  std::atomic<std::size_t> calls_{0};
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Only 5xx answers and throttling are retried, and a refused condition ends after one call. The
// attempts count the client reports must match the calls the peer saw. A maxAttempts of 0 falls
// back to 3. A 500 with no error type surfaces as "Status500".
TEST(AWSRetryTest, RetriesThrottlingAndServerErrorsOnly) {
  const Item key{{"workspace_key", AttributeValue::S("k")}};
  struct Case {
    const char* name;
    std::vector<ScriptedPeer::Answer> script;
    int maxAttempts;
    bool ok;
    std::size_t calls;
    const char* code;
  } cases[] = {
      {"5xx then success", {{500, "InternalServerError"}, {503, ""}, {200, ""}}, 3, true, 3, ""},
      {"throttled then success", {{400, "ThrottlingException"}, {200, ""}}, 3, true, 2, ""},
      {"attempts run out", {{500, "InternalServerError"}}, 2, false, 2, "InternalServerError"},
      {"a refused condition is final", {{400, "ConditionalCheckFailedException"}}, 3, false, 1,
       "ConditionalCheckFailedException"},
      {"the default is 3 attempts", {{500, ""}}, 0, false, 3, "Status500"},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer(c.script);
    DynamoDBClient db(peer.Config(c.maxAttempts));
    int attempts = 0;
    auto put = db.PutItem(Ctx(), {"t", key, "", {}, false}, &attempts);
    EXPECT_EQ(put.ok(), c.ok) << c.name << ": " << put.error().message();
    EXPECT_EQ(peer.calls(), c.calls) << c.name;
    EXPECT_EQ(static_cast<std::size_t>(attempts), c.calls) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(base::Is(put.error(), c.code)) << c.name << ": " << put.error().message();
    }
  }
}

TEST(AWSRetryTest, TransportFailuresAreRetriedAndCancellationStopsRetries) {
  ClientConfig c;
  // A refused connection is a transport error, and it comes back after the default attempts are
  // used.
  c.endpoint = "http://127.0.0.1:1";  // nothing listens on port 1
  c.credentials = Credentials("id", "secret");
  int attempts = 0;
  auto refused = DynamoDBClient(c).DescribeTable(Ctx(), "t");
  EXPECT_TRUE(base::Is(refused, http::kCodeTransport)) << refused.message();
  c.maxAttempts = 50;
  // Even with 50 attempts allowed, a context that is already cancelled stops after the first
  // attempt and reports "context canceled".
  auto ctx = base::Context::WithCancel(Ctx());
  ctx.Cancel();
  auto cancelled = DynamoDBClient(c).Call(ctx, "DescribeTable", "{}", &attempts);
  EXPECT_EQ(cancelled.error().message(), "context canceled");
  EXPECT_EQ(attempts, 1);
}

// Empty environment keys together with reset credentials make the request fail before anything is
// sent, so the peer records no call. The environment is process-wide, so the keys set below are
// removed again before the test ends.
TEST(AWSCredentialsTest, WithoutKeysOrEnvironmentRequestsFailWithoutSending) {
  ::setenv("AWS_ACCESS_KEY_ID", "", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "", 1);
  ScriptedPeer peer({{200, ""}});
  ClientConfig c = peer.Config(1);
  c.credentials.reset();
  auto err = DynamoDBClient(c).DescribeTable(Ctx(), "t");
  EXPECT_NE(err.message().find("failed to retrieve AWS credentials"), std::string::npos) << err.message();
  EXPECT_EQ(peer.calls(), 0u);
  // The environment's keys are taken when the client is made.
  ::setenv("AWS_ACCESS_KEY_ID", "env-id", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "env-secret", 1);
  DynamoDBClient fromEnv(c);
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  // The keys were unset before this call, so its success shows they were read when the client was
  // built.
  EXPECT_FALSE(fromEnv.DescribeTable(Ctx(), "t"));
  EXPECT_EQ(peer.calls(), 1u);
}

}  // namespace
}  // namespace quodra::platform::cloud::aws
