// Per-dialect execution strategies: how one dialect's statements run on the
// open database handle of a provider connection — a single statement read
// as a query or a command, a batch, a transaction, a validation, and what
// the dialect can do.
//
// The execution engine keeps one strategy per registered dialect and calls
// only ExecuteSQL. A strategy holds nothing but its read-only capabilities
// and name, so one strategy serves any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/value.h"
#include "platform/sql/sql.h"

namespace quodra::sql {

struct ProviderConnection;

// The outcome of one statement (or of a transaction).
struct ExecutionResult {
  std::string Provider;
  std::string SQL;
  std::int64_t RowsAffected = 0;
  std::chrono::nanoseconds ExecutionTime{0};
  bool Success = false;
  std::string Error;  // empty when none
  std::vector<base::Value::Map> ResultSet;
  std::vector<std::string> Warnings;
  base::Value::Map Metadata;
};

// What a dialect offers. Descriptive only: nothing enforces these values.
struct ExecutionCapabilities {
  bool SupportsTransactions = false;
  bool SupportsBatchExecution = false;
  bool SupportsParameterizedSQL = false;
  bool SupportsConcurrentConns = false;
  bool SupportsAsyncExecution = false;
  int MaxBatchSize = 0;
  int MaxConnectionPool = 0;
  std::chrono::nanoseconds DefaultTimeout{0};
};

struct BatchExecutionResult {
  std::string Provider;
  int TotalStatements = 0;
  int SuccessfulStmts = 0;
  int FailedStmts = 0;
  std::chrono::nanoseconds ExecutionTime{0};
  std::vector<ExecutionResult> Results;
  bool OverallSuccess = false;
};

// The per-dialect executor contract.
class ExecutionStrategy {
 public:
  virtual ~ExecutionStrategy() = default;

  // Runs each statement through this strategy's ExecuteSQL (no parameters,
  // no retries); a failed statement is counted and logged and the batch
  // goes on. Never fails as a whole.
  virtual BatchExecutionResult ExecuteBatch(const base::Context& ctx, const ProviderConnection& conn,
                                            const std::vector<std::string>& statements) = 0;
  // Runs one SQL text: a query (IsSelectQuery) yields its rows, a command
  // its affected-row count. A text without parameters may hold several
  // statements, which run in order as one change where the server allows
  // it (platform::sql::DB::ExecScript). On failure both the result
  // (Success false, Error set) and the driver's error are returned:
  // `result` is filled in either case.
  virtual base::Error ExecuteSQL(const base::Context& ctx, const ProviderConnection& conn,
                                 const std::string& sql, const std::vector<base::Value>& params,
                                 ExecutionResult& result) = 0;
  // Runs the statements in one transaction; any failure rolls it back.
  // `result` is filled once the transaction has begun.
  virtual base::Error ExecuteTransaction(const base::Context& ctx, const ProviderConnection& conn,
                                         const std::vector<std::string>& statements,
                                         ExecutionResult& result) = 0;
  virtual const ExecutionCapabilities& GetCapabilities() const = 0;
  // The database's verdict on the text; nothing is run.
  virtual base::Error ValidateSQL(const base::Context& ctx, const ProviderConnection& conn,
                                  const std::string& sql) = 0;
};

// The strategy of a dialect by exact name: "postgres", "mysql", "sqlite",
// "bigquery", "snowflake"; any other name gets the generic strategy
// carrying that name.
std::unique_ptr<ExecutionStrategy> NewExecutionStrategy(const std::string& dialect);

// Whether the text is a query: after leading blanks and comments, it
// begins (in any letter case) with SELECT, WITH, SHOW, DESCRIBE or EXPLAIN.
// A plain prefix test: a longer word starting with one of them counts.
bool IsSelectQuery(std::string_view sql);

// The rows of a result as maps from column name to value (a later column
// of the same name replaces an earlier one).
std::vector<base::Value::Map> ProcessResultSet(const platform::sql::Rows& rows);

// The shared batch loop: `execute` is the strategy's own ExecuteSQL.
using ExecuteFn = std::function<base::Error(const base::Context&, const ProviderConnection&,
                                            const std::string&, const std::vector<base::Value>&,
                                            ExecutionResult&)>;
BatchExecutionResult ExecuteGenericBatch(const base::Context& ctx, const ProviderConnection& conn,
                                         const std::vector<std::string>& statements,
                                         const std::string& provider, bool postgresWarning,
                                         const ExecuteFn& execute);

// The shared transaction: begins with `begin` on the connection's handle,
// runs each statement, commits; rolls back on every failing way out.
// Errors: "failed to begin transaction: %w" (result untouched), "statement
// %d failed: %w" (index from 0), "failed to commit transaction: %w".
base::Error ExecuteGenericTransaction(const base::Context& ctx, const ProviderConnection& conn,
                                      const std::vector<std::string>& statements,
                                      const std::string& provider, std::string_view begin,
                                      bool postgresMessage, ExecutionResult& result);

}  // namespace quodra::sql
