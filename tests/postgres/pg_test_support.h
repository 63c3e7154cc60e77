// The PostgreSQL server of the service-backed tests (started by
// scripts/test-services.sh), a database of its own for each test, and a
// direct libpq connection for checking what a test did.
#pragma once

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quodra::testing::pg {

// Where the test server listens and how the test role logs in.
struct Endpoint {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string database;  // the database to connect to for creating others
};

// The server named by QUODRA_TEST_PG_*; absent when QUODRA_TEST_PG_HOST is
// not set.
inline std::optional<Endpoint> TestServer() {
  auto env = [](const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr && *v != '\0' ? v : fallback);
  };
  if (env("QUODRA_TEST_PG_HOST", "").empty()) return std::nullopt;
  return Endpoint{env("QUODRA_TEST_PG_HOST", ""), env("QUODRA_TEST_PG_PORT", "5432"),
                  env("QUODRA_TEST_PG_USER", "postgres"), env("QUODRA_TEST_PG_PASSWORD", ""),
                  env("QUODRA_TEST_PG_DATABASE", "postgres")};
}

inline bool ServicesRequired() {
  const char* v = std::getenv("QUODRA_TEST_REQUIRE_SERVICES");
  return v != nullptr && std::string(v) == "1";
}

// Skips the test (fails it when services are required) without a server.
#define QUODRA_REQUIRE_PG_SERVER()                                                     \
  do {                                                                                 \
    if (!::quodra::testing::pg::TestServer()) {                                        \
      if (::quodra::testing::pg::ServicesRequired()) {                                 \
        FAIL() << "QUODRA_TEST_PG_HOST is not set (run scripts/test-services.sh)";     \
      }                                                                                \
      GTEST_SKIP() << "no PostgreSQL test server (QUODRA_TEST_PG_HOST is not set)";    \
    }                                                                                  \
  } while (0)

// One libpq session for checks. Failures are test failures.
class Connection {
 public:
  Connection(const Endpoint& ep, const std::string& database) {
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* values[] = {ep.host.c_str(), ep.port.c_str(), ep.user.c_str(),
                            ep.password.c_str(), database.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 0);
    if (PQstatus(conn_) != CONNECTION_OK) {
      ADD_FAILURE() << "cannot connect to " << database << ": " << PQerrorMessage(conn_);
    } else {
      PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    }
  }
  ~Connection() { PQfinish(conn_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs `sql`; its rows as texts ("NULL" for a null cell). Records a test
  // failure and returns no rows when the statement fails.
  std::vector<std::vector<std::string>> Query(const std::string& sql,
                                              const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    PGresult* res = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0);
    std::vector<std::vector<std::string>> rows;
    auto status = PQresultStatus(res);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      ADD_FAILURE() << sql << ": " << PQresultErrorMessage(res);
    } else {
      for (int r = 0; r < PQntuples(res); ++r) {
        std::vector<std::string> row;
        for (int c = 0; c < PQnfields(res); ++c) {
          row.push_back(PQgetisnull(res, r, c) ? "NULL" : PQgetvalue(res, r, c));
        }
        rows.push_back(std::move(row));
      }
    }
    PQclear(res);
    return rows;
  }
  // The single value of a one-row, one-column query.
  std::string Value(const std::string& sql, const std::vector<std::string>& params = {}) {
    auto rows = Query(sql, params);
    if (rows.size() != 1 || rows[0].size() != 1) {
      ADD_FAILURE() << sql << ": expected one value, got " << rows.size() << " rows";
      return "";
    }
    return rows[0][0];
  }
  void Exec(const std::string& sql) { Query(sql); }

 private:
  PGconn* conn_ = nullptr;
};

// A database created for one test and dropped (with any sessions still on
// it) when the object goes, so tests may run in parallel.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(Endpoint ep) : ep_(std::move(ep)) {
    static std::atomic<int> counter{0};
    std::random_device rd;
    name_ = "quodra_t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
            std::to_string(rd() % 1000000);
    Connection admin(ep_, ep_.database);
    admin.Exec("CREATE DATABASE " + name_);
  }
  ~ScratchDatabase() {
    Connection admin(ep_, ep_.database);
    admin.Exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& name() const { return name_; }
  const Endpoint& endpoint() const { return ep_; }
  std::unique_ptr<Connection> Connect() const { return std::make_unique<Connection>(ep_, name_); }

 private:
  Endpoint ep_;
  std::string name_;
};

// A project file for `db`: a postgres provider block logging in as the test
// role, followed by `resources`.
inline std::string ProjectFor(const ScratchDatabase& db, const std::string& resources) {
  const Endpoint& ep = db.endpoint();
  return "provider \"postgres\" \"main\" {\n  host = \"" + ep.host + "\"\n  port = " + ep.port +
         "\n  database = \"" + db.name() + "\"\n  username = \"" + ep.user + "\"\n  password = \"" +
         ep.password + "\"\n  sslmode = \"disable\"\n}\n" + resources;
}

}  // namespace quodra::testing::pg
