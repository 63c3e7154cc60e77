// `quodra policy` through the real binary against a policy service played by
// a loopback server that records what it receives: the request's form, the
// answers of the service, the failures that deny (and the two that the
// fail-open setting allows), where the key may be sent, and that the key
// never shows in any output.
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/git_server.h"
#include "support/process.h"
#include "support/run_log_output.h"

namespace quodra {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the `policy` subcommand as a child process and checks its printed text, exit code and the
// HTTP requests it sends. FakeService binds a loopback server on a port the OS picks, records each
// request under a mutex and gives every request the same Answer. Policy clears the policy and
// proxy variables, sets only those the Env names and runs the binary. Each test creates its
// service before the run and reads received() afterwards. The service's destructor stops the
// server, and it releases any handler still holding its answer before doing so.
constexpr char kKey[] = "qk_live_5f1c0ffee5ecret";
// Ends the output of every check that allows or blocks; the failure cases below stop before it.
constexpr char kGovernanceLine[] = "\n🔗 Manage policies at: (not configured in this build)\n";

// Absent headers are recorded as empty strings, which get_header_value returns when no default is
// passed.
struct Received {
  std::string method;
  std::string path;
  std::string contentType;
  std::string authorization;
  std::string userAgent;
  std::string body;
};

// The policy service: answers every request with the configured status and
// body, optionally only after it is released (a service slower than the
// client's time-out), and records each request.
class FakeService {
 public:
  // The default answer is 200 with no body; an empty body or location adds no content or header at
  // all.
  struct Answer {
    int status = 200;
    std::string body;
    std::string location;  // set: a Location header
    bool hold = false;     // answer only when the server stops
  };

  // Registers one handler for POST and GET on every path. It binds before starting the accept
  // thread, so the port is fixed and connections queue as soon as the constructor returns.
  explicit FakeService(Answer answer) : answer_(std::move(answer)) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::unique_lock lock(mu_);
        // The request is recorded before any hold, so a client that gives up on its time-out is
        // still counted.
        received_.push_back({req.method, req.path, req.get_header_value("Content-Type"),
                             req.get_header_value("Authorization"), req.get_header_value("User-Agent"),
                             req.body});
        // wait releases mu_ while blocked, so received() and the destructor can take the lock; the
        // predicate also covers a destructor that set stopping_ before the wait began.
        if (answer_.hold) cv_.wait(lock, [this] { return stopping_; });
      }
      // answer_ is only read after construction, so the reply is built outside the lock.
      res.status = answer_.status;
      if (!answer_.location.empty()) res.set_header("Location", answer_.location);
      // Without a body no Content-Type is sent either, which is what the 204 case relies on.
      if (!answer_.body.empty()) res.set_content(answer_.body, "application/json");
    };
    server_.Post(".*", handle);
    server_.Get(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stopping_ is set and the waiters are woken before server_.stop(), so a held handler can return
  // and the server thread can finish; join then waits for listen_after_bind to return.
  ~FakeService() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  // No trailing slash; a test appends one to see how the client joins the path.
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, so the caller reads it while the server thread may still
  // write.
  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  Answer answer_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<Received> received_;
};

// A relative Location; the case using it expects the client to report the 302 rather than follow
// it.
FakeService::Answer Redirect() {
  FakeService::Answer a;
  a.status = 302;
  a.location = "/elsewhere";
  return a;
}

FakeService::Answer Reply(int status, std::string body = "") {
  FakeService::Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// Builds the expected user field of the request body; falls back to "unknown" when the uid has no
// passwd entry.
std::string AccountName() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr ? pw->pw_name : "unknown";
}

// A nullopt leaves the variable absent in the child, because Policy clears every inherited value
// first.
struct Env {
  std::optional<std::string> endpoint;
  std::optional<std::string> key;
  bool failOpen = false;
};

Env With(std::optional<std::string> endpoint, std::optional<std::string> key = std::nullopt,
         bool failOpen = false) {
  return Env{std::move(endpoint), std::move(key), failOpen};
}

// Prepends the subcommand and clears the three policy variables and every proxy variable in both
// cases, so neither the parent's settings nor a proxy reach the child; then it sets only what env
// gives, writing fail-open as "true".
testing::RunResult Policy(const std::vector<std::string>& args, const Env& env) {
  testing::RunOptions o;
  o.unsetEnv = {"QUODRA_API_ENDPOINT", "QUODRA_API_KEY", "QUODRA_POLICY_FAIL_OPEN",
                "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  if (env.endpoint) o.env["QUODRA_API_ENDPOINT"] = *env.endpoint;
  if (env.key) o.env["QUODRA_API_KEY"] = *env.key;
  if (env.failOpen) o.env["QUODRA_POLICY_FAIL_OPEN"] = "true";
  std::vector<std::string> all = {"policy"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = testing::RunQuodra(all, o);
  // Every run, whatever its test, checks both streams for the key's secret tail, so even a partly
  // masked key fails.
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("5f1c0ffee5ecret"))) << "the API key was shown";
  return r;
}

// Printed before any result when `policy test` runs with its default flags; each case in the table
// expects it first.
constexpr char kHeader[] =
    "Testing policy enforcement...\n"
    "Operation:   apply\n"
    "Resource:    postgres_table\n"
    "Environment: dev\n"
    "\n";

TEST(PolicyTest, ServiceAnswersAndFailuresAsPolicyTestReportsThem) {
  struct Case {
    std::string name;
    FakeService::Answer answer;
    bool failOpen;
    std::string printed;  // after the header lines
    int exitCode;
  };
  const std::string allowed = "✅ Policy check successful - Operation allowed\n";
  // Fail-open turns only the 500 into an allow with a warning; 401, 403 and the 302 still deny
  // with exit 1. A 200 without allowed counts as blocked with an empty reason, and a blocked
  // answer still exits 0.
  const std::vector<Case> cases = {
      {"allowed", Reply(200, R"({"allowed":true,"extra":{"ignored":[1,2]}})"), false, allowed + kGovernanceLine, 0},
      {"blocked with everything",
       Reply(200,
             R"({"allowed":false,"reason":"prod tables need review","policy_id":"pol-7",)"
        R"("violations":["no owner","no retention"],"warnings":["late change"],"remediation":"ask the data team"})"),
       false,
       "🚫 Policy check successful - Operation blocked\n"
       "   Reason: prod tables need review\n"
       "   Policy: pol-7\n"
       "\n⚠️  Warnings:\n   - late change\n"
       "\n❌ Violations:\n   - no owner\n   - no retention\n"
       "\n💡 Remediation:\n   ask the data team\n" +
           std::string(kGovernanceLine),
       0},
      {"empty object is blocked",
       Reply(200, "{}"),
       false,
       "🚫 Policy check successful - Operation blocked\n   Reason: \n" + std::string(kGovernanceLine),
       0},
      {"204 without body",
       Reply(204),
       false,
       "❌ Policy check failed: failed to decode policy check response: unexpected end of JSON input at offset 0\n",
       1},
      {"wrong kind of value",
       Reply(200, R"({"allowed":"yes"})"),
       false,
       "❌ Policy check failed: failed to decode policy check response: expected true or false at offset 11\n",
       1},
      {"401", Reply(401, R"({"allowed":true})"), false, "❌ Policy check failed: Policy check failed (API error 401)\n", 1},
      {"401 fail-open", Reply(401), true, "❌ Policy check failed: Policy check failed (API error 401)\n", 1},
      {"403 fail-open", Reply(403), true, "❌ Policy check failed: Policy check failed (API error 403)\n", 1},
      {"500", Reply(500), false, "❌ Policy check failed: Policy check failed (API error 500)\n", 1},
      {"500 fail-open",
       Reply(500),
       true,
       allowed + "\n⚠️  Warnings:\n   - Policy check failed (API error 500)\n" + kGovernanceLine,
       0},
      {"redirect not followed",
       Redirect(),
       true,
       "❌ Policy check failed: Policy check failed (redirect 302 not followed)\n",
       1},
  };
  // Each case gets its own service, so received() holds only that run's request.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeService service(tc.answer);
    auto r = Policy({"test"}, With(service.Endpoint(), kKey, tc.failOpen));
    EXPECT_EQ(testing::WithoutRecords(r.out), kHeader + tc.printed) << r.err;
    EXPECT_EQ(r.exitCode, tc.exitCode) << r.out << r.err;
    // A failing run is also reported as an application error whose text carries the lowercase
    // phrase.
    if (tc.exitCode != 0) {
      EXPECT_THAT(testing::ApplicationError(r.out), HasSubstr("policy check failed"));
    }

    // Exactly one request, of the fixed form, whatever came back.
    auto got = service.received();
    // ASSERT returns from the whole test, so a missing or extra request ends the remaining cases
    // too.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].path, "/api/v1/policy/check");
    EXPECT_EQ(got[0].contentType, "application/json");
    EXPECT_EQ(got[0].authorization, std::string("Bearer ") + kKey);
    EXPECT_EQ(got[0].userAgent, "quodra-cli/1.0");
    // Compared as text, so key order and spacing are fixed; the resource type gets the suffix
    // .test_resource, and config is always an empty object.
    EXPECT_EQ(got[0].body, R"({"operation":"apply","resource":"postgres_table.test_resource","config":{},)"
                           R"("environment":"dev","user":")" +
                               AccountName() + R"("})");
  }
}

TEST(PolicyTest, RequestCarriesTheFlagsAndTheEndpointAsWritten) {
  FakeService service(Reply(200, R"({"allowed":true})"));
  auto r = Policy({"test", "--operation", "destroy", "--resource", "mysql_table", "--environment", "prod"},
                  With(service.Endpoint() + "/", kKey));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Operation:   destroy\nResource:    mysql_table\nEnvironment: prod\n"));

  // An empty --resource asks about postgres_table.test_table and prints
  // nothing after the label.
  auto empty = Policy({"test", "--resource", ""}, With(service.Endpoint(), kKey));
  EXPECT_EQ(empty.exitCode, 0) << empty.out << empty.err;
  EXPECT_THAT(empty.out, HasSubstr("Resource:    \n"));

  auto got = service.received();
  // Both runs reach the same service, so the requests arrive in the order the runs were made.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "//api/v1/policy/check");
  EXPECT_EQ(nlohmann::json::parse(got[0].body),
            nlohmann::json({{"operation", "destroy"},
                            {"resource", "mysql_table.test_resource"},
                            {"config", nlohmann::json::object()},
                            {"environment", "prod"},
                            {"user", AccountName()}}));
  // Parsed here, so only the resource value is checked for the empty-flag run.
  EXPECT_EQ(nlohmann::json::parse(got[1].body)["resource"], "postgres_table.test_table");
}

TEST(PolicyTest, UnreachableServiceDeniesUnlessFailOpen) {
  // No server is started on the port from FreeLoopbackPort, so the connection attempt fails and
  // yields a network error.
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  auto closed = Policy({"test"}, With(endpoint, kKey));
  EXPECT_EQ(closed.exitCode, 1) << closed.out << closed.err;
  EXPECT_THAT(testing::WithoutRecords(closed.out),
              HasSubstr("❌ Policy check failed: Policy check failed (network error): POST " + endpoint +
                        "/api/v1/policy/check: "));

  // The same failure with fail-open exits 0 and repeats the network error as a warning under an
  // allowed result.
  auto open = Policy({"test"}, With(endpoint, kKey, true));
  EXPECT_EQ(open.exitCode, 0) << open.out << open.err;
  const std::string plain = testing::WithoutRecords(open.out);
  EXPECT_THAT(plain, HasSubstr("✅ Policy check successful - Operation allowed\n\n⚠️  Warnings:\n"
                               "   - Policy check failed (network error): POST " + endpoint));
}

// The client gives up after its 10-second time-out; the service answers
// only when the test ends.
TEST(PolicyTest, ServiceSlowerThanTheTimeOutDenies) {
  FakeService::Answer late = Reply(200, R"({"allowed":true})");
  late.hold = true;
  // The held answer keeps the client waiting past its time-out, so the run ends before the service
  // replies.
  FakeService service(late);
  auto r = Policy({"test"}, With(service.Endpoint(), kKey));
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_THAT(testing::WithoutRecords(r.out), HasSubstr("❌ Policy check failed: Policy check failed (network error): "));
  // Looked for in the raw output, which carries the underlying error text after the network-error
  // prefix.
  EXPECT_THAT(r.out, HasSubstr("timed out"));
}

TEST(PolicyTest, KeyGoesOnlyOverHttpsOrToTheLoopbackInterface) {
  struct Case {
    std::string endpoint;
    std::string error;
  };
  // Every refused address runs with fail-open on, showing that a refused address denies rather
  // than allows.
  const std::vector<Case> refused = {
      // A documentation address nothing answers on: a connection attempt
      // would end in the time-out, not in this refusal.
      {"http://192.0.2.1:8080",
       "refusing to send the API key over plain http to 192.0.2.1: use an https:// address in QUODRA_API_ENDPOINT"},
      {"HTTP://policy.example.test",
       "refusing to send the API key over plain http to policy.example.test: use an https:// address in "
       "QUODRA_API_ENDPOINT"},
      {"policy.example.test", "invalid policy service address in QUODRA_API_ENDPOINT: "},
      {"ftp://127.0.0.1", "the policy service address in QUODRA_API_ENDPOINT must be an https:// address"},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.endpoint);
    auto r = Policy({"test"}, With(tc.endpoint, kKey, true));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_THAT(testing::WithoutRecords(r.out), HasSubstr("❌ Policy check failed: " + tc.error));
  }

  // A key without an endpoint names the variable.
  auto unset = Policy({"test"}, With(std::nullopt, kKey));
  EXPECT_EQ(unset.exitCode, 1);
  EXPECT_THAT(unset.out, HasSubstr("❌ Policy check failed: no policy service address is configured: set "
                                   "QUODRA_API_ENDPOINT\n"));

  FakeService service(Reply(200, R"({"allowed":true})"));
  // The substring starts at the last colon, so it keeps the colon and the port, ready to follow a
  // host name.
  const std::string port = service.Endpoint().substr(service.Endpoint().rfind(':'));
  // Plain http is accepted for both loopback names, and each run reaches the service, giving the
  // two requests counted below.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto r = Policy({"test"}, With("http://" + host + port, kKey));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }
  EXPECT_EQ(service.received().size(), 2u);
  // The server listens on IPv4 only: ::1 is tried, not refused.
  auto v6 = Policy({"test"}, With("http://[::1]" + port, kKey));
  EXPECT_THAT(v6.out, Not(HasSubstr("refusing")));
  EXPECT_THAT(v6.out, HasSubstr("Policy check failed (network error): POST http://[::1]"));
}

// Status runs exit 0 in every case; only the test run at the end sends anything.
TEST(PolicyTest, StatusAndDisabledTest) {
  struct Case {
    Env env;
    std::string printed;
  };
  // Shown whenever fail-open is unset, with or without a key.
  const std::string closed = "Fail mode:   closed (a check that fails denies the operation)\n";
  const std::string disabled =
      "\n⚠️  Policy enforcement is disabled\n"
      "   Set QUODRA_API_KEY environment variable to enable\n"
      "   Operations will proceed without policy validation\n";
  // Without a key the status is Disabled even when an endpoint is set; with no endpoint the URL
  // line names the variable instead.
  const std::vector<Case> cases = {
      {With(std::nullopt), "Status:      Disabled\nAPI URL:     (not set: QUODRA_API_ENDPOINT)\nEnabled:     false\n" + closed +
               disabled},
      {With("https://policy.example.test"),
       "Status:      Disabled\nAPI URL:     https://policy.example.test\nEnabled:     false\n" + closed + disabled},
      {With("https://policy.example.test", kKey, true),
       "Status:      Enabled\nAPI URL:     https://policy.example.test\nEnabled:     true\n"
       "Fail mode:   open (QUODRA_POLICY_FAIL_OPEN=true: network failures and 5xx answers allow the operation)\n"
       "\n✅ Policy enforcement is active\n"
       "   Operations will be validated against web-defined policies\n"
       "   Audit logs will be sent to CorvelStrand\n"},
  };
  for (const auto& tc : cases) {
    auto r = Policy({"status"}, tc.env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(testing::WithoutRecords(r.out), "Policy Enforcement Status\n========================\n" + tc.printed);
  }

  // Without a key nothing is sent, and the test succeeds.
  FakeService service(Reply(200, R"({"allowed":true})"));
  // An endpoint without a key: the run exits 0, prints the disabled notice and sends no request.
  auto r = Policy({"test"}, With(service.Endpoint()));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(testing::WithoutRecords(r.out),
            "❌ Policy enforcement is disabled\n"
            "   Set QUODRA_API_KEY environment variable to enable testing\n");
  EXPECT_TRUE(service.received().empty());
}

}  // namespace
}  // namespace quodra
