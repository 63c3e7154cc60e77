#include "platform/sql/sql.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sql_services.h"

namespace quodra::platform::sql {
namespace {

using testing::sqlsvc::ScratchDatabase;

base::Context Bg() { return base::Context::Background(); }
base::Context Within(std::chrono::milliseconds d) { return base::Context::WithTimeout(Bg(), d); }

TEST(SqlTimeTest, ParsesTheServersTimeTexts) {
  struct Case {
    const char* text;
    std::int64_t unix;
    std::int32_t nanos;
  } cases[] = {
      {"2025-09-10 14:25:01", 1757514301, 0},
      {"2025-09-10 14:25:01.5+00", 1757514301, 500000000},
      {"2025-09-10 16:25:01.123456+02", 1757514301, 123456000},
      {"2025-09-10T14:25:01.123456789Z", 1757514301, 123456789},
      {"2025-09-10 12:55:01-01:30", 1757514301, 0},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->unixSeconds, c.unix) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
  }
  for (const char* bad : {"", "2025-09-10", "2025-09-10 14:25:01 +00", "2025-09-10 14:25:01+0x"}) {
    EXPECT_FALSE(ParseTime(bad).ok()) << bad;
  }
  auto t = base::Time::FromUnix(1757514301, 7);
  EXPECT_EQ(*ParseTime(FormatTime(t)), t);
}

// What every driver must do alike, given a table t (id integer key, v text).
void CommonBehaviour(DB& db, const std::string& ph1, const std::string& ph2) {
  auto ctx = Within(std::chrono::seconds(30));
  const std::string tricky = "it's \"quoted\"; DROP TABLE t; -- ünïcode";
  auto n = db.Exec(ctx, "INSERT INTO t (id, v) VALUES (" + ph1 + ", " + ph2 + ")", {1, tricky});
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 1);
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO t (id, v) VALUES (" + ph1 + ", " + ph2 + ")", {2, nullptr}).ok());
  auto row = db.QueryRow(ctx, "SELECT v FROM t WHERE id = " + ph1, {1});
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ((*row)[0], tricky);
  auto null = db.QueryRow(ctx, "SELECT v FROM t WHERE id = " + ph1, {2});
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE((*null)[0].has_value());
  auto none = db.QueryRow(ctx, "SELECT v FROM t WHERE id = " + ph1, {3});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(IsNoRows(none.error()));
  EXPECT_EQ(none.error().message(), "sql: no rows in result set");

  // A large value goes through whole.
  std::string big(5 * 1024 * 1024, 'x');
  big[12345] = 'y';
  ASSERT_TRUE(db.Exec(ctx, "UPDATE t SET v = " + ph1 + " WHERE id = " + ph2, {big, 2}).ok());
  auto back = db.QueryRow(ctx, "SELECT v FROM t WHERE id = " + ph1, {2});
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE((*back)[0] == big);

  auto updated = db.Exec(ctx, "UPDATE t SET v = " + ph1, {"z"});
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(*updated, 2);

  // A rolled-back transaction leaves nothing; a committed one stays.
  {
    auto tx = db.Begin(ctx);
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    ASSERT_TRUE((*tx)->Exec(ctx, "DELETE FROM t").ok());
    ASSERT_TRUE((*tx)->Rollback(ctx).ok());
  }
  {
    auto tx = db.Begin(ctx);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->Exec(ctx, "DELETE FROM t WHERE id = " + ph1, {1}).ok());
    // dropped without Commit: rolled back
  }
  auto count = db.QueryRow(ctx, "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ((*count)[0], "2");
  {
    auto tx = db.Begin(ctx);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->Exec(ctx, "DELETE FROM t WHERE id = " + ph1, {1}).ok());
    ASSERT_TRUE((*tx)->Commit(ctx).ok());
  }
  EXPECT_EQ((*db.QueryRow(ctx, "SELECT COUNT(*) FROM t"))[0], "1");
}

TEST(SqlSQLiteTest, BoundValuesRowsAndTransactions) {
  auto dir = std::filesystem::temp_directory_path() / testing::sqlsvc::UniqueName("quodra_sql_");
  std::filesystem::create_directories(dir);
  {
    auto db = OpenSQLite({.path = (dir / "t.db").string()});
    ASSERT_TRUE(db->Exec(Bg(), "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)").ok());
    CommonBehaviour(*db, "?", "?");
    auto dup = db->Exec(Bg(), "INSERT INTO t (id, v) VALUES (2, 'again')");
    ASSERT_FALSE(dup.ok());
    EXPECT_NE(dup.error().message().find("UNIQUE constraint failed"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

TEST(SqlSQLiteTest, DeadlineInterruptsALongStatement) {
  auto db = OpenSQLite({.path = ":memory:"});
  auto start = std::chrono::steady_clock::now();
  auto r = db->Query(Within(std::chrono::milliseconds(100)),
                     "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The session stays usable.
  EXPECT_TRUE(db->Ping(Bg()).ok());
}

TEST(SqlPoolTest, LimitsOpenAndIdleSessions) {
  auto db = OpenSQLite({.path = ":memory:"}, {.maxOpen = 1, .maxIdle = 1});
  auto tx = db->Begin(Bg());
  ASSERT_TRUE(tx.ok());
  EXPECT_EQ(db->openConnections(), 1);
  // The only session is taken: a call waits for it, within its context.
  auto waited = db->Ping(Within(std::chrono::milliseconds(100)));
  EXPECT_EQ(waited.message(), "context deadline exceeded");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)(*tx)->Commit(Bg());
  });
  EXPECT_TRUE(db->Ping(Within(std::chrono::seconds(30))).ok());
  release.join();
  EXPECT_EQ(db->openConnections(), 1);
  EXPECT_EQ(db->idleConnections(), 1);

  db->SetLimits({.maxOpen = 0, .maxIdle = 0});
  EXPECT_EQ(db->idleConnections(), 0);
  EXPECT_TRUE(db->Ping(Bg()).ok());
  EXPECT_EQ(db->openConnections(), 0);

  // A session past its life is not reused.
  db->SetLimits({.maxOpen = 0, .maxIdle = 2, .maxLifetime = std::chrono::milliseconds(1)});
  ASSERT_TRUE(db->Exec(Bg(), "CREATE TABLE x (a)").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A fresh in-memory session has no table x.
  EXPECT_FALSE(db->Exec(Bg(), "INSERT INTO x VALUES (1)").ok());
  ASSERT_TRUE(db->Close().ok());
  EXPECT_EQ(db->Ping(Bg()).message(), "sql: database is closed");
}

TEST(SqlPostgresTest, BoundValuesStatesAndCancellation) {
  auto server = testing::sqlsvc::Postgres();
  QUODRA_REQUIRE_SQL_SERVER(server, "PostgreSQL");
  ScratchDatabase scratch(ScratchDatabase::Kind::Postgres, *server);
  auto db = scratch.Open();
  ASSERT_TRUE(db->Exec(Bg(), "CREATE TABLE t (id integer PRIMARY KEY, v text)").ok());
  CommonBehaviour(*db, "$1", "$2");
  auto dup = db->Exec(Bg(), "INSERT INTO t (id, v) VALUES (2, 'again')");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(SQLState(dup.error()), "23505");
  EXPECT_EQ(SQLState(base::Error::Wrap(dup.error(), "failed to insert")), "23505");

  auto start = std::chrono::steady_clock::now();
  auto slow = db->Exec(Within(std::chrono::milliseconds(200)), "SELECT pg_sleep(30)");
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The server dropped the statement: nothing of it is still running.
  auto running = db->QueryRow(Bg(), "SELECT COUNT(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)' AND state = 'active'");
  ASSERT_TRUE(running.ok());
  for (int i = 0; i < 100 && (*running)[0] != "0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    running = db->QueryRow(Bg(), "SELECT COUNT(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)' AND state = 'active'");
  }
  EXPECT_EQ((*running)[0], "0");

  auto wrong = OpenPostgres({{"host", server->host}, {"port", server->port}, {"user", server->user},
                             {"password", "not-the-password-x9"}, {"dbname", scratch.name()},
                             {"sslmode", "disable"}});
  base::Error refused = wrong->Ping(Within(std::chrono::seconds(30)));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.message().find("not-the-password-x9"), std::string::npos);
}

TEST(SqlMySQLTest, BoundValuesNumbersAndDeadlines) {
  auto server = testing::sqlsvc::MySQL();
  QUODRA_REQUIRE_SQL_SERVER(server, "MySQL");
  ScratchDatabase scratch(ScratchDatabase::Kind::MySQL, *server);
  auto db = scratch.Open();
  auto made = db->Exec(Bg(), "CREATE TABLE t (id integer PRIMARY KEY, v LONGTEXT)");
  ASSERT_TRUE(made.ok()) << made.error().message();
  CommonBehaviour(*db, "?", "?");
  auto dup = db->Exec(Bg(), "INSERT INTO t (id, v) VALUES (2, 'again')");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(ErrorNumber(dup.error()), 1062u);
  auto when = db->QueryRow(Bg(), "SELECT TIMESTAMP('2025-09-10 14:25:01')");
  ASSERT_TRUE(when.ok()) << when.error().message();
  EXPECT_EQ((*when)[0], "2025-09-10 14:25:01");

  auto start = std::chrono::steady_clock::now();
  auto slow = db->Exec(Within(std::chrono::milliseconds(200)), "SELECT SLEEP(30)");
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(db->Ping(Bg()).ok());

  auto wrongServer = *server;
  wrongServer.password = "not-the-password-x9";
  base::Error refused = testing::sqlsvc::OpenMySQL(wrongServer, scratch.name())->Ping(Within(std::chrono::seconds(30)));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.message().find("not-the-password-x9"), std::string::npos);
}

}  // namespace
}  // namespace quodra::platform::sql
