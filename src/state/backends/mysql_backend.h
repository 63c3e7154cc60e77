// The MySQL backend (MySQL or MariaDB): the state document as the "state"
// row of workspace "default" in a key/value table, and the lock as a row of
// a lock table.
//
// State table (default "quodra_state"): workspace, key_name ("state"),
// value (LONGTEXT: the whole document, up to the server's
// max_allowed_packet), created_at and updated_at (server times, seconds).
// Load replaces the document's two times with the row's.
// Lock table (default "quodra_locks"): workspace, lock_id, info (the
// record's info), created_at. Lock refuses with ErrStateLocked while any
// lock row of the workspace exists (one insert-if-absent statement; a
// deadlock or lock-wait time-out of two racing holders also means locked);
// a holder that died keeps its row until an Unlock with its id (or the row
// is deleted by hand).
//
// Every operation uses the workspace "default". Table names are quoted with
// backticks; the character set and collation must be plain words
// (INVALID_CHARSET / INVALID_COLLATION otherwise). The password is a plain
// setting; it never appears in a log line or an error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/sql/sql.h"
#include "state/backend.h"
#include "state/state_lock.h"

namespace quodra::state::backends {

inline constexpr char kMySQLBackendType[] = "mysql";

struct MySQLConfig {
  std::string Host = "localhost";               // "host"
  std::int64_t Port = 3306;                     // "port"
  std::string Database = "quodra";              // "database"
  std::string Username = "quodra";              // "username"
  std::string Password;                         // "password"
  std::string Charset = "utf8mb4";              // "charset"
  std::string Collation = "utf8mb4_unicode_ci";  // "collation"
  std::string TableName = "quodra_state";       // "table_name"
  std::string LockTable = "quodra_locks";       // "lock_table"
  std::int64_t ConnTimeout = 30;                // "conn_timeout" (s): connect and ping time-out
  std::int64_t MaxConns = 10;                   // "max_conns"
  std::int64_t MaxIdleConns = 2;                // "max_idle_conns"
};

class MySQLBackend final : public Backend, public LockDescriber {
 public:
  MySQLBackend();
  ~MySQLBackend() override;

  base::Error Configure(const base::Context& ctx, const base::Value::Map& settings) override;
  base::Error Delete(const base::Context& ctx) override;
  base::Result<bool> Exists(const base::Context& ctx) override;
  base::Result<State> Load(const base::Context& ctx) override;
  base::Error Lock(const base::Context& ctx, const LockInfo& info) override;
  base::Error Save(const base::Context& ctx, const State& state) override;
  std::string Type() const override { return kMySQLBackendType; }
  base::Error Unlock(const base::Context& ctx, const std::string& id) override;
  base::Error Validate(const base::Context& ctx) override;
  // A ping with a 5-second time-out.
  base::Error Health();
  // Closes the pool; nothing when none was opened.
  base::Error Close();

  std::string LockName() const override;
  base::Result<std::optional<LockInfo>> LockHolder(const base::Context& ctx) override;
  LockDescriber* LockDescription() override { return this; }

  const MySQLConfig* config() const { return config_.get(); }

 private:
  base::Error Initialize(const base::Context& ctx);
  std::string StateTable() const;
  std::string LocksTable() const;

  std::unique_ptr<platform::sql::DB> db_;
  std::unique_ptr<MySQLConfig> config_;
  std::string tableName_ = "quodra_state";
  std::string lockTable_ = "quodra_locks";
  std::int64_t maxPacket_ = 0;  // the server's max_allowed_packet; 0: unknown
  bool configured_ = false;
};

std::unique_ptr<MySQLBackend> NewMySQLBackend();

}  // namespace quodra::state::backends
