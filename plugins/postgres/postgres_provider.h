// The PostgreSQL provider served by the quodra-provider-postgres plug-in:
// every procedure over one database session opened through libpq.
//
// The connection settings come from the configuration keys "host", "port",
// "database", "username", "password" and "sslmode". A key that is absent or
// empty (port 0) is not passed to libpq, so the PG* environment variables
// and libpq's own defaults fill it in.
//
// The provider keeps one session for its life, opened on first use after
// Configure, and serialises every call on it: a BEGIN sent through "exec"
// holds until its COMMIT or ROLLBACK. When the session is lost inside a
// transaction, the server has rolled it back: every call then fails until a
// ROLLBACK arrives through "exec" (answered with success), so a later
// COMMIT can never report work that was undone. A session lost outside a
// transaction is opened again by the next call. Close ends the session.
//
// The password is only ever handed to libpq: it is never logged, and no
// message holds the connection settings.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/sql_functions.h"
#include "rpc/plugin.h"

struct pg_conn;

namespace quodra::plugins::postgres {

class PostgresProvider : public rpc::Provider {
 public:
  PostgresProvider() = default;
  ~PostgresProvider() override;

  // Functions: "exec" {"sql"} (one or more statements), "exec_transactions"
  // {"transactions"} (each text in a transaction of its own), "query" {"query"}
  // (one statement, answering {"columns","rows"}), "ping" and "Import"
  // {"resource_type" (table, view or index), "resource_id" ("name" in the
  // session's current schema, or "schema.name"), "options"}.
  base::Result<std::string> CallFunction(const base::Context& ctx, std::string_view function,
                                         std::string_view input) override;
  base::Error Close() override;
  // Takes the connection keys above (texts; "port" a whole number or its
  // text); other keys are ignored. New settings end the current session.
  base::Error Configure(const base::Context& ctx, const base::Value::Map& config) override;
  std::string Dialect() override { return "postgres"; }
  std::shared_ptr<provider::DialectParser> DialectParser() override;
  // Runs one or more statements.
  base::Error Exec(const base::Context& ctx, std::string_view sql) override;
  // A map as for Configure, or null for the defaults.
  base::Error Initialize(const base::Context& ctx, const base::Value& config) override;
  base::Error Ping(const base::Context& ctx) override;
  // Runs one statement and returns all its rows.
  base::Result<std::unique_ptr<provider::Rows>> Query(const base::Context& ctx,
                                                      std::string_view sql) override;
  base::Result<std::optional<rpc::ProviderSchema>> Schema() override;

 private:
  // The open session, opened on demand. Callers hold mu_.
  base::Result<pg_conn*> Conn();
  void CloseLocked();
  base::Error ExecLocked(std::string_view sql);
  // Each of `statements` in a transaction of its own (see RunTransactions),
  // all in one query text when that cannot change what runs.
  rpc::TransactionsRun TransactionsLocked(const std::vector<std::string>& statements);
  base::Result<rpc::RowsResult> QueryLocked(std::string_view sql);
  // Records whether the session is inside a transaction after a statement.
  void NoteTransaction(pg_conn* conn);
  base::Result<std::string> Import(const ImportRequest& req);

  std::mutex mu_;
  // libpq keyword to value, only the keys that were given.
  std::map<std::string, std::string> params_;
  pg_conn* conn_ = nullptr;
  // A transaction was open when the last statement finished.
  bool inTransaction_ = false;
};

}  // namespace quodra::plugins::postgres
