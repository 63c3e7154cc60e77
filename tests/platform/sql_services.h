// The database servers of the service-backed tests (started by
// scripts/test-services.sh), found through the environment, and scratch
// databases on them made through the SQL layer itself.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform/sql/sql.h"

namespace quodra::testing::sqlsvc {

// Connection details of one server, all as environment texts; the port stays text and each opener
// converts it its own way (OpenMySQL parses it, OpenPostgres passes it on).
struct Server {
  std::string host, port, user, password, database;
};

// Returns the variable's value, or `fallback` when it is unset or set to the empty text, so an
// empty variable counts as absent.
inline std::string Env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// QUODRA_TEST_<prefix>_HOST ... _DATABASE; nullopt without a host.
inline std::optional<Server> FromEnv(const std::string& prefix, const char* port, const char* user,
                                     const char* database) {
  // For example, prefix "PG" yields QUODRA_TEST_PG_HOST, QUODRA_TEST_PG_PORT and so on.
  const std::string p = "QUODRA_TEST_" + prefix + "_";
  // Only the host decides whether a server is present; every other field has a default, the
  // password defaulting to empty.
  if (Env((p + "HOST").c_str()).empty()) return std::nullopt;
  return Server{Env((p + "HOST").c_str()), Env((p + "PORT").c_str(), port), Env((p + "USER").c_str(), user),
                Env((p + "PASSWORD").c_str()), Env((p + "DATABASE").c_str(), database)};
}

inline std::optional<Server> Postgres() { return FromEnv("PG", "5432", "postgres", "postgres"); }
inline std::optional<Server> MySQL() { return FromEnv("MYSQL", "3306", "root", "quodra"); }

// Only the exact text "1" turns a missing server into a failure instead of a skip.
inline bool Required() { return Env("QUODRA_TEST_REQUIRE_SERVICES") == "1"; }

// Skips the test without the server (fails it when services are required).
#define QUODRA_REQUIRE_SQL_SERVER(server, name)                                               \
  do {                                                                                        \
    if (!(server)) {                                                                          \
      if (::quodra::testing::sqlsvc::Required()) {                                            \
        FAIL() << "no " name " test server (run scripts/test-services.sh)";                   \
      }                                                                                       \
      GTEST_SKIP() << "no " name " test server";                                              \
    }                                                                                         \
  } while (0)

// Joins the process id, a per-process counter and a random number below 1000000, so names differ
// across threads and across test processes running at once. The result goes unquoted into CREATE
// DATABASE, so the prefix must stay a plain lower-case identifier.
inline std::string UniqueName(const char* prefix) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return std::string(prefix) + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
         std::to_string(rd() % 1000000);
}

inline std::unique_ptr<platform::sql::DB> OpenPostgres(const Server& s, const std::string& database) {
  return platform::sql::OpenPostgres({{"host", s.host},
                                      {"port", s.port},
                                      {"user", s.user},
                                      {"password", s.password},
                                      {"dbname", database},
                                      {"sslmode", "disable"}});
}

inline std::unique_ptr<platform::sql::DB> OpenMySQL(const Server& s, const std::string& database) {
  platform::sql::MySQLParams p;
  p.host = s.host;
  // std::stoul throws on a port text that is not a number.
  p.port = static_cast<unsigned>(std::stoul(s.port));
  p.user = s.user;
  p.password = s.password;
  p.database = database;
  return platform::sql::OpenMySQL(p);
}

// A database of its own for one test, dropped when the object goes.
class ScratchDatabase {
 public:
  enum class Kind { Postgres, MySQL };
  // Creates the database at construction through a separate admin session. A failed CREATE is only
  // a non-fatal expectation, so the object is still built.
  ScratchDatabase(Kind kind, Server server) : kind_(kind), server_(std::move(server)) {
    name_ = UniqueName("quodra_s_");
    auto admin = Admin();
    auto made = admin->Exec(Ctx(), "CREATE DATABASE " + name_);
    EXPECT_TRUE(made.ok()) << made.error().message();
  }
  // Drops through a fresh admin session and ignores the outcome. The PostgreSQL form adds WITH
  // (FORCE) to end sessions still on the database; the MySQL form has no such clause.
  ~ScratchDatabase() {
    auto admin = Admin();
    const std::string drop = kind_ == Kind::Postgres ? "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"
                                                     : "DROP DATABASE IF EXISTS " + name_;
    (void)admin->Exec(Ctx(), drop);
  }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& name() const { return name_; }
  const Server& server() const { return server_; }
  // Each call opens a new DB handle on the scratch database, owned by the caller.
  std::unique_ptr<platform::sql::DB> Open() const {
    return kind_ == Kind::Postgres ? OpenPostgres(server_, name_) : OpenMySQL(server_, name_);
  }

  // Every admin statement gets a 60-second deadline on a fresh background context.
  static base::Context Ctx() {
    return base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  }

 private:
  // PostgreSQL must connect to an existing database, taken from the server's configured one; MySQL
  // connects with no database selected.
  std::unique_ptr<platform::sql::DB> Admin() const {
    return kind_ == Kind::Postgres ? OpenPostgres(server_, server_.database) : OpenMySQL(server_, "");
  }
  Kind kind_;
  Server server_;
  std::string name_;
};

}  // namespace quodra::testing::sqlsvc
