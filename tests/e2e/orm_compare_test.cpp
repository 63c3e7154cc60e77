// `quodra governance orm compare` through the real binary, against a SQLite
// file and a PostgreSQL database holding the fixture's tables less one, one
// extra table, one extra column and one missing column.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "platform/sql/sql.h"
#include "postgres/pg_test_support.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/run_log_output.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The fixture declares shop_customer, orders and shop_tag (Django) and
// invoice_line (TypeORM).
constexpr char kTables[] =
    "CREATE TABLE shop_customer (id INTEGER PRIMARY KEY, name TEXT, email TEXT, phone TEXT);"
    "CREATE TABLE Orders (id INTEGER PRIMARY KEY, customer_id INTEGER, total NUMERIC);"
    "CREATE TABLE invoice_line (id INTEGER PRIMARY KEY, amount NUMERIC);"
    "CREATE TABLE audit_log (id INTEGER PRIMARY KEY, entry TEXT);";

// Each form of the report lists these four lines in this order: columns before tables, and within
// each the ORM-side entry before the database-side one. The same text also prefixes the
// recommendations block, and the PostgreSQL run reuses it.
constexpr char kDifferences[] =
    "• Column 'invoice_line.note' exists in ORM but not in database\n"
    "• Column 'shop_customer.phone' exists in database but not in ORM\n"
    "• Table 'shop_tag' exists in ORM but not in database\n"
    "• Table 'audit_log' exists in database but not in ORM\n";

const std::string& Project() {
  // The function-local static builds the path once, on first call; every test here compares
  // against this one fixture project.
  static const std::string path = testing::SourceDir() + "/tests/fixtures/orm/compare";
  return path;
}

// args is taken by value, so prepending the subcommand words leaves the caller's vector untouched.
// opts defaults to empty options, and the PostgreSQL test uses that default because its URL names
// no relative file.
testing::RunResult Compare(std::vector<std::string> args, const testing::RunOptions& opts = {}) {
  args.insert(args.begin(), {"governance", "orm", "compare"});
  return testing::RunQuodra(args, opts);
}

// Drops the run-log records from standard output so that whole-text comparisons see only the
// printed report.
std::string Report(const testing::RunResult& r) { return testing::WithoutRecords(r.out); }

// The "database" pair of the run's log record.
std::string LoggedDatabase(const std::string& out) {
  // Only the first line that carries the start message is parsed as a JSON record.
  for (const auto& line : base::Split(out, "\n")) {
    if (line.find("Comparing ORM schemas with database") == std::string::npos) continue;
    // A record without a "database" key yields "", as does output with no such line, so a
    // comparison with a URL then fails.
    return nlohmann::json::parse(line).value("database", "");
  }
  return "";
}

// Each test gets a fresh temporary directory holding app.db with kTables, and the binary runs from
// there.
class OrmCompareSQLiteE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // This is the absolute file path, used where a test passes the database by full path rather
    // than by a relative name.
    path_ = (dir_.path() / "app.db").string();
    auto db = platform::sql::OpenSQLite({path_});
    // The whole script runs in one call; the ASSERT stops the test if the schema cannot be
    // created.
    ASSERT_FALSE(db->ExecScript(base::Context::Background(), kTables).error());
    // Relative names such as "app.db" and "missing.db" resolve against the temporary directory,
    // which is what the check at the end of RefusalsAndFailures relies on.
    opts_.cwd = dir_.path().string();
  }
  testing::TempDir dir_;
  std::string path_;
  testing::RunOptions opts_;
};

// The same database is reached three ways (sqlite URL, bare relative name, absolute path), and the
// report is checked in text, text with suggestions, JSON and YAML.
TEST_F(OrmCompareSQLiteE2E, ReportsTheDifferencesInEachForm) {
  auto r = Compare({"--database", "sqlite://app.db", "--project-path", Project()}, opts_);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // There are 4 tables, and 3 of them match models: shop_customer, Orders (matched to the
  // fixture's orders despite the case) and invoice_line. The ratio 3 of 4 gives 75.0%.
  EXPECT_EQ(Report(r),
            "⚖️ ORM VS DATABASE COMPARISON\n═══════════════════════════\nORM Schemas: 2\nDatabase Tables: 4\n"
            "Matches: 3\nSync Status: 75.0%\n\n🔍 DIFFERENCES FOUND\n───────────────────\n" +
                std::string(kDifferences));
  // The logged database is the argument exactly as given.
  EXPECT_EQ(LoggedDatabase(r.out), "sqlite://app.db");

  // A name with no scheme is taken as a SQLite file. --show-suggestions adds one recommendation
  // per difference, in the same order as the differences.
  r = Compare({"--database", "app.db", "--show-suggestions", "--project-path", Project()}, opts_);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(Report(r), HasSubstr(std::string(kDifferences) +
                                   "\n💡 RECOMMENDATIONS\n─────────────────\n"
                                   "• Run migrations to add missing column 'invoice_line.note'\n"
                                   "• Add 'phone' field to Customer model\n"
                                   "• Run migrations to create missing table 'shop_tag'\n"
                                   "• Add a model for table 'audit_log' or drop the table\n"));

  r = Compare({"--database", path_, "-f", "JSON", "--project-path", Project()}, opts_);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // parse throws unless the report is JSON alone, so any stray printed text fails the test.
  auto j = nlohmann::json::parse(Report(r));
  EXPECT_EQ(j, nlohmann::json::parse(R"({"orm_schemas": 2, "database_tables": 4, "matches": 3,
      "differences": ["Column 'invoice_line.note' exists in ORM but not in database",
                      "Column 'shop_customer.phone' exists in database but not in ORM",
                      "Table 'shop_tag' exists in ORM but not in database",
                      "Table 'audit_log' exists in database but not in ORM"],
      "summary": {"database_provider": "sqlite", "sync_percentage": 75}})"));

  r = Compare({"--database", path_, "-f", "yaml", "--project-path", Project()}, opts_);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // The YAML count keys are run together (ormschemas), while the summary keys keep their
  // underscores.
  EXPECT_THAT(Report(r), HasSubstr("ormschemas: 2\ndatabasetables: 4\nmatches: 3\ndifferences:\n"
                                   "    -   Column 'invoice_line.note' exists in ORM but not in database\n"));
  // Without --show-suggestions, suggestions is an empty list rather than absent.
  EXPECT_THAT(Report(r), HasSubstr("suggestions: []\nsummary:\n    database_provider: sqlite\n"
                                   "    sync_percentage: 75\n"));
}

// The three cases fail at successively later stages: flag parsing, model discovery and connecting.
TEST_F(OrmCompareSQLiteE2E, RefusalsAndFailures) {
  // Without --database the parser refuses before the run.
  auto r = Compare({"--project-path", Project()}, opts_);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(testing::ApplicationError(r.out), "required flag(s) \"database\" not set");
  // The start record is missing, which shows that the parser stopped the run before it began.
  EXPECT_THAT(testing::RecordMessages(r.out), Not(::testing::Contains("⚖️ Comparing ORM schemas with database")));

  // No model: an error before any connection is tried.
  r = Compare({"--database", "missing.db", "--project-path", testing::SourceDir() + "/tests/fixtures/orm/empty"},
              opts_);
  // missing.db does not exist either, yet the error is about models, so discovery comes before any
  // connection attempt.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(testing::ApplicationError(r.out),
            "no ORM models found in " + testing::SourceDir() + "/tests/fixtures/orm/empty");

  // A database file that does not exist is neither found nor created.
  r = Compare({"--database", "missing.db", "--project-path", Project()}, opts_);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(testing::ApplicationError(r.out), HasSubstr("failed to ping database"));
  // The command must not leave behind a database file at the relative name.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing.db"));
}

TEST(OrmComparePostgresE2E, ReportsTheDifferencesAndNeverThePassword) {
  QUODRA_REQUIRE_PG_SERVER();
  testing::pg::ScratchDatabase scratch(*testing::pg::TestServer());
  auto conn = scratch.Connect();
  // kTables holds several statements; the empty piece after the final semicolon is skipped.
  for (const auto& statement : base::Split(kTables, ";")) {
    if (!statement.empty()) conn->Exec(statement);
  }
  const auto& ep = scratch.endpoint();
  // With an empty password, Not(HasSubstr(password)) could never pass, since every string contains
  // "".
  ASSERT_FALSE(ep.password.empty());
  // The credential-free part of the URL, reused to build each URL variant and the expected logged
  // form.
  const std::string address = ep.host + ":" + ep.port + "/" + scratch.name();
  const std::string url = "postgres://" + ep.user + ":" + ep.password + "@" + address + "?sslmode=disable";

  auto r = Compare({"--database", url, "--project-path", Project()});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(Report(r), HasSubstr("Database Tables: 4\nMatches: 3\nSync Status: 75.0%\n\n"
                                   "🔍 DIFFERENCES FOUND\n───────────────────\n" +
                                   std::string(kDifferences)));
  // The logged URL keeps the user and the query but not ":password".
  EXPECT_EQ(LoggedDatabase(r.out), "postgres://" + ep.user + "@" + address + "?sslmode=disable");
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(ep.password)));

  // The password as a connection parameter is left out as well.
  const std::string in_query = "postgres://" + ep.user + "@" + address + "?password=" + ep.password;
  r = Compare({"--database", in_query, "-f", "json", "--project-path", Project()});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // The provider is reported as "postgresql" although the URL scheme is "postgres".
  EXPECT_EQ(nlohmann::json::parse(Report(r))["summary"],
            nlohmann::json::parse(R"({"database_provider": "postgresql", "sync_percentage": 75})"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(ep.password)));

  // A refused login names neither password.
  const std::string wrong = "postgres://" + ep.user + ":not-" + ep.password + "@" + address;
  // The wrong password contains the real one, so the check below catches either of them being
  // echoed.
  r = Compare({"--database", wrong, "--project-path", Project()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(testing::ApplicationError(r.out), HasSubstr("failed to ping database"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(ep.password)));
}

}  // namespace
}  // namespace quodra
