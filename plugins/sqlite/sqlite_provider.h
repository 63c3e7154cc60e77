// The SQLite provider served by the quodra-provider-sqlite plug-in: every
// procedure over one SQLite database file, named by the configuration key
// "database" (default "quodra.db" in the working directory).
//
// The provider keeps one connection for its life, opened on first use after
// Configure (so Schema, Dialect and the like create no file), and serialises
// every call on it: a BEGIN sent through "exec" holds until its COMMIT.
// Close releases the connection; a later call opens it again.
#pragma once

#include <mutex>
#include <string>

#include "common/sql_functions.h"
#include "rpc/plugin.h"

struct sqlite3;

namespace quodra::plugins::sqlite {

class SQLiteProvider : public rpc::Provider {
 public:
  SQLiteProvider() = default;
  ~SQLiteProvider() override;

  // Functions: "exec" {"sql"}, "exec_transactions" {"transactions"}, "query"
  // {"query"}, "ping" and "Import"
  // {"resource_type", "resource_id", "options"}; each answers with JSON.
  base::Result<std::string> CallFunction(const base::Context& ctx, std::string_view function,
                                         std::string_view input) override;
  base::Error Close() override;
  // Takes "database" (a non-empty text); other keys are ignored.
  base::Error Configure(const base::Context& ctx, const base::Value::Map& config) override;
  std::string Dialect() override { return "sqlite"; }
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
  // The open connection, opened on demand. Callers hold mu_.
  base::Result<sqlite3*> DB();
  void CloseLocked();
  base::Result<std::string> Import(const ImportRequest& req);

  std::mutex mu_;
  std::string path_ = "quodra.db";
  sqlite3* db_ = nullptr;
};

}  // namespace quodra::plugins::sqlite
