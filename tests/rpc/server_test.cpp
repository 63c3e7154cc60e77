// ProviderRPCServer in-process, around a small provider implementation that
// records what reaches it: limits, validations, authentication and replies.
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "auth/token_fixture.h"
#include "log/logger.h"
#include "rpc/server.h"

namespace quodra::rpc {
namespace {

using base::Value;

// Rows over fixed cells that count their closes and can fail on demand.
class CountingRows : public provider::Rows {
 public:
  // `closes` refers to a counter owned by the provider, so the count survives after the server
  // drops this Rows object.
  CountingRows(std::vector<std::vector<Value>> rows, std::string scanError, std::string err,
               int& closes)
      : rows_(std::move(rows)), scanError_(std::move(scanError)), err_(std::move(err)),
        closes_(closes) {}
  // Each Query test expects exactly one close per Rows object, whatever path the server took.
  base::Error Close() override {
    ++closes_;
    return {};
  }
  // The column names are fixed at two, whatever the cells hold.
  base::Result<std::vector<std::string>> Columns() override {
    return std::vector<std::string>{"a", "b"};
  }
  // An empty err_ means the cursor finished without error.
  base::Error Err() override { return err_.empty() ? base::Error() : base::Error::New(err_); }
  // current_ starts at the largest size_t, so the first increment wraps to 0. With two rows, Next
  // returns true, true, then false.
  bool Next() override { return ++current_ < rows_.size(); }
  // A set scanError_ fails before any cell is copied. Otherwise cell i of the current row goes to
  // destination i, and every destination must hold a Value*.
  base::Error Scan(const std::vector<provider::ScanDestination>& dest) override {
    if (!scanError_.empty()) return base::Error::New(scanError_);
    for (std::size_t i = 0; i < dest.size(); ++i) *std::get<Value*>(dest[i]) = rows_[current_][i];
    return {};
  }

 private:
  std::vector<std::vector<Value>> rows_;
  std::string scanError_, err_;
  int& closes_;
  std::size_t current_ = static_cast<std::size_t>(-1);
};

// Counts every call by name in `calls`. When failWith is set, each operation that can fail returns
// that text; Dialect and DialectParser have no failure path.
class RecordingProvider : public Provider {
 public:
  std::map<std::string, int> calls;
  std::string failWith;  // error text of every failing operation
  // Makes DialectParser return nullptr, which the server reports as "dialect parser not
  // available".
  bool noParser = false;
  // Each Query copies these three into a new CountingRows, so set them before calling Query.
  std::vector<std::vector<Value>> rows;
  std::string scanError, rowsError;
  // Total closes across all Rows handed out by this provider.
  int closes = 0;

  base::Result<std::string> CallFunction(const base::Context&, std::string_view f,
                                         std::string_view) override {
    ++calls["CallFunction"];
    if (!failWith.empty()) return base::Error::New(failWith);
    // Echoes the function name as JSON: "exec" gives {"called":"exec"}.
    return std::string("{\"called\":\"") + std::string(f) + "\"}";
  }
  base::Error Close() override { return Record("Close"); }
  base::Error Configure(const base::Context&, const Value::Map&) override {
    return Record("Configure");
  }
  std::string Dialect() override {
    ++calls["Dialect"];
    return "testdb";
  }
  std::shared_ptr<provider::DialectParser> DialectParser() override {
    ++calls["DialectParser"];
    if (noParser) return nullptr;
    return std::make_shared<provider::StubDialectParser>();
  }
  base::Error Exec(const base::Context&, std::string_view) override { return Record("Exec"); }
  base::Error Initialize(const base::Context&, const Value&) override {
    return Record("Initialize");
  }
  base::Error Ping(const base::Context&) override { return Record("Ping"); }
  base::Result<std::unique_ptr<provider::Rows>> Query(const base::Context&,
                                                      std::string_view) override {
    ++calls["Query"];
    if (!failWith.empty()) return base::Error::New(failWith);
    return std::unique_ptr<provider::Rows>(
        std::make_unique<CountingRows>(rows, scanError, rowsError, closes));
  }
  base::Result<std::optional<ProviderSchema>> Schema() override {
    ++calls["Schema"];
    if (!failWith.empty()) return base::Error::New(failWith);
    return std::optional<ProviderSchema>(ProviderSchema{"testdb", "1.0", "", "", {}, {}, ""});
  }

 private:
  // Shared by the operations whose only result is an error.
  base::Error Record(const std::string& name) {
    ++calls[name];
    return failWith.empty() ? base::Error() : base::Error::New(failWith);
  }
};

// The second argument, false, turns off the token check that AuthTest turns on with true; the key
// URL and issuer list are left empty.
struct Fixture {
  std::shared_ptr<RecordingProvider> impl = std::make_shared<RecordingProvider>();
  ProviderRPCServer server{impl, false, "", {}};
};

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// Builds `levels` maps, each nested in the next under key "k". Nested(1) is one empty map and
// Nested(3) is {k:{k:{}}}; any value of 1 or less gives a single empty map.
Value Nested(int levels) {
  Value v = Value(Value::Map{});
  for (int i = 1; i < levels; ++i) v = Value(Value::Map{{"k", v}});
  return v;
}

// One procedure of the server, called with `auth`; its reply's error text.
// `name` is also the name the recording provider counts its calls by.
struct Procedure {
  const char* name;
  bool gated;  // needs a valid token when the server requires one
  // Returns the reply's error text, which is empty when the call succeeds.
  std::function<std::string(ProviderRPCServer&, std::optional<AuthenticationContext>)> call;
};

// Builds the reply type the member function expects, calls it and keeps only Error. Args are taken
// by value, so changes the server makes to them, such as filling in Auth, are discarded.
template <typename Args, typename Reply>
std::string Call(ProviderRPCServer& s, void (ProviderRPCServer::*method)(Args&, Reply&),
                 Args args) {
  Reply reply;
  (s.*method)(args, reply);
  return reply.Error;
}

const std::vector<Procedure>& Procedures() {
  using S = ProviderRPCServer;
  using A = std::optional<AuthenticationContext>;
  // Built once and shared by every test. Ping and DialectParser take no authentication context, so
  // their lambdas ignore `a`.
  static const std::vector<Procedure> procedures = {
      {"Configure", true, [](S& s, A a) { return Call(s, &S::Configure, ConfigureArgs{{}, a}); }},
      {"Schema", true, [](S& s, A a) { return Call(s, &S::Schema, SchemaArgs{a}); }},
      {"CallFunction", true,
       [](S& s, A a) { return Call(s, &S::CallFunction, CallFunctionArgs{"exec", "{}", a}); }},
      {"Close", true, [](S& s, A a) { return Call(s, &S::Close, CloseArgs{a}); }},
      {"Dialect", true, [](S& s, A a) { return Call(s, &S::Dialect, DialectArgs{a}); }},
      {"Initialize", true,
       [](S& s, A a) { return Call(s, &S::Initialize, InitializeArgs{Value(), a}); }},
      {"Exec", true, [](S& s, A a) { return Call(s, &S::Exec, ExecArgs{"DROP TABLE t", a}); }},
      {"Query", true, [](S& s, A a) { return Call(s, &S::Query, QueryArgs{"SELECT 1", a}); }},
      {"Ping", false, [](S& s, A) { return Call(s, &S::Ping, PingArgs{}); }},
      {"DialectParser", false,
       [](S& s, A) { return Call(s, &S::DialectParser, DialectParserArgs{}); }},
  };
  return procedures;
}

// Each case uses a fresh Fixture, so the call count starts at zero. The limits under test are 1000
// entries, nesting depth 10, 10240 characters per string, 256 per key and 1000 list elements, each
// checked at and one past the limit.
TEST(ProviderRPCServerTest, ConfigurationLimits) {
  auto entries = [](std::size_t n) {
    Value::Map m;
    for (std::size_t i = 0; i < n; ++i) m["k" + std::to_string(i)] = Value(1);
    return m;
  };
  Value::List list1001(1001, Value(1));
  struct Case {
    const char* name;
    Value::Map config;
    const char* error;  // "" = accepted
  };
  const Case cases[] = {
      {"1000 entries", entries(1000), ""},
      {"1001 entries", entries(1001),
       "configuration validation failed: configuration has too many entries: 1001 (max: 1000)"},
      // The top-level map is depth 0; its value at depth 1 nests 10 maps: the
      // innermost stands at depth 10.
      {"depth 10", {{"a", Nested(10)}}, ""},
      {"depth 11", {{"a", Nested(11)}},
       "configuration validation failed: configuration nesting too deep: 11 (max: 10)"},
      {"text of 10240", {{"a", Value(Repeat('x', 10240))}}, ""},
      {"text of 10241", {{"a", Value(Repeat('x', 10241))}},
       "configuration validation failed: configuration string value too long: 10241 characters "
       "(max: 10240)"},
      {"key of 256", {{Repeat('k', 256), Value(1)}}, ""},
      {"key of 257", {{Repeat('k', 257), Value(1)}},
       "configuration validation failed: configuration key too long: 257 characters"},
      {"nested key of 257", {{"a", Value(Value::Map{{Repeat('k', 257), Value(1)}})}},
       "configuration validation failed: configuration key too long: 257 characters"},
      {"list of 1001", {{"a", Value(list1001)}},
       "configuration validation failed: configuration array too large: 1001 elements"},
      {"long text in a list", {{"a", Value(Value::List{Value(Repeat('x', 10241))})}},
       "configuration validation failed: configuration string value too long: 10241 characters "
       "(max: 10240)"},
  };
  for (const auto& c : cases) {
    Fixture f;
    ConfigureArgs args{c.config, std::nullopt};
    ConfigureReply reply;
    f.server.Configure(args, reply);
    EXPECT_EQ(reply.Error, c.error) << c.name;
    // The implementation is reached only when validation accepts the map.
    EXPECT_EQ(f.impl->calls["Configure"], *c.error == '\0' ? 1 : 0) << c.name;
  }
  // Any value at depth 11 fails, even an empty map.
  EXPECT_EQ(ProviderRPCServer::validateConfigurationDepth(Value(Value::Map{}), 11, 10, 10240)
                .message(),
            "configuration nesting too deep: 11 (max: 10)");
}

// Limits under test: a function name of at most 64 characters and an input of at most 10485760
// bytes (10 MiB).
TEST(ProviderRPCServerTest, FunctionNamesAndInputSize) {
  struct Case {
    const char* name;
    std::string function;
    std::size_t inputSize;
    const char* error;
  };
  // "9x.y" reports its '.' rather than its leading digit, so the character scan runs before the
  // leading-digit rule.
  const Case cases[] = {
      {"64 bytes", Repeat('a', 64), 2, ""},
      {"65 bytes", Repeat('a', 65), 2, "invalid function name: function name too long (max 64 characters)"},
      {"empty", "", 2, "invalid function name: function name cannot be empty"},
      {"full stop", "get.data", 2,
       "invalid function name: function name contains invalid character '.' at position 3"},
      {"invalid char before the leading digit", "9x.y", 2,
       "invalid function name: function name contains invalid character '.' at position 2"},
      {"leading digit", "9lives", 2, "invalid function name: function name cannot start with a number"},
      {"non-ASCII first letter", "\xc3\xa9t\xc3\xa9", 2,
       "invalid function name: function name contains invalid character '\xc3\xa9' at position 0"},
      {"non-ASCII later", "ab\xc3\xa9", 2,
       "invalid function name: function name contains invalid character '\xc3\xa9' at position 2"},
      {"dash and underscore", "my_func-2", 2, ""},
      {"input of 10 MiB", "ping", 10485760, ""},
      {"input one byte over", "ping", 10485761,
       "payload size 10485761 exceeds maximum allowed size 10485760"},
      // The size is checked before the name.
      {"both wrong", "9.x", 10485761, "payload size 10485761 exceeds maximum allowed size 10485760"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The input is inputSize spaces; only its length matters.
    CallFunctionArgs args{c.function, std::string(c.inputSize, ' '), std::nullopt};
    CallFunctionReply reply;
    f.server.CallFunction(args, reply);
    EXPECT_EQ(reply.Error, c.error) << c.name;
    EXPECT_EQ(f.impl->calls["CallFunction"], *c.error == '\0' ? 1 : 0) << c.name;
  }
}

TEST(ProviderRPCServerTest, RepliesCarryTheImplementationsResultOrItsErrorText) {
  Fixture f;
  SchemaArgs sargs;
  SchemaReply sreply;
  f.server.Schema(sargs, sreply);
  ASSERT_TRUE(sreply.Schema.has_value());
  EXPECT_EQ(sreply.Schema->Name, "testdb");

  CallFunctionArgs cargs{"exec", "{}", std::nullopt};
  CallFunctionReply creply;
  f.server.CallFunction(cargs, creply);
  EXPECT_EQ(creply.Output, "{\"called\":\"exec\"}");

  DialectParserArgs dpargs;
  DialectParserReply dpreply;
  f.server.DialectParser(dpargs, dpreply);
  ASSERT_TRUE(dpreply.Parser.has_value());
  EXPECT_EQ(*dpreply.Parser, (DialectParserInfo{"default", "testdb", "1.0.0"}));

  // A null parser from the implementation yields an error and no parser info, not a crash.
  f.impl->noParser = true;
  DialectParserReply none;
  f.server.DialectParser(dpargs, none);
  EXPECT_FALSE(none.Parser.has_value());
  EXPECT_EQ(none.Error, "dialect parser not available");

  // Every procedure that can fail passes the implementation's error text on.
  f.impl->failWith = "database is locked";
  for (const Procedure& p : Procedures()) {
    // Skipped because the recording provider gives these two no way to fail.
    if (std::string(p.name) == "Dialect" || std::string(p.name) == "DialectParser") continue;
    EXPECT_EQ(p.call(f.server, std::nullopt), "database is locked") << p.name;
  }
  QueryArgs qargs{"X", std::nullopt};
  QueryReply qreply;
  f.server.Query(qargs, qreply);
  // A failed query carries no rows alongside its error text.
  EXPECT_FALSE(qreply.Rows.has_value());
}

// Whether the query returns rows, no rows, a scan failure or a cursor error, the Rows object is
// closed exactly once. An error's text passes through unchanged, and a failed query carries no
// rows.
TEST(ProviderRPCServerTest, QueryReadsEveryRowAndClosesOnce) {
  struct Case {
    const char* name;
    std::vector<std::vector<Value>> rows;
    std::string scanError, rowsError;
    std::size_t wantRows;
    const char* error;
  };
  const Case cases[] = {
      {"rows", {{Value(1), Value("x")}, {Value(2), Value()}}, "", "", 2, ""},
      {"no rows", {}, "", "", 0, ""},
      {"scan fails", {{Value(1), Value("x")}}, "bad cell", "", 0, "bad cell"},
      {"rows fail", {{Value(1), Value("x")}}, "", "cursor broke", 0, "cursor broke"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.impl->rows = c.rows;
    f.impl->scanError = c.scanError;
    f.impl->rowsError = c.rowsError;
    QueryArgs args{"SELECT", std::nullopt};
    QueryReply reply;
    f.server.Query(args, reply);
    EXPECT_EQ(reply.Error, c.error) << c.name;
    EXPECT_EQ(f.impl->closes, 1) << c.name;
    if (*c.error == '\0') {
      ASSERT_TRUE(reply.Rows.has_value()) << c.name;
      EXPECT_EQ(reply.Rows->Columns, (std::vector<std::string>{"a", "b"})) << c.name;
      EXPECT_EQ(reply.Rows->Rows.size(), c.wantRows) << c.name;
    } else {
      EXPECT_FALSE(reply.Rows.has_value()) << c.name;
    }
  }
}

// Serves a key set holding the test key under id "k1". Token signs an RS256 token with that id for
// subject alice, valid from now for 600 seconds.
class AuthTest : public ::testing::Test {
 protected:
  AuthTest() : jwks_(nlohmann::json::array({auth::testing::TestKey().JWK("k1")})) {}

  std::string Token(const std::string& issuer = "https://issuer.test") {
    long long now = auth::testing::NowSeconds();
    return auth::testing::TestKey().Sign(
        {{"alg", "RS256"}, {"kid", "k1"}},
        {{"sub", "alice"}, {"iss", issuer}, {"exp", now + 600}, {"iat", now}});
  }

  auth::testing::JWKSServer jwks_;
};

// A missing context and an empty token both count as a missing token. "Bearer " alone is an
// invalid format, and a token with or without the "Bearer " prefix is accepted.
TEST_F(AuthTest, ProceduresThatReachDataNeedAValidToken) {
  auto impl = std::make_shared<RecordingProvider>();
  ProviderRPCServer server(impl, true, jwks_.URL(), {});
  struct Case {
    const char* name;
    std::optional<AuthenticationContext> auth;
    const char* error;
  };
  const Case cases[] = {
      {"no context", std::nullopt,
       "authentication failed: authentication required: missing token for method Configure"},
      {"empty token", AuthenticationContext{},
       "authentication failed: authentication required: missing token for method Configure"},
      {"only the prefix", AuthenticationContext{"Bearer ", "", "", {}, false},
       "authentication failed: invalid token format"},
      {"not a token", AuthenticationContext{"abc", "", "", {}, false},
       "authentication failed: invalid token format"},
      {"bearer token", AuthenticationContext{"Bearer " + Token(), "", "", {}, false}, ""},
      {"bare token", AuthenticationContext{Token(), "", "", {}, false}, ""},
  };
  for (const auto& c : cases) {
    ConfigureArgs args{{}, c.auth};
    ConfigureReply reply;
    int before = impl->calls["Configure"];
    server.Configure(args, reply);
    EXPECT_EQ(reply.Error, c.error) << c.name;
    EXPECT_EQ(impl->calls["Configure"] - before, *c.error == '\0' ? 1 : 0) << c.name;
    if (*c.error == '\0') {
      // On success the server writes the validated subject and issuer back into the caller's args.
      EXPECT_EQ(args.Auth->Subject, "alice") << c.name;
      EXPECT_EQ(args.Auth->Issuer, "https://issuer.test") << c.name;
      EXPECT_TRUE(args.Auth->Validated) << c.name;
    }
  }

  // Every procedure that reaches data is gated; Ping and DialectParser
  // carry no data and stay open.
  for (const Procedure& p : Procedures()) {
    SCOPED_TRACE(p.name);
    const int before = impl->calls[p.name];
    const std::string refused = p.call(server, std::nullopt);
    if (p.gated) {
      EXPECT_EQ(refused, std::string("authentication failed: authentication required: missing "
                                     "token for method ") +
                             p.name);
      EXPECT_EQ(impl->calls[p.name], before);
    } else {
      EXPECT_EQ(refused, "");
    }
    EXPECT_EQ(p.call(server, AuthenticationContext{Token(), "", "", {}, false}), "");
    // Gated procedures reach the implementation once (the refused call did not count); open ones
    // reach it on both calls.
    EXPECT_EQ(impl->calls[p.name], before + (p.gated ? 1 : 2));
  }
  // One fetch served every validation.
  EXPECT_EQ(jwks_.hits(), 1);
}

// An issuer with a trailing slash differs from the allowed one and is refused, with the same
// message as a malformed token.
TEST_F(AuthTest, AllowedIssuersAreMatchedExactly) {
  auto impl = std::make_shared<RecordingProvider>();
  ProviderRPCServer server(impl, true, jwks_.URL(), {"https://issuer.test"});
  ConfigureArgs good{{}, AuthenticationContext{Token(), "", "", {}, false}};
  ConfigureArgs other{{}, AuthenticationContext{Token("https://issuer.test/"), "", "", {}, false}};
  ConfigureReply r1, r2;
  server.Configure(good, r1);
  server.Configure(other, r2);
  EXPECT_EQ(r1.Error, "");
  EXPECT_EQ(r2.Error, "authentication failed: invalid token format");
}

// The oversized payload is refused with a WARN line naming the function and both sizes. The
// unauthenticated Configure logs INFO with an empty subject.
TEST(ProviderRPCServerLogTest, RecordsNameTheFailureAndTheSubject) {
  std::ostringstream out;
  log::NewLogger("rpc.server", &out, 0);
  Fixture f;
  CallFunctionArgs big{"load", std::string(10485761, ' '), std::nullopt};
  CallFunctionReply reply;
  f.server.CallFunction(big, reply);
  ConfigureArgs cfg;
  ConfigureReply cfgReply;
  f.server.Configure(cfg, cfgReply);
  // Detaches the logger from `out` before it goes out of scope, so later tests do not write into a
  // destroyed stream.
  log::NewLogger("rpc.server", nullptr, 0);
  std::string text = out.str();
  EXPECT_NE(text.find("[WARN][rpc.server] CallFunction payload size limit exceeded function=load "
                      "payload_size=10485761 max_size=10485760"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[INFO][rpc.server] Configure method completed successfully subject="),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace quodra::rpc
