// The protocol end to end: the host-side stub against the real
// quodra-provider-sqlite process.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/token_fixture.h"
#include "rpc/client.h"
#include "rpc/plugin_test_support.h"
#include "rpc/records.h"

namespace quodra::rpc {
namespace {

using base::Value;
using testing::ProviderConfig;
using testing::StartProvider;
using testing::TempDir;

// Each call takes a fresh background context, so none of these tests exercises cancellation.
base::Context Ctx() { return base::Context::Background(); }

class SQLitePluginTest : public ::testing::Test {
 protected:
  // Starts a fresh SQLite plug-in process for each test. started_ keeps the launch result alive
  // for the whole test, and p_ is the provider stub the tests call. The database file lives in the
  // test's temporary directory and is not created here.
  void SetUp() override {
    started_ = StartProvider(ProviderConfig(testing::SQLitePlugin()));
    ASSERT_TRUE(started_.provider);
    p_ = started_.provider;
    db_ = dir_.Path("test.db");
  }
  // Points the plug-in at the test database; the tests that call this expect it to succeed.
  void Configure() { ASSERT_FALSE(p_->Configure(Ctx(), {{"database", Value(db_)}})); }

  TempDir dir_;
  testing::StartedProvider started_;
  std::shared_ptr<Provider> p_;
  std::string db_;
};

TEST_F(SQLitePluginTest, AllTenProcedures) {
  // Schema, Dialect and DialectParser answer without touching the database.
  ASSERT_FALSE(p_->Configure(Ctx(), {{"database", Value(db_)}}));
  auto schema = p_->Schema();
  ASSERT_TRUE(schema.ok()) << schema.error().message();
  ASSERT_TRUE(schema->has_value());
  EXPECT_EQ((*schema)->Name, "sqlite");
  EXPECT_EQ((*schema)->SupportedFunctions,
            (std::vector<std::string>{"exec", "query", "ping", "Import"}));
  EXPECT_EQ((*schema)->ResourceTypes.size(), 4u);
  EXPECT_EQ(p_->Dialect(), "sqlite");
  auto parser = p_->DialectParser();
  EXPECT_TRUE(parser->CanParseStatement(Value("PRAGMA"), Value()));  // the SQLite table
  EXPECT_FALSE(parser->CanParseStatement(Value("COPY"), Value()));
  // None of the calls above opened the database, so the file is still missing.
  EXPECT_FALSE(std::filesystem::exists(db_));

  EXPECT_FALSE(p_->Initialize(Ctx(), Value(Value::Map{{"database", Value(db_)}})));
  // Initialize rejects any configuration that is not a map, here a plain text value.
  EXPECT_EQ(p_->Initialize(Ctx(), Value("x")).message(),
            "initialize: the configuration must be a map");
  EXPECT_FALSE(p_->Ping(Ctx()));
  // Ping needs the database, and opening it creates the file.
  EXPECT_TRUE(std::filesystem::exists(db_));

  ASSERT_FALSE(p_->Exec(Ctx(),
                        "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL, data BLOB);"
                        "INSERT INTO t VALUES (7, 'seven', 1.5, x'00ff'), (-2, NULL, 2.0, NULL);"));
  auto rows = p_->Query(Ctx(), "SELECT id, name, score, data FROM t ORDER BY id DESC");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  auto& r = **rows;
  EXPECT_EQ(*r.Columns(), (std::vector<std::string>{"id", "name", "score", "data"}));
  // Seeded with values the scans must overwrite. name starts as "none" to show that the first row
  // replaces it and the second row's null does not.
  std::int64_t id = 0;
  std::string name = "none";
  Value score, data;
  ASSERT_TRUE(r.Next());
  // Scan returns an error, so false means every column was stored; its pointers follow the column
  // order.
  ASSERT_FALSE(r.Scan({&id, &name, &score, &data}));
  // MessagePack sends 7 as unsigned; it still arrives signed.
  EXPECT_EQ(id, 7);
  EXPECT_EQ(name, "seven");
  EXPECT_EQ(score, Value(1.5));
  // The x'00ff' blob arrives as a two-byte Bytes value.
  EXPECT_EQ(data, Value(Value::Bytes{0x00, 0xff}));
  ASSERT_TRUE(r.Next());
  ASSERT_FALSE(r.Scan({&id, &name, &score, &data}));
  EXPECT_EQ(id, -2);
  EXPECT_EQ(name, "seven");  // a null cell leaves a text destination alone
  EXPECT_EQ(score, Value(2.0));
  // A Value destination takes the null cell as a null value, unlike the text destination above.
  EXPECT_TRUE(data.is_null());
  // Only two rows were inserted, so a third Next returns false and Err stays empty.
  EXPECT_FALSE(r.Next());
  EXPECT_FALSE(r.Err());

  auto out = p_->CallFunction(Ctx(), "query", R"({"query":"SELECT count(*) AS n FROM t"})");
  ASSERT_TRUE(out.ok()) << out.error().message();
  // The query function answers with column names and rows as JSON arrays, and count(*) reports
  // both rows.
  EXPECT_EQ(*out, R"({"columns":["n"],"rows":[[2]]})");
  // The exec function deletes the -2 row and reports only success, with no row count.
  EXPECT_EQ(*p_->CallFunction(Ctx(), "exec", R"({"sql":"DELETE FROM t WHERE id < 0"})"),
            R"({"success":true})");
  EXPECT_EQ(*p_->CallFunction(Ctx(), "ping", "{}"), R"({"status":"ok"})");

  // Close releases the database; the Ping after it shows that the provider stays usable.
  EXPECT_FALSE(p_->Close());
  // A later call opens the database again.
  EXPECT_FALSE(p_->Ping(Ctx()));
}

TEST_F(SQLitePluginTest, ErrorsTravelAsTheirTextAndLeaveTheConnectionUsable) {
  Configure();
  // SQLite's own error texts come back unchanged across the process boundary.
  EXPECT_EQ(p_->Exec(Ctx(), "NOPE").message(), "near \"NOPE\": syntax error");
  EXPECT_EQ(p_->Query(Ctx(), "SELECT * FROM nope").error().message(), "no such table: nope");
  EXPECT_EQ(p_->CallFunction(Ctx(), "frobnicate", "{}").error().message(),
            "unsupported function: frobnicate");
  // The exec function needs its input under the key "sql" and refuses any other key.
  EXPECT_EQ(p_->CallFunction(Ctx(), "exec", R"({"statement":"x"})").error().message(),
            "exec: input needs the text member \"sql\"");
  EXPECT_EQ(p_->Configure(Ctx(), {{"database", Value(std::int64_t{3})}}).message(),
            "configuration key \"database\" must be a non-empty text");
  // A value the encoding does not carry fails on the sending side only.
  EXPECT_EQ(p_->Configure(Ctx(), {{"db", Value(Value::Map{{"path", Value("x")}})}}).message(),
            "failed to encode arguments of Plugin.Configure: value of \"db\": a nested map is not "
            "carried by the plug-in protocol");
  // After all these errors, including the one that never left the host, the connection still
  // answers a Ping.
  EXPECT_FALSE(p_->Ping(Ctx()));
}

TEST_F(SQLitePluginTest, ServerLimitsOverTheConnection) {
  Configure();
  // The JSON wrapper around the padding is 10 bytes, {"pad":" plus "}, so 10485760 - 10 x
  // characters make an input of exactly 10 MiB.
  std::string padded = R"({"pad":")" + std::string(10485760 - 10, 'x') + R"("})";
  ASSERT_EQ(padded.size(), 10485760u);
  struct Case {
    const char* name;
    std::string function;
    std::string input;
    std::string error;  // "" = success
  };
  // Each limit is tested at its bound and one past it. A 64-byte name reaches the plug-in, which
  // reports it unsupported, while a 65-byte name is refused before the call. An input of 10485760
  // bytes is accepted and one of 10485761 bytes is not.
  const Case cases[] = {
      {"64-byte name reaches the plug-in", std::string(64, 'f'), "{}",
       "unsupported function: " + std::string(64, 'f')},
      {"65-byte name", std::string(65, 'f'), "{}",
       "invalid function name: function name too long (max 64 characters)"},
      {"input of exactly 10 MiB", "ping", padded, ""},
      {"one byte more", "ping", padded + " ",
       "payload size 10485761 exceeds maximum allowed size 10485760"},
  };
  for (const auto& c : cases) {
    auto out = p_->CallFunction(Ctx(), c.function, c.input);
    EXPECT_EQ(out.ok() ? "" : out.error().message(), c.error) << c.name;
  }
  Value::Map entries;
  // 1001 entries is one over the limit of 1000; removing k0 brings the count to the limit, which
  // is accepted.
  for (int i = 0; i < 1001; ++i) entries["k" + std::to_string(i)] = Value(i);
  EXPECT_EQ(p_->Configure(Ctx(), entries).message(),
            "configuration validation failed: configuration has too many entries: 1001 (max: 1000)");
  entries.erase("k0");
  EXPECT_FALSE(p_->Configure(Ctx(), entries));
}

TEST_F(SQLitePluginTest, TransactionsHoldAcrossExecCalls) {
  Configure();
  ASSERT_FALSE(p_->Exec(Ctx(), "CREATE TABLE t(x INTEGER)"));
  // Each statement is a separate exec call, and the rollback undoes the insert only if all three
  // run on one database connection.
  for (const char* sql : {"BEGIN", "INSERT INTO t VALUES (1)", "ROLLBACK"}) {
    auto out = p_->CallFunction(Ctx(), "exec", nlohmann::json{{"sql", sql}}.dump());
    ASSERT_TRUE(out.ok()) << sql << ": " << out.error().message();
  }
  // The j delimiter is needed because the expected text contains )", which would end a plain raw
  // string.
  EXPECT_EQ(*p_->CallFunction(Ctx(), "query", R"({"query":"SELECT count(*) FROM t"})"),
            R"j({"columns":["count(*)"],"rows":[[0]]})j");
}

TEST_F(SQLitePluginTest, ImportReportsTheObjectAndNeverRunsItsID) {
  Configure();
  ASSERT_FALSE(p_->Exec(Ctx(),
                        "CREATE TABLE users(id INTEGER PRIMARY KEY, email TEXT NOT NULL DEFAULT '');"
                        "CREATE INDEX users_email ON users(email);"));
  // Sends an Import request for one object with both options set and returns the parsed reply. A
  // failed call yields an empty JSON object, so the checks below fail instead of the parse
  // throwing.
  auto call = [&](const std::string& type, const std::string& id) {
    nlohmann::json in = {{"options", {{"resolve_dependencies", true}, {"verify_state", true}}},
                         {"resource_id", id},
                         {"resource_type", type}};
    auto out = p_->CallFunction(Ctx(), "Import", in.dump());
    EXPECT_TRUE(out.ok()) << out.error().message();
    return nlohmann::json::parse(out.ok() ? *out : "{}");
  };
  auto table = call("table", "users");
  EXPECT_EQ(table["success"], true);
  EXPECT_EQ(table["import_result"]["resource_name"], "users");
  // The email column reports its type, NOT NULL as nullable false, and its default as the SQL text
  // '' with the quotes kept.
  EXPECT_EQ(table["import_result"]["state"]["columns"][1],
            (nlohmann::json{{"name", "email"}, {"type", "TEXT"}, {"nullable", false},
                            {"default", "''"}, {"primary_key", false}}));
  auto index = call("index", "users_email");
  // An index lists its table as a dependency named type.name, and its state lists the indexed
  // columns.
  EXPECT_EQ(index["import_result"]["dependencies"], nlohmann::json::array({"table.users"}));
  EXPECT_EQ(index["import_result"]["state"]["columns"], nlohmann::json::array({"email"}));

  // The id is used only as a name to look up, so the text after the semicolon is never executed
  // and the table still exists below.
  auto hostile = call("table", "users; DROP TABLE users");
  EXPECT_EQ(hostile["success"], false);
  EXPECT_EQ(hostile["error"], "table \"users; DROP TABLE users\" not found");
  EXPECT_EQ(call("view", "users")["error"], "view \"users\" not found");
  EXPECT_EQ(call("sequence", "x")["error"],
            "unsupported resource type: sequence (supported: table, view, index, trigger)");
  EXPECT_EQ(call("table", "users")["success"], true);  // still there
}

TEST_F(SQLitePluginTest, ConcurrentCallsGetTheirOwnReplies) {
  Configure();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // Each thread alternates the stub's Query with the query function. Each call asks for a value
    // that is unique across all threads, t * 1000 + i, so a reply routed to the wrong call shows
    // up as a mismatch.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        std::int64_t want = t * 1000 + i;
        if (i % 2 == 0) {
          auto rows = p_->Query(Ctx(), "SELECT " + std::to_string(want));
          std::int64_t got = -1;
          // A failed call, an empty result, a scan error and a wrong value are all counted as the
          // same kind of miss.
          if (!rows.ok() || !(*rows)->Next() || (*rows)->Scan({&got}) || got != want) ++wrong;
        } else {
          auto out = p_->CallFunction(Ctx(), "query",
                                      nlohmann::json{{"query", "SELECT " + std::to_string(want)}}.dump());
          if (!out.ok() || nlohmann::json::parse(*out)["rows"][0][0] != want) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SQLitePluginTest, ASlowCallDoesNotHoldUpTheOthers) {
  Configure();
  // A plug-in that serves one call at a time answers the quick call only
  // after the slow one, whatever its length. One that does not can still
  // lose the race on a loaded machine, so a lost race is tried again with
  // ten times the work before it counts as a failure.
  bool answeredWhileSlowRan = false;
  for (std::int64_t rows : {5'000'000, 50'000'000}) {
    std::atomic<bool> slowDone{false};
    std::thread slow([&] {
      auto counted = p_->Query(Ctx(), fmt::format("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                                                  "FROM c WHERE x < {}) SELECT count(*) FROM c",
                                                  rows));
      EXPECT_TRUE(counted.ok());
      slowDone = true;
    });
    // Gives the slow query time to be sent and started before the quick call.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Answered by another worker while the query runs.
    EXPECT_TRUE(p_->Schema().ok());
    // If the slow query had not finished when Schema returned, the plug-in served both calls at
    // once.
    answeredWhileSlowRan = !slowDone.load();
    slow.join();
    // A won race ends the loop; otherwise the next query, ten times longer, tries again.
    if (answeredWhileSlowRan) break;
  }
  EXPECT_TRUE(answeredWhileSlowRan);
}

TEST(SQLitePluginLaunchTest, EitherLaunchersCookieKeyStartsIt) {
  // Both cookie keys start the SQLite plug-in, and under either one it answers a Dialect call.
  for (auto key : {kManagerCookieKey, kExecutorCookieKey}) {
    auto s = StartProvider(ProviderConfig(testing::SQLitePlugin(), key));
    ASSERT_TRUE(s.provider) << key;
    EXPECT_EQ(s.provider->Dialect(), "sqlite") << key;
  }
  // A plug-in that looks only for the manager's key cannot be started by the executor.
  platform::plugin::Client executor(ProviderConfig(testing::ManagerKeyPlugin(), kExecutorCookieKey));
  auto conn = executor.Connect();
  ASSERT_FALSE(conn.ok());
  // When the key it looks for is absent, the plug-in exits with status 1 before sending its
  // handshake.
  EXPECT_EQ(conn.error().message(),
            "plugin exited before sending its handshake line (exit status 1)");
  auto manager = StartProvider(ProviderConfig(testing::ManagerKeyPlugin(), kManagerCookieKey));
  EXPECT_TRUE(manager.provider);
}

TEST(PluginClientTest, CloseCallsTheCloseProcedureThenKillsTheChild) {
  auto s = StartProvider(ProviderConfig(testing::SQLitePlugin()));
  ASSERT_TRUE(s.provider);
  // Wraps the running provider and its process client under the name sqlite, with the last
  // argument left empty.
  auto client = NewPluginClient(s.provider, s.client, "sqlite", {});
  EXPECT_TRUE(client->IsRunning());
  auto schema = client->Schema();
  ASSERT_TRUE(schema.ok());
  EXPECT_EQ((*schema)->Name, "sqlite");
  pid_t pid = s.client->Pid();
  // Close first runs the Close procedure and then ends the child, so the process is reaped and
  // IsRunning turns false.
  EXPECT_FALSE(client->Close());
  EXPECT_FALSE(client->IsRunning());
  EXPECT_TRUE(testing::Reaped(pid));
  // Without a process client the wrapper has nothing to run, so it reports not running from the
  // start.
  EXPECT_FALSE(NewPluginClient(s.provider, nullptr, "x", {})->IsRunning());
}

// A plug-in whose environment names a key set requires a token for every
// procedure that reaches data; the tool's stub sends none.
TEST(AuthenticatingPluginTest, GatesDataProceduresAndAcceptsValidTokens) {
  // Serves a key set with one test key under the id k1, which the signed token below names.
  auth::testing::JWKSServer jwks(nlohmann::json::array({auth::testing::TestKey().JWK("k1")}));
  TempDir dir;
  auto config = ProviderConfig(testing::SQLitePlugin());
  // Giving the plug-in the key set's URL turns on its token checks.
  config.Env = {{std::string(kEnvPluginJWKSURL), jwks.URL()}};
  auto s = StartProvider(std::move(config));
  ASSERT_TRUE(s.provider);
  auto& p = *s.provider;

  // A client that sends a token gets through.
  auto conn = s.client->Connect();
  ASSERT_TRUE(conn.ok());
  // Calls the plug-in directly with encoded argument records, which lets the test attach a token
  // that the stub never sends.
  platform::plugin::CallClient calls(*conn, std::string(kProviderPluginName));
  long long now = auth::testing::NowSeconds();
  // Builds an RS256 token for subject bob that expires 600 seconds from now, signed by the key
  // served above.
  std::string token = auth::testing::TestKey().Sign({{"alg", "RS256"}, {"kid", "k1"}},
                                                    {{"sub", "bob"}, {"exp", now + 600}});
  // The token is passed bare here and with a "Bearer " prefix for Exec below, and the plug-in
  // accepts both forms.
  ConfigureArgs cfg{{{"database", Value(dir.Path("auth.db"))}},
                    AuthenticationContext{token, "", "", {}, false}};
  RecordWriter w;
  ASSERT_FALSE(Encode(cfg, w));
  auto reply = calls.Call(kMethodConfigure, w);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  // Errors come back in the reply's Error field, so an empty text means the call succeeded.
  EXPECT_EQ(reply->Text("Error"), "");
  ExecArgs exec{"CREATE TABLE t(x)", AuthenticationContext{"Bearer " + token, "", "", {}, false}};
  RecordWriter ew;
  ASSERT_FALSE(Encode(exec, ew));
  reply = calls.Call(kMethodExec, ew);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->Text("Error"), "");
  // The Exec reached the database, which was created at the configured path.
  EXPECT_TRUE(std::filesystem::exists(dir.Path("auth.db")));

  // The tool's stub sends no token.
  auto missing = [](const char* method) {
    return std::string("authentication failed: authentication required: missing token for method ") +
           method;
  };
  EXPECT_EQ(p.Configure(Ctx(), {}).message(), missing("Configure"));
  EXPECT_EQ(p.Schema().error().message(), missing("Schema"));
  EXPECT_EQ(p.CallFunction(Ctx(), "ping", "{}").error().message(), missing("CallFunction"));
  EXPECT_EQ(p.Exec(Ctx(), "DROP TABLE t").message(), missing("Exec"));
  EXPECT_EQ(p.Query(Ctx(), "SELECT * FROM t").error().message(), missing("Query"));
  EXPECT_EQ(p.Initialize(Ctx(), Value()).message(), missing("Initialize"));
  // Dialect has no error return, so a refused call shows up as "unknown".
  EXPECT_EQ(p.Dialect(), "unknown");
  // Ping and DialectParser carry no data and stay open.
  EXPECT_FALSE(p.Ping(Ctx()));
  // DialectParser still hands back the adapter even with token checks on.
  EXPECT_NE(std::dynamic_pointer_cast<RPCDialectParserAdapter>(p.DialectParser()), nullptr);
  // A Close that fails still kills the child.
  auto client = NewPluginClient(s.provider, s.client, "sqlite", {});
  // Close reports the refused procedure inside a bracketed list of errors, yet the child is still
  // ended.
  EXPECT_EQ(client->Close().message(), "errors closing plugin client: [" + missing("Close") + "]");
  EXPECT_FALSE(client->IsRunning());
}

}  // namespace
}  // namespace quodra::rpc
