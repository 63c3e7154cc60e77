// The `state` commands through the real binary over the SQL state backends
// (SQLite always; PostgreSQL and MySQL when their test servers run), each
// chosen by a tool configuration.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "platform/sql_services.h"
#include "state/backend.h"
#include "state/state_json.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/run_log_output.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::sqlsvc::ScratchDatabase;

constexpr int kResources = 400;

base::Context Ctx() { return ScratchDatabase::Ctx(); }

// A local state of kResources tables (well over 64 KB) with outputs.
state::State BigLocalState() {
  state::State s;
  s.Version = 1;
  s.Serial = 7;
  s.Lineage = "accept-lineage";
  s.Quodra = "0.1.2-beta";
  for (int i = 0; i < kResources; ++i) {
    state::ResourceState r;
    r.Type = "postgres_table";
    r.Name = "table_" + std::to_string(i);
    r.Provider = "postgres";
    r.Mode = "managed";
    r.Pattern = "create";
    state::ResourceInstance inst;
    inst.Status = "created";
    inst.Attributes = state::ValueMap{{"name", base::Value(r.Name)},
                                      {"comment", base::Value(std::string(200, 'c'))}};
    r.Instances.push_back(inst);
    s.Resources.push_back(r);
  }
  s.Outputs["endpoint"] = state::Output{base::Value("db:5432"), "string", false, ""};
  s.Backend.Type = "local";
  return s;
}

class StateSqlBackendsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() / "work/.quodra");
    options_.cwd = (root_.path() / "work").string();
    const std::string kind = GetParam();
    if (kind == "sqlite") {
      settings_ = {{"database_path", In("state.db")}};
      database_ = {{"type", "sqlite"}, {"url", In("state.db")}};
      return;
    }
    auto server = kind == "postgres" ? testing::sqlsvc::Postgres() : testing::sqlsvc::MySQL();
    if (!server) {
      if (testing::sqlsvc::Required()) FAIL() << "no " << kind << " test server";
      GTEST_SKIP() << "no " << kind << " test server";
    }
    db_ = std::make_unique<ScratchDatabase>(
        kind == "postgres" ? ScratchDatabase::Kind::Postgres : ScratchDatabase::Kind::MySQL, *server);
    password_ = server->password;
    settings_ = {{"host", server->host},     {"port", std::stoll(server->port)},
                 {"database", db_->name()},  {"username", server->user},
                 {"password", server->password}};
    if (kind == "postgres") settings_.emplace("ssl_mode", "disable");
    database_ = {{"type", kind},          {"host", server->host},         {"port", std::stoll(server->port)},
                 {"name", db_->name()},   {"username", server->user},     {"password", server->password},
                 {"sslmode", "disable"}};
  }

  std::string In(const std::string& name) const { return (root_.path() / "work" / name).string(); }

  // Writes quodra.json choosing this kind, with `stateConfig` as state.config.
  void WriteToolConfig(base::Value::Map stateConfig = {}, base::Value::Map database = {}) {
    base::Value::Map db = database_;
    for (auto& [k, v] : database) db.insert_or_assign(k, v);
    base::Value::Map cfg{{"database", db},
                         {"state", base::Value::Map{{"backend", GetParam()}, {"config", stateConfig}}}};
    ASSERT_FALSE(base::WriteFileAtomic(In("quodra.json"), base::WriteJSON(base::Value(cfg))));
  }

  testing::RunResult Run(std::vector<std::string> args, const std::string& stdinText = "") {
    testing::RunOptions o = options_;
    o.stdinText = stdinText;
    auto r = testing::RunQuodra(args, o);
    if (!password_.empty()) {
      EXPECT_EQ(r.out.find(password_), std::string::npos) << "password on stdout";
      EXPECT_EQ(r.err.find(password_), std::string::npos) << "password on stderr";
    }
    return r;
  }

  // The stored document, read through the backend itself.
  state::State Stored(base::Value::Map extra = {}) {
    auto b = state::CreateBackend(GetParam());
    base::Value::Map s = settings_;
    for (auto& [k, v] : extra) s.insert_or_assign(k, v);
    ::testing::internal::CaptureStdout();
    base::Error err = (*b)->Configure(Ctx(), s);
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(err) << err.message();
    auto loaded = (*b)->Load(Ctx());
    EXPECT_TRUE(loaded.ok()) << loaded.error().message();
    return loaded.ok() ? *loaded : state::State{};
  }

  testing::TempDir root_;
  testing::RunOptions options_;
  std::unique_ptr<ScratchDatabase> db_;
  base::Value::Map settings_, database_;
  std::string password_;
};

TEST_P(StateSqlBackendsTest, LocalBackupRestoredListedAndEdited) {
  const std::string local = state::EncodeState(BigLocalState(), 2);
  ASSERT_GT(local.size(), 64u * 1024u);
  ASSERT_FALSE(base::WriteFileAtomic(In(".quodra/terraform.tfstate"), local));
  auto backup = Run({"state", "backup"});
  ASSERT_EQ(backup.exitCode, 0) << backup.out << backup.err;
  std::string id;
  for (const auto& e : fs::directory_iterator(root_.path() / "work/.quodra/backups")) id = e.path().stem().string();
  ASSERT_FALSE(id.empty());

  WriteToolConfig();
  auto restored = Run({"state", "restore", id, "--force", "-c", "quodra.json"});
  ASSERT_EQ(restored.exitCode, 0) << restored.out << restored.err;
  auto list = Run({"state", "list", "-c", "quodra.json", "--format", "yaml"});
  ASSERT_EQ(list.exitCode, 0) << list.out << list.err;
  const std::string names = testing::WithoutRecords(list.out);
  for (int i = 0; i < kResources; ++i) {
    ASSERT_THAT(names, HasSubstr("postgres_table.table_" + std::to_string(i) + "\n"));
  }
  const state::State before = Stored();
  ASSERT_EQ(before.Resources.size(), static_cast<std::size_t>(kResources));

  auto rm = Run({"state", "rm", "--force", "-c", "quodra.json", "postgres_table.table_17"});
  ASSERT_EQ(rm.exitCode, 0) << rm.out << rm.err;
  const state::State after = Stored();
  EXPECT_EQ(after.Serial, before.Serial + 1);
  EXPECT_EQ(after.Resources.size(), static_cast<std::size_t>(kResources - 1));
  ASSERT_EQ(after.Outputs.count("endpoint"), 1u);
  EXPECT_EQ(after.Outputs.at("endpoint").Value, base::Value("db:5432"));

  // While one rm waits at its prompt, another fails naming the lock; the
  // first, refused, changes nothing.
  testing::RunOptions o = options_;
  o.keepStdinOpen = true;
  testing::Child first(testing::BuiltProgram("quodra"),
                       {"state", "rm", "-c", "quodra.json", "postgres_table.table_18"}, o);
  ASSERT_TRUE(first.WaitForOutput("Do you want to proceed? (yes/no) [no]: ", std::chrono::seconds(60)));
  auto second = Run({"state", "rm", "--force", "-c", "quodra.json", "postgres_table.table_19"});
  EXPECT_EQ(second.exitCode, 1);
  const std::string refusal = testing::ApplicationError(second.out);
  EXPECT_THAT(refusal, HasSubstr("state is locked: table "));
  EXPECT_THAT(refusal, HasSubstr("quodra_locks"));
  first.WriteStdin("no\n");
  auto firstDone = first.Wait();
  EXPECT_EQ(firstDone.exitCode, 1) << firstDone.out;
  const state::State unchanged = Stored();
  EXPECT_EQ(unchanged.Serial, after.Serial);
  EXPECT_EQ(unchanged.Resources.size(), after.Resources.size());
}

TEST_P(StateSqlBackendsTest, HostileTableNameIsJustAName) {
  const std::string evil = GetParam() == "mysql" ? "st`ate'; DROP TABLE keep; --" : "st\"ate'; DROP TABLE keep; --";
  if (GetParam() == "sqlite") {
    auto db = platform::sql::OpenSQLite({.path = In("state.db")});
    ASSERT_TRUE(db->Exec(Ctx(), "CREATE TABLE keep (a INTEGER)").ok());
  } else {
    ASSERT_TRUE(db_->Open()->Exec(Ctx(), "CREATE TABLE keep (a INTEGER)").ok());
  }
  ASSERT_FALSE(base::WriteFileAtomic(In(".quodra/terraform.tfstate"), state::EncodeState(BigLocalState(), 2)));
  auto backup = Run({"state", "backup"});
  ASSERT_EQ(backup.exitCode, 0);
  std::string id;
  for (const auto& e : fs::directory_iterator(root_.path() / "work/.quodra/backups")) id = e.path().stem().string();
  WriteToolConfig({{"table_name", evil}});
  auto restored = Run({"state", "restore", id, "--force", "-c", "quodra.json"});
  ASSERT_EQ(restored.exitCode, 0) << restored.out << restored.err;
  EXPECT_EQ(Stored({{"table_name", evil}}).Resources.size(), static_cast<std::size_t>(kResources));

  const std::string tables = GetParam() == "sqlite"
                                 ? "SELECT name FROM sqlite_master WHERE type = 'table'"
                                 : GetParam() == "postgres"
                                       ? "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public'"
                                       : "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE()";
  auto db = GetParam() == "sqlite" ? platform::sql::OpenSQLite({.path = In("state.db")}) : db_->Open();
  auto rows = db->Query(Ctx(), tables);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  std::vector<std::string> names;
  for (const auto& r : rows->rows) names.push_back(r[0].value_or(""));
  EXPECT_THAT(names, ::testing::Contains(evil));
  EXPECT_THAT(names, ::testing::Contains("keep"));
}

TEST_P(StateSqlBackendsTest, WrongPasswordIsNotShown) {
  if (GetParam() == "sqlite") GTEST_SKIP() << "SQLite has no password";
  const std::string wrong = "Wr0ng-" + password_.substr(0, 6) + "-pw";
  WriteToolConfig({}, {{"password", wrong}});
  auto r = Run({"state", "list", "-c", "quodra.json"});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(r.out.find(wrong), std::string::npos);
  EXPECT_EQ(r.err.find(wrong), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StateSqlBackendsTest, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quodra
