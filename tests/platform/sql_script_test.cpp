// Statement texts, prepare, column kinds and server-side cancellation of
// the SQL layer, on each of the three drivers.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sql/sql.h"
#include "platform/sql_services.h"

namespace quodra::platform::sql {
namespace {

using testing::sqlsvc::ScratchDatabase;

base::Context Within(std::chrono::milliseconds d) {
  return base::Context::WithTimeout(base::Context::Background(), d);
}

// The same checks for every driver. `db` is an empty database.
void ScriptBehaviour(DB& db, const char* label) {
  SCOPED_TRACE(label);
  auto ctx = Within(std::chrono::seconds(30));
  auto ran = db.ExecScript(ctx,
                           "-- leading comment\nCREATE TABLE a (id INTEGER, r REAL, s TEXT);\n"
                           "INSERT INTO a VALUES (1, 1.5, 'x');\nINSERT INTO a VALUES (2, NULL, 'it''s; fine');\n"
                           "SELECT id, r, s FROM a ORDER BY id");
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_EQ(ran->statements, 4);
  ASSERT_TRUE(ran->rows.has_value());
  ASSERT_EQ(ran->rows->rows.size(), 2u);
  EXPECT_EQ(ran->rows->columns, (std::vector<std::string>{"id", "r", "s"}));
  EXPECT_EQ(CellValue(*ran->rows, 0, 0), base::Value(std::int64_t{1}));
  EXPECT_EQ(CellValue(*ran->rows, 0, 1), base::Value(1.5));
  EXPECT_TRUE(CellValue(*ran->rows, 1, 1).is_null());
  EXPECT_EQ(CellValue(*ran->rows, 1, 2), base::Value("it's; fine"));

  // A command text reports the last statement's count and no rows.
  auto updated = db.ExecScript(ctx, "UPDATE a SET s = 'y' WHERE id = 1; UPDATE a SET s = 'z'");
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  EXPECT_EQ(updated->rowsAffected, 2);
  EXPECT_FALSE(updated->rows.has_value());

  // The second statement fails: the error names it.
  auto failed = db.ExecScript(ctx, "INSERT INTO a VALUES (3, 0, 'w'); INSERT INTO missing VALUES (1)");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message().starts_with("statement 2 failed: ")) << failed.error().message();
  EXPECT_FALSE(IsConnectFailure(failed.error()));

  EXPECT_FALSE(db.Prepare(ctx, "SELEC nonsense").ok());
  EXPECT_TRUE(db.Prepare(ctx, "SELECT id FROM a").ok());
  // The session is usable after all of that.
  EXPECT_TRUE(db.Ping(ctx).ok());
}

// Whether the row of the failed text above stayed (it did not on a server
// that ran the text as one transaction).
bool KeptRow3(DB& db) {
  auto row = db.QueryRow(Within(std::chrono::seconds(10)), "SELECT COUNT(*) FROM a WHERE id = 3");
  return row.ok() && (*row)[0] == "1";
}

TEST(SqlScriptTest, SQLiteRunsATextAsOneTransaction) {
  const auto dir = std::filesystem::temp_directory_path() / testing::sqlsvc::UniqueName("quodra_script_");
  std::filesystem::create_directories(dir);
  {
    ConnectSettings settings;
    settings.database = (dir / "t.db").string();
    auto db = Open("sqlite", settings);
    ASSERT_TRUE(db.ok());
    ScriptBehaviour(**db, "sqlite");
    EXPECT_FALSE(KeptRow3(**db));
    // A text with its own transaction statements is not wrapped again.
    auto own = (*db)->ExecScript(Within(std::chrono::seconds(10)),
                                 "BEGIN; INSERT INTO a VALUES (4, 0, 'v'); COMMIT; INSERT INTO missing VALUES (1)");
    ASSERT_FALSE(own.ok());
    EXPECT_TRUE(IsPartialScript(own.error()));
    auto four = (*db)->QueryRow(Within(std::chrono::seconds(10)), "SELECT COUNT(*) FROM a WHERE id = 4");
    ASSERT_TRUE(four.ok());
    EXPECT_EQ((*four)[0], "1");
  }
  std::filesystem::remove_all(dir);
}

TEST(SqlScriptTest, UnknownDriverIsRefused) {
  auto db = Open("oracle", ConnectSettings{});
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(), "sql: unknown driver \"oracle\"");
}

ConnectSettings SettingsOf(const testing::sqlsvc::Server& s, const std::string& database) {
  ConnectSettings settings;
  settings.host = s.host;
  settings.port = std::stoi(s.port);
  settings.user = s.user;
  settings.password = s.password;
  settings.database = database;
  settings.sslmode = "disable";
  return settings;
}

// Polls `db` until `sql` counts no row, for at most five seconds.
bool GoneWithin(DB& db, const std::string& sql) {
  for (int i = 0; i < 50; ++i) {
    auto row = db.QueryRow(Within(std::chrono::seconds(5)), sql);
    if (row.ok() && (*row)[0] == "0") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(SqlScriptTest, PostgresTextsAndCancellationOnTheServer) {
  auto server = testing::sqlsvc::Postgres();
  QUODRA_REQUIRE_SQL_SERVER(server, "PostgreSQL");
  ScratchDatabase scratch(ScratchDatabase::Kind::Postgres, *server);
  auto db = Open("postgres", SettingsOf(*server, scratch.name()));
  ASSERT_TRUE(db.ok());
  ScriptBehaviour(**db, "postgres");
  EXPECT_FALSE(KeptRow3(**db));

  // A statement stopped by its context is cancelled on the server.
  auto slow = (*db)->ExecScript(Within(std::chrono::milliseconds(300)), "SELECT pg_sleep(30) AS marker_q1");
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().message(), "context deadline exceeded");
  EXPECT_TRUE(GoneWithin(**db,
                         "SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
                         "'%marker_q1' AND pid <> pg_backend_pid()"));
}

TEST(SqlScriptTest, MariaDBTextsAndKillQueryOnTheServer) {
  auto server = testing::sqlsvc::MySQL();
  QUODRA_REQUIRE_SQL_SERVER(server, "MariaDB");
  ScratchDatabase scratch(ScratchDatabase::Kind::MySQL, *server);
  auto db = Open("mysql", SettingsOf(*server, scratch.name()));
  ASSERT_TRUE(db.ok());
  ScriptBehaviour(**db, "mysql");
  // Autocommit: the first statement of the failed text stays, and the
  // failure says so.
  EXPECT_TRUE(KeptRow3(**db));
  auto partial = (*db)->ExecScript(Within(std::chrono::seconds(10)),
                                   "INSERT INTO a VALUES (5, 0, 'u'); INSERT INTO missing VALUES (1)");
  ASSERT_FALSE(partial.ok());
  EXPECT_TRUE(IsPartialScript(partial.error()));

  auto slow = (*db)->ExecScript(Within(std::chrono::milliseconds(300)), "SELECT SLEEP(30) AS marker_q2");
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().message(), "context deadline exceeded");
  EXPECT_TRUE(GoneWithin(**db,
                         "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                         "'%marker_q2' AND ID <> CONNECTION_ID()"));
}

}  // namespace
}  // namespace quodra::platform::sql
