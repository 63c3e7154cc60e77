// The hosted state service backend against an in-process stand-in that
// answers the service's requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fake_corvelstrand.h"
#include "state/backends/corvelstrand_backend.h"
#include "state/errors.h"
#include "state/state_json.h"
#include "state/state_lock.h"

namespace quodra::state::backends {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::cloudsvc::FakeCorvelStrand;

// Background context for every call in this file.
base::Context Ctx() { return base::Context::Background(); }

// The three settings the parser requires; each case below starts from these.
base::Value::Map Minimal() {
  return {{"api_key", "k"}, {"api_url", "https://state.example"}, {"environment_id", "env"}};
}

// Each case drops and overrides keys from the minimal set. The error code is always checked; the
// message is checked only when given.
TEST(CorvelStrandConfig, RequiredAndFixedSettings) {
  struct Case {
    const char* name;
    base::Value::Map change;
    std::vector<std::string> drop;
    std::string message;
    std::string code;
  } cases[] = {
      {"no key", {}, {"api_key"}, "api_key is required", "MISSING_API_KEY"},
      {"empty key", {{"api_key", ""}}, {}, "api_key is required", "MISSING_API_KEY"},
      {"no url", {}, {"api_url"}, "api_url is required", "MISSING_API_URL"},
      {"no environment", {}, {"environment_id"}, "environment_id is required", "MISSING_ENVIRONMENT_ID"},
      {"empty residency", {{"data_residency", ""}}, {}, "invalid data_residency: must be one of: us, eu, apac",
       "INVALID_DATA_RESIDENCY"},
      {"residency in capitals", {{"data_residency", "EU"}}, {}, "", "INVALID_DATA_RESIDENCY"},
      {"retention", {{"retention_policy", "2y"}}, {}, "", "INVALID_RETENTION_POLICY"},
  };
  // A fresh copy per case, so one case's changes never reach the next.
  for (const Case& c : cases) {
    base::Value::Map s = Minimal();
    for (const auto& k : c.drop) s.erase(k);
    for (const auto& [k, v] : c.change) s[k] = v;
    auto cfg = ParseCorvelStrandConfig(s);
    ASSERT_FALSE(cfg.ok()) << c.name;
    // base::Is matches the error's code, independent of its wording.
    EXPECT_TRUE(base::Is(cfg.error(), c.code)) << c.name << ": " << cfg.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(cfg.error().message(), c.message) << c.name;
    }
  }
}

// Without environment_id, project_id is used, then workspace. An empty api_url gives way to
// base_url.
TEST(CorvelStrandConfig, EnvironmentFallbacksAndBaseURL) {
  base::Value::Map s = Minimal();
  s.erase("environment_id");
  s["project_id"] = "proj";
  s["workspace"] = "ws";
  s["api_url"] = "";
  s["base_url"] = "http://localhost:8080";
  auto cfg = ParseCorvelStrandConfig(s);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->EnvironmentID, "proj");
  EXPECT_EQ(cfg->BaseURL, "http://localhost:8080");
  s.erase("project_id");
  EXPECT_EQ(ParseCorvelStrandConfig(s)->EnvironmentID, "ws");
}

TEST(CorvelStrandConfig, PlainHTTPOnlyToLoopback) {
  for (const char* ok : {"https://state.example", "http://localhost:1", "http://LOCALHOST", "http://127.0.0.1:9",
                         "http://127.200.3.4/x", "http://[::1]:80"}) {
    EXPECT_TRUE(AllowedAPIURL(ok)) << ok;
  }
  for (const char* bad : {"http://0.0.0.0:80", "http://example.com", "http://127.0.0.1.evil.com",
                          "http://127.0.0.1@evil.com/", "http://localhost.evil.com", "http://[::2]", "ftp://x",
                          "state.example", "http://128.0.0.1", "http://127.0.0.256"}) {
    EXPECT_FALSE(AllowedAPIURL(bad)) << bad;
  }
  // The parser applies the same URL rule and reports it with its own code.
  base::Value::Map s = Minimal();
  s["api_url"] = "http://0.0.0.0:1";
  auto cfg = ParseCorvelStrandConfig(s);
  EXPECT_EQ(cfg.error().message(), "api_url must use https (plain http only to a loopback host)");
  EXPECT_TRUE(base::Is(cfg.error(), "INVALID_API_URL"));
}

// Each test gets its own fake service on a loopback http URL, which the URL rule allows.
class CorvelStrandBackendTest : public ::testing::Test {
 protected:
  base::Value::Map Settings(base::Value::Map extra = {}) const {
    // The space in the environment ID makes every request path show how the ID is encoded.
    base::Value::Map s{{"api_key", fake_.key()}, {"api_url", fake_.URL()}, {"environment_id", "prod env"}};
    for (auto& [k, v] : extra) s[k] = v;
    return s;
  }
  // Configure prints the key's audit line on stdout; `out` gets it.
  base::Error Configure(CorvelStrandBackend& b, base::Value::Map extra = {}, std::string* out = nullptr) {
    ::testing::internal::CaptureStdout();
    // Capture starts before Configure and is always read back, even on error, so no later test is
    // left capturing stdout.
    base::Error err = b.Configure(Ctx(), Settings(std::move(extra)));
    std::string printed = ::testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = printed;
    return err;
  }
  // Returns a configured backend; a configure error fails the test without stopping it.
  std::unique_ptr<CorvelStrandBackend> Open(base::Value::Map extra = {}) {
    auto b = NewCorvelStrandBackend();
    base::Error err = Configure(*b, std::move(extra));
    EXPECT_FALSE(err) << err.message();
    return b;
  }
  // All documents share one lineage and differ only in serial.
  static State Doc(std::int64_t serial) {
    State s;
    s.Version = 1;
    s.Serial = serial;
    s.Lineage = "lineage-cs";
    s.Quodra = "0.1.2-beta";
    return s;
  }

  // Records every request and can be told the next answer for a given method.
  FakeCorvelStrand fake_;
};

TEST_F(CorvelStrandBackendTest, SavesLoadsAndDeletes) {
  std::string printed;
  auto b = NewCorvelStrandBackend();
  // The ampersand in business_id must reach the service encoded, not split the query.
  ASSERT_FALSE(Configure(*b, {{"business_id", "acme&co"}}, &printed));
  EXPECT_THAT(printed, HasSubstr("AUDIT: SecureString accessed - Purpose: secure_string, Classification: secret"));
  EXPECT_THAT(printed, Not(HasSubstr(fake_.key())));
  // Before any save the state does not exist, and Load reports the not-found state error.
  EXPECT_FALSE(*b->Exists(Ctx()));
  EXPECT_TRUE(IsStateError(b->Load(Ctx()).error(), ErrStateNotFound));
  ASSERT_FALSE(b->Save(Ctx(), Doc(9)));
  EXPECT_EQ(b->Load(Ctx())->Serial, 9);
  EXPECT_TRUE(*b->Exists(Ctx()));
  // The fake stores state under the decoded environment and business ID.
  EXPECT_FALSE(fake_.Stored("prod env?acme&co").empty());

  for (const auto& r : fake_.Requests()) {
    // The health probe carries no Authorization header; every other request targets the state-file
    // path.
    if (r.target == "/health") {
      EXPECT_FALSE(r.headers.count("Authorization"));
      continue;
    }
    // Cutting at '?' compares the path alone; the space appears as %20.
    EXPECT_EQ(r.target.substr(0, r.target.find('?')), "/api/v1/environments/prod%20env/state-file");
    EXPECT_THAT(r.target, HasSubstr("?business_id=acme%26co"));
    EXPECT_EQ(r.headers.find("User-Agent")->second, "Quodra/1.0");
    EXPECT_EQ(r.headers.find("Content-Type")->second, "application/json");
  }
  ASSERT_FALSE(b->Delete(Ctx()));
  EXPECT_FALSE(*b->Exists(Ctx()));
  // Deleting a state that is already gone still succeeds.
  EXPECT_FALSE(b->Delete(Ctx()));
}

TEST_F(CorvelStrandBackendTest, ConfigureAnswers) {
  // A 503 from the health probe fails Configure with that status.
  fake_.AnswerNext("HEALTH", 503, "");
  auto b = NewCorvelStrandBackend();
  EXPECT_EQ(Configure(*b).message(), "Corvel Strand connection validation failed: health check failed with status 503");
  // An environment probe answered "not found" in any form passes.
  fake_.AnswerNext("GET", 403, R"({"success":false,"error":{"code":"ENV","message":"environment not found"}})");
  EXPECT_FALSE(Configure(*b));
  // A 401 fails Configure with the server's message, and its code is kept on the error.
  fake_.AnswerNext("GET", 401, R"({"success":false,"error":{"code":"UNAUTHORIZED","message":"bad key"}})");
  base::Error err = Configure(*NewCorvelStrandBackend());
  EXPECT_EQ(err.message(), "Corvel Strand connection validation failed: environment validation failed: bad key");
  EXPECT_TRUE(base::Is(err, "UNAUTHORIZED"));
  // No request at all to a URL that is not allowed.
  const auto before = fake_.Requests().size();
  // The disallowed URL is refused before any request, so the fake's request count stays the same.
  err = Configure(*NewCorvelStrandBackend(), {{"api_url", "http://0.0.0.0:" + std::to_string(fake_.port())}});
  EXPECT_TRUE(base::Is(err, "INVALID_API_URL"));
  EXPECT_EQ(fake_.Requests().size(), before);
}

TEST_F(CorvelStrandBackendTest, LoadAndSaveAnswers) {
  auto b = Open();
  struct Case {
    int status;
    std::string body;
    std::string message;
  } loads[] = {
      {200, R"({"success":false,"error":{"code":"X","message":"quota exceeded"}})", "API error: quota exceeded"},
      {200, R"({"success":false})", "API error: unknown error"},
      {200, R"({"success":true})", "API error: response carried no state data"},
      {200, R"({"success":true,"data":null})", "API error: response carried no state data"},
      {200, R"({"success":true,"data":{},"meta":{"timestamp":"yesterday"}})", ""},
      {500, "oops", "HTTP 500: oops"},
      {500, R"({"success":false})", "HTTP 500: unknown error"},
  };
  for (const Case& c : loads) {
    fake_.AnswerNext("GET", c.status, c.body);
    auto r = b->Load(Ctx());
    ASSERT_FALSE(r.ok()) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    } else {
      EXPECT_THAT(r.error().message(), HasSubstr("failed to decode response"));
    }
  }
  // 409 maps to a conflict error with its own code.
  fake_.AnswerNext("PUT", 409, "{}");
  base::Error conflict = b->Save(Ctx(), Doc(1));
  EXPECT_EQ(conflict.message(), "state conflict - state was modified");
  EXPECT_TRUE(base::Is(conflict, "STATE_CONFLICT"));
  // The server's error code is kept, and its details are added after the message.
  fake_.AnswerNext("PUT", 400, R"({"success":false,"error":{"code":"BAD_STATE","message":"bad","details":"why"}})");
  base::Error bad = b->Save(Ctx(), Doc(1));
  EXPECT_EQ(bad.message(), "bad: why");
  EXPECT_TRUE(base::Is(bad, "BAD_STATE"));
}

// Large answers, whose data is decoded where it most likely lies while the
// envelope is checked beside it, end as the envelope check decides: the
// data found wherever the members stand, and every fault of the envelope,
// of its data or of the state reported as for a small answer.
TEST_F(CorvelStrandBackendTest, LargeAnswersAsTheEnvelopeReadsThem) {
  // Three thousand resources push the encoded state over 256 KiB, which the assertion checks, so
  // every case below is a large answer.
  State big = Doc(4);
  for (int i = 0; i < 3000; ++i) {
    ResourceState r;
    r.Type = "postgres_table";
    r.Name = "t" + std::to_string(i);
    r.Mode = "managed";
    big.Resources.push_back(std::move(r));
  }
  const std::string doc = EncodeState(big);
  ASSERT_GT(doc.size(), 256u * 1024);
  std::string broken = doc;
  // A stray quote in the middle makes the data invalid JSON.
  broken.insert(broken.size() / 2, "\"");
  std::string notState = doc;
  // Ten characters cover "serial":4 and keep the following comma, so the serial becomes the string
  // "4": still JSON, but not a valid state.
  notState.replace(notState.find("\"serial\":4,"), 10, "\"serial\":\"4\"");
  // A well-formed metadata object to place beside the data.
  const std::string meta = R"("meta":{"request_id":"r","version":"1"})";
  struct Case {
    const char* name;
    std::string body;
    std::string message;  // empty: loads the state
  } cases[] = {
      {"data, then meta", R"({"success":true,"data":)" + doc + "," + meta + "}", ""},
      {"data last", R"({"meta":{},"success":true,"data":)" + doc + " }", ""},
      {"another member between", R"({"success":true,"data":)" + doc + R"(,"more":{"meta":1},)" + meta + "}", ""},
      {"a data key before the envelope's", R"({"meta":{"data":{}},"success":true,"data":)" + doc + "}", ""},
      {"text after the envelope", R"({"success":true,"data":)" + doc + "," + meta + "}x",
       "failed to decode response: invalid response envelope: not JSON"},
      {"meta of the wrong kind", R"({"success":true,"data":)" + doc + R"(,"meta":{"timestamp":"yesterday"}})",
       "failed to decode response: invalid response envelope: meta is not a metadata object"},
      {"not a success", R"({"success":false,"data":)" + doc + "}", "API error: unknown error"},
      {"data not JSON", R"({"success":true,"data":)" + broken + "," + meta + "}",
       "failed to decode response: invalid response envelope: not JSON"},
      {"data not a state", R"({"success":true,"data":)" + notState + "," + meta + "}",
       "failed to parse state: " + DecodeState(notState).error().message()},
  };
  auto b = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.AnswerNext("GET", 200, c.body);
    auto r = b->Load(Ctx());
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // Re-encoding the loaded state gives back the exact document, so nothing was lost or
      // reordered.
      EXPECT_EQ(EncodeState(*r), doc);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST_F(CorvelStrandBackendTest, IntegersInTheStateStayExact) {
  auto b = Open();
  // 2^53 + 1 is the smallest positive integer a double cannot hold, so it survives only if JSON
  // numbers are not read through a double.
  State s = Doc(9007199254740993);  // 2^53 + 1
  ASSERT_FALSE(b->Save(Ctx(), s));
  EXPECT_EQ(b->Load(Ctx())->Serial, 9007199254740993);
}

TEST_F(CorvelStrandBackendTest, LockIsNoLock) {
  // Default-constructed and never configured.
  CorvelStrandBackend unconfigured;
  EXPECT_TRUE(base::Is(unconfigured.Lock(Ctx(), LockInfo{}), "BACKEND_NOT_CONFIGURED"));
  EXPECT_TRUE(base::Is(unconfigured.Unlock(Ctx(), "x"), "BACKEND_NOT_CONFIGURED"));
  auto b = Open();
  const auto before = fake_.Requests().size();
  // Two different holders both lock, and an unknown ID unlocks, all without error.
  ASSERT_FALSE(b->Lock(Ctx(), NewLockInfo("x", "")));
  ASSERT_FALSE(b->Lock(Ctx(), NewLockInfo("y", "")));
  ASSERT_FALSE(b->Unlock(Ctx(), "z"));
  // No requests were sent: lock and unlock never contact the service.
  EXPECT_EQ(fake_.Requests().size(), before);
}

}  // namespace
}  // namespace quodra::state::backends
