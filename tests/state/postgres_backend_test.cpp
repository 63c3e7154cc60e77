/*
 * Tests for the PostgreSQL state backend. Configuration errors and defaults are read without a
 * server. State round trips, schema use, table validation, table naming and password handling run
 * against a scratch database. SettingsFor fills connection settings from the scratch server with
 * SSL turned off and merges overrides. The server tests configure a backend from those settings
 * and then inspect the database through a separate connection.
 */
#include "state/backends/postgres_backend.h"

#include <gtest/gtest.h>

#include "platform/sql_services.h"
#include "state/errors.h"

namespace quodra::state::backends {
namespace {

using testing::sqlsvc::ScratchDatabase;

base::Context Ctx() { return ScratchDatabase::Ctx(); }

// SSL is turned off in the base settings, and entries in extra overwrite any of them.
base::Value::Map SettingsFor(const ScratchDatabase& db, base::Value::Map extra = {}) {
  const auto& s = db.server();
  base::Value::Map m{{"host", s.host},         {"port", std::stoll(s.port)}, {"database", db.name()},
                     {"username", s.user},     {"password", s.password},     {"ssl_mode", "disable"}};
  for (auto& [k, v] : extra) m.insert_or_assign(k, v);
  return m;
}

TEST(PostgresBackendTest, SettingsWithoutAServer) {
  struct Case {
    base::Value::Map settings;
    std::string error;
  } cases[] = {
      {{{"username", "u"}}, "invalid PostgreSQL configuration: database name is required"},
      {{{"database", "d"}}, "invalid PostgreSQL configuration: username is required"},
  };
  // A Configure that fails on a missing name leaves the backend unconfigured, so Load still
  // answers BACKEND_NOT_CONFIGURED.
  for (auto& c : cases) {
    auto b = NewPostgresBackend();
    base::Error err = b->Configure(Ctx(), c.settings);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(b->Load(Ctx()).error().code(), "BACKEND_NOT_CONFIGURED");
  }
  // Defaults and number forms, read without connecting (nothing listens on port 1).
  struct PortCase {
    base::Value port;
    std::string expected;
  } ports[] = {{base::Value(5433.0), "5433"}, {base::Value(5433), "5433"}, {base::Value("5433"), "5432"}};
  // A numeric port, double or integer, becomes the text "5433"; a string port is ignored and the
  // default "5432" stays. The keyword list is read by position: host first, port second, sslmode
  // fifth with its default of prefer.
  for (auto& p : ports) {
    auto b = NewPostgresBackend();
    auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(1));
    (void)b->Configure(ctx, {{"database", "d"}, {"username", "u"}, {"port", p.port}});
    auto kw = b->ConnectionKeywords();
    EXPECT_EQ(kw[0], (std::pair<std::string, std::string>{"host", "localhost"}));
    EXPECT_EQ(kw[1].second, p.expected);
    EXPECT_EQ(kw[4], (std::pair<std::string, std::string>{"sslmode", "prefer"}));
    EXPECT_EQ(b->config()->Schema, "public");
    // With no password setting, the stored password stays null.
    EXPECT_EQ(b->config()->Password, nullptr);
  }
}

class PostgresBackendServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::sqlsvc::Postgres();
    QUODRA_REQUIRE_SQL_SERVER(server_, "PostgreSQL");
    db_ = std::make_unique<ScratchDatabase>(ScratchDatabase::Kind::Postgres, *server_);
  }
  std::optional<testing::sqlsvc::Server> server_;
  std::unique_ptr<ScratchDatabase> db_;
};

TEST_F(PostgresBackendServerTest, RowKeepsFirstCreatedAtAndSchemaIsUsed) {
  auto b = NewPostgresBackend();
  ::testing::internal::CaptureStdout();
  // Configuring reads the stored password once, which prints exactly one audit line.
  ASSERT_FALSE(b->Configure(Ctx(), SettingsFor(*db_, {{"schema", "ops"}})));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "AUDIT: SecureString accessed - Purpose: secure_string, Classification: secret, Count: 1\n");
  EXPECT_TRUE(IsStateError(b->Load(Ctx()).error(), ErrStateNotFound));
  EXPECT_FALSE(*b->Exists(Ctx()));
  // Deleting a state that does not exist succeeds here, unlike the MySQL backend, which reports
  // not found.
  EXPECT_TRUE(b->Delete(Ctx()).ok());

  State s;
  s.Version = 1;
  s.Serial = 1;
  s.Lineage = "l1";
  s.CreatedAt = base::Time::FromUnix(1700000000, 123456000);
  s.UpdatedAt = s.CreatedAt;
  ASSERT_TRUE(b->Save(Ctx(), s).ok());
  s.Serial = 2;
  s.Lineage = "l2";
  s.CreatedAt = base::Time::FromUnix(1800000000);
  s.UpdatedAt = base::Time::FromUnix(1800000001, 5000);
  // The second save rewrites the same row. Serial, Lineage and UpdatedAt follow it, while
  // CreatedAt keeps the first save's value of 1700000000 s plus 123456000 ns, sub-second part
  // included.
  ASSERT_TRUE(b->Save(Ctx(), s).ok());
  auto back = b->Load(Ctx());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Serial, 2);
  EXPECT_EQ(back->Lineage, "l2");
  EXPECT_EQ(back->CreatedAt, base::Time::FromUnix(1700000000, 123456000));
  EXPECT_EQ(back->UpdatedAt, base::Time::FromUnix(1800000001, 5000));
  auto conn = db_->Open();
  // The state table sits in the ops schema and holds a single row after two saves.
  auto rows = conn->QueryRow(Ctx(), "SELECT COUNT(*) FROM ops.quodra_state");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ((*rows)[0], "1");
  ASSERT_TRUE(b->Validate(Ctx()).ok());
  // Validation covers the lock table too: once that table is dropped, Validate names it together
  // with its schema.
  ASSERT_TRUE(conn->Exec(Ctx(), "DROP TABLE ops.quodra_locks").ok());
  EXPECT_EQ(b->Validate(Ctx()).message(), "table validation failed: lock table does not exist: ops.quodra_locks");
}

TEST_F(PostgresBackendServerTest, HostileTableNameMakesExactlyThatTable) {
  auto conn = db_->Open();
  ASSERT_TRUE(conn->Exec(Ctx(), "CREATE TABLE keep (a int)").ok());
  // The name contains a double quote, a single quote and SQL text. The checks below expect one
  // table with exactly this name and the keep table still present.
  const std::string evil = "st\"ate'; DROP TABLE keep; --";
  auto b = NewPostgresBackend();
  ::testing::internal::CaptureStdout();
  base::Error err = b->Configure(Ctx(), SettingsFor(*db_, {{"table_name", evil}}));
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.message();
  State s;
  s.Version = 1;
  ASSERT_TRUE(b->Save(Ctx(), s).ok());
  auto made = conn->QueryRow(Ctx(), "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = $1", {evil});
  EXPECT_EQ((*made)[0], "1");
  auto kept = conn->QueryRow(Ctx(), "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = 'keep'");
  EXPECT_EQ((*kept)[0], "1");
}

TEST_F(PostgresBackendServerTest, WrongPasswordIsNeverShown) {
  auto b = NewPostgresBackend();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  base::Error err = b->Configure(Ctx(), SettingsFor(*db_, {{"password", "Wr0ng-pass-77"}}));
  const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err);
  // Output is captured around the failure so that neither the message nor anything printed may
  // contain the wrong password.
  EXPECT_TRUE(err.message().starts_with("failed to connect to PostgreSQL: ")) << err.message();
  EXPECT_EQ(err.message().find("Wr0ng-pass-77"), std::string::npos);
  EXPECT_EQ(out.find("Wr0ng-pass-77"), std::string::npos);
}

}  // namespace
}  // namespace quodra::state::backends
