// A corpus of statements in the generator's source form, translated for
// PostgreSQL, MySQL and SQLite and run on the real engines (SQLite through
// libsqlite3, PostgreSQL and MariaDB on the test command's servers). Every
// translation must run; where a result is deterministic the three engines
// must agree (dates compared by day, every session in UTC, numbers by
// value), which catches a column read back as a text or a function that
// counts differently.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "platform/sql/sql.h"
#include "platform/sql_services.h"
#include "sql/generator.h"
#include "support/temp_dir.h"

namespace quodra::sql {
namespace {

namespace psql = platform::sql;
using testing::sqlsvc::ScratchDatabase;

// When deterministic is false, the statement must still run on every engine but is left out of the
// cross-engine comparison.
struct CorpusStatement {
  std::string sql;
  bool deterministic = true;
};

// Built once on first call and then reused, so an index names the same statement in every engine's
// result map.
const std::vector<CorpusStatement>& Corpus() {
  // The later entries put function names, TRUE/FALSE and LIMIT inside strings and comments, where
  // a translation must leave them as written. The accented text makes LENGTH agree only if every
  // engine counts characters.
  static const std::vector<CorpusStatement> corpus = {
      {"SELECT id, DATE_TRUNC('month', created_on) AS m FROM events ORDER BY id"},
      {"SELECT id, DATE_TRUNC('year', created_on) FROM events ORDER BY id"},
      {"SELECT id, DATE_TRUNC('day', created_at) FROM events ORDER BY id"},
      {"SELECT id, LENGTH(name) FROM events ORDER BY id"},
      {"SELECT id, LENGTH('naïve') FROM events WHERE id = 1"},
      {"SELECT SUM(LENGTH(name)) FROM events"},
      {"SELECT id, JSON_EXTRACT(payload, '$.status') AS status FROM events ORDER BY id"},
      {"SELECT id, DATE_TRUNC('month', created_on) FROM events "
       "WHERE JSON_EXTRACT(payload, '$.status') = 'open' ORDER BY id"},
      {"SELECT id FROM events WHERE active = TRUE ORDER BY id"},
      {"SELECT id FROM events WHERE active = FALSE ORDER BY id"},
      {"SELECT COUNT(*) FROM events WHERE active = TRUE AND name <> 'FALSE'"},
      {"SELECT id FROM events ORDER BY id LIMIT 2"},
      {"SELECT id FROM events ORDER BY id LIMIT 2 OFFSET 1\n"},
      {"SELECT COUNT(*) FROM events WHERE created_at <= NOW()"},
      {"SELECT RANDOM() FROM events", false},
      {"SELECT COUNT(*) FROM events WHERE RANDOM() IS NOT NULL"},
      {"SELECT 'TRUE' AS t, 'FALSE' AS f, name FROM events WHERE id = 1"},
      {"SELECT id, 'NOW()' AS n, 'LENGTH(x)' AS l FROM events ORDER BY id"},
      {"SELECT id, 'DATE_TRUNC(''day'', x)' AS s FROM events ORDER BY id"},
      {"-- DATE_TRUNC('month', created_on) and TRUE in a comment\nSELECT id FROM events ORDER BY id"},
      {"SELECT id FROM events /* WHERE active = TRUE LIMIT 1 */ ORDER BY id"},
      {"SELECT id FROM events WHERE name = 'LIMIT 5' ORDER BY id"},
      {"WITH recent AS (SELECT id FROM events WHERE active = TRUE) SELECT COUNT(*) FROM recent"},
  };
  return corpus;
}

// Three rows shared by all engines. Row 3's name 'LIMIT 5' is matched by a corpus filter on that
// text, and the timestamps sit at year and day boundaries, so a wrong truncation changes the
// result.
const char* kInsert =
    "INSERT INTO events (id, name, created_on, created_at, payload, active) VALUES "
    "(1, 'héllo', '2024-03-15', '2024-03-15 10:20:30', '{\"status\": \"open\", \"n\": 1}', TRUE), "
    "(2, 'abc', '2023-12-31', '2023-12-31 23:59:59', '{\"status\": \"closed\"}', FALSE), "
    "(3, 'LIMIT 5', '2024-01-01', '2024-01-01 00:00:00', '{\"status\": \"open\"}', TRUE)";

// Each call gives a fresh 60-second deadline, so every statement gets its own limit.
base::Context Ctx() {
  return base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
}

// A cell as the engines are compared: a date or time by its day, a number
// by its value, anything else as its text.
std::string Normalized(const std::optional<std::string>& cell) {
  // For example, "2024-03-15 10:20:30" becomes "2024-03-15", "1.0" and "1" both become "1" through
  // strtod and fmt's shortest form, and a NULL cell becomes the text NULL.
  if (!cell) return "NULL";
  static const RE2 date(R"(\d{4}-\d{2}-\d{2}([ T].*)?)");
  if (RE2::FullMatch(*cell, date)) return cell->substr(0, 10);
  char* end = nullptr;
  const double d = std::strtod(cell->c_str(), &end);
  // end must reach the last character, so text with only a numeric prefix, such as "12abc", is
  // kept as text. The empty check keeps "" from counting as a number.
  if (!cell->empty() && end == cell->c_str() + cell->size()) return fmt::format("{}", d);
  return *cell;
}

using Table = std::vector<std::vector<std::string>>;

// Translates each corpus statement for `dialect` and runs it on `db`.
// Returns the normalised results of the deterministic ones, by index.
std::map<std::size_t, Table> RunCorpus(psql::DB& db, const std::string& dialect,
                                       const std::string& createTable) {
  auto made = db.Exec(Ctx(), createTable);
  // Setup failures are non-fatal, so a problem on one engine still lets every corpus statement run
  // and report.
  EXPECT_TRUE(made.ok()) << dialect << ": " << made.error().message();
  auto inserted = db.Exec(Ctx(), kInsert);
  EXPECT_TRUE(inserted.ok()) << dialect << ": " << inserted.error().message();

  auto gen = NewCrossProviderSQLGenerator();
  std::map<std::size_t, Table> results;
  for (std::size_t i = 0; i < Corpus().size(); ++i) {
    const CorpusStatement& s = Corpus()[i];
    // The second field is the source dialect. It is left empty, which the generator treats as
    // postgres.
    auto generated = gen->GenerateProviderSQL(Ctx(), s.sql, {dialect, ""});
    EXPECT_TRUE(generated.ok());
    if (!generated.ok()) continue;
    // The streamed front() is evaluated only when the check fails, so an empty warning list is
    // never indexed.
    EXPECT_TRUE(generated->Warnings.empty())
        << dialect << ": " << s.sql << ": " << generated->Warnings.front();
    auto rows = db.Query(Ctx(), generated->GeneratedSQL);
    EXPECT_TRUE(rows.ok()) << dialect << ": " << generated->GeneratedSQL << ": "
                           << rows.error().message();
    // A failed or non-deterministic statement contributes no table, so its index is absent from
    // the map.
    if (!rows.ok() || !s.deterministic) continue;
    Table table;
    for (const psql::Row& row : rows->rows) {
      std::vector<std::string> cells;
      for (const auto& cell : row) cells.push_back(Normalized(cell));
      table.push_back(std::move(cells));
    }
    results.emplace(i, std::move(table));
  }
  return results;
}

TEST(GeneratorOnEngines, TranslationsRunAndTheEnginesAgree) {
  auto pgServer = testing::sqlsvc::Postgres();
  auto myServer = testing::sqlsvc::MySQL();
  QUODRA_REQUIRE_SQL_SERVER(pgServer, "PostgreSQL");
  QUODRA_REQUIRE_SQL_SERVER(myServer, "MySQL");

  testing::TempDir dir;
  // The SQLite table keeps dates, JSON and booleans as TEXT and INTEGER, so the translations must
  // work without typed columns.
  auto sqlite = psql::OpenSQLite({(dir.path() / "corpus.db").string()});
  const auto onSQLite = RunCorpus(
      *sqlite, "sqlite",
      "CREATE TABLE events (id INTEGER PRIMARY KEY, name TEXT, created_on TEXT, created_at TEXT, "
      "payload TEXT, active INTEGER)");

  ScratchDatabase pgDatabase(ScratchDatabase::Kind::Postgres, *pgServer);
  auto pg = pgDatabase.Open();
  const auto onPostgres = RunCorpus(
      *pg, "postgres",
      "CREATE TABLE events (id INTEGER PRIMARY KEY, name TEXT, created_on DATE, created_at "
      "TIMESTAMP, payload JSON, active BOOLEAN)");

  ScratchDatabase myDatabase(ScratchDatabase::Kind::MySQL, *myServer);
  auto my = myDatabase.Open();
  const auto onMySQL = RunCorpus(
      *my, "mysql",
      "CREATE TABLE events (id INTEGER PRIMARY KEY, name VARCHAR(40) CHARACTER SET utf8mb4, "
      "created_on DATE, created_at DATETIME, payload JSON, active BOOLEAN)");

  // PostgreSQL's results are the reference. Each of its indices must also be present for SQLite
  // and MySQL, and the tables must match cell for cell after normalisation.
  ASSERT_FALSE(onPostgres.empty());
  for (const auto& [i, expected] : onPostgres) {
    SCOPED_TRACE(Corpus()[i].sql);
    EXPECT_FALSE(expected.empty());
    // Asserted before comparing, because at() on an index missing from either map would throw.
    ASSERT_TRUE(onSQLite.count(i) && onMySQL.count(i));
    EXPECT_EQ(onSQLite.at(i), expected) << "sqlite differs from postgres";
    EXPECT_EQ(onMySQL.at(i), expected) << "mysql differs from postgres";
  }
}

}  // namespace
}  // namespace quodra::sql
