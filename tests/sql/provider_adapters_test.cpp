// The two provider adapters against the real SQLite plug-in, and over a
// recording fake for the faults the plug-in cannot produce (a failing
// schema, a reply of the wrong form).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/plugin_test_support.h"
#include "sql/provider_adapters.h"

namespace quodra::sql {
namespace {

// Every call here runs under the background context.
base::Context Ctx() { return base::Context::Background(); }

class SQLitePluginAdapters : public ::testing::Test {
 protected:
  // Starts the real SQLite plug-in, wraps it in the universal adapter and points it at a file in
  // the temporary directory. A fatal failure here skips the test body.
  void SetUp() override {
    started_ = rpc::testing::StartProvider(rpc::testing::ProviderConfig(rpc::testing::SQLitePlugin()));
    ASSERT_TRUE(started_.provider);
    universal_ = std::make_unique<sqlUniversalAdapter>(started_.provider);
    ASSERT_FALSE(universal_->Initialize(Ctx(), base::Value::Map{{"database", dir_.Path("a.db")}}));
  }

  // The values of column 0 of `sql`, read through the universal adapter.
  std::vector<std::string> Column(const std::string& sql) {
    auto rows = universal_->Query(Ctx(), sql);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    std::vector<std::string> out;
    if (!rows.ok()) return out;
    // Scan returns an error, falsy on success. Integer cells are turned into decimal text, so a
    // row holding 7 comes back as "7".
    while ((*rows)->Next()) {
      base::Value v;
      EXPECT_FALSE((*rows)->Scan({&v}));
      out.push_back(v.is_string() ? v.as_string() : std::to_string(v.as_int()));
    }
    return out;
  }

  // dir_ is declared first, so it is destroyed last: the database file's directory outlives the
  // provider and the adapter.
  rpc::testing::TempDir dir_;
  rpc::testing::StartedProvider started_;
  std::unique_ptr<sqlUniversalAdapter> universal_;
};

TEST_F(SQLitePluginAdapters, UniversalAdapterQueryReturnsTheRows) {
  EXPECT_EQ(universal_->Dialect(), "sqlite");
  EXPECT_FALSE(universal_->Ping(Ctx()));
  ASSERT_FALSE(universal_->Exec(Ctx(), "CREATE TABLE t (id INTEGER, name TEXT)"));
  // "--" inside a literal is not a comment.
  ASSERT_FALSE(universal_->Exec(Ctx(), "INSERT INTO t VALUES (1, 'a--b'), (2, 'c')"));

  auto rows = universal_->Query(Ctx(), "SELECT id, name FROM t ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  auto columns = (*rows)->Columns();
  ASSERT_TRUE(columns.ok());
  EXPECT_EQ(*columns, (std::vector<std::string>{"id", "name"}));
  std::vector<std::pair<std::int64_t, std::string>> got;
  // Rows come back in ORDER BY id. Scan fills the typed outputs by column position.
  while ((*rows)->Next()) {
    std::int64_t id = 0;
    std::string name;
    ASSERT_FALSE((*rows)->Scan({&id, &name}));
    got.emplace_back(id, name);
  }
  EXPECT_FALSE((*rows)->Err());
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::string>>{{1, "a--b"}, {2, "c"}}));
}

TEST_F(SQLitePluginAdapters, StatementsWithCommentsAreRefusedBeforeAnyCall) {
  // Comments are refused by the adapter's own check. The table query below shows that u was never
  // created.
  EXPECT_EQ(universal_->Exec(Ctx(), "CREATE TABLE u (a INT) -- note\n").message(),
            "SQL validation failed: potentially dangerous SQL pattern detected: SQL comment "
            "injection");
  EXPECT_EQ(universal_->Query(Ctx(), "SELECT 1 /* note */").error().message(),
            "query validation failed: potentially dangerous SQL pattern detected: SQL comment "
            "injection");
  EXPECT_TRUE(Column("SELECT name FROM sqlite_master WHERE name = 'u'").empty());

  sqlProviderAdapter adapter(started_.provider);
  // The provider adapter applies a check of its own: two statements joined by ';' are refused, and
  // again no table appears.
  auto refused = adapter.CallFunction(Ctx(), "exec", R"j({"sql": "CREATE TABLE u (a INT); DROP TABLE t"})j");
  EXPECT_EQ(refused.error().message(),
            "SQL validation failed: potentially dangerous SQL pattern detected: SQL injection "
            "attempt");
  EXPECT_TRUE(Column("SELECT name FROM sqlite_master WHERE name = 'u'").empty());
}

TEST_F(SQLitePluginAdapters, ProviderAdapterCallFunction) {
  sqlProviderAdapter adapter(started_.provider);
  auto made = adapter.CallFunction(Ctx(), "exec", R"j({"sql": "CREATE TABLE v (a INT)"})j");
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(*made, R"j({"status": "ok"})j");
  // The reply is the fixed text {"status": "ok"}, 16 bytes long.
  EXPECT_EQ(made->size(), 16u);
  EXPECT_EQ(Column("SELECT name FROM sqlite_master WHERE name = 'v'"),
            std::vector<std::string>{"v"});
  // ping ignores its input, even input that is not JSON.
  auto ping = adapter.CallFunction(Ctx(), "ping", "ignored");
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(*ping, R"j({"status": "ok"})j");

  struct Case {
    std::string function, input, error;
  };
  // Only lowercase exec and ping are served, although the schema also lists query. A non-string or
  // absent sql key gives the same message.
  for (const Case& c : std::vector<Case>{
           {"query", R"j({"query": "SELECT 1"})j", "function query not supported by SQL adapter"},
           {"Exec", R"j({"sql": "SELECT 1"})j", "function Exec not supported by SQL adapter"},
           {"exec", R"j({"sql": 5})j", "missing sql parameter"},
           {"exec", R"j({"statement": "SELECT 1"})j", "missing sql parameter"},
           {"exec", R"j(["SELECT 1"])j", "exec input is not a JSON object"},
       }) {
    EXPECT_EQ(adapter.CallFunction(Ctx(), c.function, c.input).error().message(), c.error)
        << c.function << " " << c.input;
  }
  EXPECT_FALSE(adapter.CallFunction(Ctx(), "exec", "not json").ok());
  // The provider's own error comes back unchanged.
  auto failed = adapter.CallFunction(Ctx(), "exec", R"j({"sql": "INSERT INTO missing VALUES (1)"})j");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("missing"), std::string::npos);

  auto schema = adapter.Schema();
  // Schema returns a Result wrapping an optional, so both the call and the value are checked.
  ASSERT_TRUE(schema.ok() && schema->has_value());
  const rpc::ProviderSchema& s = **schema;
  EXPECT_EQ(s.Name, "sqlite");
  EXPECT_EQ(s.Version, "1.0.0");
  EXPECT_EQ(s.Protocol, "rpc");
  EXPECT_EQ(s.Type, "database");
  EXPECT_EQ(s.SupportedFunctions, (std::vector<std::string>{"ping", "query", "exec"}));
  EXPECT_TRUE(s.ResourceTypes.empty());
  EXPECT_EQ(s.ConfigSchema, R"j({"type": "object"})j");
}

// A universal provider that records what it is asked and answers as told.
class RecordingUniversal : public rpc::UniversalProvider {
 public:
  base::Result<std::string> CallFunction(const base::Context&, std::string_view function,
                                         std::string_view input) override {
    calls.push_back(std::string(function) + " " + std::string(input));
    return reply;
  }
  base::Error Close() override { return {}; }
  base::Error Configure(const base::Context&, const base::Value::Map& config) override {
    configured.push_back(config);
    return {};
  }
  base::Result<std::optional<rpc::ProviderSchema>> Schema() override { return schema; }

  std::vector<std::string> calls;
  std::vector<base::Value::Map> configured;
  base::Result<std::string> reply = std::string("{}");
  base::Result<std::optional<rpc::ProviderSchema>> schema = std::optional<rpc::ProviderSchema>();
};

TEST(UniversalAdapter, DialectInitializeAndRepliesOfAnotherForm) {
  auto fake = std::make_shared<RecordingUniversal>();
  sqlUniversalAdapter adapter(fake);
  // With an empty schema or a failing one the dialect is "unknown", and the parser for that
  // dialect accepts no statement.
  EXPECT_EQ(adapter.Dialect(), "unknown");  // no schema reported
  fake->schema = base::Error::New("schema unavailable");
  EXPECT_EQ(adapter.Dialect(), "unknown");
  EXPECT_FALSE(adapter.DialectParser()->CanParseStatement(base::Value("SELECT"), base::Value()));

  // A config that is not a map still reaches Configure, as an empty map.
  ASSERT_FALSE(adapter.Initialize(Ctx(), base::Value("not a map")));
  ASSERT_FALSE(adapter.Initialize(Ctx(), base::Value::Map{{"database", "x.db"}}));
  ASSERT_EQ(fake->configured.size(), 2u);
  EXPECT_TRUE(fake->configured[0].empty());
  EXPECT_EQ(fake->configured[1].at("database").as_string(), "x.db");

  ASSERT_FALSE(adapter.Exec(Ctx(), "DELETE FROM t WHERE note = 'a \"quoted\" <b>'"));
  ASSERT_FALSE(adapter.Ping(Ctx()));
  EXPECT_EQ(fake->calls,
            (std::vector<std::string>{R"j(exec {"sql":"DELETE FROM t WHERE note = 'a \"quoted\" \u003cb\u003e'"})j",
                                      "ping {}"}));

  // Each reply has the wrong form: no columns or rows, a row of two values under one column, a
  // column name that is not a string, and null.
  for (const char* reply : {R"j({"success":true})j", R"j({"columns":["a"],"rows":[[1,2]]})j",
                            R"j({"columns":[1],"rows":[]})j", "null"}) {
    fake->reply = std::string(reply);
    auto rows = adapter.Query(Ctx(), "SELECT a FROM t");
    ASSERT_FALSE(rows.ok()) << reply;
    EXPECT_TRUE(rows.error().message().starts_with("unexpected query reply")) << reply;
  }
  fake->reply = base::Error::New("database is locked");
  // A provider error passes through unchanged. The last call shows that the query was sent under
  // "query".
  EXPECT_EQ(adapter.Query(Ctx(), "SELECT a FROM t").error().message(), "database is locked");
  EXPECT_EQ(fake->calls.back(), R"j(query {"query":"SELECT a FROM t"})j");
}

}  // namespace
}  // namespace quodra::sql
