// `sql run` through the real binary: a SQLite project without a server, the
// same project on the test command's PostgreSQL and MariaDB.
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
using ::testing::Not;
using testing::sqlsvc::ScratchDatabase;

// Two views where the second depends on the first, which holds two
// statements.
const char* kBase =
    "---\nname: base\n---\nCREATE TABLE base_rows (id INTEGER, label TEXT);\n"
    "INSERT INTO base_rows VALUES (1, 'one'), (2, 'two');\n";
// top depends on base through depends_on, so base must run first.
const char* kTop =
    "---\nname: top\ndepends_on:\n  - sql_view.base\n---\n"
    "CREATE VIEW top_rows AS SELECT id FROM base_rows WHERE id > 1;\n";

// Fixture for `sql run`. Run puts "sql run" in front of the arguments and can pass extra
// environment variables to the binary.
class SQLRunTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& content) {
    fs::create_directories((dir_.path() / name).parent_path());
    dir_.Write(name, content);
  }
  testing::RunResult Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    testing::RunOptions o;
    o.cwd = dir_.path().string();
    o.env = std::move(env);
    args.insert(args.begin(), {"sql", "run"});
    return testing::RunQuodra(args, o);
  }
  void ExpectFailure(const testing::RunResult& r, const std::string& message) const {
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_THAT(testing::ApplicationError(r.out), HasSubstr(message)) << r.out;
  }
  std::string Path(const std::string& name) const { return dir_ / name; }
  // How many objects of that name the SQLite file holds.
  int SQLiteObjects(const std::string& file, const std::string& name) {
    platform::sql::ConnectSettings s;
    s.database = Path(file);
    // Opens the SQLite file directly and assumes the open succeeds.
    auto db = std::move(platform::sql::Open("sqlite", s)).value();
    auto row = db->QueryRow(base::Context::Background(), "SELECT COUNT(*) FROM sqlite_master WHERE name = ?", {name});
    // -1 marks a failed query, so it cannot be mistaken for a count of 0 or 1.
    return row.ok() ? std::stoi(*(*row)[0]) : -1;
  }

  testing::TempDir dir_;
};

TEST_F(SQLRunTest, SQLiteProjectInStageOrder) {
  // The database name comes from the variable's default, so the run creates app.db in the
  // temporary directory.
  Write("main.qd", "variable \"db\" {\n  default = \"app\"\n}\nprovider \"sqlite\" \"local\" {\n"
                   "  database = \"${var.db}.db\"\n}\n");
  Write("views/base.sql", kBase);
  Write("views/top.sql", kTop);

  // The dry run shows two one-file stages in dependency order and creates no database file.
  auto dry = Run({"--dependency-order", "--dry-run"});
  EXPECT_EQ(dry.exitCode, 0) << dry.out << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("Total files: 2\nExecution stages: 2\nParallel execution: false\n"
                                 "\n🔢 Stage 0 (1 files):\n  • base.sql (base)\n"
                                 "\n🔢 Stage 1 (1 files):\n  • top.sql (top)\n"
                                 "\n🔍 Dry run completed - no SQL was executed\n"));
  EXPECT_FALSE(fs::exists(Path("app.db")));

  // The real run creates base_rows and then the view top_rows.
  auto ran = Run({"--dependency-order"});
  ASSERT_EQ(ran.exitCode, 0) << ran.out << ran.err;
  EXPECT_THAT(ran.out, HasSubstr("Total files: 2\nSuccessful: 2\nFailed: 0\n"));
  EXPECT_THAT(ran.out, HasSubstr("🎉 All SQL files executed successfully!"));
  EXPECT_EQ(SQLiteObjects("app.db", "base_rows"), 1);
  EXPECT_EQ(SQLiteObjects("app.db", "top_rows"), 1);

  // A file whose second statement fails leaves nothing of its first.
  Write("one.sql", "---\nname: one\n---\nCREATE TABLE half_done (x INTEGER);\nINSERT INTO missing VALUES (1);\n");
  // one.sql's first statement succeeds and its second fails. The error names statement 2, and
  // half_done does not remain.
  auto half = Run({"one.sql"});
  ExpectFailure(half, "execution failed for " + Path("one.sql") + ": SQL execution failed: ");
  EXPECT_THAT(half.out, HasSubstr("statement 2 failed"));
  EXPECT_EQ(SQLiteObjects("app.db", "half_done"), 0);

  // A broken front matter beside them fails before anything runs.
  Write("views/late.sql", "---\nname: late\n---\nCREATE TABLE late_rows (x INTEGER);\n");
  Write("views/broken.sql", "---\nname: [\n---\nCREATE TABLE broken_rows (x INTEGER);\n");
  // late.sql sits beside the broken file and never runs, because the front matter error comes
  // first.
  auto broken = Run({"--dependency-order"});
  ExpectFailure(broken, Path("views/broken.sql") + ": ");
  EXPECT_EQ(SQLiteObjects("app.db", "late_rows"), 0);
  // The same error appears when the broken file is named alone.
  auto alone = Run({"views/broken.sql"});
  ExpectFailure(alone, Path("views/broken.sql") + ": ");
  fs::remove(Path("views/broken.sql"));

  // Two files with one resource id: neither is silently dropped.
  Write("views/twin.sql", "---\nname: late\n---\nCREATE TABLE twin_rows (x INTEGER);\n");
  // twin.sql reuses the name late, which gives it the same resource id sql_view.late. Even a dry
  // run fails and names the second file.
  auto twins = Run({"--dependency-order", "--dry-run"});
  ExpectFailure(twins, "resource id sql_view.late is also defined by another file");
  EXPECT_THAT(twins.out, HasSubstr(Path("views/twin.sql")));

  // An unknown provider fails, and the error lists the supported ones.
  ExpectFailure(Run({"views/base.sql", "-p", "oracle"}),
                "failed to initialize database provider: unsupported database provider: oracle "
                "(supported: mysql, postgres, sqlite)");
  // A -c pointing at a file that does not exist fails while the provider is being set up.
  ExpectFailure(Run({"views/base.sql", "-c", "missing.qd"}),
                "failed to initialize database provider: configuration file not found: missing.qd");
}

// PostgreSQL and MariaDB: the project's provider block names the server,
// the environment or the block supplies the password.
class SQLRunServerTest : public SQLRunTest {
 protected:
  // The block names no user or password. PGUSER and PGPASSWORD in env_ supply them for RunOn.
  void UsePostgres(const testing::sqlsvc::Server& s, const std::string& database) {
    Write("main.qd", "provider \"postgres\" \"main\" {\n  host = \"" + s.host + "\"\n  port = " + s.port +
                         "\n  database = \"" + database + "\"\n  sslmode = \"disable\"\n}\n");
    env_ = {{"PGUSER", s.user}, {"PGPASSWORD", s.password}};
  }
  // The password comes from a sensitive variable that the block references without quotes. env_
  // stays empty.
  void UseMariaDB(const testing::sqlsvc::Server& s, const std::string& database) {
    Write("main.qd", "variable \"pw\" {\n  sensitive = true\n  default = \"" + s.password +
                         "\"\n}\nprovider \"mysql\" \"main\" {\n  port = " + s.port + "\n  username = \"" +
                         s.user + "\"\n  password = var.pw\n  database = \"" + database + "\"\n}\n");
  }
  // Runs with env_, which UsePostgres fills and UseMariaDB leaves empty.
  testing::RunResult RunOn(std::vector<std::string> args) { return Run(std::move(args), env_); }

  // Ten independent files that each record how many of them run at that
  // moment, one that fails, and a later stage with a file that depends on
  // it and one that does not.
  void WriteParallelProject(const std::string& counting, const std::string& sleep) {
    // Named aaa_seen, this file creates the table every other file writes to, and every p file
    // depends on it.
    Write("views/seen.sql", "---\nname: aaa_seen\n---\nCREATE TABLE seen (n INTEGER);\n");
    for (int i = 0; i < 10; ++i) {
      // Each file inserts the number of running queries whose text contains par_marker, then
      // sleeps in a statement tagged par_marker. Files running at the same moment overlap and
      // count each other.
      Write("procedures/p" + std::to_string(i) + ".sql",
            "---\nname: p" + std::to_string(i) + "\ndepends_on:\n  - sql_view.aaa_seen\n---\n"
            "INSERT INTO seen SELECT (" + counting + ");\n" + sleep + " AS par_marker;\n");
    }
    // bad always fails. after_bad depends on it and after_p0 depends on p0, so both run in a later
    // stage.
    Write("procedures/bad.sql",
          "---\nname: bad\ndepends_on:\n  - sql_view.aaa_seen\n---\nINSERT INTO no_such_table VALUES (1);\n");
    Write("functions/after_bad.sql",
          "---\nname: after_bad\ndepends_on:\n  - sql_procedure.bad\n---\nCREATE TABLE after_bad_rows (x INTEGER);\n");
    Write("functions/after_p0.sql",
          "---\nname: after_p0\ndepends_on:\n  - sql_procedure.p0\n---\nCREATE TABLE after_p0_rows (x INTEGER);\n");
  }

  void ExpectParallelOutcome(const testing::RunResult& r, platform::sql::DB& db) {
    // 14 files in all: seen, ten p files, bad, after_bad and after_p0. Of these, 12 succeed, while
    // bad fails and after_bad is skipped and counted as failed.
    ExpectFailure(r, "execution failed for 2 files");
    EXPECT_THAT(r.out, HasSubstr("Total files: 14\nSuccessful: 12\nFailed: 2\n"));
    EXPECT_THAT(r.out, HasSubstr("❌ after_bad.sql (0s) - skipped: depends on bad.sql, which failed"));
    auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto most = db.QueryRow(ctx, "SELECT MAX(n), COUNT(*) FROM seen");
    ASSERT_TRUE(most.ok()) << most.error().message();
    // With --max-workers 4, no more than 4 marked queries may be seen at once. All ten p files
    // must have recorded a row.
    EXPECT_LE(std::stoi(*(*most)[0]), 4);
    EXPECT_EQ(*(*most)[1], "10");
    EXPECT_TRUE(db.Exec(ctx, "SELECT * FROM after_p0_rows").ok());
    EXPECT_FALSE(db.Exec(ctx, "SELECT * FROM after_bad_rows").ok());
  }

  std::map<std::string, std::string> env_;
};

TEST_F(SQLRunServerTest, PostgresStagesParallelLimitAndFailures) {
  auto server = testing::sqlsvc::Postgres();
  QUODRA_REQUIRE_SQL_SERVER(server, "PostgreSQL");
  ScratchDatabase scratch(ScratchDatabase::Kind::Postgres, *server);
  UsePostgres(*server, scratch.name());
  Write("views/base.sql", kBase);
  Write("views/top.sql", kTop);
  auto ran = RunOn({"--dependency-order"});
  ASSERT_EQ(ran.exitCode, 0) << ran.out << ran.err;
  auto db = scratch.Open();
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto top = db->QueryRow(ctx, "SELECT COUNT(*) FROM top_rows");
  ASSERT_TRUE(top.ok()) << top.error().message();
  EXPECT_EQ((*top)[0], "1");

  // A sequential failure stops the run: the later stage does not run.
  fs::remove_all(Path("views"));
  // Without --parallel the run stops at bad. The results block is never printed, and after_p0 does
  // not run.
  WriteParallelProject("SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%par_marker%'",
                       "SELECT pg_sleep(0.4)");
  auto sequential = RunOn({"--dependency-order"});
  EXPECT_EQ(sequential.exitCode, 1);
  EXPECT_THAT(testing::ApplicationError(sequential.out), HasSubstr("execution failed for "));
  EXPECT_THAT(sequential.out, Not(HasSubstr("SQL Execution Results")));
  EXPECT_FALSE(db->Exec(ctx, "SELECT * FROM after_p0_rows").ok());

  // seen is dropped because the sequential run already created it, and aaa_seen's CREATE TABLE
  // would fail on the next run.
  ASSERT_TRUE(db->Exec(ctx, "DROP TABLE seen").ok());
  // The same project runs again with --parallel and a limit of 4 workers.
  ExpectParallelOutcome(RunOn({"--dependency-order", "--parallel", "--max-workers", "4"}), *db);
  // The first run's output must not expose the password passed through PGPASSWORD.
  EXPECT_THAT(ran.out + ran.err, Not(HasSubstr(server->password)));
}

TEST_F(SQLRunServerTest, MariaDBFromTheProviderBlock) {
  auto server = testing::sqlsvc::MySQL();
  QUODRA_REQUIRE_SQL_SERVER(server, "MariaDB");
  ScratchDatabase scratch(ScratchDatabase::Kind::MySQL, *server);
  UseMariaDB(*server, scratch.name());
  // Counts the running queries through MariaDB's PROCESSLIST instead of pg_stat_activity, and
  // sleeps with SLEEP.
  WriteParallelProject(
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%par_marker%' AND COMMAND = 'Query'",
      "SELECT SLEEP(0.4)");
  auto r = RunOn({"-p", "mysql", "--dependency-order", "--parallel", "--max-workers", "4"});
  auto db = scratch.Open();
  ExpectParallelOutcome(r, *db);
  // The password comes from the sensitive variable and must not appear in the output.
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(server->password)));
}

}  // namespace
}  // namespace quodra
