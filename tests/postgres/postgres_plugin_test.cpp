// quodra-provider-postgres through the real plug-in host against the real
// test server: each test gets a database of its own.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "postgres/pg_test_support.h"
#include "rpc/plugin_test_support.h"
#include "support/scoped_env.h"

namespace quodra::rpc {
namespace {

using base::Value;
using nlohmann::json;
using quodra::testing::pg::Connection;
using quodra::testing::pg::ScratchDatabase;

// No call in these tests has a deadline.
base::Context Ctx() { return base::Context::Background(); }

std::string PostgresPlugin() {
  return quodra::testing::BuiltProgram("plugins/quodra-provider-postgres");
}

// Each test gets its own scratch database, a separate libpq connection check_ for looking at
// results from outside the plug-in's session, and a provider started from the plug-in program;
// each test calls Configure itself.
class PostgresPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // When there is no server this returns from SetUp before db_, check_ and p_ are set, and the
    // skip also covers the test body.
    QUODRA_REQUIRE_PG_SERVER();
    db_ = std::make_unique<ScratchDatabase>(*quodra::testing::pg::TestServer());
    check_ = db_->Connect();
    Start();
  }

  // Kept apart from SetUp so a test can start the provider again after changing the environment; a
  // new start replaces started_ and p_.
  void Start() {
    started_ = testing::StartProvider(testing::ProviderConfig(PostgresPlugin()));
    ASSERT_TRUE(started_.provider);
    p_ = started_.provider;
  }

  // Settings for the scratch database; the port goes as an integer parsed from the endpoint's text
  // with stoll.
  Value::Map Settings() const {
    const auto& ep = db_->endpoint();
    return {{"host", Value(ep.host)},         {"port", Value(std::stoll(ep.port))},
            {"database", Value(db_->name())}, {"username", Value(ep.user)},
            {"password", Value(ep.password)}, {"sslmode", Value("disable")}};
  }
  void Configure() { ASSERT_FALSE(p_->Configure(Ctx(), Settings())); }

  // Calls a function; its answer as JSON, or the error text under "error".
  json Call(const std::string& function, const json& input) {
    // A failure becomes {"error": message}, so tests compare whole JSON answers, errors included.
    auto out = p_->CallFunction(Ctx(), function, input.dump());
    if (!out.ok()) return json{{"error", out.error().message()}};
    return json::parse(*out);
  }
  // Runs SQL through the "exec" function and keeps only its error, which is empty on success.
  base::Error Exec(const std::string& sql) {
    auto out = p_->CallFunction(Ctx(), "exec", json{{"sql", sql}}.dump());
    return out.ok() ? base::Error() : out.error();
  }
  // Asks through check_, a separate session, so changes not yet committed in the plug-in's session
  // stay invisible. to_regclass gives the name as seen on the search path, or null, which turns
  // into "none"; for example "public.kept" gives "kept".
  std::string Relation(const std::string& name) {
    return check_->Value("SELECT coalesce(to_regclass($1)::text, 'none')", {name});
  }

  std::unique_ptr<ScratchDatabase> db_;
  std::unique_ptr<Connection> check_;
  testing::StartedProvider started_;
  std::shared_ptr<Provider> p_;
};

// Nothing listens on port 1, so Configure must succeed without connecting, and Schema, Dialect and
// DialectParser must answer from the plug-in alone; only Ping then fails.
TEST_F(PostgresPluginTest, DescribesItselfWithoutConnecting) {
  // Nothing listens on port 1: Schema and Dialect must not try to connect.
  ASSERT_FALSE(p_->Configure(Ctx(), {{"host", Value("127.0.0.1")}, {"port", Value(1)}}));
  auto schema = p_->Schema();
  ASSERT_TRUE(schema.ok()) << schema.error().message();
  ASSERT_TRUE(schema->has_value());
  EXPECT_EQ((*schema)->Name, "postgres");
  EXPECT_EQ((*schema)->SupportedFunctions,
            (std::vector<std::string>{"exec", "query", "ping", "Import"}));
  ASSERT_EQ((*schema)->ResourceTypes.size(), 3u);
  EXPECT_TRUE(json::accept((*schema)->ConfigSchema));
  EXPECT_EQ(p_->Dialect(), "postgres");
  // The dialect parser accepts a COPY statement.
  EXPECT_TRUE(p_->DialectParser()->CanParseStatement(Value("COPY"), Value()));
  EXPECT_TRUE(p_->Ping(Ctx()));  // only now does it connect, and fails
}

TEST_F(PostgresPluginTest, ExecRunsSeveralStatementsAndQueryReadsTypedRows) {
  Configure();
  // Settings of the session hold for the calls after it.
  ASSERT_FALSE(Exec("SET TIME ZONE 'UTC'"));
  // One exec text carries several statements separated by semicolons.
  ASSERT_FALSE(Exec("CREATE TABLE public.items (id BIGINT PRIMARY KEY, label TEXT, "
                    "price NUMERIC(10,2), ratio DOUBLE PRECISION, small SMALLINT, ok BOOLEAN, "
                    "raw BYTEA, seen TIMESTAMPTZ);"
                    "INSERT INTO public.items VALUES (1, 'one', 12.50, 0.5, 7, true, '\\x0102', "
                    "'2024-03-09 10:00:00+00');"
                    "INSERT INTO public.items (id) VALUES (2);"));
  json out = Call("query", {{"query", "SELECT * FROM public.items ORDER BY id"}});
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(out["columns"],
            json({"id", "label", "price", "ratio", "small", "ok", "raw", "seen"}));
  ASSERT_EQ(out["rows"].size(), 2u);
  const json& r = out["rows"][0];
  // Integers and floats come as JSON numbers, boolean as true, numeric as its exact text, bytea as
  // some non-null value and timestamptz as the server's text.
  EXPECT_EQ(r[0], 1);
  EXPECT_EQ(r[1], "one");
  EXPECT_EQ(r[2], "12.50");  // numeric keeps its exact text
  EXPECT_EQ(r[3], 0.5);
  EXPECT_EQ(r[4], 7);
  EXPECT_EQ(r[5], true);
  EXPECT_FALSE(r[6].is_null());
  EXPECT_EQ(r[7], "2024-03-09 10:00:00+00");
  // Row 2 sets only id, so every other column is JSON null.
  EXPECT_EQ(out["rows"][1], json({2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}));

  // The same rows through the Query procedure.
  auto rows = p_->Query(Ctx(), "SELECT id, label FROM public.items ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_TRUE((*rows)->Next());
  Value id, label;
  ASSERT_FALSE((*rows)->Scan({&id, &label}));
  EXPECT_EQ(id, Value(std::int64_t{1}));
  EXPECT_EQ(label, Value("one"));

  // A failing statement stops the text there and reports the server's message.
  base::Error err = Exec("INSERT INTO public.items (id) VALUES (3); INSERT INTO public.nosuch VALUES (1)");
  // The error text is the server's message followed by its SQLSTATE.
  EXPECT_EQ(err.message(), "ERROR: relation \"public.nosuch\" does not exist (SQLSTATE 42P01)");
  // Row 3 from the statement before the failure is absent too, so the text as a whole left
  // nothing.
  EXPECT_EQ(check_->Value("SELECT count(*) FROM public.items"), "2");

  struct BadQuery {
    std::string sql;
    std::string want;
  };
  // query takes exactly one statement: several statements, a syntax error and an empty text each
  // fail with a message holding the given fragment.
  for (const BadQuery& c : std::vector<BadQuery>{
           {"SELECT 1; SELECT 2", "cannot insert multiple commands"},
           {"SELEC 1", "syntax error"},
           {"", "no statement to run"},
       }) {
    json bad = Call("query", {{"query", c.sql}});
    ASSERT_TRUE(bad.contains("error")) << c.sql;
    EXPECT_NE(bad["error"].get<std::string>().find(c.want), std::string::npos) << bad.dump();
  }
  // These errors come from the function layer itself: a missing "sql" member and an unknown
  // function name.
  EXPECT_EQ(Call("exec", json::object())["error"], "exec: input needs the text member \"sql\"");
  EXPECT_EQ(Call("nosuch", json::object())["error"], "unsupported function: nosuch");
  EXPECT_EQ(Call("ping", json::object()), json({{"status", "ok"}}));
}

TEST_F(PostgresPluginTest, TransactionHoldsAcrossCallsAndRollbackLeavesNothing) {
  Configure();
  // A BEGIN holds until COMMIT: another session sees nothing before it.
  ASSERT_FALSE(Exec("BEGIN"));
  ASSERT_FALSE(Exec("CREATE TABLE public.kept (id INT)"));
  EXPECT_EQ(Relation("public.kept"), "none");
  ASSERT_FALSE(Exec("COMMIT"));
  EXPECT_EQ(Relation("public.kept"), "kept");

  // A failed statement inside a transaction, then ROLLBACK: nothing stays.
  ASSERT_FALSE(Exec("BEGIN"));
  ASSERT_FALSE(Exec("DROP TABLE public.kept"));
  ASSERT_FALSE(Exec("CREATE TABLE public.gone (id INT)"));
  // This fails because public.missing does not exist, which aborts the transaction; the ROLLBACK
  // must still be accepted.
  EXPECT_TRUE(Exec("CREATE VIEW public.v AS SELECT * FROM public.missing"));
  ASSERT_FALSE(Exec("ROLLBACK"));
  // kept is still there because its DROP rolled back too.
  EXPECT_EQ(Relation("public.kept"), "kept");
  EXPECT_EQ(Relation("public.gone"), "none");
  EXPECT_EQ(Relation("public.v"), "none");
  // The session is usable afterwards.
  EXPECT_FALSE(Exec("INSERT INTO public.kept VALUES (1)"));
  // The insert committed by itself, so the session has left the transaction.
  EXPECT_EQ(check_->Value("SELECT count(*) FROM public.kept"), "1");
}

TEST_F(PostgresPluginTest, TransactionsInOneCallStopAtTheFirstFailure) {
  Configure();
  // Each list element is one transaction; the third holds two statements, the second of which
  // fails.
  json done = Call("exec_transactions",
                   {{"transactions",
                     {"CREATE TABLE public.a (id INT)", "CREATE TABLE public.b (id INT)",
                      "CREATE TABLE public.c (id INT);\nINSERT INTO public.missing VALUES (1)",
                      "CREATE TABLE public.d (id INT)"}}});
  // Tables a and b commit (committed 2), c rolls back with the failing INSERT, d never runs, and
  // rolled_back marks that a transaction was undone.
  EXPECT_EQ(done, (json{{"committed", 2},
                        {"error",
                         "ERROR: relation \"public.missing\" does not exist (SQLSTATE 42P01)"},
                        {"rolled_back", true}}));
  EXPECT_EQ(Relation("public.a"), "a");
  EXPECT_EQ(Relation("public.b"), "b");
  EXPECT_EQ(Relation("public.c"), "none");  // rolled back with its transaction
  EXPECT_EQ(Relation("public.d"), "none");  // never ran
  // An empty list runs nothing; the session is outside any transaction.
  EXPECT_EQ(Call("exec_transactions", {{"transactions", json::array()}}), (json{{"committed", 0}}));
  EXPECT_EQ(Call("exec_transactions", {{"transactions", {"CREATE TABLE public.d (id INT)"}}}),
            (json{{"committed", 1}}));
  // No session of this database may be left idle in a transaction after the calls.
  EXPECT_EQ(check_->Value("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                          "current_database() AND state LIKE 'idle in transaction%'"),
            "0");
  // A single text where a list belongs is rejected with its own message.
  EXPECT_EQ(Call("exec_transactions", {{"transactions", "CREATE TABLE public.e (id INT)"}}),
            (json{{"error", "exec_transactions: input needs the list of texts \"transactions\""}}));
}

// The plug-in sends the transactions of one call together in one query
// text when that runs exactly what sending them one by one would; each case
// gives the outcome of one by one, whichever way the plug-in chose.
TEST_F(PostgresPluginTest, TransactionsInOneCallRunAsTheyWouldOneByOne) {
  Configure();
  struct Case {
    std::string name;
    std::vector<std::string> texts;
    json answer;
    std::vector<std::string> tables;  // of a, b, c, d, those that exist afterwards
  };
  // First, a and b commit, the unparsable text fails and d never runs. Second, the quote left open
  // in the first text meets the plug-in's own "\n;\nCOMMIT" (seen in the error) before the second
  // text, so nothing commits. Third, the text commits a itself; the rest of it fails and rolls
  // back with committed 0, and c never runs. Fourth, semicolons, COMMIT and END inside quotes,
  // dollar quotes and comments split nothing, so all four commit.
  const std::vector<Case> cases{
      {"a text that does not parse runs alone after those before it",
       {"CREATE TABLE a (id INT)", "CREATE TABLE b (id INT)", "CREATE TABLE c (id INT",
        "CREATE TABLE d (id INT)"},
       {{"committed", 2},
        {"error", "ERROR: syntax error at or near \";\" (SQLSTATE 42601)"},
        {"rolled_back", true}},
       {"a", "b"}},
      {"a quote left open never reaches into the next text",
       {"CREATE TABLE a (v TEXT DEFAULT 'x", "') ", "CREATE TABLE b (id INT)"},
       {{"committed", 0},
        {"error", "ERROR: unterminated quoted string at or near \"'x\n;\nCOMMIT\" (SQLSTATE 42601)"},
        {"rolled_back", true}},
       {}},
      {"a text that ends its transaction itself",
       {"CREATE TABLE a (id INT); COMMIT; CREATE TABLE b (id INT); SELECT 1/0",
        "CREATE TABLE c (id INT)"},
       {{"committed", 0}, {"error", "ERROR: division by zero (SQLSTATE 22012)"}, {"rolled_back", true}},
       {"a"}},
      {"quotes, dollar quotes and comments that close inside their text",
       {"CREATE TABLE a (v TEXT DEFAULT 'it''s; COMMIT') /* END; */",
        "CREATE FUNCTION f() RETURNS INT AS $$ SELECT 1; $$ LANGUAGE sql -- COMMIT\n",
        "CREATE VIEW c AS SELECT CASE WHEN v IS NULL THEN 0 ELSE 1 END AS n FROM a",
        "CREATE TABLE d (id INT)"},
       {{"committed", 4}},
       {"a", "c", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Views before tables because view c reads from a; each case starts with none of a, b, c, d or
    // f present.
    for (const char* drop : {"DROP VIEW IF EXISTS public.c", "DROP FUNCTION IF EXISTS public.f()",
                             "DROP TABLE IF EXISTS public.a, public.b, public.c, public.d"}) {
      check_->Exec(drop);
    }
    // The whole answer is compared, so both the committed count and the exact error text must
    // match.
    EXPECT_EQ(Call("exec_transactions", {{"transactions", c.texts}}), c.answer);
    std::vector<std::string> tables;
    for (const char* name : {"a", "b", "c", "d"}) {
      if (Relation(std::string("public.") + name) != "none") tables.push_back(name);
    }
    EXPECT_EQ(tables, c.tables);
    // After every case no transaction may be left open.
    EXPECT_EQ(check_->Value("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                            "current_database() AND state LIKE 'idle in transaction%'"),
              "0");
  }
}

TEST_F(PostgresPluginTest, SessionLostInsideTransactionNeverCommits) {
  Configure();
  // The transaction may be run through either function.
  for (const std::string function : {"exec", "query"}) {
    SCOPED_TRACE(function);
    for (const char* sql : {"BEGIN", "CREATE TABLE public.lost (id INT)"}) {
      json done = Call(function, {{function == "exec" ? "sql" : "query", sql}});
      ASSERT_FALSE(done.contains("error")) << done.dump();
    }
    // Ends every other session on the scratch database, the plug-in's included, while check_ keeps
    // running.
    check_->Exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
        "WHERE datname = current_database() AND pid <> pg_backend_pid()");
    // The loss is noticed here: the statement fails instead of running on a new session outside
    // the transaction.
    EXPECT_TRUE(Exec("INSERT INTO public.lost VALUES (1)"));
    // Neither the next statement nor COMMIT runs on a new session.
    base::Error commit = Exec("COMMIT");
    EXPECT_NE(commit.message().find("lost inside a transaction"), std::string::npos)
        << commit.message();
    // Only ROLLBACK clears the lost state; the table created before the kill never appears.
    ASSERT_FALSE(Exec("ROLLBACK"));
    EXPECT_EQ(Relation("public.lost"), "none");
  }
  // After the ROLLBACK the next call opens a new session.
  ASSERT_FALSE(Exec("CREATE TABLE public.after (id INT)"));
  EXPECT_EQ(Relation("public.after"), "after");
}

TEST_F(PostgresPluginTest, ImportReadsTheCatalogs) {
  Configure();
  // other.users exists so that a qualified id and the bare name reach different tables.
  ASSERT_FALSE(Exec(
      "CREATE TABLE public.users (id BIGINT PRIMARY KEY, email VARCHAR(100) NOT NULL, "
      "active BOOLEAN DEFAULT true);"
      "CREATE TABLE public.orders (id INT PRIMARY KEY, user_id BIGINT REFERENCES public.users(id));"
      "CREATE UNIQUE INDEX idx_users_email ON public.users (email, lower(email));"
      "CREATE VIEW public.active_users AS SELECT id, email FROM public.users WHERE active;"
      "CREATE SCHEMA other; CREATE TABLE other.users (x INT);"));
  // Every import asks for state verification and dependency resolution.
  auto import = [&](const std::string& type, const std::string& id) {
    return Call("Import", {{"resource_type", type},
                           {"resource_id", id},
                           {"options", {{"verify_state", true}, {"resolve_dependencies", true}}}});
  };

  json table = import("table", "users");
  ASSERT_EQ(table["success"], true) << table.dump();
  const json& t = table["import_result"];
  EXPECT_EQ(t["resource_name"], "users");
  EXPECT_EQ(t["state"]["schema"], "public");
  // Each column gives its type as the catalog spells it, its nullability, its default text (null
  // when none) and whether it is part of the primary key.
  EXPECT_EQ(t["state"]["columns"],
            json::parse(R"j([
              {"name":"id","type":"bigint","nullable":false,"default":null,"primary_key":true},
              {"name":"email","type":"character varying(100)","nullable":false,"default":null,"primary_key":false},
              {"name":"active","type":"boolean","nullable":true,"default":"true","primary_key":false}])j"));
  EXPECT_EQ(t["config"]["database"], db_->name());
  // The returned config names the database but never carries the password.
  EXPECT_FALSE(t["config"].contains("password"));
  EXPECT_EQ(t["metadata"], json({{"dialect", "postgres"}}));
  EXPECT_FALSE(t.contains("dependencies"));

  // The foreign key of orders yields a dependency on table users.
  EXPECT_EQ(import("table", "orders")["import_result"]["dependencies"], json({"table.users"}));
  // "other.users" picks the table in schema other, whose only column is x, while the bare "users"
  // resolved to public.
  EXPECT_EQ(import("table", "other.users")["import_result"]["state"]["columns"][0]["name"], "x");

  json index = import("index", "idx_users_email")["import_result"];
  EXPECT_EQ(index["state"]["table"], "users");
  EXPECT_EQ(index["state"]["unique"], true);
  // The expression column comes back as the server prints it, with the cast added.
  EXPECT_EQ(index["state"]["columns"], json({"email", "lower(email::text)"}));
  EXPECT_EQ(index["dependencies"], json({"table.users"}));

  json view = import("view", "public.active_users")["import_result"];
  EXPECT_NE(view["state"]["sql"].get<std::string>().find("FROM users"), std::string::npos)
      << view.dump();
  EXPECT_EQ(view["dependencies"], json({"table.users"}));

  // The id is only ever a bound parameter.
  std::string hostile = "users'; DROP TABLE public.orders; --";
  // Spliced into SQL, this id would drop orders; as a bound value it is only a name that is not
  // found, and orders stays.
  EXPECT_EQ(import("table", hostile),
            json({{"success", false}, {"error", "table \"" + hostile + "\" not found"}}));
  EXPECT_EQ(Relation("public.orders"), "orders");
  // The resource type is checked: a table asked for as a view is not found.
  EXPECT_EQ(import("view", "users"),
            json({{"success", false}, {"error", "view \"users\" not found"}}));
  EXPECT_EQ(import("trigger", "t")["error"],
            "unsupported resource type: trigger (supported: table, view, index)");
}

TEST_F(PostgresPluginTest, WrongPasswordFailsWithoutShowingIt) {
  const std::string secret = "Sekrit-pw-4711";
  Value::Map settings = Settings();
  settings["password"] = Value(secret);
  // Configure accepts the wrong password because it does not connect; the failure comes at first
  // use.
  ASSERT_FALSE(p_->Configure(Ctx(), settings));
  // Both Ping and exec must report the server's authentication failure without the password in the
  // text.
  for (base::Error err : {p_->Ping(Ctx()), Exec("SELECT 1")}) {
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("password authentication failed"), std::string::npos)
        << err.message();
    EXPECT_EQ(err.message().find(secret), std::string::npos) << err.message();
  }
  // The right settings replace the session's settings.
  Configure();
  EXPECT_FALSE(p_->Ping(Ctx()));

  // A port out of range, a port of the wrong type and a numeric host each make Configure return an
  // error.
  for (const auto& [key, value] : std::vector<std::pair<std::string, Value>>{
           {"port", Value(70000)}, {"port", Value(true)}, {"host", Value(5)}}) {
    EXPECT_TRUE(p_->Configure(Ctx(), {{key, value}})) << key;
  }
}

TEST_F(PostgresPluginTest, EmptySettingsFallBackToTheEnvironment) {
  // The plug-in inherits these, as it inherits the tool's environment.
  const auto& ep = db_->endpoint();
  // Set before Start, because the plug-in takes these variables from the environment it inherits
  // when it starts.
  quodra::testing::ScopedEnv host("PGHOST", ep.host), port("PGPORT", ep.port),
      user("PGUSER", ep.user), password("PGPASSWORD", ep.password),
      database("PGDATABASE", db_->name());
  Start();
  // Empty texts, port 0 and a null sslmode count as unset, so the libpq variables supply the
  // values.
  ASSERT_FALSE(p_->Configure(Ctx(), {{"host", Value("")},
                                     {"port", Value(0)},
                                     {"database", Value("")},
                                     {"username", Value("")},
                                     {"password", Value("")},
                                     {"sslmode", Value()}}));
  json out = Call("query", {{"query", "SELECT current_database(), current_user"}});
  // The database and user reported by the server show that the environment's values were used.
  EXPECT_EQ(out["rows"], json::array({json::array({db_->name(), ep.user})})) << out.dump();
}

}  // namespace
}  // namespace quodra::rpc
