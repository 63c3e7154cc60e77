/*
 * Keeps the state document and the lock of workspace "default" in two MySQL tables reached through
 * a pooled connection. Configure must run first: it reads the settings, checks that charset and
 * collation are plain words, opens and pings the pool, records the server's max_allowed_packet and
 * creates both tables. Each data method returns a not-configured error until Configure has set
 * configured_. Save upserts the single "state" row after a size check against that packet limit,
 * and Load decodes the row and takes its times from it. Lock, Unlock and LockHolder work on the
 * lock table, where Lock admits a row only while the workspace has none.
 */
#include "state/backends/mysql_backend.h"

#include <algorithm>

#include <fmt/format.h>

#include "log/logger.h"
#include "state/backends/settings.h"
#include "state/backends/sql_names.h"
#include "state/errors.h"
#include "state/state_json.h"

namespace quodra::state::backends {

namespace sql = platform::sql;

namespace {

// Some statements bind this value as a parameter and others write 'default' literally into their
// SQL text, so the two must stay equal.
constexpr char kWorkspace[] = "default";
// Room for the statement around the document in the packet that carries it.
constexpr std::int64_t kPacketOverhead = 1024;

// This is a fresh error rather than the shared ErrNotConfigured value. Delete, Exists, Lock,
// Health and LockHolder return it, while Save, Load and Unlock return ErrNotConfigured.
base::Error PlainNotConfigured() { return base::Error::New("backend not configured"); }

// The values of a Save, the document moved in: a braced list would copy it.
sql::Params SaveValues(std::string json) {
  sql::Params values;
  values.reserve(2);
  values.emplace_back(kWorkspace);
  values.emplace_back(std::move(json));
  return values;
}

// Returns column i of a fetched row, or a static empty string when the row is shorter or the cell
// is NULL, so callers never dereference a missing cell.
const std::string& Cell(const sql::Row& row, std::size_t i) {
  static const std::string empty;
  return i < row.size() && row[i] ? *row[i] : empty;
}

// Two racing holders can make InnoDB give up on one of them: the other one
// got the lock.
bool LostTheRace(const base::Error& err) {
  const unsigned n = sql::ErrorNumber(err);
  return n == 1213 || n == 1205;
}

}  // namespace

MySQLBackend::MySQLBackend() = default;
MySQLBackend::~MySQLBackend() = default;

std::unique_ptr<MySQLBackend> NewMySQLBackend() { return std::make_unique<MySQLBackend>(); }

std::string MySQLBackend::StateTable() const { return QuoteMySQLIdentifier(tableName_); }
std::string MySQLBackend::LocksTable() const { return QuoteMySQLIdentifier(lockTable_); }

base::Error MySQLBackend::Configure(const base::Context& ctx, const base::Value::Map& settings) {
  // The new config is built apart and moved into config_ only after both checks pass, so a
  // rejected charset or collation leaves the previous configuration in place.
  auto cfg = std::make_unique<MySQLConfig>();
  ReadText(settings, "host", cfg->Host);
  ReadNumber(settings, "port", cfg->Port);
  ReadText(settings, "database", cfg->Database);
  ReadText(settings, "username", cfg->Username);
  ReadText(settings, "password", cfg->Password);
  ReadText(settings, "charset", cfg->Charset);
  ReadText(settings, "collation", cfg->Collation);
  ReadText(settings, "table_name", cfg->TableName);
  ReadText(settings, "lock_table", cfg->LockTable);
  ReadNumber(settings, "conn_timeout", cfg->ConnTimeout);
  ReadNumber(settings, "max_conns", cfg->MaxConns);
  ReadNumber(settings, "max_idle_conns", cfg->MaxIdleConns);
  // Both go into SQL text, so they must be plain words.
  if (!IsPlainWord(cfg->Charset)) {
    return StateError{"invalid charset", "INVALID_CHARSET", "must match [A-Za-z0-9_]+"};
  }
  if (!IsPlainWord(cfg->Collation)) {
    return StateError{"invalid collation", "INVALID_COLLATION", "must match [A-Za-z0-9_]+"};
  }
  config_ = std::move(cfg);
  tableName_ = config_->TableName;
  lockTable_ = config_->LockTable;

  sql::MySQLParams params;
  params.host = config_->Host;
  params.port = static_cast<unsigned>(config_->Port);
  params.user = config_->Username;
  params.password = config_->Password;
  params.database = config_->Database;
  params.charset = config_->Charset;
  params.connectTimeout = std::chrono::seconds(config_->ConnTimeout);
  // Every new session of the pool runs this statement, so each connection uses the configured
  // charset and collation; the plain-word checks above keep this formatted text well-formed.
  params.sessionStatements = {
      fmt::format("SET NAMES '{}' COLLATE '{}'", config_->Charset, config_->Collation)};
  auto db = sql::OpenMySQL(std::move(params), {.maxOpen = static_cast<int>(config_->MaxConns),
                                               .maxIdle = static_cast<int>(config_->MaxIdleConns),
                                               .maxLifetime = std::chrono::minutes(5)});
  // The ping and the packet query share one deadline of conn_timeout seconds, clamped at zero when
  // the setting is negative.
  auto pingCtx = base::Context::WithTimeout(ctx, std::chrono::seconds(std::max<std::int64_t>(config_->ConnTimeout, 0)));
  if (auto err = db->Ping(pingCtx)) return base::Error::Wrap(err, "failed to ping MySQL");
  // db_ and configured_ are set only after a successful ping.
  db_ = std::move(db);
  configured_ = true;
  // The limit a saved document must fit in.
  if (auto packet = db_->QueryRow(pingCtx, "SELECT @@max_allowed_packet"); packet.ok()) {
    maxPacket_ = std::stoll(Cell(*packet, 0).empty() ? "0" : Cell(*packet, 0));
  }
  // Table creation runs under a background context, bound by neither the ping deadline nor the
  // caller's context.
  return Initialize(base::Context::Background());
}

base::Error MySQLBackend::Initialize(const base::Context& ctx) {
  // Both tables get InnoDB with the configured charset and collation as their defaults.
  const std::string options =
      fmt::format("ENGINE=InnoDB DEFAULT CHARSET={} COLLATE={}", config_->Charset, config_->Collation);
  // The key (workspace, key_name) is what lets Save's ON DUPLICATE KEY UPDATE keep a single row,
  // and the server also refreshes updated_at on each update.
  auto state = db_->Exec(ctx, fmt::format(R"(
		CREATE TABLE IF NOT EXISTS {} (
			workspace VARCHAR(255) NOT NULL,
			key_name VARCHAR(255) NOT NULL,
			value LONGTEXT NOT NULL,
			created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
			updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
			PRIMARY KEY (workspace, key_name)
		) {})", StateTable(), options));
  if (!state.ok()) return base::Error::Wrap(state.error(), "failed to create state table");
  // The key (workspace, lock_id) allows several ids per workspace, so Lock's statement, not the
  // key, keeps the workspace to one holder.
  auto locks = db_->Exec(ctx, fmt::format(R"(
		CREATE TABLE IF NOT EXISTS {} (
			workspace VARCHAR(255) NOT NULL,
			lock_id VARCHAR(255) NOT NULL,
			info TEXT NOT NULL,
			created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
			PRIMARY KEY (workspace, lock_id)
		) {})", LocksTable(), options));
  if (!locks.ok()) return base::Error::Wrap(locks.error(), "failed to create lock table");
  log::Debug("MySQL backend initialized successfully");
  return {};
}

base::Error MySQLBackend::Save(const base::Context& ctx, const State& state) {
  if (!configured_) return ErrNotConfigured;
  std::string json = EncodeState(state);
  const auto size = static_cast<std::int64_t>(json.size());
  // When the limit is known, a document whose size plus kPacketOverhead exceeds it is refused
  // before any statement is sent.
  if (maxPacket_ > 0 && size + kPacketOverhead > maxPacket_) {
    return base::Error::Wrap(
        base::Error::Format("state document of {} bytes exceeds the server's max_allowed_packet ({} bytes)",
                            size, maxPacket_),
        "failed to save state to MySQL");
  }
  // A repeat save changes only value and updated_at, so created_at keeps the time of the first
  // insert.
  auto saved = db_->Exec(ctx, fmt::format(R"(
		INSERT INTO {} (workspace, key_name, value) VALUES (?, 'state', ?)
		ON DUPLICATE KEY UPDATE value = VALUES(value), updated_at = NOW())", StateTable()),
                         SaveValues(std::move(json)));
  if (!saved.ok()) return base::Error::Wrap(saved.error(), "failed to save state to MySQL");
  return {};
}

base::Result<State> MySQLBackend::Load(const base::Context& ctx) {
  if (!configured_) return base::Error(ErrNotConfigured);
  // The document is decoded where the driver holds it, without a copy.
  std::optional<base::Result<State>> state;
  std::string created, updated;
  // The callback runs only when a row is found, so state is engaged exactly when read is empty. A
  // missing row comes back as the driver's no-rows error, which is mapped to ErrStateNotFound
  // below.
  auto read = db_->ReadRow(ctx, fmt::format(R"(
		SELECT value, created_at, updated_at 
		FROM {} 
		WHERE workspace = ? AND key_name = 'state')", StateTable()), {kWorkspace}, [&](const sql::RowView& row) {
    state.emplace(DecodeState(sql::CellText(row, 0)));
    created = sql::CellText(row, 1);
    updated = sql::CellText(row, 2);
    return base::Error();
  });
  if (read && sql::IsNoRows(read)) {
    log::Debug("No state found in MySQL backend", "workspace", kWorkspace);
    return base::Error(ErrStateNotFound);
  }
  if (read) return base::Error::Wrap(read, "failed to load state from MySQL");
  // A decode failure is reported apart from a read failure, and the row's times then overwrite
  // those decoded from the document.
  if (!state->ok()) return base::Error::Wrap(state->error(), "failed to parse state JSON from MySQL");
  auto createdAt = sql::ParseTime(created);
  auto updatedAt = sql::ParseTime(updated);
  if (!createdAt.ok() || !updatedAt.ok()) {
    // When both times fail to parse, the created_at error is the one reported.
    return base::Error::Wrap(createdAt.ok() ? updatedAt.error() : createdAt.error(),
                             "failed to load state from MySQL");
  }
  (*state)->CreatedAt = *createdAt;
  (*state)->UpdatedAt = *updatedAt;
  return std::move(*state);
}

base::Error MySQLBackend::Delete(const base::Context& ctx) {
  if (!configured_) return PlainNotConfigured();
  // An affected-row count of 0 means there was no state row, which is reported as
  // ErrStateNotFound.
  auto removed = db_->Exec(ctx, "DELETE FROM " + StateTable() + " WHERE workspace = 'default' AND key_name = 'state'");
  if (!removed.ok()) return base::Error::Wrap(removed.error(), "failed to delete state");
  if (*removed == 0) return ErrStateNotFound;
  return {};
}

base::Result<bool> MySQLBackend::Exists(const base::Context& ctx) {
  if (!configured_) return PlainNotConfigured();
  auto row = db_->QueryRow(
      ctx, "SELECT COUNT(*) FROM " + StateTable() + " WHERE workspace = 'default' AND key_name = 'state'");
  if (!row.ok()) return base::Error::Wrap(row.error(), "failed to check existence");
  // COUNT(*) arrives as text, so any value other than "0" means the row exists.
  return Cell(*row, 0) != "0";
}

base::Error MySQLBackend::Lock(const base::Context& ctx, const LockInfo& info) {
  if (!configured_) return PlainNotConfigured();
  // One statement inserts the row only while the workspace has none.
  auto taken = db_->Exec(ctx, fmt::format(R"(
		INSERT INTO {0} (workspace, lock_id, info)
		SELECT 'default', ?, ? FROM DUAL
		WHERE NOT EXISTS (SELECT 1 FROM {0} WHERE workspace = 'default'))", LocksTable()),
                         {info.ID, info.Info});
  // Deadlock, lock-wait time-out and error 1062 are all reported as ErrStateLocked; any other
  // failure is wrapped.
  if (!taken.ok() && (LostTheRace(taken.error()) || sql::ErrorNumber(taken.error()) == 1062)) {
    return ErrStateLocked;
  }
  if (!taken.ok()) return base::Error::Wrap(taken.error(), "failed to acquire lock");
  // The insert affects no row when a lock row already exists for the workspace, whatever its id.
  if (*taken == 0) return ErrStateLocked;
  log::Debug("Lock acquired", "lock_id", info.ID);
  return {};
}

base::Error MySQLBackend::Unlock(const base::Context& ctx, const std::string& id) {
  if (!configured_) return ErrNotConfigured;
  auto removed = db_->Exec(ctx, "DELETE FROM " + LocksTable() + " WHERE workspace = ? AND lock_id = ?",
                           {kWorkspace, id});
  if (!removed.ok()) return base::Error::Wrap(removed.error(), "failed to release lock in MySQL");
  // A missing row is only logged, so a second release or an unknown id still succeeds.
  if (*removed == 0) log::Info("Lock not found or already released", "lock_id", id);
  return {};
}

base::Error MySQLBackend::Health() {
  if (!configured_ || !db_) return PlainNotConfigured();
  // Uses its own 5-second deadline on a background context; Validate ignores its context and calls
  // this.
  return db_->Ping(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5)));
}

base::Error MySQLBackend::Validate(const base::Context&) { return Health(); }

base::Error MySQLBackend::Close() {
  if (!db_) return {};
  return db_->Close();
}

std::string MySQLBackend::LockName() const {
  // Before Configure there is no config to describe, so a fixed text is returned.
  if (config_ == nullptr) return "MySQL lock table";
  return fmt::format("table {} of database {} on {}:{}", LocksTable(), config_->Database, config_->Host,
                     config_->Port);
}

base::Result<std::optional<LockInfo>> MySQLBackend::LockHolder(const base::Context& ctx) {
  if (!configured_) return PlainNotConfigured();
  // The oldest row by created_at is reported as the holder, and having no row yields an empty
  // optional rather than an error.
  auto row = db_->QueryRow(ctx, "SELECT lock_id, info, created_at FROM " + LocksTable() +
                                    " WHERE workspace = 'default' ORDER BY created_at LIMIT 1");
  if (!row.ok() && sql::IsNoRows(row.error())) return std::optional<LockInfo>();
  if (!row.ok()) return base::Error::Wrap(row.error(), "failed to read lock");
  LockInfo info;
  info.ID = Cell(*row, 0);
  info.Info = Cell(*row, 1);
  // An unparsable created_at leaves Created at its default instead of failing the call.
  if (auto created = sql::ParseTime(Cell(*row, 2)); created.ok()) info.Created = *created;
  return std::optional<LockInfo>(std::move(info));
}

}  // namespace quodra::state::backends
