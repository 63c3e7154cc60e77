// `sql refresh` through the real binary on the test command's PostgreSQL
// and MariaDB, and its dry run without any server.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sql/sql.h"
#include "platform/sql_services.h"
#include "support/process.h"
#include "support/run_log_output.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::sqlsvc::ScratchDatabase;

// Fixture for `sql refresh` runs. The temporary directory is the working directory, and the
// helpers read back from the database the test opened.
class SQLRefreshTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& content) {
    fs::create_directories((dir_.path() / name).parent_path());
    dir_.Write(name, content);
  }
  // args is taken by value so that "sql refresh" can be put in front without touching the caller's
  // vector.
  testing::RunResult Run(std::vector<std::string> args) {
    testing::RunOptions o;
    o.cwd = dir_.path().string();
    args.insert(args.begin(), {"sql", "refresh"});
    return testing::RunQuodra(args, o);
  }
  // Returns the row count as text. On a query error it returns the error message instead, so the
  // equality check fails and shows the cause.
  std::string Count(platform::sql::DB& db, const std::string& table) {
    auto row = db.QueryRow(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30)),
                           "SELECT COUNT(*) FROM " + table);
    return row.ok() ? *(*row)[0] : row.error().message();
  }
  // Setup steps assert that the returned error is false, and each call gets its own 30-second
  // limit.
  base::Error Exec(platform::sql::DB& db, const std::string& sql) {
    return db.Exec(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30)), sql).error();
  }

  testing::TempDir dir_;
};

TEST_F(SQLRefreshTest, DryRunNeedsNoServer) {
  // Only the file under materialized/ is counted as a refresh object. The plain view under views/
  // is not counted, which is why the total is 1.
  Write("materialized/daily.sql", "---\nname: daily\n---\nCREATE MATERIALIZED VIEW daily AS SELECT 1 AS x;\n");
  Write("views/plain.sql", "---\nname: plain\n---\nCREATE VIEW plain AS SELECT 1;\n");
  auto r = Run({"--dry-run", "-p", "postgres"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Total objects: 1\nRefresh stages: 1\nConcurrent execution: false\n"
                               "\n🔢 Stage 0 (1 objects):\n  • daily [materialized_view] (REFRESH MATERIALIZED VIEW)\n"
                               "\n🔍 Dry run completed - no objects were refreshed\n"));
  // A front matter that cannot be parsed fails even a dry run, and the error names the file.
  Write("materialized/broken.sql", "---\nname: [\n---\nCREATE MATERIALIZED VIEW b AS SELECT 1;\n");
  auto broken = Run({"--dry-run"});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_THAT(testing::ApplicationError(broken.out), HasSubstr(dir_ / "materialized/broken.sql"));
}

TEST_F(SQLRefreshTest, PostgresMaterializedViews) {
  auto server = testing::sqlsvc::Postgres();
  QUODRA_REQUIRE_SQL_SERVER(server, "PostgreSQL");
  ScratchDatabase scratch(ScratchDatabase::Kind::Postgres, *server);
  auto db = scratch.Open();
  // Both materialized views are built while base holds one row and get unique indexes. The rows
  // added afterwards leave them stale until a refresh.
  ASSERT_FALSE(Exec(*db, "CREATE TABLE base (id INTEGER PRIMARY KEY)"));
  ASSERT_FALSE(Exec(*db, "INSERT INTO base VALUES (1)"));
  ASSERT_FALSE(Exec(*db, "CREATE MATERIALIZED VIEW daily AS SELECT id FROM base"));
  ASSERT_FALSE(Exec(*db, "CREATE UNIQUE INDEX daily_id ON daily (id)"));
  ASSERT_FALSE(Exec(*db, "CREATE MATERIALIZED VIEW \"daily-copy\" AS SELECT id FROM base"));
  ASSERT_FALSE(Exec(*db, "CREATE UNIQUE INDEX daily_copy_id ON \"daily-copy\" (id)"));
  ASSERT_FALSE(Exec(*db, "INSERT INTO base VALUES (2), (3)"));
  // The provider block carries the scratch server's credentials, with SSL disabled.
  Write("main.qd", "provider \"postgres\" \"main\" {\n  host = \"" + server->host + "\"\n  port = " + server->port +
                       "\n  username = \"" + server->user + "\"\n  password = \"" + server->password +
                       "\"\n  database = \"" + scratch.name() + "\"\n  sslmode = \"disable\"\n}\n");
  Write("materialized/daily.sql", "---\nname: daily\n---\nCREATE MATERIALIZED VIEW daily AS SELECT id FROM base;\n");
  // The name daily-copy holds a dash, so it must be double-quoted in SQL.
  Write("materialized/copy.sql",
        "---\nname: daily-copy\n---\nCREATE MATERIALIZED VIEW \"daily-copy\" AS SELECT id FROM base;\n");
  // A full refresh brings both views to base's 3 rows.
  auto r = Run({});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Count(*db, "daily"), "3");
  EXPECT_EQ(Count(*db, "\"daily-copy\""), "3");

  ASSERT_FALSE(Exec(*db, "INSERT INTO base VALUES (4)"));
  // --concurrent limited to daily. PostgreSQL only refreshes a materialized view concurrently when
  // it has a unique index, which is why the indexes were created during setup.
  auto concurrent = Run({"--concurrent", "daily"});
  ASSERT_EQ(concurrent.exitCode, 0) << concurrent.out << concurrent.err;
  EXPECT_EQ(Count(*db, "daily"), "4");
  // The password from main.qd must not appear in any output.
  EXPECT_THAT(concurrent.out + concurrent.err, ::testing::Not(HasSubstr(server->password)));

  // A name holding a quote and a semicolon fails only its own object.
  Write("materialized/evil.sql",
        "---\nname: \"x\\\"; DROP TABLE base; --\"\n---\nCREATE MATERIALIZED VIEW evil AS SELECT 1;\n");
  // The run exits 1 and counts one failed object. base still holds its 4 rows.
  auto evil = Run({"--concurrent"});
  EXPECT_EQ(evil.exitCode, 1) << evil.out;
  EXPECT_THAT(testing::ApplicationError(evil.out), HasSubstr("refresh failed for 1 objects"));
  EXPECT_EQ(Count(*db, "base"), "4");
}

TEST_F(SQLRefreshTest, MariaDBRebuildsTables) {
  auto server = testing::sqlsvc::MySQL();
  QUODRA_REQUIRE_SQL_SERVER(server, "MariaDB");
  ScratchDatabase scratch(ScratchDatabase::Kind::MySQL, *server);
  auto db = scratch.Open();
  ASSERT_FALSE(Exec(*db, "CREATE TABLE base (id INTEGER)"));
  ASSERT_FALSE(Exec(*db, "INSERT INTO base VALUES (1)"));
  // summary is built from one row, and base then gains a second.
  ASSERT_FALSE(Exec(*db, "CREATE TABLE summary AS SELECT id FROM base"));
  ASSERT_FALSE(Exec(*db, "INSERT INTO base VALUES (2)"));
  Write("main.qd", "provider \"mysql\" \"main\" {\n  port = " + server->port + "\n  username = \"" + server->user +
                       "\"\n  password = \"" + server->password + "\"\n  database = \"" + scratch.name() + "\"\n}\n");
  Write("tables/summary.sql", "---\nname: summary\n---\nCREATE TABLE summary AS SELECT id FROM base;\n");
  // The refresh rebuilds summary, so it now holds 2 rows.
  auto r = Run({"-p", "mysql"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Count(*db, "summary"), "2");

  // A failing query leaves the old table in place.
  Write("tables/summary.sql", "---\nname: summary\n---\nCREATE TABLE summary AS SELECT id FROM no_such_table;\n");
  // A third base row would show up as 3 if the failed rebuild had replaced the table.
  ASSERT_FALSE(Exec(*db, "INSERT INTO base VALUES (3)"));
  auto failed = Run({"-p", "mysql"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(Count(*db, "summary"), "2");
  // No table whose name starts with summary__ is left behind. The escaped underscores make LIKE
  // match them literally.
  EXPECT_EQ(Count(*db, "information_schema.TABLES WHERE TABLE_NAME LIKE 'summary\\_\\_%'"), "0");
}

}  // namespace
}  // namespace quodra
