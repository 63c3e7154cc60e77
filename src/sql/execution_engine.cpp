/*
 * Runs SQL text against registered database providers. RegisterProvider opens a pooled connection
 * and an execution strategy per dialect under an exclusive lock. ExecuteSQL looks both up under
 * shared locks, passes the text through the cross-provider generator, and hands it to
 * ExecuteWithRetry. IsRetryableError decides which failures run again, and each retry waits on the
 * context for a delay that grows linearly with the attempt number. CloseConnections closes every
 * open connection and reports all failures together.
 */
#include "sql/execution_engine.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/strings.h"
#include "log/logger.h"
#include "sql/generator.h"
#include "sql/provider_adapters.h"

namespace quodra::sql {

namespace {

using Clock = std::chrono::steady_clock;

// Failures after which the server has undone the statement whole: it may
// run again. PostgreSQL: serialization failure, deadlock, lock not
// available (lock_timeout). MySQL: lock wait timeout, deadlock.
bool RolledBackByServer(const base::Error& err) {
  const std::string state = platform::sql::SQLState(err);
  if (state == "40001" || state == "40P01" || state == "55P03") return true;
  const unsigned number = platform::sql::ErrorNumber(err);
  return number == 1205 || number == 1213;
}

bool WaitOnContext(const base::Context& ctx, std::chrono::nanoseconds delay) {
  // A false result makes ExecuteWithRetry stop and return the context's error.
  return !ctx.WaitFor(std::chrono::duration_cast<base::Context::Clock::duration>(delay));
}

}  // namespace

bool IsRetryableError(const base::Error& err, const std::vector<std::string>& retryable) {
  // A null error is never retried.
  if (!err) return false;
  // Earlier statements of the text may stand: running it again repeats them.
  if (platform::sql::IsPartialScript(err)) return false;
  // Server rollbacks are retried whatever the configured list holds.
  if (RolledBackByServer(err)) return true;
  // Other errors are retried only if they are connection failures whose message contains one of
  // the retryable texts, ignoring ASCII case. With an empty list no connection failure is retried,
  // and an empty text matches every one.
  if (!platform::sql::IsConnectFailure(err)) return false;
  const std::string text = base::ToLowerASCII(err.message());
  return std::any_of(retryable.begin(), retryable.end(), [&](const std::string& r) {
    return text.find(base::ToLowerASCII(r)) != std::string::npos;
  });
}

ExecutionEngine::ExecutionEngine()
    : dialectTranslator_(std::make_unique<stubDialectTranslator>()),
      crossProviderSQL_(NewCrossProviderSQLGenerator()),
      wait_(WaitOnContext) {}
ExecutionEngine::~ExecutionEngine() = default;

std::unique_ptr<ExecutionEngine> NewExecutionEngine() { return std::make_unique<ExecutionEngine>(); }

base::Error ExecutionEngine::RegisterProvider(const std::string& dialect,
                                              std::shared_ptr<provider::Provider> provider,
                                              const ConnectionInfo& info) {
  // The exclusive lock is held while the connection is opened, so ExecuteSQL lookups and
  // CloseConnections wait meanwhile.
  std::unique_lock lock(mutex_);
  log::Default().Info("Registering provider for SQL execution dialect=%s", dialect);
  auto adapter = std::make_shared<sqlProviderAdapter>(provider);
  // The adapter, translator and generator are registered before the connection. If opening fails
  // they stay registered, but the dialect gets no connection or strategy, and ExecuteSQL reports
  // it as not registered.
  providers_[dialect] = adapter;
  dialectTranslator_->RegisterProvider(dialect, provider);
  (void)crossProviderSQL_->RegisterProvider(dialect, provider);  // never fails
  auto conn = CreateProviderConnection(dialect, adapter, info);
  if (!conn.ok()) return base::Error::Wrap(conn.error(), "failed to create provider connection");
  // Registering a dialect again replaces its entries. An execution already holding the old
  // connection pointer keeps it alive until it finishes.
  connections_[dialect] = std::make_shared<const ProviderConnection>(std::move(conn).value());
  executionStrategies_[dialect] = NewExecutionStrategy(dialect);
  log::Default().Info("Provider registered successfully for SQL execution dialect=%s connection_pool_size=%d",
                      dialect, static_cast<std::int64_t>(info.MaxConns));
  return {};
}

base::Result<ProviderConnection> ExecutionEngine::CreateProviderConnection(
    const std::string& dialect, std::shared_ptr<rpc::UniversalProvider> provider, const ConnectionInfo& info) {
  // Only these three dialects get a connection; any other fails here, after the registrations
  // above.
  if (dialect != "postgres" && dialect != "mysql" && dialect != "sqlite") {
    return base::Error::Format("unsupported dialect for standard connection: {}", dialect);
  }
  platform::sql::ConnectSettings settings;
  settings.host = info.Host;
  settings.port = info.Port;
  settings.user = info.Username;
  settings.password = info.Password;
  settings.database = info.Database;
  settings.sslmode = info.SSLMode;
  // A zero or negative ConnTimeout leaves both settings at their defaults. duration_cast
  // truncates: 1500 ms gives a 1 s connect timeout and a 1500 ms lock wait, and 500 ms gives a 0 s
  // connect timeout.
  if (info.ConnTimeout.count() > 0) {
    settings.connectTimeout = std::chrono::duration_cast<std::chrono::seconds>(info.ConnTimeout);
    // Parallel writers of one SQLite file wait for its lock rather than fail.
    settings.lockWait = std::chrono::duration_cast<std::chrono::milliseconds>(info.ConnTimeout);
  }
  platform::sql::PoolLimits limits{info.MaxConns, info.IdleConns, info.ConnTimeout};
  auto db = platform::sql::Open(dialect, settings, limits);
  if (!db.ok()) return db.error();
  ProviderConnection conn;
  conn.Provider = std::move(provider);
  // The opened database moves into a shared pointer, so the connection record can be shared across
  // executions.
  conn.Connection = std::shared_ptr<platform::sql::DB>(std::move(db).value());
  conn.Dialect = dialect;
  conn.Timeout = dialect == "bigquery" ? std::chrono::seconds(300) : std::chrono::seconds(30);
  conn.Info = info;
  return conn;
}

base::Result<ExecutionResult> ExecutionEngine::ExecuteSQL(const base::Context& ctx,
                                                          const std::string& dialect,
                                                          const std::string& sql,
                                                          const std::vector<base::Value>& params) {
  // The clock starts before the lookups, so ExecutionTime includes translation, every attempt and
  // the waits between them.
  const auto start = Clock::now();
  log::Default().Debug("Executing SQL dialect=%s sql_length=%d", dialect,
                       static_cast<std::int64_t>(sql.size()));
  std::shared_ptr<const ProviderConnection> conn;
  {
    // Each lookup holds the shared lock only for the find. Afterwards the connection and strategy
    // are held through shared pointers, so a concurrent re-registration does not free them
    // mid-run.
    std::shared_lock lock(mutex_);
    auto it = connections_.find(dialect);
    if (it == connections_.end()) return base::Error::Format("provider {} not registered", dialect);
    conn = it->second;
  }
  auto translated = TranslateSQLForProvider(ctx, dialect, sql);
  if (!translated.ok()) return base::Error::Wrap(translated.error(), "SQL translation failed");
  std::shared_ptr<ExecutionStrategy> strategy;
  {
    std::shared_lock lock(mutex_);
    auto it = executionStrategies_.find(dialect);
    if (it == executionStrategies_.end()) {
      return base::Error::Format("no execution strategy for provider {}", dialect);
    }
    strategy = it->second;
  }
  ExecutionResult result;
  if (auto err = ExecuteWithRetry(ctx, *strategy, *conn, *translated, params, result)) {
    return base::Error::Wrap(err, "SQL execution failed");
  }
  result.ExecutionTime = Clock::now() - start;
  result.Provider = dialect;
  // result.SQL is the translated text, not the text passed in.
  result.SQL = *translated;
  log::Default().Debug("SQL execution completed dialect=%s execution_time=%v rows_affected=%d", dialect,
                       result.ExecutionTime, result.RowsAffected);
  return result;
}

base::Result<std::string> ExecutionEngine::TranslateSQLForProvider(const base::Context& ctx,
                                                                   const std::string& dialect,
                                                                   const std::string& sql) {
  // The request names the dialect and "postgres". The generator's warnings are logged, not
  // returned.
  auto generated = crossProviderSQL_->GenerateProviderSQL(ctx, sql, ProviderSQLRequest{dialect, "postgres"});
  if (!generated.ok()) return generated.error();
  if (!generated->Warnings.empty()) {
    base::Value::List warnings(generated->Warnings.begin(), generated->Warnings.end());
    log::Default().Warn("SQL translation warnings dialect=%s warnings=%v", dialect, base::Value(warnings));
  }
  return std::move(generated->GeneratedSQL);
}

base::Error ExecutionEngine::ExecuteWithRetry(const base::Context& ctx, ExecutionStrategy& strategy,
                                              const ProviderConnection& conn, const std::string& sql,
                                              const std::vector<base::Value>& params,
                                              ExecutionResult& result) {
  const RetryConfig& cfg = retryConfig_;
  base::Error last;
  int attempts = 0;
  // Attempt 0 is the first run, so MaxRetries 3 allows up to four runs.
  for (int attempt = 0; attempt <= cfg.MaxRetries; ++attempt) {
    if (attempt > 0) {
      // The delay grows linearly: BaseDelay 100 ms with multiplier 2 gives 200, 400 and 600 ms for
      // attempts 1 to 3, each capped at MaxDelay.
      auto delay = std::chrono::nanoseconds(static_cast<std::int64_t>(
          static_cast<double>(cfg.BaseDelay.count()) * (cfg.BackoffMultiplier * attempt)));
      delay = std::min(delay, cfg.MaxDelay);
      log::Default().Debug("Retrying SQL execution attempt=%d delay=%v", static_cast<std::int64_t>(attempt),
                           delay);
      // A context that ends during the wait returns its own error, without the attempt wrapping.
      if (!wait_(ctx, delay)) return ctx.Err();
    }
    ++attempts;
    last = strategy.ExecuteSQL(ctx, conn, sql, params, result);
    if (!last) return {};
    // A non-retryable error ends the loop at once and is still wrapped with the attempt count.
    if (!IsRetryableError(last, cfg.RetryableErrors)) break;
    // The warning is written only when another attempt will follow.
    if (attempt < cfg.MaxRetries) {
      log::Default().Warn("SQL execution failed, will retry attempt=%d error=%v max_retries=%d",
                          static_cast<std::int64_t>(attempt), last,
                          static_cast<std::int64_t>(cfg.MaxRetries));
    }
  }
  return base::Error::Wrapf(last, "SQL execution failed after {} attempts", attempts);
}

base::Error ExecutionEngine::CloseConnections() {
  std::unique_lock lock(mutex_);
  std::vector<std::string> failures;
  for (const auto& [dialect, conn] : connections_) {
    // Records without a database handle are skipped.
    if (!conn->Connection) continue;
    // A failing close does not stop the loop, and all failures are joined with "; ". Connections
    // stay in the map either way.
    if (auto err = conn->Connection->Close()) {
      failures.push_back(fmt::format("{}: {}", dialect, err.message()));
    } else {
      log::Default().Info("Closed database connection dialect=%s", dialect);
    }
  }
  if (!failures.empty()) {
    return base::Error::Format("failed to close connections: {}", fmt::join(failures, "; "));
  }
  return {};
}

}  // namespace quodra::sql
