/*
 * Tests the SQL layer's drivers (SQLite, PostgreSQL and MySQL) against one set of expectations.
 * The shared helpers CommonBehaviour and QueryEachBehaviour take an open DB, plus the placeholder
 * spelling ("$1"/"$2" for PostgreSQL, "?" elsewhere) in the first helper's case, and expect the
 * caller to have created table t first. Each driver test creates t, runs the helpers, then checks
 * what differs per driver: error codes, deadline cancellation and failed logins. SQLite runs on a
 * temporary file or in memory. Server tests skip (or fail when services are required) if the
 * environment names no server, and each works in a ScratchDatabase dropped when the test ends.
 */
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

// All five texts name one instant: 16:25:01+02 and 12:55:01-01:30 both come to 14:25:01 UTC, a
// text without offset is read as UTC, and fractions scale to nanoseconds (".5" gives 500000000,
// ".123456" gives 123456000).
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
  // Rejected are the empty text, a date without time, a space before the offset and an offset with
  // non-digits.
  for (const char* bad : {"", "2025-09-10", "2025-09-10 14:25:01 +00", "2025-09-10 14:25:01+0x"}) {
    EXPECT_FALSE(ParseTime(bad).ok()) << bad;
  }
  // The round trip through FormatTime must keep the 7 nanoseconds, so the formatted text carries
  // all nine fraction digits.
  auto t = base::Time::FromUnix(1757514301, 7);
  EXPECT_EQ(*ParseTime(FormatTime(t)), t);
}

// What every driver must do alike, given a table t (id integer key, v text).
void CommonBehaviour(DB& db, const std::string& ph1, const std::string& ph2) {
  // One 30-second deadline covers every step below, the 5 MiB round trip included.
  auto ctx = Within(std::chrono::seconds(30));
  // Bound as a parameter, the quotes, semicolon and comment marker must come back verbatim and
  // must leave table t in place.
  const std::string tricky = "it's \"quoted\"; DROP TABLE t; -- ünïcode";
  auto n = db.Exec(ctx, "INSERT INTO t (id, v) VALUES (" + ph1 + ", " + ph2 + ")", {1, tricky});
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 1);
  // nullptr binds SQL NULL; row 2 is read back below as a cell without a value.
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO t (id, v) VALUES (" + ph1 + ", " + ph2 + ")", {2, nullptr}).ok());
  auto row = db.QueryRow(ctx, "SELECT v FROM t WHERE id = " + ph1, {1});
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ((*row)[0], tricky);
  auto null = db.QueryRow(ctx, "SELECT v FROM t WHERE id = " + ph1, {2});
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE((*null)[0].has_value());
  // An id with no row gives the layer's no-rows error, which IsNoRows recognises and whose message
  // is the same for every driver.
  auto none = db.QueryRow(ctx, "SELECT v FROM t WHERE id = " + ph1, {3});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(IsNoRows(none.error()));
  EXPECT_EQ(none.error().message(), "sql: no rows in result set");

  // A large value goes through whole.
  std::string big(5 * 1024 * 1024, 'x');
  // One differing byte in the middle shows the 5 MiB value was neither cut short nor shifted.
  big[12345] = 'y';
  // Here ph1 binds the value and ph2 the id, hence the order {big, 2}.
  ASSERT_TRUE(db.Exec(ctx, "UPDATE t SET v = " + ph1 + " WHERE id = " + ph2, {big, 2}).ok());
  auto back = db.QueryRow(ctx, "SELECT v FROM t WHERE id = " + ph1, {2});
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE((*back)[0] == big);

  // ReadRow hands the first row over in place: its cells, NULL as nullopt,
  // the reader's own failure, and "no rows".
  std::size_t bigSize = 0;
  bool yAt12345 = false;
  // With id >= 1 and ORDER BY id DESC, row 2 (holding the big value) is the first row, so the
  // reader must see id "2" and a NULL third cell.
  auto read = db.ReadRow(ctx, "SELECT id, v, NULL FROM t WHERE id >= " + ph1 + " ORDER BY id DESC", {1},
                         [&](const RowView& cells) {
                           EXPECT_EQ(cells.size(), 3u);
                           EXPECT_EQ(CellText(cells, 0), "2");
                           // Sizes and the marker byte are recorded in locals and checked only
                           // after ReadRow returns.
                           bigSize = CellText(cells, 1).size();
                           yAt12345 = CellText(cells, 1).substr(12345, 1) == "y";
                           EXPECT_FALSE(cells[2].has_value());
                           // Index 9 lies past the three cells; CellText gives the empty text
                           // there rather than failing.
                           EXPECT_EQ(CellText(cells, 9), "");
                           return base::Error();
                         });
  // An empty base::Error tests false, so success means ReadRow passed on the reader's empty error.
  EXPECT_FALSE(read) << read.message();
  EXPECT_EQ(bigSize, big.size());
  EXPECT_TRUE(yAt12345);
  // The reader's own error comes back from ReadRow unchanged.
  base::Error refused = db.ReadRow(ctx, "SELECT v FROM t WHERE id = " + ph1, {1},
                                   [](const RowView&) { return base::Error::New("reader refused"); });
  EXPECT_EQ(refused.message(), "reader refused");
  int calls = 0;
  // With no matching row the reader never runs and ReadRow returns the no-rows error.
  base::Error empty = db.ReadRow(ctx, "SELECT v FROM t WHERE id = " + ph1, {3}, [&](const RowView&) {
    ++calls;
    return base::Error();
  });
  EXPECT_TRUE(IsNoRows(empty)) << empty.message();
  EXPECT_EQ(calls, 0);
  // An unknown column fails the statement itself, which must not count as no rows.
  base::Error failed = db.ReadRow(ctx, "SELECT nope FROM t", {}, [](const RowView&) { return base::Error(); });
  EXPECT_TRUE(failed);
  EXPECT_FALSE(IsNoRows(failed));

  auto updated = db.Exec(ctx, "UPDATE t SET v = " + ph1, {"z"});
  ASSERT_TRUE(updated.ok());
  // The UPDATE has no WHERE, so both rows 1 and 2 count.
  EXPECT_EQ(*updated, 2);

  // A rolled-back transaction leaves nothing; a committed one stays.
  {
    auto tx = db.Begin(ctx);
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    ASSERT_TRUE((*tx)->Exec(ctx, "DELETE FROM t").ok());
    // The explicit Rollback undoes the DELETE of both rows.
    ASSERT_TRUE((*tx)->Rollback(ctx).ok());
  }
  {
    auto tx = db.Begin(ctx);
    ASSERT_TRUE(tx.ok());
    // This transaction leaves scope without Commit; the count of 2 below shows its destruction
    // rolled it back.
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
    // After this commit only row 2 remains, so the count falls to 1.
    ASSERT_TRUE((*tx)->Commit(ctx).ok());
  }
  EXPECT_EQ((*db.QueryRow(ctx, "SELECT COUNT(*) FROM t"))[0], "1");
}

// QueryEach on a session with the table t (id, v) holding (1, 'a') and
// (2, NULL): every query answered alone, a failing one exactly as Query
// fails it, and the session usable afterwards.
void QueryEachBehaviour(DB& db) {
  // Holds a valid query, an unknown column, an unknown table, then a valid query again, so the
  // failures in the middle must not spoil the last answer.
  const std::vector<std::string> sqls = {"SELECT v FROM t ORDER BY id", "SELECT nope FROM t",
                                         "SELECT id FROM missing_table", "SELECT 7 AS n"};
  auto answers = db.QueryEach(Bg(), sqls);
  // There is one answer per query, in the same order.
  ASSERT_EQ(answers.size(), sqls.size());
  ASSERT_TRUE(answers[0].ok()) << answers[0].error().message();
  ASSERT_EQ(answers[0]->rows.size(), 2u);
  EXPECT_EQ(answers[0]->rows[0][0], "a");
  EXPECT_FALSE(answers[0]->rows[1][0].has_value());
  // Each failing query must fail with exactly the message Query gives for the same text run alone.
  for (std::size_t i : {1, 2}) {
    ASSERT_FALSE(answers[i].ok()) << sqls[i];
    auto alone = db.Query(Bg(), sqls[i]);
    ASSERT_FALSE(alone.ok());
    EXPECT_EQ(answers[i].error().message(), alone.error().message());
  }
  ASSERT_TRUE(answers[3].ok()) << answers[3].error().message();
  EXPECT_EQ(answers[3]->columns, std::vector<std::string>{"n"});
  EXPECT_EQ(answers[3]->rows[0][0], "7");
  // An empty list gives an empty list of answers.
  EXPECT_TRUE(db.QueryEach(Bg(), {}).empty());
  // The two rows are still there and the session still answers after the failures.
  EXPECT_EQ((*db.QueryRow(Bg(), "SELECT COUNT(*) FROM t"))[0], "2");
}

TEST(SqlSQLiteTest, BoundValuesRowsAndTransactions) {
  // A unique directory per run; the inner block destroys db before remove_all deletes its file.
  auto dir = std::filesystem::temp_directory_path() / testing::sqlsvc::UniqueName("quodra_sql_");
  std::filesystem::create_directories(dir);
  {
    auto db = OpenSQLite({.path = (dir / "t.db").string()});
    ASSERT_TRUE(db->Exec(Bg(), "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)").ok());
    CommonBehaviour(*db, "?", "?");
    // CommonBehaviour leaves only row 2, so inserting id 2 again breaks the primary key, and
    // SQLite's message names the UNIQUE constraint.
    auto dup = db->Exec(Bg(), "INSERT INTO t (id, v) VALUES (2, 'again')");
    ASSERT_FALSE(dup.ok());
    EXPECT_NE(dup.error().message().find("UNIQUE constraint failed"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

TEST(SqlSQLiteTest, QueryEachAnswersEveryQueryAlone) {
  // maxOpen 1 matters here: each in-memory session is a database of its own, so one shared session
  // keeps table t visible to every call.
  auto db = OpenSQLite({.path = ":memory:"}, {.maxOpen = 1, .maxIdle = 1});
  ASSERT_TRUE(db->Exec(Bg(), "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)").ok());
  ASSERT_TRUE(db->Exec(Bg(), "INSERT INTO t VALUES (1, 'a'), (2, NULL)").ok());
  QueryEachBehaviour(*db);
}

TEST(SqlSQLiteTest, DeadlineInterruptsALongStatement) {
  auto db = OpenSQLite({.path = ":memory:"});
  auto start = std::chrono::steady_clock::now();
  // The recursive query never ends by itself; only the 100 ms deadline stops it, and the 20-second
  // bound checks that the interrupt came promptly.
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
  // The open transaction holds the only session the pool allows.
  auto tx = db->Begin(Bg());
  ASSERT_TRUE(tx.ok());
  EXPECT_EQ(db->openConnections(), 1);
  // The only session is taken: a call waits for it, within its context.
  auto waited = db->Ping(Within(std::chrono::milliseconds(100)));
  EXPECT_EQ(waited.message(), "context deadline exceeded");
  // After 50 ms the thread commits and frees the session for the Ping that waits up to 30 seconds.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)(*tx)->Commit(Bg());
  });
  EXPECT_TRUE(db->Ping(Within(std::chrono::seconds(30))).ok());
  release.join();
  // Commit returned the session to the idle set instead of closing it.
  EXPECT_EQ(db->openConnections(), 1);
  EXPECT_EQ(db->idleConnections(), 1);

  // maxIdle 0 closes the idle session at once, and the session opened for the next Ping is closed
  // on release; maxOpen 0 still lets Ping open a session.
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
  // After Close every call fails with the closed-database message.
  ASSERT_TRUE(db->Close().ok());
  EXPECT_EQ(db->Ping(Bg()).message(), "sql: database is closed");
}

TEST(SqlPostgresTest, BoundValuesStatesAndCancellation) {
  auto server = testing::sqlsvc::Postgres();
  // Returns from the test, skipping or failing, before any scratch database is made.
  QUODRA_REQUIRE_SQL_SERVER(server, "PostgreSQL");
  ScratchDatabase scratch(ScratchDatabase::Kind::Postgres, *server);
  auto db = scratch.Open();
  ASSERT_TRUE(db->Exec(Bg(), "CREATE TABLE t (id integer PRIMARY KEY, v text)").ok());
  CommonBehaviour(*db, "$1", "$2");
  auto dup = db->Exec(Bg(), "INSERT INTO t (id, v) VALUES (2, 'again')");
  ASSERT_FALSE(dup.ok());
  // The same state comes through after Wrap, so SQLState looks through a wrapping error.
  EXPECT_EQ(SQLState(dup.error()), "23505");
  EXPECT_EQ(SQLState(base::Error::Wrap(dup.error(), "failed to insert")), "23505");

  auto start = std::chrono::steady_clock::now();
  // pg_sleep(30) far outlasts the 200 ms deadline, so only the cancellation can end the call in
  // time.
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

  // A second pool with a wrong password: its login error must not echo the password.
  auto wrong = OpenPostgres({{"host", server->host}, {"port", server->port}, {"user", server->user},
                             {"password", "not-the-password-x9"}, {"dbname", scratch.name()},
                             {"sslmode", "disable"}});
  base::Error refused = wrong->Ping(Within(std::chrono::seconds(30)));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.message().find("not-the-password-x9"), std::string::npos);
}

// PostgreSQL pipelines the queries; each still fails alone, and answers
// larger than the socket's buffers come through while queries are sent.
TEST(SqlPostgresTest, QueryEachPipelinesQueriesThatFailAlone) {
  auto server = testing::sqlsvc::Postgres();
  QUODRA_REQUIRE_SQL_SERVER(server, "PostgreSQL");
  ScratchDatabase scratch(ScratchDatabase::Kind::Postgres, *server);
  auto db = scratch.Open();
  ASSERT_TRUE(db->Exec(Bg(), "CREATE TABLE t (id integer PRIMARY KEY, v text)").ok());
  ASSERT_TRUE(db->Exec(Bg(), "INSERT INTO t VALUES (1, 'a'), (2, NULL)").ok());
  QueryEachBehaviour(*db);

  // A failure inside a pipeline aborts nothing after it, and each query
  // commits on its own.
  auto writes = db->QueryEach(Bg(), {"INSERT INTO t VALUES (3, 'c') RETURNING id",
                                     "INSERT INTO t VALUES (1, 'dup') RETURNING id",
                                     "INSERT INTO t VALUES (4, 'd') RETURNING id"});
  // The duplicate id 1 fails alone while ids 3 and 4 both land, so each statement commits on its
  // own.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_TRUE(writes[0].ok());
  ASSERT_FALSE(writes[1].ok());
  EXPECT_EQ(SQLState(writes[1].error()), "23505");
  EXPECT_TRUE(writes[2].ok());
  EXPECT_EQ((*db->QueryRow(Bg(), "SELECT string_agg(id::text, ',' ORDER BY id) FROM t"))[0],
            "1,2,3,4");

  std::vector<std::string> many;
  // 300 queries, each with about 2 KB of comment padding and a 20000-character answer, send about
  // 600 KB and get back about 6 MB, so answers must be read while later queries are still being
  // written.
  const std::string padding = "/* " + std::string(2000, 'p') + " */ ";
  for (int i = 0; i < 300; ++i) {
    many.push_back(padding + "SELECT " + std::to_string(i) + ", repeat('x', 20000)");
  }
  auto answers = db->QueryEach(Bg(), many);
  ASSERT_EQ(answers.size(), many.size());
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(answers[i].ok()) << answers[i].error().message();
    EXPECT_EQ(answers[i]->rows.at(0)[0], std::to_string(i));
    EXPECT_EQ(answers[i]->rows.at(0)[1]->size(), 20000u);
  }
  // The whole batch went over one session.
  EXPECT_EQ(db->openConnections(), 1);

  // No session: one answer, the connection's failure.
  auto wrong = OpenPostgres({{"host", server->host}, {"port", server->port}, {"user", server->user},
                             {"password", "not-the-password-x9"}, {"dbname", scratch.name()},
                             {"sslmode", "disable"}});
  // When no session can be opened, the list holds one answer for the connection failure instead of
  // one per query.
  auto refused = wrong->QueryEach(Within(std::chrono::seconds(30)), {"SELECT 1", "SELECT 2"});
  ASSERT_EQ(refused.size(), 1u);
  ASSERT_FALSE(refused[0].ok());
  EXPECT_TRUE(IsConnectFailure(refused[0].error())) << refused[0].error().message();
}

TEST(SqlMySQLTest, BoundValuesNumbersAndDeadlines) {
  auto server = testing::sqlsvc::MySQL();
  QUODRA_REQUIRE_SQL_SERVER(server, "MySQL");
  ScratchDatabase scratch(ScratchDatabase::Kind::MySQL, *server);
  auto db = scratch.Open();
  // LONGTEXT, because MySQL's TEXT holds at most 65535 bytes, far less than the 5 MiB value in
  // CommonBehaviour.
  auto made = db->Exec(Bg(), "CREATE TABLE t (id integer PRIMARY KEY, v LONGTEXT)");
  ASSERT_TRUE(made.ok()) << made.error().message();
  CommonBehaviour(*db, "?", "?");
  auto dup = db->Exec(Bg(), "INSERT INTO t (id, v) VALUES (2, 'again')");
  ASSERT_FALSE(dup.ok());
  // The repeated key is read as the server's error number through ErrorNumber.
  EXPECT_EQ(ErrorNumber(dup.error()), 1062u);
  auto when = db->QueryRow(Bg(), "SELECT TIMESTAMP('2025-09-10 14:25:01')");
  ASSERT_TRUE(when.ok()) << when.error().message();
  // A DATETIME result comes back as plain text, without fraction or offset.
  EXPECT_EQ((*when)[0], "2025-09-10 14:25:01");

  auto start = std::chrono::steady_clock::now();
  auto slow = db->Exec(Within(std::chrono::milliseconds(200)), "SELECT SLEEP(30)");
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The session still answers after the cancelled statement.
  EXPECT_TRUE(db->Ping(Bg()).ok());

  // Copies the server and changes only the password, so the open goes through the same helper as
  // the scratch database.
  auto wrongServer = *server;
  wrongServer.password = "not-the-password-x9";
  base::Error refused = testing::sqlsvc::OpenMySQL(wrongServer, scratch.name())->Ping(Within(std::chrono::seconds(30)));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.message().find("not-the-password-x9"), std::string::npos);
}

}  // namespace
}  // namespace quodra::platform::sql
