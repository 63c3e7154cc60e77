// Save and Load of generated states of 1 MB and 10 MB through the SQL state
// backends, next to the same bytes written to and read from an equal table
// by a bare program over the same C client library (the yardstick,
// "Client"), and by the server's own command-line client (psql, mariadb,
// sqlite3; "Cli"), whose start-up (the same command with a trivial
// statement, best of five) is subtracted. The shared document encoding is
// timed on its own, so that a backend's own I/O path reads as its time less
// the encoding's; each Load also reports, as counters, the share of it
// spent decoding the bytes it read (decode_ms: DecodeState of the same
// bytes, timed apart between loads) and the rest (transfer_ms), to be set
// beside the yardstick's read. Every repetition's best ("_min") is reported
// next to the median.
//
// SQLite always runs (a file in the temporary directory); PostgreSQL and
// MySQL run when QUODRA_TEST_PG_* / QUODRA_TEST_MYSQL_* name a server
// (source scripts/test-services.sh), each in a database of its own that is
// dropped at the end.
//
//   quodra_bench --benchmark_filter=SqlBackend
#include <fcntl.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "generated_state.h"
#include "platform/sql/sql.h"
#include "state/backend.h"
#include "state/state_json.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;

base::Context Ctx() { return base::Context::Background(); }

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

const state::State& StateOf(std::size_t mb) { return bench::GeneratedStateOf(mb); }

// One database (or file) per kind for the whole run.
struct Place {
  bool ok = false;
  base::Value::Map settings;
  std::string database;  // server kinds: the database made for the run
  std::string file;      // sqlite
  std::unique_ptr<state::Backend> backend;
};

class Places {
 public:
  ~Places() {
    for (auto& [kind, p] : places_) {
      p.backend.reset();
      if (kind == "sqlite") fs::remove_all(fs::path(p.file).parent_path());
      if (kind == "postgres" && !p.database.empty()) {
        (void)Admin(kind)->Exec(Ctx(), "DROP DATABASE IF EXISTS " + p.database + " WITH (FORCE)");
      }
      if (kind == "mysql" && !p.database.empty()) {
        (void)Admin(kind)->Exec(Ctx(), "DROP DATABASE IF EXISTS " + p.database);
      }
    }
  }

  Place& Get(const std::string& kind) {
    auto it = places_.find(kind);
    if (it != places_.end()) return it->second;
    Place& p = places_[kind];
    const std::string name = "quodra_bench_" + std::to_string(::getpid());
    if (kind == "sqlite") {
      fs::path dir = fs::temp_directory_path() / name;
      fs::create_directories(dir);
      p.file = (dir / "state.db").string();
      p.settings = {{"database_path", p.file}};
    } else {
      const std::string pre = kind == "postgres" ? "QUODRA_TEST_PG_" : "QUODRA_TEST_MYSQL_";
      if (Env((pre + "HOST").c_str()).empty()) return p;
      if (!Admin(kind)->Exec(Ctx(), "CREATE DATABASE " + name).ok()) return p;
      p.database = name;
      p.settings = {{"host", Env((pre + "HOST").c_str())},
                    {"port", std::stoll(Env((pre + "PORT").c_str()))},
                    {"database", name},
                    {"username", Env((pre + "USER").c_str())},
                    {"password", Env((pre + "PASSWORD").c_str())}};
      if (kind == "postgres") p.settings.emplace("ssl_mode", "disable");
    }
    auto b = state::CreateBackend(kind);
    if (!b.ok() || (*b)->Configure(Ctx(), p.settings)) return p;
    p.backend = std::move(b).value();
    p.ok = true;
    return p;
  }

 private:
  std::unique_ptr<platform::sql::DB> Admin(const std::string& kind) {
    if (kind == "postgres") {
      return platform::sql::OpenPostgres({{"host", Env("QUODRA_TEST_PG_HOST")},
                                          {"port", Env("QUODRA_TEST_PG_PORT")},
                                          {"user", Env("QUODRA_TEST_PG_USER")},
                                          {"password", Env("QUODRA_TEST_PG_PASSWORD")},
                                          {"dbname", Env("QUODRA_TEST_PG_DATABASE")},
                                          {"sslmode", "disable"}});
    }
    platform::sql::MySQLParams m;
    m.host = Env("QUODRA_TEST_MYSQL_HOST");
    m.port = static_cast<unsigned>(std::stoul(Env("QUODRA_TEST_MYSQL_PORT")));
    m.user = Env("QUODRA_TEST_MYSQL_USER");
    m.password = Env("QUODRA_TEST_MYSQL_PASSWORD");
    return platform::sql::OpenMySQL(m);
  }

  std::map<std::string, Place> places_;
};

Places& AllPlaces() {
  static Places places;
  return places;
}

const char* const kKinds[] = {"postgres", "mysql", "sqlite"};

void BM_SqlBackendSave(benchmark::State& st) {
  const std::string kind = kKinds[st.range(0)];
  Place& p = AllPlaces().Get(kind);
  if (!p.ok) return st.SkipWithError("no server");
  const state::State& s = StateOf(static_cast<std::size_t>(st.range(1)));
  for (auto _ : st) {
    if (p.backend->Save(Ctx(), s)) return st.SkipWithError("save failed");
  }
  st.SetLabel(kind);
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(state::EncodeState(s).size()));
}

// ---- the yardstick: the same bytes through the bare C libraries ----

struct Raw {
  virtual ~Raw() = default;
  virtual bool Write(const std::string& json) = 0;
  virtual bool Read(std::string& out) = 0;
};

struct RawPg final : Raw {
  PGconn* c;
  explicit RawPg(const Place& p) {
    const std::string port = std::to_string(p.settings.at("port").as_int());
    const char* k[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
    const char* v[] = {p.settings.at("host").as_string().c_str(), port.c_str(),
                       p.settings.at("username").as_string().c_str(),
                       p.settings.at("password").as_string().c_str(), p.database.c_str(), "disable", nullptr};
    c = PQconnectdbParams(k, v, 0);
    PQclear(PQexec(c, "CREATE TABLE IF NOT EXISTS yard (workspace VARCHAR(255) PRIMARY KEY, serial BIGINT NOT "
                      "NULL, lineage VARCHAR(255) NOT NULL, state_data JSONB NOT NULL, created_at TIMESTAMPTZ NOT "
                      "NULL, updated_at TIMESTAMPTZ NOT NULL)"));
  }
  ~RawPg() override { PQfinish(c); }
  bool Write(const std::string& json) override {
    const char* v[] = {json.c_str()};
    PGresult* r = PQexecParams(c,
                               "INSERT INTO yard VALUES ('default', 1, 'l', $1, now(), now()) ON CONFLICT "
                               "(workspace) DO UPDATE SET state_data = EXCLUDED.state_data, updated_at = "
                               "EXCLUDED.updated_at",
                               1, nullptr, v, nullptr, nullptr, 0);
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok;
  }
  bool Read(std::string& out) override {
    PGresult* r = PQexec(c, "SELECT state_data, created_at, updated_at FROM yard WHERE workspace = 'default'");
    bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    if (ok) out.assign(PQgetvalue(r, 0, 0), PQgetlength(r, 0, 0));
    PQclear(r);
    return ok;
  }
};

struct RawMySQL final : Raw {
  MYSQL* m = mysql_init(nullptr);
  explicit RawMySQL(const Place& p) {
    unsigned proto = MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
    mysql_real_connect(m, p.settings.at("host").as_string().c_str(), p.settings.at("username").as_string().c_str(),
                       p.settings.at("password").as_string().c_str(), p.database.c_str(),
                       static_cast<unsigned>(p.settings.at("port").as_int()), nullptr, 0);
    mysql_query(m, "CREATE TABLE IF NOT EXISTS yard (workspace VARCHAR(255) NOT NULL, key_name VARCHAR(255) NOT "
                   "NULL, value LONGTEXT NOT NULL, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at "
                   "TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (workspace, "
                   "key_name)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci");
  }
  ~RawMySQL() override { mysql_close(m); }
  bool Write(const std::string& json) override {
    MYSQL_STMT* s = mysql_stmt_init(m);
    const std::string q = "INSERT INTO yard (workspace, key_name, value) VALUES ('default', 'state', ?) ON "
                          "DUPLICATE KEY UPDATE value = VALUES(value), updated_at = NOW()";
    bool ok = mysql_stmt_prepare(s, q.data(), q.size()) == 0;
    MYSQL_BIND b{};
    unsigned long len = json.size();
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = const_cast<char*>(json.data());
    b.buffer_length = len;
    b.length = &len;
    ok = ok && mysql_stmt_bind_param(s, &b) == 0 && mysql_stmt_execute(s) == 0;
    mysql_stmt_close(s);
    return ok;
  }
  bool Read(std::string& out) override {
    if (mysql_query(m, "SELECT value, created_at, updated_at FROM yard WHERE workspace = 'default'") != 0) return false;
    MYSQL_RES* r = mysql_store_result(m);
    MYSQL_ROW row = r != nullptr ? mysql_fetch_row(r) : nullptr;
    bool ok = row != nullptr;
    if (ok) out.assign(row[0], mysql_fetch_lengths(r)[0]);
    if (r != nullptr) mysql_free_result(r);
    return ok;
  }
};

struct RawSqlite final : Raw {
  sqlite3* db = nullptr;
  explicit RawSqlite(const Place& p) {
    sqlite3_open((p.file + ".yard").c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS yard (id INTEGER PRIMARY KEY AUTOINCREMENT, value TEXT NOT NULL)",
                 nullptr, nullptr, nullptr);
  }
  ~RawSqlite() override { sqlite3_close(db); }
  bool Write(const std::string& json) override {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO yard (value) VALUES (?)", -1, &s, nullptr);
    sqlite3_bind_text64(s, 1, json.data(), json.size(), SQLITE_STATIC, SQLITE_UTF8);
    bool ok = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_finalize(s);
    return ok;
  }
  bool Read(std::string& out) override {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT value FROM yard ORDER BY id DESC LIMIT 1", -1, &s, nullptr);
    bool ok = sqlite3_step(s) == SQLITE_ROW;
    if (ok) out.assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), sqlite3_column_bytes(s, 0));
    sqlite3_finalize(s);
    return ok;
  }
};

std::unique_ptr<Raw> RawFor(const std::string& kind, const Place& p) {
  if (kind == "postgres") return std::make_unique<RawPg>(p);
  if (kind == "mysql") return std::make_unique<RawMySQL>(p);
  return std::make_unique<RawSqlite>(p);
}

// The backend's Load; between loads (outside the timing) DecodeState of the
// bytes the Load reads, as the yardstick reads them from its equal table.
void BM_SqlBackendLoad(benchmark::State& st) {
  using Clock = std::chrono::steady_clock;
  const std::string kind = kKinds[st.range(0)];
  Place& p = AllPlaces().Get(kind);
  if (!p.ok) return st.SkipWithError("no server");
  const state::State& s = StateOf(static_cast<std::size_t>(st.range(1)));
  if (p.backend->Save(Ctx(), s)) return st.SkipWithError("save failed");
  std::string bytes;
  {
    auto raw = RawFor(kind, p);
    if (!raw->Write(state::EncodeState(s)) || !raw->Read(bytes)) return st.SkipWithError("yardstick failed");
  }
  double loadMs = 0, decodeMs = 0;
  // Each state is freed inside the time it belongs to, as a Load's caller
  // frees what it loaded.
  auto elapsed = [](Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
  };
  for (auto _ : st) {
    const auto start = Clock::now();
    {
      auto loaded = p.backend->Load(Ctx());
      if (!loaded.ok()) return st.SkipWithError("load failed");
      benchmark::DoNotOptimize(loaded->Resources.size());
    }
    loadMs += elapsed(start);
    st.PauseTiming();
    const auto decodeStart = Clock::now();
    {
      auto decoded = state::DecodeState(bytes);
      if (!decoded.ok()) return st.SkipWithError("decode failed");
      benchmark::DoNotOptimize(decoded->Resources.size());
    }
    decodeMs += elapsed(decodeStart);
    st.ResumeTiming();
  }
  st.counters["decode_ms"] = benchmark::Counter(decodeMs, benchmark::Counter::kAvgIterations);
  st.counters["transfer_ms"] = benchmark::Counter(loadMs - decodeMs, benchmark::Counter::kAvgIterations);
  st.SetLabel(kind);
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(state::EncodeState(s).size()));
}

void BM_SqlBackendClientWrite(benchmark::State& st) {
  const std::string kind = kKinds[st.range(0)];
  Place& p = AllPlaces().Get(kind);
  if (!p.ok) return st.SkipWithError("no server");
  const std::string json = state::EncodeState(StateOf(static_cast<std::size_t>(st.range(1))));
  auto raw = RawFor(kind, p);
  for (auto _ : st) {
    if (!raw->Write(json)) return st.SkipWithError("write failed");
  }
  st.SetLabel(kind);
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(json.size()));
}

void BM_SqlBackendClientRead(benchmark::State& st) {
  const std::string kind = kKinds[st.range(0)];
  Place& p = AllPlaces().Get(kind);
  if (!p.ok) return st.SkipWithError("no server");
  const std::string json = state::EncodeState(StateOf(static_cast<std::size_t>(st.range(1))));
  auto raw = RawFor(kind, p);
  if (!raw->Write(json)) return st.SkipWithError("write failed");
  std::string out;
  for (auto _ : st) {
    if (!raw->Read(out)) return st.SkipWithError("read failed");
    benchmark::DoNotOptimize(out.data());
  }
  st.SetLabel(kind);
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(json.size()));
}

// ---- the second yardstick: the server's own command-line client ----

// Runs `argv` (found on the PATH) with standard input from the file `input`
// and its output discarded; the wall time in milliseconds, negative when
// it fails.
double RunTimed(const std::vector<std::string>& argv, const std::string& input) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// `text` as a string literal of the kind's SQL: quotes doubled, and for
// MariaDB (whose literals read backslash escapes) backslashes doubled too.
std::string Literal(const std::string& kind, const std::string& text) {
  std::string out = "'";
  out.reserve(text.size() + text.size() / 16 + 2);
  for (char c : text) {
    if (c == '\'' || (c == '\\' && kind == "mysql")) out += c;
    out += c;
  }
  return out + "'";
}

// The client of a kind, logged in to the run's database, reading its
// statements from standard input; the yardstick's table is `yard`, as the
// bare program's.
struct Cli {
  std::vector<std::string> argv;
  std::string dir;  // the statement files
  double startup = 0;  // the best of five runs of a trivial statement

  Cli(const std::string& kind, const Place& p) {
    dir = (fs::temp_directory_path() / ("quodra_bench_cli_" + std::to_string(::getpid()))).string();
    fs::create_directories(dir);
    if (kind == "postgres") {
      ::setenv("PGPASSWORD", p.settings.at("password").as_string().c_str(), 1);
      argv = {"psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", p.settings.at("host").as_string(),
              "-p", std::to_string(p.settings.at("port").as_int()), "-U", p.settings.at("username").as_string(),
              "-d", p.database};
    } else if (kind == "mysql") {
      ::setenv("MYSQL_PWD", p.settings.at("password").as_string().c_str(), 1);
      argv = {"mariadb", "--no-defaults", "--protocol=TCP", "--max-allowed-packet=256M", "-N", "-B", "-r",
              "-h", p.settings.at("host").as_string(), "-P", std::to_string(p.settings.at("port").as_int()),
              "-u", p.settings.at("username").as_string(), p.database};
    } else {
      argv = {"sqlite3", p.file + ".yard"};
    }
    const std::string trivial = File("trivial.sql", "SELECT 1;\n");
    startup = -1;
    for (int i = 0; i < 5; ++i) {
      const double ms = RunTimed(argv, trivial);
      if (ms < 0) {
        startup = -1;
        return;
      }
      if (startup < 0 || ms < startup) startup = ms;
    }
  }
  ~Cli() { fs::remove_all(dir); }

  // Writes a statement file; its path.
  std::string File(const std::string& name, const std::string& text) const {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // The time of running the statements of `path`, start-up subtracted;
  // negative when the client fails.
  double Run(const std::string& path) const {
    const double ms = RunTimed(argv, path);
    return ms < 0 ? ms : std::max(ms - startup, 0.0);
  }
};

std::string CliWriteStatement(const std::string& kind, const std::string& json) {
  if (kind == "postgres") {
    return "INSERT INTO yard VALUES ('default', 1, 'l', " + Literal(kind, json) +
           ", now(), now()) ON CONFLICT (workspace) DO UPDATE SET state_data = EXCLUDED.state_data, "
           "updated_at = EXCLUDED.updated_at;\n";
  }
  if (kind == "mysql") {
    return "INSERT INTO yard (workspace, key_name, value) VALUES ('default', 'state', " + Literal(kind, json) +
           ") ON DUPLICATE KEY UPDATE value = VALUES(value), updated_at = NOW();\n";
  }
  return "INSERT INTO yard (value) VALUES (" + Literal(kind, json) + ");\n";
}

std::string CliReadStatement(const std::string& kind) {
  if (kind == "postgres") return "SELECT state_data, created_at, updated_at FROM yard WHERE workspace = 'default';\n";
  if (kind == "mysql") return "SELECT value, created_at, updated_at FROM yard WHERE workspace = 'default';\n";
  return "SELECT value FROM yard ORDER BY id DESC LIMIT 1;\n";
}

// Times the command-line client of `st`'s kind running the statement that
// `statement` makes of the state's text, after `prepare` (the yardstick
// table, set up through the C library) succeeded.
template <typename Prepare, typename Statement>
void TimeCli(benchmark::State& st, const char* file, Prepare prepare, Statement statement) {
  const std::string kind = kKinds[st.range(0)];
  Place& p = AllPlaces().Get(kind);
  if (!p.ok) return st.SkipWithError("no server");
  const std::string json = state::EncodeState(StateOf(static_cast<std::size_t>(st.range(1))));
  if (!prepare(*RawFor(kind, p), json)) return st.SkipWithError("write failed");
  Cli cli(kind, p);
  if (cli.startup < 0) return st.SkipWithError("no command-line client");
  const std::string path = cli.File(file, statement(kind, json));
  for (auto _ : st) {
    const double ms = cli.Run(path);
    if (ms < 0) return st.SkipWithError("command-line client failed");
    st.SetIterationTime(ms / 1000);
  }
  st.counters["startup_ms"] = cli.startup;
  st.SetLabel(kind);
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(json.size()));
}

void BM_SqlBackendCliWrite(benchmark::State& st) {
  TimeCli(
      st, "write.sql", [](Raw&, const std::string&) { return true; },  // the table only
      [](const std::string& kind, const std::string& json) { return CliWriteStatement(kind, json); });
}

void BM_SqlBackendCliRead(benchmark::State& st) {
  TimeCli(
      st, "read.sql", [](Raw& raw, const std::string& json) { return raw.Write(json); },
      [](const std::string& kind, const std::string&) { return CliReadStatement(kind); });
}

void BM_SqlBackendEncoding(benchmark::State& st) {
  bench::TimeEncoding(st, static_cast<std::size_t>(st.range(0)), st.range(1) != 0);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int kind = 0; kind < 3; ++kind) {
    for (int mb : {1, 10}) b->Args({kind, mb});
  }
  bench::WithBest(b)->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The command-line clients are timed by hand, start-up subtracted.
void CliSizes(benchmark::internal::Benchmark* b) {
  for (int kind = 0; kind < 3; ++kind) {
    for (int mb : {1, 10}) b->Args({kind, mb});
  }
  bench::WithBest(b)->Unit(benchmark::kMillisecond)->UseManualTime();
}

BENCHMARK(BM_SqlBackendSave)->Apply(Sizes);
BENCHMARK(BM_SqlBackendClientWrite)->Apply(Sizes);
BENCHMARK(BM_SqlBackendCliWrite)->Apply(CliSizes);
BENCHMARK(BM_SqlBackendLoad)->Apply(Sizes);
BENCHMARK(BM_SqlBackendClientRead)->Apply(Sizes);
BENCHMARK(BM_SqlBackendCliRead)->Apply(CliSizes);
// The shared document encoding's share: encode (range 1: 0) or decode (1).
BENCHMARK(BM_SqlBackendEncoding)->Apply([](benchmark::internal::Benchmark* b) {
  bench::WithBest(b->Args({1, 0})->Args({10, 0})->Args({1, 1})->Args({10, 1}))->Unit(benchmark::kMillisecond);
});

}  // namespace
}  // namespace quodra
