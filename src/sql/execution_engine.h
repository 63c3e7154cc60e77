// The SQL execution engine: one registered provider per dialect name, with
// its own database handle (opened through platform::sql by driver name),
// its execution strategy, the cross-dialect rewrite of every statement and
// a retry loop for failures that are safe to repeat.
//
// Calling order: construct, register (once per dialect), execute any
// number of statements from any number of threads, close the connections.
// Registration and closing hold the engine's write lock for their whole
// run; execution takes the read lock only for its lookups.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/value.h"
#include "platform/sql/sql.h"
#include "provider/provider.h"
#include "rpc/plugin.h"
#include "sql/execution_strategy.h"

namespace quodra::sql {

class CrossProviderSQLGenerator;
class DialectTranslator;

struct RetryConfig {
  int MaxRetries = 3;
  std::chrono::nanoseconds BaseDelay = std::chrono::seconds(1);
  std::chrono::nanoseconds MaxDelay = std::chrono::seconds(10);
  double BackoffMultiplier = 2.0;
  std::vector<std::string> RetryableErrors = {"connection refused", "timeout", "temporary failure",
                                              "deadlock", "lock timeout", "connection lost"};
};

// The connection settings of a registration. The password is handed to the
// client library as a separate setting and is never logged, printed or put
// into an error.
struct ConnectionInfo {
  std::string Host;
  int Port = 0;
  std::string Database;  // SQLite: the database file
  std::string Username;
  std::string Password;
  std::string SSLMode;
  int MaxConns = 0;
  int IdleConns = 0;
  std::chrono::nanoseconds ConnTimeout{0};
};

struct ProviderConnection {
  // The registered provider, seen through a sqlProviderAdapter.
  std::shared_ptr<rpc::UniversalProvider> Provider;
  // The database handle: a pool, safe for concurrent use.
  std::shared_ptr<platform::sql::DB> Connection;
  std::string Dialect;
  int MaxRetries = 3;
  std::chrono::nanoseconds RetryDelay = std::chrono::seconds(1);
  // The time limit of each statement: 300 s for "bigquery", 30 s otherwise.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(30);
  bool TransactionSupport = true;
  bool BatchSupport = true;
  ConnectionInfo Info;
};

// Created empty and not used further.
struct ConnectionPool {
  std::map<std::string, std::vector<std::shared_ptr<platform::sql::DB>>> connections;
  int maxSize = 50;
  std::chrono::nanoseconds idleTimeout = std::chrono::minutes(10);
};

// Waits `delay` unless the context ends first; false when it ended.
using RetryWait = std::function<bool(const base::Context& ctx, std::chrono::nanoseconds delay)>;

class ExecutionEngine {
 public:
  ExecutionEngine();
  ~ExecutionEngine();
  ExecutionEngine(const ExecutionEngine&) = delete;
  ExecutionEngine& operator=(const ExecutionEngine&) = delete;

  // Stores the provider under `dialect`, opens the dialect's handle
  // ("postgres", "mysql", "sqlite"; no ping, so an unreachable database is
  // noticed by the first statement) and picks its strategy. Errors:
  // "failed to create provider connection: %w" around "unsupported dialect
  // for standard connection: %s". The provider stays stored after a
  // failure. Registering a dialect again replaces its entries.
  base::Error RegisterProvider(const std::string& dialect, std::shared_ptr<provider::Provider> provider,
                               const ConnectionInfo& info);

  // Rewrites the statement for the dialect and runs it through the
  // dialect's strategy with retries. The result's ExecutionTime covers the
  // translation and the waits; Provider is the dialect, SQL the statement
  // that ran. Errors: "provider %s not registered", "SQL translation
  // failed: %w", "no execution strategy for provider %s", "SQL execution
  // failed: %w" (around the retry loop's error or the context's).
  base::Result<ExecutionResult> ExecuteSQL(const base::Context& ctx, const std::string& dialect,
                                           const std::string& sql,
                                           const std::vector<base::Value>& params = {});

  // Closes every open handle; "failed to close connections: %s" names each
  // failure. The entries stay.
  base::Error CloseConnections();

  // Settings for tests: the retry configuration and the wait between
  // attempts (by default a wait on the context).
  void SetRetryConfig(RetryConfig config) { retryConfig_ = std::move(config); }
  void SetRetryWait(RetryWait wait) { wait_ = std::move(wait); }

 private:
  base::Result<ProviderConnection> CreateProviderConnection(const std::string& dialect,
                                                           std::shared_ptr<rpc::UniversalProvider> provider,
                                                           const ConnectionInfo& info);
  base::Result<std::string> TranslateSQLForProvider(const base::Context& ctx, const std::string& dialect,
                                                    const std::string& sql);
  base::Error ExecuteWithRetry(const base::Context& ctx, ExecutionStrategy& strategy,
                               const ProviderConnection& conn, const std::string& sql,
                               const std::vector<base::Value>& params, ExecutionResult& result);

  std::map<std::string, std::shared_ptr<rpc::UniversalProvider>> providers_;
  std::map<std::string, std::shared_ptr<const ProviderConnection>> connections_;
  std::unique_ptr<DialectTranslator> dialectTranslator_;
  std::unique_ptr<CrossProviderSQLGenerator> crossProviderSQL_;
  std::map<std::string, std::shared_ptr<ExecutionStrategy>> executionStrategies_;
  RetryConfig retryConfig_;
  RetryWait wait_;
  mutable std::shared_mutex mutex_;
  ConnectionPool connectionPool_;
};

std::unique_ptr<ExecutionEngine> NewExecutionEngine();

// Whether a failed attempt may be repeated, because the statement cannot
// have taken effect: no session could be opened for it (and the text,
// lower-cased, holds one of `retryable`), or the server rolled it back
// whole (deadlock, serialization failure, lock wait timeout; for a text of
// several statements only when they ran in one transaction). A time limit,
// a lost connection or any other failure is never repeated: the statement
// may have run.
bool IsRetryableError(const base::Error& err, const std::vector<std::string>& retryable);

}  // namespace quodra::sql
