/*
 * Tests the SQLite state backend through its public calls, then checks the database file directly
 * with the sqlite3 C API. SetUp gives each test a fresh directory under the system temp path, and
 * TearDown removes it. Configured points a backend at s.db inside that directory. The tests cover
 * settings and their defaults, history rows where the newest row is current, reading a table with
 * fewer columns, round-trips of texts with escapes, lock exclusivity between two backends on one
 * file, and table names used as literal identifiers.
 */
#include "state/backends/sqlite_backend.h"

#include <sqlite3.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/sql_services.h"
#include "state/errors.h"

namespace quodra::state::backends {
namespace {

// Every backend call in these tests runs under the background context, with no deadline or
// cancellation.
base::Context Bg() { return base::Context::Background(); }

// The operation is fixed to "apply". An empty id is passed below to reach the check that requires
// an ID.
LockInfo Lk(std::string id, std::string who = "") {
  LockInfo info;
  info.ID = std::move(id);
  info.Operation = "apply";
  info.Who = std::move(who);
  return info;
}

class SQLiteBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / testing::sqlsvc::UniqueName("quodra_sqlite_");
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "s.db").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // emplace does not overwrite an existing key, so a caller's own database_url would win over
  // path_. A failed Configure is recorded with EXPECT, not ASSERT, so the backend is still
  // returned and the test goes on.
  std::unique_ptr<SQLiteBackend> Configured(base::Value::Map extra = {}) {
    auto b = NewSQLiteBackend();
    extra.emplace("database_url", path_);
    base::Error err = b->Configure(Bg(), extra);
    EXPECT_FALSE(err) << err.message();
    return b;
  }

  // Runs `sql` on the file directly; the first column of each row.
  std::vector<std::string> Raw(const std::string& sql) {
    // Opens a second connection of its own, so it sees only what the backend has written to the
    // file.
    sqlite3* db = nullptr;
    sqlite3_open(path_.c_str(), &db);
    std::vector<std::string> out;
    sqlite3_exec(
        db, sql.c_str(),
        [](void* p, int, char** v, char**) {
          // A NULL cell is recorded as the text "NULL", so that no row is lost from the count.
          static_cast<std::vector<std::string>*>(p)->push_back(v[0] != nullptr ? v[0] : "NULL");
          return 0;
        },
        &out, nullptr);
    sqlite3_close(db);
    return out;
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(SQLiteBackendTest, Settings) {
  struct Case {
    base::Value::Map settings;
    std::string error;  // empty: configures
    // The expected busy timeout when a case does not override it.
    std::int64_t busy = 5000;
  };
  const std::string p = (dir_ / "x.db").string();
  // An empty database_path falls back to database_url. An integer busy_timeout of 2000 is taken,
  // but 2000.0 as a double leaves the default of 5000. A path whose directory does not exist fails
  // when WAL mode is turned on.
  Case cases[] = {
      {{{"database_url", p}}, ""},
      {{{"database_path", ""}, {"database_url", p}}, ""},
      {{}, "failed to parse SQLite config: database_path or database_url is required"},
      {{{"database_path", p}, {"busy_timeout", 2000}}, "", 2000},
      {{{"database_path", p}, {"busy_timeout", 2000.0}}, "", 5000},
      {{{"database_path", (dir_ / "missing" / "x.db").string()}}, "failed to enable WAL mode: "},
  };
  for (auto& c : cases) {
    auto b = NewSQLiteBackend();
    base::Error err = b->Configure(Bg(), c.settings);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.message();
      // Every case that configures resolves to the same file p, and the table name defaults to
      // quodra_state.
      EXPECT_EQ(b->config()->DatabasePath, p);
      EXPECT_EQ(b->config()->BusyTimeout, c.busy);
      EXPECT_EQ(b->config()->TableName, "quodra_state");
    } else {
      ASSERT_TRUE(err);
      // The message is matched by prefix, so the WAL case only needs the fixed head before its
      // detail.
      EXPECT_TRUE(err.message().starts_with(c.error)) << err.message();
    }
  }
  // An unconfigured backend refuses Load and Lock with one message. Its Unlock still returns an
  // empty code, and its Close succeeds.
  auto fresh = NewSQLiteBackend();
  EXPECT_EQ(fresh->Load(Bg()).error().message(), "backend not configured");
  EXPECT_EQ(fresh->Lock(Bg(), Lk("a")).message(), "backend not configured");
  EXPECT_EQ(fresh->Unlock(Bg(), "a").code(), "");
  EXPECT_TRUE(fresh->Close().ok());
}

TEST_F(SQLiteBackendTest, HistoryNewestRowIsCurrent) {
  auto b = Configured();
  // On an empty file, Load gives a fresh state: version 1, serial 0, backend type "sqlite". Exists
  // stays false.
  auto fresh = b->Load(Bg());
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  EXPECT_EQ(fresh->Version, 1);
  EXPECT_EQ(fresh->Serial, 0);
  EXPECT_EQ(fresh->Backend.Type, "sqlite");
  EXPECT_FALSE(*b->Exists(Bg()));

  State s;
  s.Version = 1;
  s.Lineage = "l";
  s.Quodra = "0.1.2";
  s.Terraform = "1.5.0";
  s.Outputs["o"] = Output{base::Value("v"), "string", false, ""};
  s.Serial = 5;
  ASSERT_TRUE(b->Save(Bg(), s).ok());
  // Serial 3 is saved after serial 5, and Load returns 3. The newest row wins, not the highest
  // serial, and both rows remain (COUNT is 2).
  s.Serial = 3;
  ASSERT_TRUE(b->Save(Bg(), s).ok());
  auto back = b->Load(Bg());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Serial, 3);
  EXPECT_EQ(back->Terraform, "1.5.0");
  ASSERT_EQ(back->Outputs.count("o"), 1u);
  EXPECT_EQ(Raw("SELECT COUNT(*) FROM quodra_state"), std::vector<std::string>{"2"});
  EXPECT_TRUE(*b->Exists(Bg()));
  // After Delete, Load gives the fresh serial-0 state again.
  ASSERT_TRUE(b->Delete(Bg()).ok());
  EXPECT_EQ(b->Load(Bg())->Serial, 0);
}

TEST_F(SQLiteBackendTest, OldTableGainsOutputsAndVersionColumns) {
  // This table has no outputs or terraform_version column. Its row must still load, with no
  // outputs and an empty Terraform version.
  Raw("CREATE TABLE quodra_state (id INTEGER PRIMARY KEY AUTOINCREMENT, version INTEGER NOT NULL, "
      "serial INTEGER NOT NULL, lineage TEXT NOT NULL, quodra_version TEXT NOT NULL, resources TEXT "
      "NOT NULL, backend_config TEXT NOT NULL, created_at DATETIME NOT NULL, updated_at DATETIME NOT "
      "NULL, metadata TEXT NOT NULL)");
  Raw("INSERT INTO quodra_state (version, serial, lineage, quodra_version, resources, backend_config, "
      "created_at, updated_at, metadata) VALUES (1, 7, 'old', '0.1.0', '[]', "
      "'{\"type\":\"sqlite\",\"config\":{}}', '2025-01-02T03:04:05Z', '2025-01-02T03:04:05Z', '{}')");
  auto b = Configured();
  auto old = b->Load(Bg());
  ASSERT_TRUE(old.ok()) << old.error().message();
  EXPECT_EQ(old->Serial, 7);
  EXPECT_TRUE(old->Outputs.empty());
  EXPECT_EQ(old->Terraform, "");
}

// The saved document is cut into columns at its top-level members; texts
// whose closing quote follows backslashes or escaped quotes must not end a
// member early or late.
TEST_F(SQLiteBackendTest, ColumnsAreCutAfterEscapedTexts) {
  auto b = Configured();
  // Each text is put into every string field of the state, so that each column's cut point meets a
  // trailing backslash, an escaped quote or JSON punctuation inside a string.
  for (const std::string text : {"a\\", "\\\\", "q\"", "\\\"", "\"],{\"", "\\\\\"}"}) {
    State s;
    s.Version = 1;
    s.Serial = 2;
    s.Lineage = text;
    ResourceState r;
    r.Type = "t";
    r.Name = text;
    ResourceInstance inst;
    inst.Attributes = ValueMap{{text, base::Value(text)}};
    r.Instances.push_back(inst);
    s.Resources.push_back(r);
    s.Outputs[text] = Output{base::Value(text), "string", false, text};
    s.Backend.Type = text;
    s.Backend.Config = ValueMap{{"k", base::Value(text)}};
    s.Metadata[text] = base::Value(text);
    ASSERT_TRUE(b->Save(Bg(), s).ok()) << text;
    auto back = b->Load(Bg());
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().message();
    ASSERT_EQ(back->Resources.size(), 1u) << text;
    EXPECT_EQ(back->Resources[0].Name, text);
    EXPECT_EQ(back->Resources[0].Instances.at(0).Attributes->at(text), base::Value(text));
    EXPECT_EQ(back->Outputs.at(text).Description, text);
    EXPECT_EQ(back->Backend.Type, text);
    EXPECT_EQ(back->Metadata.at(text), base::Value(text));
    EXPECT_EQ(back->Lineage, text);
  }
}

TEST_F(SQLiteBackendTest, LockRefusesASecondHolderAndNamesTheFirst) {
  auto a = Configured();
  auto b = Configured();
  // Both backends share one file, so the second is refused whatever the id, even the holder's own
  // "A".
  LockInfo first = Lk("A", "alice@host");
  ASSERT_TRUE(a->Lock(Bg(), first).ok());
  for (const char* id : {"A", "B"}) {
    base::Error again = b->Lock(Bg(), Lk(id));
    EXPECT_TRUE(IsStateError(again, ErrStateLocked)) << again.message();
  }
  auto holder = b->LockHolder(Bg());
  ASSERT_TRUE(holder.ok() && holder->has_value());
  EXPECT_EQ((*holder)->Who, "alice@host");
  // A lock with an empty ID is refused with its own message, not as a locked state.
  EXPECT_EQ(b->Lock(Bg(), Lk("")).message(), "lock info and ID are required");
  // Unlock with a non-matching id succeeds but leaves lock A in place, as the next Lock shows.
  ASSERT_TRUE(b->Unlock(Bg(), "wrong").ok());
  EXPECT_TRUE(IsStateError(b->Lock(Bg(), Lk("B")), ErrStateLocked));
  ASSERT_TRUE(b->Unlock(Bg(), "A").ok());
  EXPECT_FALSE(b->LockHolder(Bg())->has_value());
  EXPECT_TRUE(b->Lock(Bg(), Lk("B")).ok());
}

TEST_F(SQLiteBackendTest, TableNamesAreTakenLiterally) {
  // A table name with a double quote, a semicolon and a comment marker, and a lock table name with
  // a backtick and a single quote. After Save, both exist under exactly these names and "keep" is
  // still present.
  const std::string evil = "st\"ate; DROP TABLE keep; --";
  Raw("CREATE TABLE keep (a)");
  auto b = Configured({{"table_name", evil}, {"lock_table", "lo`ck's"}});
  State s;
  s.Version = 1;
  s.Serial = 1;
  ASSERT_TRUE(b->Save(Bg(), s).ok());
  auto tables = Raw("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  EXPECT_NE(std::find(tables.begin(), tables.end(), evil), tables.end());
  EXPECT_NE(std::find(tables.begin(), tables.end(), "lo`ck's"), tables.end());
  EXPECT_NE(std::find(tables.begin(), tables.end(), "keep"), tables.end());
}

}  // namespace
}  // namespace quodra::state::backends
