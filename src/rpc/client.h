// The host's side of a plug-in: the call stub ProviderRPCClient, every
// operation one procedure call, and RPCRowsAdapter, the row cursor over a
// query reply.
//
// The stub keeps no state between calls and may be used from several
// threads. It sends no authentication context, and the context arguments
// are not passed on: a call waits until its reply arrives or the connection
// fails, however long the plug-in takes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/plugin/connection.h"
#include "rpc/plugin.h"

namespace quodra::rpc {

// provider Rows over the rows of a query reply, all held in memory. Used by
// one caller at a time.
class RPCRowsAdapter : public provider::Rows {
 public:
  // `result` absent: the reply carried no rows.
  explicit RPCRowsAdapter(std::optional<RowsResult> result) : result(std::move(result)) {}

  // Succeeds, also when called again.
  base::Error Close() override;
  // "rows are closed" after Close; "no result data" without a result.
  base::Result<std::vector<std::string>> Columns() override;
  // The result's Error as an error; none without a result (also after Close).
  base::Error Err() override;
  // Advances to the next row; false when closed, without a result, or past
  // the last row (the last row then stays current).
  bool Next() override;
  // Copies the current row: an any-value destination receives the value as
  // it is; a text destination its default text form (a null leaves it
  // unchanged); a signed 64-bit destination a signed integer as it is or a
  // float truncated toward zero (NaN, infinities and floats outside the
  // 64-bit range leave it unchanged, as does any other value); destinations
  // of other kinds are left unchanged. Fails with "rows are closed", "no
  // current row" or "column count mismatch: expected %d, got %d".
  base::Error Scan(const std::vector<provider::ScanDestination>& destinations) override;

 private:
  std::optional<RowsResult> result;
  std::int64_t currentRow = -1;
  bool closed = false;
};

// Also offers statement execution: each statement goes through CallFunction
// "exec" with {"sql": statement}, so a plug-in that keeps one database session
// holds a BEGIN sent this way until its COMMIT or ROLLBACK.
class ProviderRPCClient : public Provider, public StatementExecutor {
 public:
  explicit ProviderRPCClient(std::shared_ptr<platform::plugin::CallClient> client)
      : client(std::move(client)) {}

  base::Result<std::string> CallFunction(const base::Context& ctx, std::string_view function,
                                         std::string_view input) override;
  // Ends the plug-in's use of its provider; the child process keeps running.
  base::Error Close() override;
  base::Error Configure(const base::Context& ctx, const base::Value::Map& config) override;
  // "unknown" when the call fails.
  std::string Dialect() override;
  // On any failure the generic StubDialectParser; otherwise an
  // RPCDialectParserAdapter over the reply's description.
  std::shared_ptr<provider::DialectParser> DialectParser() override;
  base::Error Exec(const base::Context& ctx, std::string_view sql) override;
  base::Error Initialize(const base::Context& ctx, const base::Value& config) override;
  base::Error Ping(const base::Context& ctx) override;
  // An RPCRowsAdapter over the reply's rows.
  base::Result<std::unique_ptr<provider::Rows>> Query(const base::Context& ctx,
                                                      std::string_view sql) override;
  base::Result<std::optional<ProviderSchema>> Schema() override;
  // The "exec" function's answer decoded from JSON (null when it is empty);
  // fails with the plug-in's error text, or when the answer is not JSON.
  base::Result<base::Value> ExecuteStatement(const base::Context& ctx,
                                             std::string_view statement) override;
  // Through the plug-in's "exec_transactions" function, once one call with
  // an empty list has shown that the plug-in offers it (absent otherwise,
  // asking only once). Fails, besides on the call's failure, when the
  // answer is not one the function gives for these texts.
  base::Result<std::optional<TransactionsRun>> ExecuteTransactions(
      const base::Context& ctx, const std::vector<std::string>& statements) override;
  StatementExecutor* Statements() override { return this; }

 private:
  std::shared_ptr<platform::plugin::CallClient> client;
  std::optional<bool> transactionsOffered;  // unknown until first needed
};

}  // namespace quodra::rpc
