/*
 * Keeps the state document and the lock of workspace "default" as rows of two tables in a
 * PostgreSQL schema, reached through a pooled libpq connection. Configure parses the settings into
 * PostgresConfig, holding the password in a SecureString, then reads the password once to open the
 * pool and pings it. It creates the schema, tables and indexes through CreateIfAbsent and only
 * then sets configured_, which every data method checks first. Save upserts one row keyed by
 * workspace, and Load decodes it in the driver's buffer and takes the row's times. Lock relies on
 * the lock table's workspace key to admit one holder, while Unlock, LockHolder and Validate read
 * or remove rows by workspace.
 */
#include "state/backends/postgres_backend.h"

#include <algorithm>

#include <fmt/format.h>

#include "log/logger.h"
#include "state/backends/settings.h"
#include "state/backends/sql_names.h"
#include "state/errors.h"
#include "state/state_json.h"

namespace quodra::state::backends {

namespace sql = platform::sql;
using security::types::AccessPolicy;
using security::types::SecureString;

namespace {

constexpr char kWorkspace[] = "default";

// The values of a Save, the document moved in: a braced list would copy it.
sql::Params SaveValues(const State& state, std::string json) {
  sql::Params values;
  values.reserve(6);
  values.emplace_back(kWorkspace);
  values.emplace_back(state.Serial);
  values.emplace_back(state.Lineage);
  values.emplace_back(std::move(json));
  values.emplace_back(sql::FormatTime(state.CreatedAt));
  values.emplace_back(sql::FormatTime(state.UpdatedAt));
  return values;
}

// Returns an error and no config when database or username is empty; both are checked only after
// every key has been read.
base::Result<std::unique_ptr<PostgresConfig>> ParsePostgresConfig(const base::Value::Map& settings) {
  auto cfg = std::make_unique<PostgresConfig>();
  ReadText(settings, "host", cfg->Host);
  ReadNumber(settings, "port", cfg->Port);
  ReadText(settings, "database", cfg->Database);
  ReadText(settings, "username", cfg->Username);
  std::string password;
  ReadText(settings, "password", password);
  // An empty password leaves Password null, and Configure then connects with an empty password
  // keyword.
  if (!password.empty()) {
    auto secure = SecureString::New(password, PostgresPasswordPolicy());
    // The plain copy is zeroed as soon as SecureString::New has seen it, whether or not creation
    // succeeded.
    std::fill(password.begin(), password.end(), '\0');
    if (!secure.ok()) return base::Error::Wrap(secure.error(), "failed to create secure PostgreSQL password");
    cfg->Password = std::move(secure).value();
  }
  ReadText(settings, "ssl_mode", cfg->SSLMode);
  ReadText(settings, "schema", cfg->Schema);
  ReadText(settings, "table_name", cfg->TableName);
  ReadText(settings, "lock_table", cfg->LockTable);
  ReadNumber(settings, "conn_timeout", cfg->ConnTimeout);
  ReadNumber(settings, "max_conns", cfg->MaxConns);
  ReadNumber(settings, "max_idle_conns", cfg->MaxIdleConns);
  if (cfg->Database.empty()) return base::Error(MissingSetting("database", "database name"));
  if (cfg->Username.empty()) return base::Error(MissingSetting("username", "username"));
  return cfg;
}

// Returns column i, or a static empty string when the row is shorter or the cell is NULL.
const std::string& Cell(const sql::Row& row, std::size_t i) {
  static const std::string empty;
  return i < row.size() && row[i] ? *row[i] : empty;
}

}  // namespace

// Each call builds a new policy object with these limits.
std::shared_ptr<AccessPolicy> PostgresPasswordPolicy() {
  auto p = std::make_shared<AccessPolicy>();
  p->MaxAccessCount = 20;
  p->ExpirationTime = std::chrono::hours(8);
  p->RequireAudit = true;
  p->AllowSerialization = false;
  p->Classification = security::types::kClassificationSecret;
  return p;
}

PostgresBackend::PostgresBackend() = default;
PostgresBackend::~PostgresBackend() = default;

std::unique_ptr<PostgresBackend> NewPostgresBackend() { return std::make_unique<PostgresBackend>(); }

// Dereferences config_, so it may be called only after Configure has stored a config. Empty host,
// zero port and empty SSL mode become localhost, 5432 and prefer, and LockName relies on host and
// port being the first two entries.
std::vector<std::pair<std::string, std::string>> PostgresBackend::ConnectionKeywords() const {
  const PostgresConfig& c = *config_;
  return {{"host", c.Host.empty() ? "localhost" : c.Host},
          {"port", std::to_string(c.Port == 0 ? 5432 : c.Port)},
          {"user", c.Username},
          {"dbname", c.Database},
          {"sslmode", c.SSLMode.empty() ? "prefer" : c.SSLMode}};
}

// Schema and table are quoted separately and then joined with a dot.
std::string PostgresBackend::StateTable() const {
  return QuoteIdentifier(config_->Schema) + "." + QuoteIdentifier(tableName_);
}

std::string PostgresBackend::LocksTable() const {
  return QuoteIdentifier(config_->Schema) + "." + QuoteIdentifier(lockTable_);
}

base::Error PostgresBackend::Configure(const base::Context& ctx, const base::Value::Map& settings) {
  log::Debug("Configuring PostgreSQL backend");
  auto cfg = ParsePostgresConfig(settings);
  if (!cfg.ok()) return base::Error::Wrap(cfg.error(), "invalid PostgreSQL configuration");
  config_ = std::move(cfg).value();
  // Empty names keep the member defaults quodra_state and quodra_locks.
  if (!config_->TableName.empty()) tableName_ = config_->TableName;
  if (!config_->LockTable.empty()) lockTable_ = config_->LockTable;

  // The password is read once, for the pool's life; every session of the
  // pool logs in with it.
  auto keywords = ConnectionKeywords();
  std::string password;
  // A failed read is only logged, and the pool is then opened with an empty password.
  if (config_->Password) {
    auto read = config_->Password->Get();
    if (read.ok()) {
      password = std::move(read).value();
    } else {
      log::Warn("Failed to access PostgreSQL password: %v", read.error());
    }
  }
  // The password is appended here, so ConnectionKeywords itself never carries it.
  keywords.emplace_back("password", std::move(password));
  sql::PoolLimits limits;
  // Non-positive values leave the pool's own defaults; conn_timeout bounds a pooled session's
  // lifetime here, not the connect.
  if (config_->MaxConns > 0) limits.maxOpen = static_cast<int>(config_->MaxConns);
  if (config_->MaxIdleConns > 0) limits.maxIdle = static_cast<int>(config_->MaxIdleConns);
  if (config_->ConnTimeout > 0) limits.maxLifetime = std::chrono::seconds(config_->ConnTimeout);
  auto db = sql::OpenPostgres(std::move(keywords), limits);
  // The ping uses the caller's context, and db_ is stored only after it succeeds.
  if (auto err = db->Ping(ctx)) return base::Error::Wrap(err, "failed to connect to PostgreSQL");
  db_ = std::move(db);
  // CreateTables needs db_ already set. configured_ stays false when it fails, so the data methods
  // keep refusing.
  if (auto err = CreateTables(ctx)) return base::Error::Wrap(err, "failed to create tables");
  configured_ = true;
  log::Info("PostgreSQL backend configured successfully");
  return {};
}

namespace {

// Runs a CREATE ... IF NOT EXISTS. Two clients creating the same object at
// once can both pass the existence check, and the later one then fails on
// the catalogue's unique index (23505) or as a duplicate (42P06 schema,
// 42P07 relation, 42710 the table's row type): the object exists by then,
// which the repeated statement sees.
base::Result<std::int64_t> CreateIfAbsent(sql::DB& db, const base::Context& ctx,
                                          const std::string& statement) {
  // Makes up to three attempts. For example, a first run failing with 42P07 because another client
  // has just created the table is repeated, and the second run finds the table and succeeds. Any
  // other error, or a third failure, is returned as is.
  for (int attempt = 1;; ++attempt) {
    auto made = db.Exec(ctx, statement);
    const std::string code = made.ok() ? std::string() : sql::SQLState(made.error());
    if (made.ok() || attempt == 3 || (code != "23505" && code != "42P06" && code != "42P07" && code != "42710")) {
      return made;
    }
  }
}

}  // namespace

base::Error PostgresBackend::CreateTables(const base::Context& ctx) {
  log::Debug("Creating PostgreSQL tables");
  const std::string& schema = config_->Schema;
  // The public schema is not created here, so only another named schema is.
  if (!schema.empty() && schema != "public") {
    auto made = CreateIfAbsent(*db_, ctx, "CREATE SCHEMA IF NOT EXISTS " + QuoteIdentifier(schema));
    if (!made.ok()) return base::Error::Wrap(made.error(), "failed to create schema");
  }
  // With workspace as the primary key there is one state row per workspace, which Save's ON
  // CONFLICT (workspace) depends on.
  auto state = CreateIfAbsent(*db_, ctx, fmt::format(R"(
		CREATE TABLE IF NOT EXISTS {} (
			workspace VARCHAR(255) PRIMARY KEY,
			serial BIGINT NOT NULL,
			lineage VARCHAR(255) NOT NULL,
			state_data JSONB NOT NULL,
			created_at TIMESTAMP WITH TIME ZONE NOT NULL,
			updated_at TIMESTAMP WITH TIME ZONE NOT NULL
		))", StateTable()));
  if (!state.ok()) return base::Error::Wrap(state.error(), "failed to create state table");
  // The primary key on workspace alone makes a second Lock fail with 23505, whatever its lock_id.
  auto locks = CreateIfAbsent(*db_, ctx, fmt::format(R"(
		CREATE TABLE IF NOT EXISTS {} (
			lock_id VARCHAR(255) NOT NULL,
			workspace VARCHAR(255) NOT NULL,
			operation VARCHAR(100) NOT NULL,
			info TEXT,
			who VARCHAR(255) NOT NULL,
			version VARCHAR(100),
			created_at TIMESTAMP WITH TIME ZONE NOT NULL,
			path VARCHAR(1000),
			PRIMARY KEY (workspace)
		))", LocksTable()));
  if (!locks.ok()) return base::Error::Wrap(locks.error(), "failed to create lock table");
  // Index names come from the unquoted table names; table quodra_state, for instance, gives
  // idx_quodra_state_serial.
  const std::pair<std::string, std::string> indexes[] = {
      {fmt::format("idx_{}_serial", tableName_), StateTable() + " (serial)"},
      {fmt::format("idx_{}_updated_at", tableName_), StateTable() + " (updated_at)"},
      {fmt::format("idx_{}_lock_id", lockTable_), LocksTable() + " (lock_id)"},
  };
  for (const auto& [name, on] : indexes) {
    auto made = CreateIfAbsent(*db_, ctx,
                               fmt::format("CREATE INDEX IF NOT EXISTS {} ON {}", QuoteIdentifier(name), on));
    // Index failures are only logged, so Configure still succeeds without the indexes.
    if (!made.ok()) log::Info("Failed to create index: %v", made.error());
  }
  return {};
}

base::Result<State> PostgresBackend::Load(const base::Context& ctx) {
  if (!configured_) return base::Error(ErrNotConfigured);
  // The document is decoded where libpq received it, without a copy.
  std::optional<base::Result<State>> state;
  std::string created, updated;
  // The callback runs only when a row is found, so state is engaged exactly when read is empty,
  // and having no row maps to ErrStateNotFound.
  auto read = db_->ReadRow(ctx, fmt::format(R"(
		SELECT state_data, created_at, updated_at 
		FROM {} 
		WHERE workspace = $1 
		ORDER BY serial DESC 
		LIMIT 1)", StateTable()), {kWorkspace}, [&](const sql::RowView& row) {
    state.emplace(DecodeState(sql::CellText(row, 0)));
    created = sql::CellText(row, 1);
    updated = sql::CellText(row, 2);
    return base::Error();
  });
  if (read && sql::IsNoRows(read)) return base::Error(ErrStateNotFound);
  if (read) return base::Error::Wrap(read, "failed to load state");
  if (!state->ok()) return base::Error::Wrap(state->error(), "failed to parse state JSON");
  auto createdAt = sql::ParseTime(created);
  auto updatedAt = sql::ParseTime(updated);
  if (!createdAt.ok() || !updatedAt.ok()) {
    // When both times fail to parse, the created_at error is reported.
    return base::Error::Wrap(createdAt.ok() ? updatedAt.error() : createdAt.error(), "failed to load state");
  }
  (*state)->CreatedAt = *createdAt;
  (*state)->UpdatedAt = *updatedAt;
  return std::move(*state);
}

base::Error PostgresBackend::Save(const base::Context& ctx, const State& state) {
  if (!configured_) return ErrNotConfigured;
  std::string json = EncodeState(state);
  // created_at is left out of the update list, so the document's CreatedAt is stored only by the
  // first insert and kept afterwards.
  auto saved = db_->Exec(ctx, fmt::format(R"(
		INSERT INTO {} (workspace, serial, lineage, state_data, created_at, updated_at)
		VALUES ($1, $2, $3, $4, $5, $6)
		ON CONFLICT (workspace) 
		DO UPDATE SET 
			serial = EXCLUDED.serial,
			lineage = EXCLUDED.lineage,
			state_data = EXCLUDED.state_data,
			updated_at = EXCLUDED.updated_at)", StateTable()),
                         SaveValues(state, std::move(json)));
  if (!saved.ok()) return base::Error::Wrap(saved.error(), "failed to save state");
  return {};
}

base::Error PostgresBackend::Lock(const base::Context& ctx, const LockInfo& info) {
  if (!configured_) return ErrNotConfigured;
  log::Debug("Acquiring state lock: %s", info.ID);
  auto taken = db_->Exec(ctx, fmt::format(R"(
		INSERT INTO {} (lock_id, workspace, operation, info, who, version, created_at, path)
		VALUES ($1, $2, $3, $4, $5, $6, $7, $8))", LocksTable()),
                         {info.ID, kWorkspace, info.Operation, info.Info, info.Who, info.Version,
                          sql::FormatTime(info.Created), info.Path});
  if (taken.ok()) return {};
  // A unique violation on the workspace key means another holder's row exists; any other failure
  // is wrapped.
  if (sql::SQLState(taken.error()) == "23505") return ErrStateLocked;
  return base::Error::Wrap(taken.error(), "failed to acquire lock");
}

base::Error PostgresBackend::Unlock(const base::Context& ctx, const std::string& id) {
  if (!configured_) return ErrNotConfigured;
  auto removed = db_->Exec(ctx, fmt::format(R"(
		DELETE FROM {} 
		WHERE lock_id = $1 AND workspace = $2)", LocksTable()), {id, kWorkspace});
  if (!removed.ok()) return base::Error::Wrap(removed.error(), "failed to release lock");
  // A missing row is only logged, so releasing an unknown id still succeeds.
  if (*removed == 0) log::Info("Lock not found when attempting to release: %s", id);
  return {};
}

base::Error PostgresBackend::Delete(const base::Context& ctx) {
  if (!configured_) return ErrNotConfigured;
  // Removing no row is not an error here.
  auto removed = db_->Exec(ctx, "DELETE FROM " + StateTable() + " WHERE workspace = $1", {kWorkspace});
  if (!removed.ok()) return base::Error::Wrap(removed.error(), "failed to delete state");
  return {};
}

base::Result<bool> PostgresBackend::Exists(const base::Context& ctx) {
  if (!configured_) return base::Error(ErrNotConfigured);
  auto row = db_->QueryRow(ctx, fmt::format(R"(
		SELECT COUNT(*) 
		FROM {} 
		WHERE workspace = $1)", StateTable()), {kWorkspace});
  if (!row.ok()) return base::Error::Wrap(row.error(), "failed to check state existence");
  // COUNT(*) arrives as text, so any value other than "0" means the row exists.
  return Cell(*row, 0) != "0";
}

base::Error PostgresBackend::Validate(const base::Context& ctx) {
  if (!configured_) return ErrNotConfigured;
  if (auto err = db_->Ping(ctx)) return base::Error::Wrap(err, "database connection failed");
  // information_schema holds the stored names, so schema and table are passed unquoted, as given
  // in the settings.
  const std::string check = R"(
		SELECT EXISTS (
			SELECT FROM information_schema.tables 
			WHERE table_schema = $1 AND table_name = $2
		))";
  const struct {
    const std::string& table;
    const char* failure;
    const char* missing;
  } tables[] = {{tableName_, "failed to check state table existence", "state table does not exist"},
                {lockTable_, "failed to check lock table existence", "lock table does not exist"}};
  for (const auto& t : tables) {
    auto row = db_->QueryRow(ctx, check, {config_->Schema, t.table});
    if (!row.ok()) {
      return base::Error::Wrap(base::Error::Wrap(row.error(), t.failure), "table validation failed");
    }
    // The text form of a true boolean is "t"; anything else means the table is missing, reported
    // with schema.table as its detail.
    if (Cell(*row, 0) != "t") {
      StateError missing{t.missing, "TABLE_NOT_EXISTS", fmt::format("{}.{}", config_->Schema, t.table)};
      return base::Error::Wrap(missing, "table validation failed");
    }
  }
  return {};
}

std::string PostgresBackend::LockName() const {
  if (config_ == nullptr) return "PostgreSQL lock table";
  auto keywords = ConnectionKeywords();
  // keywords[0] and keywords[1] are the host and port, with their defaults already filled in.
  return fmt::format("table {} of database {} on {}:{}", LocksTable(), config_->Database, keywords[0].second,
                     keywords[1].second);
}

base::Result<std::optional<LockInfo>> PostgresBackend::LockHolder(const base::Context& ctx) {
  if (!configured_) return base::Error(ErrNotConfigured);
  auto row = db_->QueryRow(ctx,
                           "SELECT lock_id, operation, info, who, version, created_at, path FROM " +
                               LocksTable() + " WHERE workspace = $1",
                           {kWorkspace});
  // Having no lock row is not an error and yields an empty optional.
  if (!row.ok() && sql::IsNoRows(row.error())) return std::optional<LockInfo>();
  if (!row.ok()) return base::Error::Wrap(row.error(), "failed to read lock");
  LockInfo info;
  info.ID = Cell(*row, 0);
  info.Operation = Cell(*row, 1);
  info.Info = Cell(*row, 2);
  info.Who = Cell(*row, 3);
  info.Version = Cell(*row, 4);
  // An unparsable created_at leaves Created at its default instead of failing the call.
  if (auto created = sql::ParseTime(Cell(*row, 5)); created.ok()) info.Created = *created;
  info.Path = Cell(*row, 6);
  return std::optional<LockInfo>(std::move(info));
}

}  // namespace quodra::state::backends
