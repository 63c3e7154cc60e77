// The PostgreSQL backend: the state document as one row (workspace
// "default") of a state table, the lock as one row of a lock table, both in
// a schema of a PostgreSQL database.
//
// State table (default "quodra_state"): workspace (key), serial, lineage,
// state_data (JSONB, the whole document), created_at (kept from the row's
// first save), updated_at. Load replaces the document's two times with the
// row's (microsecond precision).
// Lock table (default "quodra_locks"): lock_id, workspace (key), operation,
// info, who, version, created_at, path. A second Lock fails on the key with
// ErrStateLocked; a holder that died keeps its row until an Unlock with its
// id (or the row is deleted by hand).
//
// Settings go to libpq as separate connection keywords, never as a
// connection string. The password is a SecureString (20 reads, 8 hours,
// audited, class "secret"), read once when the pool is made; it never
// appears in a log line or an error. Schema, table and index names are
// quoted, so any name is taken literally.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/sql/sql.h"
#include "security/types/secure_string.h"
#include "state/backend.h"
#include "state/state_lock.h"

namespace quodra::state::backends {

inline constexpr char kPostgresBackendType[] = "postgres";

struct PostgresConfig {
  std::string Host;      // "host": loopback host name when empty
  std::int64_t Port = 0;  // "port": 5432 when 0
  std::string Database;  // "database": required
  std::string Username;  // "username": required
  std::unique_ptr<security::types::SecureString> Password;  // "password": only from a non-empty text
  std::string SSLMode;          // "ssl_mode": "prefer" when empty
  std::string Schema = "public";  // "schema"
  std::string TableName;        // "table_name": replaces the state table name when set
  std::string LockTable;        // "lock_table": replaces the lock table name when set
  std::int64_t ConnTimeout = 0;   // "conn_timeout" (s): a pooled session's longest life when > 0
  std::int64_t MaxConns = 0;      // "max_conns": open sessions at most when > 0
  std::int64_t MaxIdleConns = 0;  // "max_idle_conns": idle sessions kept when > 0
};

// The password's policy: 20 reads, 8 hours, audited, never serialised, "secret".
std::shared_ptr<security::types::AccessPolicy> PostgresPasswordPolicy();

class PostgresBackend final : public Backend, public LockDescriber {
 public:
  PostgresBackend();
  ~PostgresBackend() override;

  base::Error Configure(const base::Context& ctx, const base::Value::Map& settings) override;
  base::Error Delete(const base::Context& ctx) override;
  base::Result<bool> Exists(const base::Context& ctx) override;
  base::Result<State> Load(const base::Context& ctx) override;
  base::Error Lock(const base::Context& ctx, const LockInfo& info) override;
  base::Error Save(const base::Context& ctx, const State& state) override;
  std::string Type() const override { return kPostgresBackendType; }
  base::Error Unlock(const base::Context& ctx, const std::string& id) override;
  base::Error Validate(const base::Context& ctx) override;

  std::string LockName() const override;
  base::Result<std::optional<LockInfo>> LockHolder(const base::Context& ctx) override;
  LockDescriber* LockDescription() override { return this; }

  const PostgresConfig* config() const { return config_.get(); }
  // The libpq keywords the pool connects with, the password left out.
  std::vector<std::pair<std::string, std::string>> ConnectionKeywords() const;

 private:
  base::Error CreateTables(const base::Context& ctx);
  std::string StateTable() const;
  std::string LocksTable() const;

  std::unique_ptr<platform::sql::DB> db_;
  std::unique_ptr<PostgresConfig> config_;
  std::string tableName_ = "quodra_state";
  std::string lockTable_ = "quodra_locks";
  bool configured_ = false;
};

std::unique_ptr<PostgresBackend> NewPostgresBackend();

}  // namespace quodra::state::backends
