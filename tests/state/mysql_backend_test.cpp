/*
 * Tests for the MySQL state backend. The first group needs no server and covers settings parsing,
 * refused settings and calls made before Configure. The second group runs against a scratch
 * database on a live server and covers save, load, delete, locking, table naming and password
 * handling. SettingsFor builds connection settings from the scratch server and merges
 * test-specific overrides. The fixture's Configured helper turns those settings into a configured
 * backend, and SetUp builds a new ScratchDatabase object for each test.
 */
#include "state/backends/mysql_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sql_services.h"
#include "state/errors.h"

namespace quodra::state::backends {
namespace {

using testing::sqlsvc::ScratchDatabase;

base::Context Ctx() { return ScratchDatabase::Ctx(); }

LockInfo Named(std::string id) {
  LockInfo info;
  info.ID = std::move(id);
  return info;
}

// The server description keeps the port as text, so it is parsed to an integer here; a string port
// would be ignored by the backend. Entries in extra replace the matching defaults, such as a wrong
// password.
base::Value::Map SettingsFor(const ScratchDatabase& db, base::Value::Map extra = {}) {
  const auto& s = db.server();
  base::Value::Map m{{"host", s.host},     {"port", std::stoll(s.port)}, {"database", db.name()},
                     {"username", s.user}, {"password", s.password}};
  for (auto& [k, v] : extra) m.insert_or_assign(k, v);
  return m;
}

TEST(MySQLBackendTest, SettingsWithoutAServer) {
  // A 1 ms deadline makes any connection attempt end at once. The results of Configure are
  // discarded because these checks read only the parsed config, which is filled in even when
  // connecting fails.
  auto quick = [] { return base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(1)); };
  {
    auto b = NewMySQLBackend();
    (void)b->Configure(quick(), {});
    const MySQLConfig& c = *b->config();
    EXPECT_EQ(c.Host, "localhost");
    EXPECT_EQ(c.Port, 3306);
    EXPECT_EQ(c.Username, "quodra");
    EXPECT_EQ(c.Database, "quodra");
    EXPECT_EQ(c.Password, "");
    EXPECT_EQ(c.ConnTimeout, 30);
    EXPECT_EQ(c.MaxConns, 10);
    EXPECT_EQ(c.MaxIdleConns, 2);
  }
  // Only a numeric port is taken: 3307.0 becomes 3307, while the string "3307" is ignored and the
  // default 3306 remains.
  for (auto [port, expected] : {std::pair{base::Value(3307.0), 3307}, {base::Value("3307"), 3306}}) {
    auto b = NewMySQLBackend();
    (void)b->Configure(quick(), {{"port", port}});
    EXPECT_EQ(b->config()->Port, expected);
  }
  // A charset or collation carrying SQL punctuation is rejected with its own error code, and so is
  // an empty charset.
  struct Case {
    const char* key;
    const char* value;
    const char* code;
  } bad[] = {{"charset", "utf8mb4; DROP TABLE x", "INVALID_CHARSET"},
             {"collation", "x' OR '1", "INVALID_COLLATION"},
             {"charset", "", "INVALID_CHARSET"}};
  for (const auto& c : bad) {
    auto b = NewMySQLBackend();
    base::Error err = b->Configure(quick(), {{c.key, c.value}});
    EXPECT_EQ(err.code(), c.code) << err.message();
  }
  // A backend that was never configured refuses lock, unlock and health calls with the
  // not-configured error.
  auto b = NewMySQLBackend();
  EXPECT_EQ(b->Lock(quick(), LockInfo{}).message(), "backend not configured");
  EXPECT_EQ(b->Lock(quick(), LockInfo{}).code(), "");
  EXPECT_EQ(b->Unlock(quick(), "x").code(), "BACKEND_NOT_CONFIGURED");
  EXPECT_EQ(b->Health().message(), "backend not configured");
}

class MySQLBackendServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::sqlsvc::MySQL();
    QUODRA_REQUIRE_SQL_SERVER(server_, "MySQL");
    db_ = std::make_unique<ScratchDatabase>(ScratchDatabase::Kind::MySQL, *server_);
  }
  // EXPECT_FALSE is non-fatal, so a failed Configure is reported and the backend is still returned
  // to the test.
  std::unique_ptr<MySQLBackend> Configured(base::Value::Map extra = {}) {
    auto b = NewMySQLBackend();
    base::Error err = b->Configure(Ctx(), SettingsFor(*db_, std::move(extra)));
    EXPECT_FALSE(err) << err.message();
    return b;
  }
  std::optional<testing::sqlsvc::Server> server_;
  std::unique_ptr<ScratchDatabase> db_;
};

TEST_F(MySQLBackendServerTest, EveryOperationUsesTheDefaultWorkspace) {
  auto b = Configured();
  // A fresh database holds no state: Load and Delete report not found and Exists is false.
  EXPECT_TRUE(IsStateError(b->Load(Ctx()).error(), ErrStateNotFound));
  EXPECT_TRUE(IsStateError(b->Delete(Ctx()), ErrStateNotFound));
  EXPECT_FALSE(*b->Exists(Ctx()));
  State s;
  s.Version = 1;
  s.Serial = 4;
  s.Metadata["workspace"] = base::Value("prod");
  // Over the 64 KB of a TEXT column.
  s.Metadata["padding"] = base::Value(std::string(200 * 1024, 'p'));
  // The round trip below checks that all 204800 bytes come back.
  ASSERT_TRUE(b->Save(Ctx(), s).ok());
  auto back = b->Load(Ctx());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Serial, 4);
  EXPECT_EQ(back->Metadata["padding"].as_string().size(), 200u * 1024u);
  auto conn = db_->Open();
  // The metadata says "prod", yet the row's workspace column is "default", so the metadata does
  // not choose the row.
  auto ws = conn->QueryRow(Ctx(), "SELECT workspace FROM quodra_state");
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  EXPECT_EQ((*ws)[0], "default");
  EXPECT_TRUE(*b->Exists(Ctx()));
  // Past the server's max_allowed_packet (64 MB on the test server).
  s.Metadata["padding"] = base::Value(std::string(65 * 1024 * 1024, 'p'));
  // The oversized save fails with the server's packet-limit error, and the Load that follows still
  // shows the earlier 200 KiB state.
  base::Error tooBig = b->Save(Ctx(), s);
  EXPECT_THAT(tooBig.message(), ::testing::HasSubstr("max_allowed_packet")) << tooBig.message();
  EXPECT_EQ(b->Load(Ctx())->Metadata["padding"].as_string().size(), 200u * 1024u);
  ASSERT_TRUE(b->Delete(Ctx()).ok());
  EXPECT_FALSE(*b->Exists(Ctx()));
}

TEST_F(MySQLBackendServerTest, LockIsExclusiveAcrossIds) {
  auto a = Configured();
  auto b = Configured();
  LockInfo first;
  first.ID = "A";
  first.Info = "apply run";
  ASSERT_TRUE(a->Lock(Ctx(), first).ok());
  // While A holds the lock, a second instance cannot take it, whether it asks with the same ID or
  // a different one.
  for (const char* id : {"A", "B"}) {
    LockInfo again;
    again.ID = id;
    base::Error err = b->Lock(Ctx(), again);
    EXPECT_TRUE(IsStateError(err, ErrStateLocked)) << err.message();
  }
  auto holder = b->LockHolder(Ctx());
  ASSERT_TRUE(holder.ok() && holder->has_value());
  EXPECT_EQ((*holder)->ID, "A");
  EXPECT_EQ((*holder)->Info, "apply run");
  // Unlocking with an ID that does not hold the lock returns success but leaves A's lock in place,
  // as the refused lock for C shows; only unlocking with A frees it.
  ASSERT_TRUE(b->Unlock(Ctx(), "B").ok());
  EXPECT_TRUE(IsStateError(b->Lock(Ctx(), Named("C")), ErrStateLocked));
  ASSERT_TRUE(b->Unlock(Ctx(), "A").ok());
  EXPECT_TRUE(b->Lock(Ctx(), Named("C")).ok());
  EXPECT_TRUE(b->Validate(Ctx()).ok());
}

TEST_F(MySQLBackendServerTest, HostileTableNameAndWrongPassword) {
  auto conn = db_->Open();
  ASSERT_TRUE(conn->Exec(Ctx(), "CREATE TABLE keep (a int)").ok());
  const std::string evil = "st`ate'; DROP TABLE keep; --";
  auto b = Configured({{"table_name", evil}});
  State s;
  s.Version = 1;
  ASSERT_TRUE(b->Save(Ctx(), s).ok());
  auto tables = conn->Query(Ctx(), "SELECT table_name FROM information_schema.tables WHERE table_schema = ?", {db_->name()});
  ASSERT_TRUE(tables.ok());
  int found = 0;
  // Each row adds 1 for the exact odd name and 1 for keep, so 2 means the backend made a table
  // with exactly that name and keep survived.
  for (const auto& r : tables->rows) found += (r[0] == evil) + (r[0] == "keep");
  EXPECT_EQ(found, 2);

  auto wrong = NewMySQLBackend();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  base::Error err = wrong->Configure(Ctx(), SettingsFor(*db_, {{"password", "Wr0ng-pass-77"}}));
  const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err);
  // The message starts with the ping failure and the server's error number, and the wrong password
  // appears neither in it nor in the captured output.
  EXPECT_TRUE(err.message().starts_with("failed to ping MySQL: Error 1045")) << err.message();
  EXPECT_EQ(err.message().find("Wr0ng-pass-77"), std::string::npos);
  EXPECT_EQ(out.find("Wr0ng-pass-77"), std::string::npos);
}

}  // namespace
}  // namespace quodra::state::backends
