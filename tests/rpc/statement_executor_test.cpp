// Statement execution through the plug-in client, against the real SQLite
// plug-in.
#include <gtest/gtest.h>

#include "rpc/client.h"
#include "rpc/plugin_test_support.h"

namespace quodra::rpc {
namespace {

using base::Value;

base::Context Ctx() { return base::Context::Background(); }

// Each test starts its own SQLite plug-in process over t.db in a fresh temporary directory.
// Configure must succeed before the statement executor is fetched.
class StatementExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    started_ = testing::StartProvider(testing::ProviderConfig(testing::SQLitePlugin()));
    ASSERT_TRUE(started_.provider);
    ASSERT_FALSE(started_.provider->Configure(Ctx(), {{"database", Value(dir_.Path("t.db"))}}));
    // Returns null when the plug-in client offers no statement execution.
    exec_ = started_.provider->Statements();
    ASSERT_NE(exec_, nullptr) << "the plug-in client must offer statement execution";
  }

  // The single text cell of `sql`'s first row.
  std::string QueryText(const std::string& sql) {
    auto rows = started_.provider->Query(Ctx(), sql);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    // "<no row>" marks either a failed query or an empty result, so an assertion on the text fails
    // visibly.
    if (!rows.ok() || !(*rows)->Next()) return "<no row>";
    std::string out;
    EXPECT_FALSE((*rows)->Scan({&out}));
    return out;
  }

  // Members are destroyed in reverse order, so started_ goes before dir_ and the plug-in client is
  // released before the directory holding the database is removed.
  testing::TempDir dir_;
  testing::StartedProvider started_;
  StatementExecutor* exec_ = nullptr;
};

TEST_F(StatementExecutorTest, SendsTheStatementIntactAndDecodesTheAnswer) {
  auto created = exec_->ExecuteStatement(Ctx(), "CREATE TABLE t (v TEXT)");
  ASSERT_TRUE(created.ok()) << created.error().message();
  // A statement that returns no rows answers with a map holding success = true.
  EXPECT_EQ(*created, Value(Value::Map{{"success", Value(true)}}));
  // Quotes, backslashes, line breaks, JSON-special and non-ASCII characters
  // reach the database as written.
  const std::string text = "a \"quoted\" \\ back\nslash <tag> & \u00e9\t";
  // The text contains no single quote, so it stays one intact SQL string literal.
  ASSERT_TRUE(exec_->ExecuteStatement(Ctx(), "INSERT INTO t VALUES ('" + text + "')").ok());
  EXPECT_EQ(QueryText("SELECT v FROM t"), text);
}

TEST_F(StatementExecutorTest, FailuresCarryTheDatabaseMessage) {
  auto failed = exec_->ExecuteStatement(Ctx(), "SELEC 1");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("syntax error"), std::string::npos)
      << failed.error().message();
}

// BEGIN, CREATE and ROLLBACK go in separate calls, yet the rollback removes the table, so all
// three run in one database session.
TEST_F(StatementExecutorTest, ATransactionHoldsAcrossStatements) {
  ASSERT_TRUE(exec_->ExecuteStatement(Ctx(), "BEGIN").ok());
  ASSERT_TRUE(exec_->ExecuteStatement(Ctx(), "CREATE TABLE gone (x INTEGER)").ok());
  ASSERT_TRUE(exec_->ExecuteStatement(Ctx(), "ROLLBACK").ok());
  EXPECT_EQ(QueryText("SELECT count(*) FROM sqlite_master WHERE name = 'gone'"), "0");
}

TEST_F(StatementExecutorTest, TransactionsInOneCallStopAtTheFirstFailure) {
  // Each string is one transaction. The third holds two statements and fails on its INSERT, so a
  // and b commit, c is rolled back and d never runs.
  auto run = exec_->ExecuteTransactions(
      Ctx(), {"CREATE TABLE a (x INTEGER)", "CREATE TABLE b (x INTEGER)",
              "CREATE TABLE c (x INTEGER)\n;\nINSERT INTO missing VALUES (1)",
              "CREATE TABLE d (x INTEGER)"});
  ASSERT_TRUE(run.ok()) << run.error().message();
  ASSERT_TRUE(run->has_value()) << "the SQLite plug-in offers exec_transactions";
  EXPECT_EQ((*run)->Committed, 2u);
  EXPECT_EQ((*run)->Failed.message(), "no such table: missing");
  EXPECT_TRUE((*run)->RolledBack);
  // c's table went with its failed transaction; d never ran.
  EXPECT_EQ(QueryText("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                      "ORDER BY name)"),
            "a,b");

  // All committing: the session is left outside a transaction.
  run = exec_->ExecuteTransactions(Ctx(), {"CREATE TABLE c (x INTEGER)", "DROP TABLE a"});
  ASSERT_TRUE(run.ok() && run->has_value());
  EXPECT_EQ((*run)->Committed, 2u);
  EXPECT_FALSE((*run)->Failed);
  // SQLite refuses BEGIN inside an open transaction, so this succeeding shows the committed run
  // left none open.
  ASSERT_TRUE(exec_->ExecuteStatement(Ctx(), "BEGIN").ok());
  ASSERT_TRUE(exec_->ExecuteStatement(Ctx(), "ROLLBACK").ok());
  EXPECT_EQ(QueryText("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                      "ORDER BY name)"),
            "b,c");
}

// An exec-only plug-in answers ExecuteTransactions with success and an empty result, the same on
// the second call. The zero table count shows that no statement was run through it.
TEST(StatementExecutorFallbackTest, APlugInWithoutTransactionsRunsNothingThroughThem) {
  testing::TempDir dir;
  auto started = testing::StartProvider(testing::ProviderConfig(testing::ExecOnlyPlugin()));
  ASSERT_TRUE(started.provider);
  ASSERT_FALSE(started.provider->Configure(Ctx(), {{"database", Value(dir.Path("t.db"))}}));
  StatementExecutor* exec = started.provider->Statements();
  for (int i = 0; i < 2; ++i) {
    auto run = exec->ExecuteTransactions(Ctx(), {"CREATE TABLE a (x INTEGER)"});
    ASSERT_TRUE(run.ok()) << run.error().message();
    EXPECT_FALSE(run->has_value());
  }
  auto rows = started.provider->Query(Ctx(), "SELECT count(*) FROM sqlite_master");
  ASSERT_TRUE(rows.ok() && (*rows)->Next());
  std::int64_t count = -1;
  ASSERT_FALSE((*rows)->Scan({&count}));
  EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace quodra::rpc
