// `quodra scan database` through the real binary, on a SQLite file.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/sql/sql.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quodra::testing {
namespace {

class ScanDatabaseE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path() / "app.db").string();
    auto db = platform::sql::OpenSQLite({path_});
    ASSERT_FALSE(db->ExecScript(base::Context::Background(),
                                "CREATE TABLE orders (id INTEGER PRIMARY KEY AUTOINCREMENT);"
                                "INSERT INTO orders DEFAULT VALUES;"
                                "CREATE TABLE system_settings (k TEXT); CREATE TABLE __migrations (v INT);")
                     .error());
    opts_.cwd = dir_.path().string();
  }
  TempDir dir_;
  std::string path_;
  RunOptions opts_;
};

TEST_F(ScanDatabaseE2E, ListsUserTablesOfAFileByNameAndByFileURL) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"scan", "database", "--url", "app.db", "--pretty"},
        std::vector<std::string>{"scan", "database", "--url", "file:" + path_, "--database-type", "sqlite"}}) {
    RunResult r = RunQuodra(args, opts_);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* name : {"\"orders\"", "\"system_settings\"", "\"__migrations\""}) {
      EXPECT_NE(r.out.find(name), std::string::npos) << name;
    }
    EXPECT_EQ(r.out.find("sqlite_sequence"), std::string::npos);
    EXPECT_NE(r.err.find("✅ Metadata collection completed"), std::string::npos);
  }
}

TEST_F(ScanDatabaseE2E, MissingFileFailsAndIsNotCreated) {
  RunResult r = RunQuodra({"scan", "database", "--url", "missing.db"}, opts_);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE((r.out + r.err).find("failed to ping database"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing.db"));
}

TEST_F(ScanDatabaseE2E, StatisticsChecksFailAsNotAvailable) {
  for (const char* flag : {"--validate-config", "--require-stats"}) {
    RunResult r = RunQuodra({"scan", "database", "--url", "app.db", flag}, opts_);
    EXPECT_EQ(r.exitCode, 1) << flag;
    EXPECT_NE((r.out + r.err).find("statistics configuration check is not available for sqlite databases"),
              std::string::npos)
        << flag;
    EXPECT_EQ(r.err.find("✅"), std::string::npos) << flag;
  }
}

TEST_F(ScanDatabaseE2E, OutputFileAndHelp) {
  RunResult r = RunQuodra({"scan", "database", "--url", "sqlite://app.db", "--output", "out.json"}, opts_);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("📄 Metadata written to out.json"), std::string::npos);
  auto text = std::filesystem::file_size(dir_.path() / "out.json");
  EXPECT_GT(text, 0u);

  RunResult help = RunQuodra({"--help"}, opts_);
  std::size_t first = help.out.find("\n  scan ");
  ASSERT_NE(first, std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("\n  scan ", first + 1), std::string::npos);
  RunResult sub = RunQuodra({"scan", "database", "--help"}, opts_);
  EXPECT_EQ(sub.exitCode, 0);
  EXPECT_NE(sub.out.find("Database connection URL (required)"), std::string::npos);
}

}  // namespace
}  // namespace quodra::testing

namespace quodra::testing {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

TEST(ScanDatabaseServersE2E, MariaDBConnectionStringAndItsParameters) {
  if (Env("QUODRA_TEST_MYSQL_HOST").empty()) GTEST_SKIP() << "no MySQL test server";
  auto db = platform::sql::OpenMySQL({.host = Env("QUODRA_TEST_MYSQL_HOST"),
                                      .port = static_cast<unsigned>(std::stoul(Env("QUODRA_TEST_MYSQL_PORT"))),
                                      .user = Env("QUODRA_TEST_MYSQL_USER"),
                                      .password = Env("QUODRA_TEST_MYSQL_PASSWORD"),
                                      .database = Env("QUODRA_TEST_MYSQL_DATABASE"),
                                      .sessionStatements = {}});
  ASSERT_FALSE(db->Exec(base::Context::Background(), "CREATE TABLE IF NOT EXISTS scandb_items (id INT)").error());
  const std::string url = "mysql://" + Env("QUODRA_TEST_MYSQL_USER") + ":" + Env("QUODRA_TEST_MYSQL_PASSWORD") +
                          "@tcp(" + Env("QUODRA_TEST_MYSQL_HOST") + ":" + Env("QUODRA_TEST_MYSQL_PORT") + ")/" +
                          Env("QUODRA_TEST_MYSQL_DATABASE");
  RunResult r = RunQuodra({"scan", "database", "--url", url});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\"table_name\":\"scandb_items\""), std::string::npos);
  RunResult bogus = RunQuodra({"scan", "database", "--url", url + "?tls=bogus"});
  EXPECT_EQ(bogus.exitCode, 1);
  EXPECT_NE((bogus.out + bogus.err).find("invalid value for MySQL parameter tls: bogus"), std::string::npos);
  RunResult unknown = RunQuodra({"scan", "database", "--url", url + "?timeout=5s"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_NE((unknown.out + unknown.err).find("unsupported MySQL connection parameter: timeout"), std::string::npos);
  EXPECT_EQ((bogus.out + bogus.err + unknown.out + unknown.err).find(Env("QUODRA_TEST_MYSQL_PASSWORD")),
            std::string::npos);
  ASSERT_FALSE(db->Exec(base::Context::Background(), "DROP TABLE scandb_items").error());
}

TEST(ScanDatabaseServersE2E, PostgresURLWithTwoParameters) {
  if (Env("QUODRA_TEST_PG_HOST").empty()) GTEST_SKIP() << "no PostgreSQL test server";
  const std::string url = "postgres://" + Env("QUODRA_TEST_PG_USER") + ":" + Env("QUODRA_TEST_PG_PASSWORD") + "@" +
                          Env("QUODRA_TEST_PG_HOST") + ":" + Env("QUODRA_TEST_PG_PORT") + "/" +
                          Env("QUODRA_TEST_PG_DATABASE") + "?sslmode=disable&application_name=scan";
  for (const char* type : {"postgres", "postgresql"}) {
    RunResult r = RunQuodra({"scan", "database", "--url", url, "--database-type", type, "--include-system"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("\"schema_name\":\"pg_catalog\""), std::string::npos);
    EXPECT_EQ(r.out.find("\"schema_name\":\"main\""), std::string::npos);
  }
}

}  // namespace
}  // namespace quodra::testing
