// The execution engine and its per-dialect strategies: SQLite files for
// the strategies' contract, the test servers for retries and time limits.
#include "sql/execution_engine.h"

#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sql_services.h"
#include "provider/builtin_sql.h"

namespace quodra::sql {
namespace {

using namespace std::chrono_literals;
using testing::sqlsvc::ScratchDatabase;

// A background context that expires after d. It bounds each engine call, and in the time-limit
// test it triggers the server-side cancellation under test.
base::Context Within(std::chrono::milliseconds d) {
  return base::Context::WithTimeout(base::Context::Background(), d);
}

// Makes a fresh directory under the system temp path, named uniquely per instance so runs don't
// share database files. The directory and everything in it are removed when the object goes out of
// scope.
class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / testing::sqlsvc::UniqueName("quodra_engine_")) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Only builds the path; the file itself is created by whatever first opens it.
  std::string File(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The cases expect blanks, line comments and block comments to be skipped before a
// case-insensitive prefix check. "SHOWCASE" passes on its prefix alone, and an unterminated block
// comment leaves nothing to test, so it is false.
TEST(IsSelectQueryTest, PrefixAfterBlanksAndComments) {
  struct Case {
    const char* sql;
    bool query;
  } cases[] = {
      {"select 1", true},
      {"  \n\tWITH x AS (SELECT 1) SELECT * FROM x", true},
      {"SHOWCASE", true},  // a plain prefix test
      {"-- the daily figures\nSELECT 1", true},
      {"/* header */ -- and a line\n  explain select 1", true},
      {"DESCRIBE t", true},
      {"INSERT INTO t SELECT 1", false},
      {"-- SELECT in a comment only\nCREATE TABLE t (x int)", false},
      {"", false},
      {"/* unterminated", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSelectQuery(c.sql), c.query) << c.sql;
}

// The DB is moved into a shared_ptr, so the ProviderConnection can be passed to every strategy
// call while they all share one open SQLite file.
ProviderConnection SQLiteConnection(const std::string& path) {
  platform::sql::ConnectSettings settings;
  settings.database = path;
  ProviderConnection conn;
  conn.Connection = std::shared_ptr<platform::sql::DB>(std::move(platform::sql::Open("sqlite", settings)).value());
  conn.Dialect = "sqlite";
  return conn;
}

TEST(ExecutionStrategyTest, QueriesCommandsBatchesAndTransactions) {
  TempDir dir;
  ProviderConnection conn = SQLiteConnection(dir.File("s.db"));
  auto ctx = Within(30s);
  // Every dialect's strategy runs against the same SQLite file, so these checks cover the strategy
  // contract rather than any server. The table is dropped and recreated at the start of each
  // round, so the row counts start fresh.
  for (const std::string dialect : {"sqlite", "snowflake", "bigquery", "postgresql"}) {
    SCOPED_TRACE(dialect);
    auto strategy = NewExecutionStrategy(dialect);
    ExecutionResult r;
    ASSERT_FALSE(strategy->ExecuteSQL(ctx, conn, "DROP TABLE IF EXISTS t; CREATE TABLE t (id INTEGER, v TEXT)",
                                      {}, r));
    EXPECT_TRUE(r.Success);
    // A bound command, then a query with two columns of the same name.
    ASSERT_FALSE(strategy->ExecuteSQL(ctx, conn, "INSERT INTO t VALUES (?, ?), (2, 'b')", {1, "a"}, r));
    EXPECT_EQ(r.RowsAffected, 2);
    // The third column is aliased id, so the row map's "id" key is written twice and ends up
    // holding v's value "a". ORDER BY 1 puts the row with id 1 first.
    ASSERT_FALSE(strategy->ExecuteSQL(ctx, conn, "-- report\nSELECT id, v, v AS id FROM t ORDER BY 1", {}, r));
    ASSERT_EQ(r.ResultSet.size(), 2u);
    // For a query, RowsAffected is expected to equal the number of rows returned.
    EXPECT_EQ(r.RowsAffected, 2);
    EXPECT_EQ(r.ResultSet[0].at("id"), base::Value("a"));  // the later column wins
    EXPECT_EQ(r.Provider, dialect);

    // A failure: Success false, Error set, time zero, names filled.
    base::Error err = strategy->ExecuteSQL(ctx, conn, "INSERT INTO missing VALUES (1)", {}, r);
    ASSERT_TRUE(err);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Error, err.message());
    EXPECT_EQ(r.ExecutionTime.count(), 0);
    EXPECT_EQ(r.SQL, "INSERT INTO missing VALUES (1)");

    // The bad middle statement does not stop the batch: all three run, two succeed, and
    // OverallSuccess is false. An empty batch counts as a success.
    auto batch = strategy->ExecuteBatch(ctx, conn, {"DELETE FROM t WHERE id = 2", "BOGUS", "SELECT 1"});
    EXPECT_EQ(batch.Results.size(), 3u);
    EXPECT_EQ(batch.SuccessfulStmts, 2);
    EXPECT_EQ(batch.FailedStmts, 1);
    EXPECT_FALSE(batch.OverallSuccess);
    EXPECT_TRUE(strategy->ExecuteBatch(ctx, conn, {}).OverallSuccess);

    // ValidateSQL returns an error for the misspelled keyword, and a set error tests true.
    EXPECT_TRUE(strategy->ValidateSQL(ctx, conn, "SELEC 1"));
  }
  auto strategy = NewExecutionStrategy("sqlite");
  ExecutionResult tx;
  // The second statement fails, so the whole transaction is expected to roll back. The message
  // names the failing statement by its zero-based index, 1.
  base::Error failed =
      strategy->ExecuteTransaction(ctx, conn, {"INSERT INTO t VALUES (7, 'x')", "INSERT INTO missing VALUES (1)"}, tx);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed.message().starts_with("statement 1 failed: ")) << failed.message();
  EXPECT_EQ(tx.SQL, "TRANSACTION (2 statements)");
  ExecutionResult count;
  // Counting id 7 afterwards shows that the first insert did not persist.
  ASSERT_FALSE(strategy->ExecuteSQL(ctx, conn, "SELECT COUNT(*) AS n FROM t WHERE id = 7", {}, count));
  EXPECT_EQ(count.ResultSet[0].at("n"), base::Value(std::int64_t{0}));  // rolled back
  // An empty transaction succeeds and still records its statement count, zero, in SQL.
  ASSERT_FALSE(strategy->ExecuteTransaction(ctx, conn, {}, tx));
  EXPECT_TRUE(tx.Success);
  EXPECT_EQ(tx.SQL, "TRANSACTION (0 statements)");

  ExecutionResult none;
  EXPECT_EQ(NewExecutionStrategy("bigquery")->ExecuteTransaction(ctx, conn, {"SELECT 1"}, none).message(),
            "BigQuery does not support traditional transactions");
  // Capabilities are fixed per dialect; these two values are pinned as the strategies report them.
  EXPECT_EQ(NewExecutionStrategy("postgresql")->GetCapabilities().MaxConnectionPool, 50);
  EXPECT_EQ(NewExecutionStrategy("bigquery")->GetCapabilities().DefaultTimeout, 300s);
}

TEST(ExecutionEngineTest, RegistrationNeedsAStandardDialect) {
  auto engine = NewExecutionEngine();
  auto provider = provider::NewBuiltinSQLProvider("postgres");
  ASSERT_TRUE(provider.ok());
  // The builtin postgres provider has no standard connection for these dialect names, so
  // registration fails. A failed registration leaves nothing under the name, so the later
  // ExecuteSQL reports the provider as not registered.
  for (const char* dialect : {"postgresql", "bigquery", "snowflake"}) {
    EXPECT_EQ(engine->RegisterProvider(dialect, *provider, ConnectionInfo{}).message(),
              std::string("failed to create provider connection: unsupported dialect for standard connection: ") +
                  dialect);
    auto r = engine->ExecuteSQL(Within(5s), dialect, "SELECT 1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), std::string("provider ") + dialect + " not registered");
  }
  // Closing with nothing registered is not an error.
  EXPECT_FALSE(engine->CloseConnections());
  EXPECT_EQ(provider::NewBuiltinSQLProvider("oracle").error().message(),
            "unsupported database provider: oracle (supported: mysql, postgres, sqlite)");
}

TEST(ExecutionEngineTest, SQLiteFileIsCreatedByTheFirstStatement) {
  TempDir dir;
  auto engine = NewExecutionEngine();
  ConnectionInfo info;
  info.Database = dir.File("new.db");
  info.MaxConns = 10;
  info.IdleConns = 5;
  info.ConnTimeout = 30s;
  ASSERT_FALSE(engine->RegisterProvider("sqlite", *provider::NewBuiltinSQLProvider("sqlite"), info));
  // Registration alone does not create the database file; it appears only once the first statement
  // has run.
  EXPECT_FALSE(std::filesystem::exists(info.Database));
  auto r = engine->ExecuteSQL(Within(10s), "sqlite", "CREATE TABLE t (x INTEGER); SELECT 42 AS answer");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(std::filesystem::exists(info.Database));
  EXPECT_EQ(r->Provider, "sqlite");
  EXPECT_EQ(r->Metadata.at("sqlite_file_based"), base::Value(true));
  // Every statement is rewritten for the dialect; the result shows what ran.
  auto rewritten = engine->ExecuteSQL(Within(10s), "sqlite", "SELECT TRUE AS flag");
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().message();
  EXPECT_EQ(rewritten->SQL, "SELECT 1 AS flag");
  EXPECT_EQ(rewritten->ResultSet.at(0).at("flag"), base::Value(std::int64_t{1}));
  EXPECT_FALSE(engine->CloseConnections());
}

// Records the waits instead of sleeping; `onWait` runs at each.
struct RecordedWaits {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> delays;
  std::function<void()> onWait;
  // The returned callback appends d to delays while holding mu, then runs onWait outside the lock
  // and reports whether ctx is still live. It captures this, so the RecordedWaits must outlive the
  // engine's use of the callback.
  RetryWait Wait() {
    return [this](const base::Context& ctx, std::chrono::nanoseconds d) {
      {
        std::lock_guard lock(mu);
        delays.push_back(d);
      }
      if (onWait) onWait();
      return !ctx.Done();
    };
  }
};

// Copies a test server's address and credentials into a ConnectionInfo. The port arrives as text
// and is parsed here with std::stoi, which throws on text that is not a number.
ConnectionInfo InfoOf(const testing::sqlsvc::Server& s, const std::string& database) {
  ConnectionInfo info;
  info.Host = s.host;
  info.Port = std::stoi(s.port);
  info.Username = s.user;
  info.Password = s.password;
  info.Database = database;
  info.SSLMode = "disable";
  info.MaxConns = 10;
  info.IdleConns = 5;
  info.ConnTimeout = 30s;
  return info;
}

TEST(ExecutionEngineTest, RefusedConnectionIsRetriedWithGrowingDelays) {
  auto server = testing::sqlsvc::Postgres();
  QUODRA_REQUIRE_SQL_SERVER(server, "PostgreSQL");
  auto engine = NewExecutionEngine();
  RecordedWaits waits;
  engine->SetRetryWait(waits.Wait());
  ConnectionInfo info = InfoOf(*server, "postgres");
  // Port 1 refuses the connection, so every attempt fails before any statement can reach a server.
  info.Port = 1;  // nothing listens there
  ASSERT_FALSE(engine->RegisterProvider("postgres", *provider::NewBuiltinSQLProvider("postgres"), info));
  auto r = engine->ExecuteSQL(Within(30s), "postgres", "SELECT 1");
  ASSERT_FALSE(r.ok());
  // Four attempts mean three waits. The recorded delays are expected to grow by 2s each time (2s,
  // 4s, 6s), and the recorder returns at once instead of sleeping.
  EXPECT_TRUE(r.error().message().starts_with("SQL execution failed: SQL execution failed after 4 attempts: "))
      << r.error().message();
  EXPECT_EQ(waits.delays, (std::vector<std::chrono::nanoseconds>{2s, 4s, 6s}));
  // The error text must not carry the server's password.
  EXPECT_EQ(r.error().message().find(server->password), std::string::npos);

  // A statement the server refuses is not repeated.
  waits.delays.clear();
  info.Port = std::stoi(server->port);
  // Registering the same name again with a working port replaces the refused connection.
  ASSERT_FALSE(engine->RegisterProvider("postgres", *provider::NewBuiltinSQLProvider("postgres"), info));
  // A syntax error reaches the server and is not retried: one attempt and no wait.
  auto bad = engine->ExecuteSQL(Within(30s), "postgres", "SELEC 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("SQL execution failed: SQL execution failed after 1 attempts: "));
  EXPECT_TRUE(waits.delays.empty());
  EXPECT_FALSE(engine->CloseConnections());
}

// No retry wait is installed here, so the engine's own wait runs. The canceller fires after 300ms,
// while the engine is in its first wait after the refused connection, and the error must be the
// bare cancellation.
TEST(ExecutionEngineTest, CancellingDuringAWaitEndsAtOnce) {
  auto server = testing::sqlsvc::Postgres();
  QUODRA_REQUIRE_SQL_SERVER(server, "PostgreSQL");
  auto engine = NewExecutionEngine();
  ConnectionInfo info = InfoOf(*server, "postgres");
  info.Port = 1;
  ASSERT_FALSE(engine->RegisterProvider("postgres", *provider::NewBuiltinSQLProvider("postgres"), info));
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();
  });
  auto r = engine->ExecuteSQL(ctx, "postgres", "SELECT 1");
  // Joined before the checks, so the thread, which captures ctx by reference, never outlives it.
  canceller.join();
  ASSERT_FALSE(r.ok());
  // The wait's own end, not a further attempt's ("... after 2 attempts").
  EXPECT_EQ(r.error().message(), "SQL execution failed: context canceled");
}

// A statement blocked by rows the test holds fails on the server's lock
// limit, is retried, and succeeds once the test lets go (at the first wait).
void LockedRowsAreRetried(ScratchDatabase& scratch, const std::string& dialect, const std::string& lockedUpdate) {
  auto admin = scratch.Open();
  auto ctx = Within(60s);
  ASSERT_TRUE(admin->Exec(ctx, "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)").ok());
  ASSERT_TRUE(admin->Exec(ctx, "INSERT INTO t VALUES (1, 0)").ok());
  // MySQL and MariaDB open the holding transaction with START TRANSACTION, the others with BEGIN.
  // The holder's UPDATE then keeps row 1 locked until it commits.
  auto holder = admin->Begin(ctx, dialect == "mysql" ? "START TRANSACTION" : "BEGIN");
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE((*holder)->Exec(ctx, "UPDATE t SET v = 1 WHERE id = 1").ok());

  auto engine = NewExecutionEngine();
  RecordedWaits waits;
  // Commit runs at each wait and its error is discarded. Only one wait is expected, so in practice
  // the holder commits once, just before the engine's second attempt.
  waits.onWait = [&] {
    if (*holder) (void)(*holder)->Commit(ctx);
  };
  engine->SetRetryWait(waits.Wait());
  ASSERT_FALSE(engine->RegisterProvider(dialect, *provider::NewBuiltinSQLProvider(dialect),
                                        InfoOf(scratch.server(), scratch.name())));
  // The first attempt fails on the lock limit set inside lockedUpdate, the recorded wait commits
  // the holder, and the second attempt updates the row.
  auto r = engine->ExecuteSQL(ctx, dialect, lockedUpdate);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->RowsAffected, 1);
  EXPECT_EQ(waits.delays.size(), 1u);
  auto v = admin->QueryRow(ctx, "SELECT v FROM t WHERE id = 1");
  ASSERT_TRUE(v.ok());
  // v is 2, which shows the retried update ran after the holder's update to 1 was committed.
  EXPECT_EQ((*v)[0], "2");
  EXPECT_FALSE(engine->CloseConnections());
}

TEST(ExecutionEngineTest, PostgresLockTimeoutIsRetried) {
  auto server = testing::sqlsvc::Postgres();
  QUODRA_REQUIRE_SQL_SERVER(server, "PostgreSQL");
  ScratchDatabase scratch(ScratchDatabase::Kind::Postgres, *server);
  // SET LOCAL limits the lock wait to 200ms for this UPDATE, so the first attempt fails quickly
  // instead of blocking.
  LockedRowsAreRetried(scratch, "postgres", "SET LOCAL lock_timeout = '200ms'; UPDATE t SET v = 2 WHERE id = 1");
}

TEST(ExecutionEngineTest, MariaDBLockWaitTimeoutIsRetried) {
  auto server = testing::sqlsvc::MySQL();
  QUODRA_REQUIRE_SQL_SERVER(server, "MariaDB");
  ScratchDatabase scratch(ScratchDatabase::Kind::MySQL, *server);
  // SET STATEMENT ... FOR applies the one-second lock wait limit to this UPDATE only.
  LockedRowsAreRetried(scratch, "mysql",
                       "SET STATEMENT innodb_lock_wait_timeout = 1 FOR UPDATE t SET v = 2 WHERE id = 1");
}

TEST(ExecutionEngineTest, TimeLimitCancelsOnTheServerWithoutRetry) {
  auto server = testing::sqlsvc::Postgres();
  QUODRA_REQUIRE_SQL_SERVER(server, "PostgreSQL");
  auto engine = NewExecutionEngine();
  RecordedWaits waits;
  engine->SetRetryWait(waits.Wait());
  ASSERT_FALSE(engine->RegisterProvider("postgres", *provider::NewBuiltinSQLProvider("postgres"),
                                        InfoOf(*server, server->database)));
  // A 500ms deadline on a 60-second sleep must fail after one attempt with no wait. The alias
  // engine_marker makes the query findable on the server afterwards.
  auto r = engine->ExecuteSQL(Within(500ms), "postgres", "SELECT pg_sleep(60) AS engine_marker");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "SQL execution failed: SQL execution failed after 1 attempts: context deadline exceeded");
  EXPECT_TRUE(waits.delays.empty());
  auto admin = testing::sqlsvc::OpenPostgres(*server, server->database);
  bool gone = false;
  // The loop polls pg_stat_activity for up to about 5 seconds (50 tries, 100ms apart) for an
  // active query ending in the marker, excluding the admin's own connection, to show the server
  // stopped the query too.
  for (int i = 0; i < 50 && !gone; ++i) {
    auto row = admin->QueryRow(Within(5s),
                               "SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
                               "'%engine_marker' AND pid <> pg_backend_pid()");
    gone = row.ok() && (*row)[0] == "0";
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone);
}

TEST(RetryableErrorTest, OnlyWhatCannotHaveTakenEffect) {
  const RetryConfig cfg;
  // A default RetryConfig's list is used throughout. An empty error is not retryable, and neither
  // are plain texts that a timeout or a lost connection could carry; only the coded serialization
  // failure and the deadlock are.
  EXPECT_FALSE(IsRetryableError({}, cfg.RetryableErrors));
  // Texts alone no longer decide: the statement may have run.
  EXPECT_FALSE(IsRetryableError(base::Error::New("read: i/o timeout"), cfg.RetryableErrors));
  EXPECT_FALSE(IsRetryableError(base::Error::New("connection lost"), cfg.RetryableErrors));
  EXPECT_FALSE(IsRetryableError(base::Error::New("context deadline exceeded"), cfg.RetryableErrors));
  // The server's own roll-backs.
  EXPECT_TRUE(IsRetryableError(base::Error::Coded("SQLSTATE_40001", "could not serialize access"),
                               cfg.RetryableErrors));
  EXPECT_TRUE(IsRetryableError(base::Error::Coded("MYSQL_1213", "Deadlock found"), cfg.RetryableErrors));
}

}  // namespace
}  // namespace quodra::sql
