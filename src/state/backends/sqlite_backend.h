// The SQLite backend: the state as an append-only history in a SQLite
// database file (a row per save; the row with the highest id is current,
// whatever its serial), and the lock as a row of a second table.
//
// History table (default "quodra_state"): id, version, serial, lineage,
// quodra_version, resources (JSON array), backend_config (JSON {type,
// config}), created_at, updated_at (RFC 3339 text, as saved), metadata (JSON
// object), outputs (JSON object) and terraform_version. A table made before
// the last two columns existed gets them (defaults '{}' and '') at
// Configure, so a loaded state equals the saved one.
//
// Lock table (default "quodra_locks"): a row per lock (id, operation, the
// whole record as JSON in info, who, version, created, path). Lock refuses
// while any row exists, in one write transaction, with ErrStateLocked;
// a holder that died keeps its row until an Unlock with its id (or the row
// is deleted by hand).
//
// Load of an empty history gives a fresh state (version 1, serial 0, backend
// "sqlite"), never ErrStateNotFound. Table names are quoted, so any name is
// taken literally. Every gate error is the plain "backend not configured".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/sql/sql.h"
#include "state/backend.h"
#include "state/state_lock.h"

namespace quodra::state::backends {

inline constexpr char kSQLiteBackendType[] = "sqlite";

struct SQLiteConfig {
  std::string DatabasePath;               // "database_path", else "database_url": required
  std::string TableName = "quodra_state";  // "table_name"
  std::string LockTable = "quodra_locks";  // "lock_table"
  std::int64_t Timeout = 30;               // "timeout": read, not used
  std::int64_t BusyTimeout = 5000;         // "busy_timeout" (ms): wait on a locked database
};

class SQLiteBackend final : public Backend, public LockDescriber {
 public:
  SQLiteBackend();
  ~SQLiteBackend() override;

  base::Error Configure(const base::Context& ctx, const base::Value::Map& settings) override;
  base::Error Delete(const base::Context& ctx) override;
  base::Result<bool> Exists(const base::Context& ctx) override;
  base::Result<State> Load(const base::Context& ctx) override;
  base::Error Lock(const base::Context& ctx, const LockInfo& info) override;
  base::Error Save(const base::Context& ctx, const State& state) override;
  std::string Type() const override { return kSQLiteBackendType; }
  base::Error Unlock(const base::Context& ctx, const std::string& id) override;
  base::Error Validate(const base::Context& ctx) override;
  // Closes the pool; nothing when none was opened.
  base::Error Close();

  std::string LockName() const override;
  base::Result<std::optional<LockInfo>> LockHolder(const base::Context& ctx) override;
  LockDescriber* LockDescription() override { return this; }

  const SQLiteConfig* config() const { return config_.get(); }

 private:
  base::Error CreateTables(const base::Context& ctx);

  std::unique_ptr<platform::sql::DB> db_;
  std::unique_ptr<SQLiteConfig> config_;
  std::string tableName_ = "quodra_state";
  std::string lockTable_ = "quodra_locks";
  bool configured_ = false;
};

std::unique_ptr<SQLiteBackend> NewSQLiteBackend();

}  // namespace quodra::state::backends
