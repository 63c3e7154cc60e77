/*
 * One class, TableStrategy, serves every dialect: TraitsFor picks a Traits record by the exact
 * dialect name, and that record alone sets the result's provider name, the log label, the time
 * limit, the metadata added on success, the validation form, the statement that begins a
 * transaction and the capabilities. ExecuteSQL chooses ExecScript, Query or Exec from whether
 * there are parameters and whether IsSelectQuery holds. ExecuteBatch and ExecuteTransaction hand
 * off to the shared free functions, and the batch loop calls back into the same strategy's
 * ExecuteSQL. The traits are const after construction, so calls share no mutable state.
 */
#include "sql/execution_strategy.h"

#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "log/logger.h"
#include "sql/execution_engine.h"

namespace quodra::sql {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// What sets one dialect's strategy apart from another's.
struct Traits {
  std::string provider;        // the result's Provider; the generic strategy's dialect
  std::string debugName;       // "PostgreSQL" in "Executing PostgreSQL SQL ..."; empty: generic
  // kConnection limits each statement to the connection's Timeout, kFixed300 to 300 s whatever the
  // connection says, and kNone adds no limit beyond the caller's context.
  enum class Limit { kConnection, kNone, kFixed300 } limit;
  base::Value::Map metadata;   // added on success
  enum class Validate { kExplain, kPrepare, kExplainQueryPlan, kDryRun } validate;
  std::string begin;           // the statement that begins a transaction
  // Selects the log wording without a "provider=" field for batch warnings and rollback errors;
  // only "postgres" sets it.
  bool postgresMessages = false;
  bool transactions = true;    // false: ExecuteTransaction refuses (BigQuery)
  ExecutionCapabilities caps;
};

// The third flag, SupportsParameterizedSQL, is true for every dialect; the arguments follow the
// field order with that flag left out.
ExecutionCapabilities Caps(bool tx, bool batch, bool concurrent, bool async, int maxBatch, int maxPool,
                           std::chrono::nanoseconds timeout) {
  return ExecutionCapabilities{tx, batch, true, concurrent, async, maxBatch, maxPool, timeout};
}

// Aggregate order matters here: provider, debugName, limit, metadata, validate, begin,
// postgresMessages, transactions, caps. The match is exact and case-sensitive, so "Postgres" gets
// the generic strategy named "Postgres", with Prepare validation and a pool size of 50.
Traits TraitsFor(const std::string& dialect) {
  using L = Traits::Limit;
  using V = Traits::Validate;
  if (dialect == "postgres") {
    return {"postgres", "PostgreSQL", L::kConnection,
            {{"execution_plan_available", true}, {"supports_explain", true}}, V::kExplain, "BEGIN", true,
            true, Caps(true, true, true, false, 1000, 100, seconds(30))};
  }
  if (dialect == "mysql") {
    return {"mysql", "MySQL", L::kConnection, {{"mysql_version_compatible", true}}, V::kPrepare,
            "START TRANSACTION", false, true, Caps(true, true, true, false, 1000, 100, seconds(30))};
  }
  // SQLite is the one dialect with no time limit of its own, no batch support, no concurrent
  // connections and a pool size of 1; it begins with BEGIN IMMEDIATE.
  if (dialect == "sqlite") {
    return {"sqlite", "SQLite", L::kNone, {{"sqlite_file_based", true}}, V::kExplainQueryPlan,
            "BEGIN IMMEDIATE", false, true, Caps(true, false, false, false, 100, 1, seconds(30))};
  }
  // BigQuery is the only dialect with transactions false (ExecuteTransaction refuses) and the only
  // one with a fixed 300 s limit and async support.
  if (dialect == "bigquery") {
    return {"bigquery", "BigQuery", L::kFixed300,
            {{"bigquery_optimized", true}, {"execution_location", "US"}}, V::kDryRun, "BEGIN", false,
            false, Caps(false, true, true, true, 10000, 50, seconds(300))};
  }
  if (dialect == "snowflake") {
    return {"snowflake", "Snowflake", L::kConnection, {{"snowflake_warehouse", "COMPUTE_WH"}},
            V::kExplain, "BEGIN", false, true, Caps(true, true, true, false, 5000, 100, seconds(120))};
  }
  return {dialect, "", L::kConnection, {{"strategy", "generic"}}, V::kPrepare, "BEGIN", false, true,
          Caps(true, true, true, false, 1000, 50, seconds(30))};
}

// The text, or its first 100 bytes and "..." when longer.
std::string Preview(const std::string& sql) {
  // For example, a 150-byte text becomes its first 100 bytes plus "...", 103 bytes in all.
  return sql.size() > 100 ? sql.substr(0, 100) + "..." : sql;
}

class TableStrategy final : public ExecutionStrategy {
 public:
  explicit TableStrategy(Traits traits) : t_(std::move(traits)) {}

  BatchExecutionResult ExecuteBatch(const base::Context& ctx, const ProviderConnection& conn,
                                    const std::vector<std::string>& statements) override {
    // Each statement runs through this strategy's own ExecuteSQL with no parameters, so it gets
    // the same time limit and metadata, and a text of several statements goes through ExecScript.
    return ExecuteGenericBatch(ctx, conn, statements, t_.provider, t_.postgresMessages,
                               [this](const base::Context& c, const ProviderConnection& pc,
                                      const std::string& sql, const std::vector<base::Value>& params,
                                      ExecutionResult& r) { return ExecuteSQL(c, pc, sql, params, r); });
  }

  base::Error ExecuteSQL(const base::Context& ctx, const ProviderConnection& conn, const std::string& sql,
                         const std::vector<base::Value>& params, ExecutionResult& result) override {
    const auto start = Clock::now();
    auto& logger = log::Default();
    if (t_.debugName.empty()) {
      logger.Debug("Executing generic SQL dialect=%s sql_preview=%s", t_.provider, Preview(sql));
    } else {
      // The name is spliced into the format string by fmt first, which leaves the %s for the
      // logger to fill with the preview.
      logger.Debug(fmt::format("Executing {} SQL sql_preview=%s", t_.debugName), Preview(sql));
    }
    // The derived context lives in this optional so that the reference `run` below can point
    // either to it or to the caller's context.
    std::optional<base::Context> limited;
    switch (t_.limit) {
      case Traits::Limit::kConnection: limited = base::Context::WithTimeout(ctx, conn.Timeout); break;
      case Traits::Limit::kFixed300: limited = base::Context::WithTimeout(ctx, seconds(300)); break;
      case Traits::Limit::kNone: break;
    }
    const base::Context& run = limited ? *limited : ctx;
    // Release cancels the derived context on every way out, failures included, so its time limit
    // does not outlive the call.
    struct Release {
      std::optional<base::Context>& c;
      ~Release() {
        if (c) c->Cancel();
      }
    } release{limited};

    // Resets the result so that fields from a reused result cannot carry over. `fail` copies the
    // message into Error and returns the same error to the caller.
    result = ExecutionResult{};
    result.Provider = t_.provider;
    result.SQL = sql;
    auto fail = [&](const base::Error& err) {
      result.Error = err.message();
      return err;
    };
    platform::sql::DB& db = *conn.Connection;
    const bool query = IsSelectQuery(sql);
    // Without parameters, a query's RowsAffected is the number of rows returned; when ExecScript
    // yields no rows it stays 0.
    if (params.empty()) {
      // A text of several statements runs whole, as one change where the
      // server allows it.
      auto done = db.ExecScript(run, sql);
      if (!done.ok()) return fail(done.error());
      if (query) {
        if (done->rows) result.ResultSet = ProcessResultSet(*done->rows);
        result.RowsAffected = static_cast<std::int64_t>(result.ResultSet.size());
      } else {
        result.RowsAffected = done->rowsAffected;
      }
    } else if (query) {
      auto rows = db.Query(run, sql, params);
      if (!rows.ok()) return fail(rows.error());
      result.ResultSet = ProcessResultSet(*rows);
      result.RowsAffected = static_cast<std::int64_t>(result.ResultSet.size());
    } else {
      auto n = db.Exec(run, sql, params);
      if (!n.ok()) return fail(n.error());
      result.RowsAffected = *n;
    }
    // ExecutionTime and Metadata are set only on success; a failed result keeps a zero time.
    result.ExecutionTime = Clock::now() - start;
    result.Success = true;
    for (const auto& [key, value] : t_.metadata) result.Metadata.insert_or_assign(key, value);
    return {};
  }

  base::Error ExecuteTransaction(const base::Context& ctx, const ProviderConnection& conn,
                                 const std::vector<std::string>& statements,
                                 ExecutionResult& result) override {
    // Returns before `result` is touched, so the caller's result stays as it was.
    if (!t_.transactions) return base::Error::New("BigQuery does not support traditional transactions");
    return ExecuteGenericTransaction(ctx, conn, statements, t_.provider, t_.begin, t_.postgresMessages,
                                     result);
  }

  const ExecutionCapabilities& GetCapabilities() const override { return t_.caps; }

  // ValidateSQL uses the caller's context with no time limit of its own. For the Query forms, any
  // rows returned are dropped and only the error is kept.
  base::Error ValidateSQL(const base::Context& ctx, const ProviderConnection& conn,
                          const std::string& sql) override {
    platform::sql::DB& db = *conn.Connection;
    switch (t_.validate) {
      case Traits::Validate::kPrepare: return db.Prepare(ctx, sql);
      case Traits::Validate::kExplain: return db.Query(ctx, "EXPLAIN " + sql).error();
      case Traits::Validate::kExplainQueryPlan: return db.Query(ctx, "EXPLAIN QUERY PLAN " + sql).error();
      case Traits::Validate::kDryRun: return db.Query(ctx, "-- DRY RUN\n" + sql).error();
    }
    // Reached only if `validate` holds a value outside the four cases.
    return {};
  }

 private:
  const Traits t_;
};

// Skips blanks, "--" line comments and "/* */" block comments.
std::string_view SkipBlanksAndComments(std::string_view s) {
  while (!s.empty()) {
    if (std::isspace(static_cast<unsigned char>(s.front()))) {
      s.remove_prefix(1);
    } else if (s.starts_with("--")) {
      const auto nl = s.find('\n');
      s.remove_prefix(nl == std::string_view::npos ? s.size() : nl + 1);
    } else if (s.starts_with("/*")) {
      const auto end = s.find("*/", 2);
      s.remove_prefix(end == std::string_view::npos ? s.size() : end + 2);
    } else {
      break;
    }
  }
  return s;
}

}  // namespace

std::unique_ptr<ExecutionStrategy> NewExecutionStrategy(const std::string& dialect) {
  return std::make_unique<TableStrategy>(TraitsFor(dialect));
}

bool IsSelectQuery(std::string_view sql) {
  const std::string_view s = SkipBlanksAndComments(sql);
  for (std::string_view word : {"SELECT", "WITH", "SHOW", "DESCRIBE", "EXPLAIN"}) {
    // A text shorter than the word cannot match it, and the check also keeps s[i] in range.
    if (s.size() < word.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < word.size() && same; ++i) {
      same = std::toupper(static_cast<unsigned char>(s[i])) == word[i];
    }
    if (same) return true;
  }
  return false;
}

std::vector<base::Value::Map> ProcessResultSet(const platform::sql::Rows& rows) {
  std::vector<base::Value::Map> out;
  out.reserve(rows.rows.size());
  // Each cell is read through CellValue by row and column index, and the column names are used as
  // the map keys.
  for (std::size_t r = 0; r < rows.rows.size(); ++r) {
    base::Value::Map row;
    for (std::size_t c = 0; c < rows.columns.size(); ++c) {
      row.insert_or_assign(rows.columns[c], platform::sql::CellValue(rows, r, c));
    }
    out.push_back(std::move(row));
  }
  return out;
}

BatchExecutionResult ExecuteGenericBatch(const base::Context& ctx, const ProviderConnection& conn,
                                         const std::vector<std::string>& statements,
                                         const std::string& provider, bool postgresWarning,
                                         const ExecuteFn& execute) {
  BatchExecutionResult batch;
  batch.Provider = provider;
  batch.TotalStatements = static_cast<int>(statements.size());
  batch.Results.reserve(statements.size());
  const auto start = Clock::now();
  // Results are pushed in statement order, one for every statement, failed ones included, so
  // Results[i] belongs to statements[i].
  for (std::size_t i = 0; i < statements.size(); ++i) {
    ExecutionResult r;
    base::Error err = execute(ctx, conn, statements[i], {}, r);
    batch.Results.push_back(std::move(r));
    if (err) {
      if (postgresWarning) {
        log::Default().Warn("Batch statement failed index=%d error=%v", static_cast<std::int64_t>(i), err);
      } else {
        log::Default().Warn("Batch statement failed provider=%s index=%d error=%v", provider,
                            static_cast<std::int64_t>(i), err);
      }
    } else {
      ++batch.SuccessfulStmts;
    }
  }
  // For example, 5 statements with 2 failures give 3 successful, 2 failed and OverallSuccess
  // false. An empty list gives 0 and 0 with OverallSuccess true.
  batch.FailedStmts = batch.TotalStatements - batch.SuccessfulStmts;
  batch.ExecutionTime = Clock::now() - start;
  batch.OverallSuccess = batch.FailedStmts == 0;
  return batch;
}

base::Error ExecuteGenericTransaction(const base::Context& ctx, const ProviderConnection& conn,
                                      const std::vector<std::string>& statements,
                                      const std::string& provider, std::string_view begin,
                                      bool postgresMessage, ExecutionResult& result) {
  const auto start = Clock::now();
  // `begin` is handed to Begin as the opening statement, for example "START TRANSACTION" for
  // MySQL. The result is reset only after Begin succeeds.
  auto tx = conn.Connection->Begin(ctx, begin);
  if (!tx.ok()) return base::Error::Wrap(tx.error(), "failed to begin transaction");
  result = ExecutionResult{};
  result.Provider = provider;
  // For example, three statements give "TRANSACTION (3 statements)".
  result.SQL = fmt::format("TRANSACTION ({} statements)", statements.size());
  // A rollback failure is only logged; the statement's own error is still the one stored and
  // returned.
  auto rollback = [&](const base::Error& err) {
    if (auto rb = (*tx)->Rollback(ctx)) {
      if (postgresMessage) {
        log::Default().Error("Failed to rollback transaction error=%v", rb);
      } else {
        log::Default().Error("Failed to rollback transaction provider=%s error=%v", provider, rb);
      }
    }
    result.Error = err.message();
    return err;
  };
  std::int64_t total = 0;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    // Statements run without parameters on the transaction, and their affected-row counts add up
    // into `total`.
    auto n = (*tx)->Exec(ctx, statements[i]);
    if (!n.ok()) return rollback(base::Error::Wrapf(n.error(), "statement {} failed", i));
    total += *n;
  }
  // No rollback is tried here, unlike a failed statement.
  if (auto err = (*tx)->Commit(ctx)) {
    // A failed COMMIT has already given the session back.
    result.Error = base::Error::Wrap(err, "failed to commit transaction").message();
    return base::Error::Wrap(err, "failed to commit transaction");
  }
  result.Success = true;
  result.RowsAffected = total;
  result.ExecutionTime = Clock::now() - start;
  // An empty list begins and commits with RowsAffected 0, and this count is 0.
  result.Metadata["transaction_statements"] = static_cast<std::int64_t>(statements.size());
  return {};
}

}  // namespace quodra::sql
