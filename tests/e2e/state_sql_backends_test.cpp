// The `state` commands through the real binary over the SQL state backends
// (SQLite always; PostgreSQL and MySQL when their test servers run), each
// chosen by a tool configuration.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sql_services.h"
#include "state/state_json.h"
#include "support/process.h"
#include "support/state_backend_e2e.h"

namespace quodra {
namespace {

using ::testing::HasSubstr;
using testing::sqlsvc::ScratchDatabase;

// Four hundred resources take the encoded state past the 64 KiB asserted in the first test.
constexpr int kResources = 400;

// Uses the scratch database's context for the test's own direct queries.
base::Context Ctx() { return ScratchDatabase::Ctx(); }

// A local state of kResources tables (well over 64 KB) with outputs.
state::State BigLocalState() {
  state::State s = testing::LocalTableState(kResources, "accept-lineage", 200);
  // Adds an output so the test can check that outputs, not only resources, survive the backup,
  // restore and edit cycle.
  s.Outputs["endpoint"] = state::Output{base::Value("db:5432"), "string", false, ""};
  return s;
}

// Runs once each for "sqlite", "postgres" and "mysql". The server kinds create a scratch database
// per test, or skip the test when no server is available.
class StateSqlBackendsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string kind = GetParam();
    if (kind == "sqlite") {
      // SQLite needs only a file in the work directory and has no password, so password_ stays
      // empty and Run skips its leak check.
      settings_ = {{"database_path", In("state.db")}};
      database_ = {{"type", "sqlite"}, {"url", In("state.db")}};
      return;
    }
    auto server = kind == "postgres" ? testing::sqlsvc::Postgres() : testing::sqlsvc::MySQL();
    if (!server) {
      // When servers are declared required, a missing server fails the test instead of skipping
      // it.
      if (testing::sqlsvc::Required()) FAIL() << "no " << kind << " test server";
      GTEST_SKIP() << "no " << kind << " test server";
    }
    // The scratch database is owned by the fixture, and its name goes into both maps below.
    db_ = std::make_unique<ScratchDatabase>(
        kind == "postgres" ? ScratchDatabase::Kind::Postgres : ScratchDatabase::Kind::MySQL, *server);
    password_ = server->password;
    // settings_ is the state backend's own configuration. database_ is the tool's database
    // section, which uses other key names ("name" instead of "database", "sslmode" instead of
    // "ssl_mode").
    settings_ = {{"host", server->host},     {"port", std::stoll(server->port)},
                 {"database", db_->name()},  {"username", server->user},
                 {"password", server->password}};
    // The state settings get ssl_mode only for PostgreSQL, while the database section below always
    // carries sslmode "disable".
    if (kind == "postgres") settings_.emplace("ssl_mode", "disable");
    database_ = {{"type", kind},          {"host", server->host},         {"port", std::stoll(server->port)},
                 {"name", db_->name()},   {"username", server->user},     {"password", server->password},
                 {"sslmode", "disable"}};
  }

  std::string In(const std::string& name) const { return dir_.In(name); }

  // Writes quodra.json choosing this kind, with `stateConfig` as state.config.
  void WriteToolConfig(base::Value::Map stateConfig = {}, base::Value::Map database = {}) {
    // The overrides are merged over database_ with insert_or_assign, so a caller can replace a
    // single key, such as the password in WrongPasswordIsNotShown.
    base::Value::Map db = database_;
    for (auto& [k, v] : database) db.insert_or_assign(k, v);
    dir_.WriteToolConfig(GetParam(), stateConfig, {{"database", db}});
  }

  testing::RunResult Run(std::vector<std::string> args) {
    auto r = testing::RunQuodra(args, dir_.options());
    // The password check runs only for the server kinds, because SQLite leaves password_ empty.
    if (!password_.empty()) {
      EXPECT_EQ(r.out.find(password_), std::string::npos) << "password on stdout";
      EXPECT_EQ(r.err.find(password_), std::string::npos) << "password on stderr";
    }
    return r;
  }

  // The stored document, read through the backend itself.
  state::State Stored(base::Value::Map extra = {}) {
    // Extra settings override the stored ones. For example, the hostile-name test passes the same
    // table_name that the binary was given.
    base::Value::Map s = settings_;
    for (auto& [k, v] : extra) s.insert_or_assign(k, v);
    return testing::LoadStoredState(GetParam(), s);
  }

  testing::StateRunFn Runner() {
    return [this](std::vector<std::string> args) { return Run(std::move(args)); };
  }

  testing::StateWorkDir dir_;
  std::unique_ptr<ScratchDatabase> db_;
  base::Value::Map settings_, database_;
  std::string password_;
};

TEST_P(StateSqlBackendsTest, LocalBackupRestoredListedAndEdited) {
  const state::State local = BigLocalState();
  // Asserts that the encoded state is larger than 65,536 bytes.
  ASSERT_GT(state::EncodeState(local, 2).size(), 64u * 1024u);
  WriteToolConfig();
  const auto stored = [this] { return Stored(); };
  // states.edited is the stored document after the helper's edit. Its outputs are checked next.
  const auto states = testing::BackupRestoreListAndRemove(dir_, local, Runner(), stored);
  if (HasFailure()) return;
  ASSERT_EQ(states.edited.Outputs.count("endpoint"), 1u);
  EXPECT_EQ(states.edited.Outputs.at("endpoint").Value, base::Value("db:5432"));

  // No callback is passed here, so only the refusal text is checked while the first rm waits.
  const std::string refusal = testing::SecondRemoveRefusedWhileFirstWaits(dir_, Runner(), stored);
  EXPECT_THAT(refusal, HasSubstr("state is locked: table "));
  EXPECT_THAT(refusal, HasSubstr("quodra_locks"));
  // After both removes, the stored resource count still equals the edited one.
  EXPECT_EQ(Stored().Resources.size(), states.edited.Resources.size());
}

TEST_P(StateSqlBackendsTest, HostileTableNameIsJustAName) {
  // The name contains the identifier quote of each dialect (a backtick for MySQL, a double quote
  // otherwise), a string quote, a second statement and a comment marker.
  const std::string evil = GetParam() == "mysql" ? "st`ate'; DROP TABLE keep; --" : "st\"ate'; DROP TABLE keep; --";
  if (GetParam() == "sqlite") {
    auto db = platform::sql::OpenSQLite({.path = In("state.db")});
    // The table "keep" exists before the restore, so if it is still listed afterwards, the name
    // was not run as a statement.
    ASSERT_TRUE(db->Exec(Ctx(), "CREATE TABLE keep (a INTEGER)").ok());
  } else {
    ASSERT_TRUE(db_->Open()->Exec(Ctx(), "CREATE TABLE keep (a INTEGER)").ok());
  }
  // The backup is taken from a local state before table_name is configured, and its id is then
  // restored into the backend.
  const std::string id = dir_.BackupLocalState(BigLocalState(), Runner());
  ASSERT_FALSE(id.empty());
  WriteToolConfig({{"table_name", evil}});
  auto restored = Run({"state", "restore", id, "--force", "-c", "quodra.json"});
  ASSERT_EQ(restored.exitCode, 0) << restored.out << restored.err;
  // Reading through the backend with the same hostile table name returns all 400 resources.
  EXPECT_EQ(Stored({{"table_name", evil}}).Resources.size(), static_cast<std::size_t>(kResources));

  // Lists the tables in each dialect's catalog: sqlite_master for SQLite, the public schema for
  // PostgreSQL, and the current database for MySQL.
  const std::string tables = GetParam() == "sqlite"
                                 ? "SELECT name FROM sqlite_master WHERE type = 'table'"
                                 : GetParam() == "postgres"
                                       ? "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public'"
                                       : "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE()";
  auto db = GetParam() == "sqlite" ? platform::sql::OpenSQLite({.path = In("state.db")}) : db_->Open();
  auto rows = db->Query(Ctx(), tables);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  std::vector<std::string> names;
  // A null cell becomes an empty name instead of being skipped.
  for (const auto& r : rows->rows) names.push_back(r[0].value_or(""));
  // The hostile string appears as one whole table name, and "keep" is still listed next to it.
  EXPECT_THAT(names, ::testing::Contains(evil));
  EXPECT_THAT(names, ::testing::Contains("keep"));
}

TEST_P(StateSqlBackendsTest, WrongPasswordIsNotShown) {
  if (GetParam() == "sqlite") GTEST_SKIP() << "SQLite has no password";
  // The wrong password is built around the first six characters of the real one. Only the database
  // section gets it; the state settings keep the correct password.
  const std::string wrong = "Wr0ng-" + password_.substr(0, 6) + "-pw";
  WriteToolConfig({}, {{"password", wrong}});
  auto r = Run({"state", "list", "-c", "quodra.json"});
  // The run fails with exit code 1, and the wrong password must appear in neither stream.
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(r.out.find(wrong), std::string::npos);
  EXPECT_EQ(r.err.find(wrong), std::string::npos);
}

// The parameter string becomes the test name suffix.
INSTANTIATE_TEST_SUITE_P(Kinds, StateSqlBackendsTest, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quodra
