// `quodra scan pii` on a PostgreSQL database of 200 tables, next to the
// catalogue query any scanner of that database must make.
//
//   scan_pii_bench QUODRA_BINARY [RUNS]     (default 5 runs)
//
// Needs the PostgreSQL server of scripts/test-services.sh (QUODRA_TEST_PG_*;
// bench/scan_pii.sh starts it). Creates a database of 200 tables of 12
// columns, 4 of them with PII names (email, phone, ssn, first_name), and
// 1,000 rows each, and a working directory whose stored state records those
// tables the way `apply` records them, with the database as its target.
// Then, best of RUNS:
//   catalogue   one query of information_schema.columns for the 200 tables
//               over an open libpq connection (the query alone)
//   connect+cat the same with the connection opened first
//   scan        `quodra scan pii` (default sample size), the whole process
//   scan-skip   `quodra scan pii --skip-sampling`
//   start-up    `quodra --version`, the process alone
//   exec        /bin/true, a process that does nothing; with connect+cat
//               it makes the floor of any scanner run as a process
// and the number of statements one sampled scan sent to the database (the
// database's committed transactions before and after, read once the scan's
// session has ended; each statement outside a transaction commits one).
//
// Goals: at most one sampling query per table with findings, and the whole
// scan within 5x of the catalogue query.
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/spawn.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTables = 200;
constexpr int kRows = 1000;

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "scan_pii_bench: %s\n", what.c_str());
  std::exit(1);
}

PGconn* Connect(const std::string& database) {
  const std::string host = Env("QUODRA_TEST_PG_HOST", ""), port = Env("QUODRA_TEST_PG_PORT", "5432"),
                    user = Env("QUODRA_TEST_PG_USER", "postgres"),
                    password = Env("QUODRA_TEST_PG_PASSWORD", "");
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {host.c_str(), port.c_str(), user.c_str(), password.c_str(),
                          database.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 0);
  if (PQstatus(c) != CONNECTION_OK) Die(fmt::format("connect: {}", PQerrorMessage(c)));
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  return c;
}

// Runs `sql`; the first value of the first row, or "".
std::string Exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  auto status = PQresultStatus(r);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    Die(fmt::format("{}: {}", sql.substr(0, 80), PQresultErrorMessage(r)));
  }
  std::string v = PQntuples(r) > 0 && PQnfields(r) > 0 ? PQgetvalue(r, 0, 0) : "";
  PQclear(r);
  return v;
}

constexpr const char* kColumns[12][2] = {
    {"id", "INTEGER"},        {"email", "TEXT"},        {"phone", "TEXT"},
    {"ssn", "TEXT"},          {"first_name", "TEXT"},   {"amount", "NUMERIC(10,2)"},
    {"quantity", "INTEGER"},  {"created_at", "TIMESTAMP"}, {"category", "TEXT"},
    {"notes", "TEXT"},        {"active", "BOOLEAN"},    {"version", "INTEGER"}};

void Populate(PGconn* c) {
  for (int t = 0; t < kTables; ++t) {
    std::string cols;
    for (const auto& col : kColumns) cols += fmt::format("{}{} {}", cols.empty() ? "" : ", ", col[0], col[1]);
    Exec(c, fmt::format("CREATE TABLE t{:03d} ({})", t, cols));
    Exec(c, fmt::format(
                "INSERT INTO t{:03d} SELECT g, 'user' || g || '@example.com', '+1 555 010 ' || "
                "lpad(g::text, 4, '0'), lpad((g * 7919 % 1000000000)::text, 9, '0'), 'Name' || g, "
                "g * 1.5, g % 17, now(), 'c' || (g % 9), 'note ' || g, g % 2 = 0, 1 "
                "FROM generate_series(1, {}) g",
                t, kRows));
  }
  Exec(c, "ANALYZE");
}

// The stored state: each table as `apply` records it, the database as target.
void WriteState(const std::filesystem::path& dir, const std::string& database) {
  nlohmann::json resources = nlohmann::json::array();
  for (int t = 0; t < kTables; ++t) {
    nlohmann::json columns = nlohmann::json::object();
    int position = 0;
    for (const auto& col : kColumns) {
      columns[col[0]] = {{"name", col[0]},     {"data_type", col[1]},     {"nullable", true},
                         {"is_identity", false}, {"is_primary_key", false}, {"is_unique", false},
                         {"position", ++position}};
    }
    const std::string name = fmt::format("t{:03d}", t);
    resources.push_back(
        {{"type", "postgres_table"},
         {"name", name},
         {"provider", "postgres"},
         {"mode", "managed"},
         {"pattern", "create"},
         {"instances",
          {{{"schema_version", 0},
            {"attributes",
             {{"name", name}, {"schema", "public"}, {"columns", columns},
              {"constraints", nlohmann::json::object()}, {"indexes", nlohmann::json::object()},
              {"managed", true}}},
            {"status", "created"},
            {"created_at", "2026-01-01T00:00:00Z"},
            {"updated_at", "2026-01-01T00:00:00Z"}}}},
         {"quodra_managed", true}});
  }
  nlohmann::json state = {
      {"version", 1},
      {"serial", 1},
      {"lineage", "bench"},
      {"quodra_version", "0.1.0"},
      {"resources", resources},
      {"backend", {{"type", "local"}, {"config", nlohmann::json::object()}}},
      {"created_at", "2026-01-01T00:00:00Z"},
      {"updated_at", "2026-01-01T00:00:00Z"},
      {"metadata",
       {{"target",
         {{"provider_type", "postgres"},
          {"host", Env("QUODRA_TEST_PG_HOST", "")},
          {"port", std::stoi(Env("QUODRA_TEST_PG_PORT", "5432"))},
          {"database", database},
          {"user", Env("QUODRA_TEST_PG_USER", "postgres")},
          {"sslmode", "disable"}}}}}};
  std::filesystem::create_directories(dir / ".quodra");
  if (auto err = quodra::base::WriteFileAtomic((dir / ".quodra/terraform.tfstate").string(),
                                              state.dump(2))) {
    Die(err.message());
  }
}

// Seconds one run of `binary ARGS` takes in `dir`; fails on a non-zero exit.
double TimeRun(const std::string& binary, const std::filesystem::path& dir,
               const std::vector<std::string>& args) {
  quodra::base::SpawnOptions o;
  o.program = binary;
  o.args = args;
  o.dir = dir.string();
  o.env = {"PATH=/usr/bin:/bin", "HOME=" + dir.string(),
           "PGUSER=" + Env("QUODRA_TEST_PG_USER", "postgres"),
           "PGPASSWORD=" + Env("QUODRA_TEST_PG_PASSWORD", "")};
  const auto start = Clock::now();
  auto pid = quodra::base::Spawn(o);
  if (!pid.ok()) Die(pid.error().message());
  int status = 0;
  ::waitpid(*pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die(binary + (args.empty() ? "" : " " + args.front()) + " failed");
  }
  return seconds;
}

// Seconds one `quodra scan pii ARGS` run takes in `dir`.
double TimeScan(const std::string& binary, const std::filesystem::path& dir,
                std::vector<std::string> args) {
  args.insert(args.begin(), {"scan", "pii"});
  return TimeRun(binary, dir, args);
}

const char* kCatalogue =
    "SELECT table_name, column_name, data_type FROM information_schema.columns "
    "WHERE table_schema = 'public' AND table_name LIKE 't%' ORDER BY table_name, ordinal_position";

long long Committed(PGconn* c, const std::string& database) {
  Exec(c, "SELECT pg_stat_clear_snapshot()");
  return std::stoll(Exec(c, "SELECT xact_commit FROM pg_stat_database WHERE datname = '" + database + "'"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: scan_pii_bench QUODRA_BINARY [RUNS]");
  const std::string binary = std::filesystem::absolute(argv[1]).string();
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (Env("QUODRA_TEST_PG_HOST", "").empty()) Die("QUODRA_TEST_PG_HOST is not set (source scripts/test-services.sh)");

  const std::string database = fmt::format("quodra_scan_bench_{}", ::getpid());
  PGconn* admin = Connect(Env("QUODRA_TEST_PG_DATABASE", "postgres"));
  Exec(admin, "CREATE DATABASE " + database);
  const auto dir = std::filesystem::temp_directory_path() / database;
  {
    PGconn* db = Connect(database);
    const auto start = Clock::now();
    Populate(db);
    std::printf("setup: %d tables x %d rows in %.1fs\n", kTables, kRows,
                std::chrono::duration<double>(Clock::now() - start).count());
    WriteState(dir, database);

    double catalogue = 1e9, connectCatalogue = 1e9, scan = 1e9, skip = 1e9, startup = 1e9,
           exec = 1e9;
    for (int i = 0; i < runs; ++i) {
      auto start = Clock::now();
      Exec(db, kCatalogue);
      catalogue = std::min(catalogue, std::chrono::duration<double>(Clock::now() - start).count());
      start = Clock::now();
      PGconn* fresh = Connect(database);
      Exec(fresh, kCatalogue);
      connectCatalogue =
          std::min(connectCatalogue, std::chrono::duration<double>(Clock::now() - start).count());
      PQfinish(fresh);
      scan = std::min(scan, TimeScan(binary, dir, {}));
      skip = std::min(skip, TimeScan(binary, dir, {"--skip-sampling"}));
      startup = std::min(startup, TimeRun(binary, dir, {"--version"}));
      exec = std::min(exec, TimeRun("/bin/true", dir, {}));
    }

    PQfinish(db);

    // Statements of one sampled scan, counted by the server (read from
    // another database, so the reads do not count) once the sessions have
    // ended and their counts are flushed.
    auto settled = [&] {
      long long now = Committed(admin, database), last = -1;
      for (int i = 0; i < 50 && now != last; ++i) {
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        now = Committed(admin, database);
      }
      return now;
    };
    const long long before = settled();
    TimeScan(binary, dir, {});
    const long long sent = settled() - before;

    std::printf("%-28s %10s\n", "measure (best of runs)", "ms");
    std::printf("%-28s %10.1f\n", "catalogue query", catalogue * 1e3);
    std::printf("%-28s %10.1f\n", "connect + catalogue query", connectCatalogue * 1e3);
    std::printf("%-28s %10.1f\n", "scan pii (sample 50)", scan * 1e3);
    std::printf("%-28s %10.1f\n", "scan pii --skip-sampling", skip * 1e3);
    std::printf("%-28s %10.1f\n", "quodra --version (start-up)", startup * 1e3);
    std::printf("%-28s %10.1f\n", "trivial exec (/bin/true)", exec * 1e3);
    std::printf("%-28s %10.1f\n", "floor: exec + connect + cat", (exec + connectCatalogue) * 1e3);
    // The count can include a transaction of the server's own background
    // work (autovacuum) that ran meanwhile.
    std::printf("statements sent by one sampled scan: %lld (tables with findings: %d)\n", sent,
                kTables);
    std::printf("goal: <= 1 sampling query per table: %s\n", sent <= kTables + 1 ? "met" : "NOT met");
    std::printf("goal: scan within 5x of the catalogue query: %.1fx, %s\n", scan / catalogue,
                scan <= 5 * catalogue ? "met" : "NOT met");
    std::printf("      (within 5x of connect + catalogue: %.1fx)\n", scan / connectCatalogue);
    std::printf("      (the floor alone is %.1fx the catalogue query; the scan is %.1fx the floor)\n",
                (exec + connectCatalogue) / catalogue, scan / (exec + connectCatalogue));
    std::string load = "?";
    std::ifstream("/proc/loadavg") >> load;
    std::printf("load average (1 min) at the end: %s\n", load.c_str());
  }
  // A plain DROP cancels an autovacuum worker still in the database, which
  // FORCE, for a role that may not signal it, would refuse to end; the
  // sessions of this run are closed, so a few tries suffice.
  const std::string drop = "DROP DATABASE IF EXISTS " + database;
  for (int i = 0; i < 20; ++i) {
    PGresult* r = PQexec(admin, drop.c_str());
    const bool dropped = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (dropped) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  PQfinish(admin);
  std::filesystem::remove_all(dir);
  return 0;
}
