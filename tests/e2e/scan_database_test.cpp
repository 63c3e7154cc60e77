// `quodra scan database` through the real binary, on a SQLite file.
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
