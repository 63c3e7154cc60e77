/*
 * Keeps every saved state as a new row of a history table, reads back only the row with the
 * highest id, and holds the lock as the single row of a lock table. Configure opens the database
 * with a busy time-out, switches to WAL, pings, sets configured_ and then creates or upgrades both
 * tables. Save cuts EncodeState's compact JSON into column values without parsing it; Load joins
 * the columns back into one JSON text and decodes that. The lock check and insert run inside one
 * BEGIN IMMEDIATE transaction.
 */
#include "state/backends/sqlite_backend.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <map>
#include <string_view>

#include <fmt/format.h>

#include "base/json.h"
#include "base/time.h"
#include "log/logger.h"
#include "state/backends/settings.h"
#include "state/backends/sql_names.h"
#include "state/errors.h"
#include "state/state_json.h"

namespace quodra::state::backends {

namespace sql = platform::sql;

namespace {

// A plain error with this message, separate from the shared ErrNotConfigured StateError.
base::Error NotConfigured() { return base::Error::New("backend not configured"); }

// The integer under `key`; any other kind keeps `out`.
void ReadInteger(const base::Value::Map& settings, std::string_view key, std::int64_t& out) {
  auto it = settings.find(key);
  // Unlike ReadNumber, only a signed integer counts; unsigned or floating values keep the default.
  if (it != settings.end() && it->second.is_int()) out = it->second.as_int();
}

base::Result<SQLiteConfig> ParseSQLiteConfig(const base::Value::Map& settings) {
  SQLiteConfig cfg;
  // Every text is read with ignoreEmpty. database_url is consulted only when database_path is
  // absent or empty.
  ReadText(settings, "database_path", cfg.DatabasePath, true);
  if (cfg.DatabasePath.empty()) ReadText(settings, "database_url", cfg.DatabasePath, true);
  ReadText(settings, "table_name", cfg.TableName, true);
  ReadText(settings, "lock_table", cfg.LockTable, true);
  ReadInteger(settings, "timeout", cfg.Timeout);
  ReadInteger(settings, "busy_timeout", cfg.BusyTimeout);
  if (cfg.DatabasePath.empty()) return base::Error::New("database_path or database_url is required");
  return cfg;
}

// The end of the JSON value that starts at `i` of `text` (well-formed,
// compact JSON, as EncodeState writes it).
std::size_t SkipValue(std::string_view text, std::size_t i) {
  // Returns the index just past a string or a closed container. For a bare scalar it returns the
  // index of the ',' or '}' that ends it. Example: in {"a":[1,2],"b":3}, starting at the '[' (5)
  // gives 10, and starting at the '3' (15) gives 16.
  int depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Most of a document is text inside strings: jump to the next quote
      // and see whether a backslash escapes it.
      const void* quote = std::memchr(text.data() + i, '"', text.size() - i);
      // An unterminated string runs to the end of the text.
      if (quote == nullptr) return text.size();
      i = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
      std::size_t backslashes = 0;
      while (text[i - 1 - backslashes] == '\\') ++backslashes;
      // An even run of backslashes escapes only itself, so \\" ends the string while \" does not;
      // the opening quote stops the backward scan.
      if (backslashes % 2 == 0) {
        inString = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // A closing bracket at depth 0 belongs to the enclosing object, and ends a scalar that was
      // its last member.
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (c == ',' && depth == 0) {
      // A comma at depth 0 ends a scalar member.
      return i;
    }
  }
  return i;
}

// The top-level members of a compact JSON object, each member's value text
// by key. The document is encoded once and cut into the history table's
// columns, so a large state is written without building a JSON tree.
std::map<std::string_view, std::string_view> TopLevelMembers(std::string_view text) {
  std::map<std::string_view, std::string_view> out;
  // Expects the text to start with '{'; for "{}" the '}' at index 1 stops the loop and yields an
  // empty map.
  std::size_t i = 1;  // past '{'
  while (i < text.size() && text[i] == '"') {
    const std::size_t keyEnd = SkipValue(text, i);
    // The raw text between the key's quotes, with escapes left undecoded; subtracting 2 drops both
    // quotes.
    const std::string_view key = text.substr(i + 1, keyEnd - i - 2);
    // Compact JSON puts the ':' right after the key.
    const std::size_t valueStart = keyEnd + 1;  // past ':'
    const std::size_t valueEnd = SkipValue(text, valueStart);
    // The views point into `text`, which must outlive the map and stay unmodified while it is
    // used.
    out.emplace(key, text.substr(valueStart, valueEnd - valueStart));
    i = valueEnd + 1;  // past ',' or '}'
  }
  return out;
}

std::string Member(const std::map<std::string_view, std::string_view>& members, std::string_view key,
                   const char* absent) {
  auto it = members.find(key);
  // A missing member gives the fallback text; the view is copied into the returned string.
  return std::string(it == members.end() ? std::string_view(absent) : it->second);
}

// The "resources" member of `text` (or "[]"), taken out of the document's
// own buffer rather than copied: the list is most of a large document.
std::string TakeResources(std::string text, const std::map<std::string_view, std::string_view>& members) {
  auto it = members.find("resources");
  if (it == members.end()) return "[]";
  // The member's offset in the buffer. Erasing the tail and then the head leaves just the member:
  // {"resources":[1],"x":2} becomes [1].
  const std::size_t start = static_cast<std::size_t>(it->second.data() - text.data());
  const std::size_t size = it->second.size();
  text.erase(start + size);
  text.erase(0, start);
  return text;
}

// WriteJSON of a string value produces a quoted literal with quotes and backslashes escaped.
std::string Quoted(std::string_view text) { return base::WriteJSON(base::Value(std::string(text))); }

// The state a history row holds. The columns are put back together into
// the document's JSON form and read as one, so a loaded state reads
// exactly as a stored document does. The text is joined in one buffer
// sized for it, straight from the row as the driver holds it: the
// resources column alone can run to many megabytes.
base::Result<State> StateOfColumns(const sql::RowView& row) {
  // The indices follow Load's SELECT: 0 version, 1 serial, 2 lineage, 3 quodra_version, 4
  // resources, 5 backend_config, 6 created_at, 7 updated_at, 8 metadata, 9 outputs, 10
  // terraform_version. Number and JSON columns go in raw; text columns are quoted.
  auto col = [&](int i) { return sql::CellText(row, static_cast<std::size_t>(i)); };
  const std::pair<const char*, std::string> head[] = {
      {R"({"version":)", std::string(col(0))}, {R"(,"serial":)", std::string(col(1))},
      {R"(,"lineage":)", Quoted(col(2))},      {R"(,"terraform_version":)", Quoted(col(10))},
      {R"(,"quodra_version":)", Quoted(col(3))}};
  std::string text;
  // A margin for the key literals and the two quoted timestamps, which are not summed; going past
  // it costs only a reallocation.
  std::size_t size = 256;
  for (const auto& [key, value] : head) size += value.size();
  for (int i : {4, 9, 5, 8}) size += col(i).size();
  text.reserve(size);
  for (const auto& [key, value] : head) text.append(key).append(value);
  text.append(R"(,"resources":)").append(col(4));
  text.append(R"(,"outputs":)").append(col(9));
  text.append(R"(,"backend":)").append(col(5));
  text.append(R"(,"created_at":)").append(Quoted(col(6)));
  text.append(R"(,"updated_at":)").append(Quoted(col(7)));
  text.append(R"(,"metadata":)").append(col(8)).append("}");
  auto state = DecodeState(text);
  // On success the columns are never parsed on their own.
  if (state.ok()) return state;
  // Name the column at fault.
  const std::pair<int, const char*> parts[] = {{4, "failed to parse resources"},
                                               {5, "failed to parse backend config"},
                                               {8, "failed to parse metadata"},
                                               {9, "failed to parse outputs"}};
  // Each JSON column is parsed alone, in the order resources, backend, metadata, outputs, to name
  // the first bad one. If all of them parse, the decode error itself is returned.
  for (const auto& [i, prefix] : parts) {
    auto parsed = base::ParseJSON(col(i));
    if (!parsed.ok()) return base::Error::Wrap(parsed.error(), prefix);
  }
  return base::Error::Wrap(state.error(), "failed to read state");
}

}  // namespace

SQLiteBackend::SQLiteBackend() = default;
SQLiteBackend::~SQLiteBackend() = default;

std::unique_ptr<SQLiteBackend> NewSQLiteBackend() { return std::make_unique<SQLiteBackend>(); }

base::Error SQLiteBackend::Configure(const base::Context& ctx, const base::Value::Map& settings) {
  log::Debug("Configuring SQLite backend");
  auto cfg = ParseSQLiteConfig(settings);
  if (!cfg.ok()) return base::Error::Wrap(cfg.error(), "failed to parse SQLite config");
  // Table names are copied out because the SQL builders read these members.
  config_ = std::make_unique<SQLiteConfig>(std::move(cfg).value());
  tableName_ = config_->TableName;
  lockTable_ = config_->LockTable;

  // Every session of the pool carries the busy time-out.
  auto db = sql::OpenSQLite(
      {.path = config_->DatabasePath,
       .busyTimeoutMs = static_cast<int>(std::clamp<std::int64_t>(config_->BusyTimeout, 0, INT32_MAX))});
  // The busy time-out above is clamped to 0..INT32_MAX, so -5 becomes 0. On any failure here the
  // new handle is closed and db_ keeps whatever it held.
  if (auto wal = db->Query(ctx, "PRAGMA journal_mode = WAL"); !wal.ok()) {
    (void)db->Close();
    return base::Error::Wrap(wal.error(), "failed to enable WAL mode");
  }
  if (auto err = db->Ping(ctx)) {
    (void)db->Close();
    return base::Error::Wrap(err, "failed to ping SQLite database");
  }
  db_ = std::move(db);
  configured_ = true;
  if (auto err = CreateTables(ctx)) return base::Error::Wrap(err, "failed to create tables");
  log::Debug("SQLite backend configured successfully");
  return {};
}

base::Error SQLiteBackend::CreateTables(const base::Context& ctx) {
  const std::string table = QuoteIdentifier(tableName_);
  auto created = db_->Exec(ctx, fmt::format(R"(
		CREATE TABLE IF NOT EXISTS {} (
			id INTEGER PRIMARY KEY AUTOINCREMENT,
			version INTEGER NOT NULL,
			serial INTEGER NOT NULL,
			lineage TEXT NOT NULL,
			quodra_version TEXT NOT NULL,
			resources TEXT NOT NULL,
			backend_config TEXT NOT NULL,
			created_at DATETIME NOT NULL,
			updated_at DATETIME NOT NULL,
			metadata TEXT NOT NULL,
			outputs TEXT NOT NULL DEFAULT '{{}}',
			terraform_version TEXT NOT NULL DEFAULT ''
		)
	)", table));
  if (!created.ok()) return base::Error::Wrap(created.error(), "failed to create state table");
  // A history table from before outputs and terraform_version were kept.
  auto columns = db_->Query(ctx, "SELECT name FROM pragma_table_info(?)", {tableName_});
  if (!columns.ok()) return base::Error::Wrap(columns.error(), "failed to create state table");
  bool hasOutputs = false, hasVersion = false;
  for (const auto& row : columns->rows) {
    hasOutputs = hasOutputs || row[0] == "outputs";
    hasVersion = hasVersion || row[0] == "terraform_version";
  }
  // Older tables gain the column with its default, so existing rows read back outputs as {} and
  // terraform_version as ''.
  if (!hasOutputs) {
    auto added = db_->Exec(ctx, fmt::format("ALTER TABLE {} ADD COLUMN outputs TEXT NOT NULL DEFAULT '{{}}'", table));
    if (!added.ok()) return base::Error::Wrap(added.error(), "failed to create state table");
  }
  if (!hasVersion) {
    auto added = db_->Exec(
        ctx, fmt::format("ALTER TABLE {} ADD COLUMN terraform_version TEXT NOT NULL DEFAULT ''", table));
    if (!added.ok()) return base::Error::Wrap(added.error(), "failed to create state table");
  }
  auto locks = db_->Exec(ctx, fmt::format(R"(
		CREATE TABLE IF NOT EXISTS {} (
			id TEXT PRIMARY KEY,
			operation TEXT NOT NULL,
			info TEXT NOT NULL,
			who TEXT NOT NULL,
			version TEXT NOT NULL,
			created DATETIME NOT NULL,
			path TEXT NOT NULL
		)
	)", QuoteIdentifier(lockTable_)));
  if (!locks.ok()) return base::Error::Wrap(locks.error(), "failed to create lock table");
  return {};
}

base::Result<State> SQLiteBackend::Load(const base::Context& ctx) {
  if (!configured_) return NotConfigured();
  std::optional<base::Result<State>> loaded;
  auto read = db_->ReadRow(ctx, fmt::format(R"(
		SELECT version, serial, lineage, quodra_version, resources, backend_config, created_at, updated_at, metadata, outputs, terraform_version
		FROM {}
		ORDER BY id DESC
		LIMIT 1
	)", QuoteIdentifier(tableName_)), {}, [&](const sql::RowView& row) {
    // The callback keeps the decode result, error included, for return below.
    loaded.emplace(StateOfColumns(row));
    return base::Error();
  });
  // An empty history gives a fresh, unsaved state with version 1, not ErrStateNotFound.
  if (read && sql::IsNoRows(read)) {
    State fresh;
    fresh.Version = 1;
    fresh.Quodra = "0.1.0";
    fresh.Backend.Type = kSQLiteBackendType;
    fresh.Backend.Config = ValueMap{};
    fresh.CreatedAt = base::Time::Now();
    fresh.UpdatedAt = fresh.CreatedAt;
    return fresh;
  }
  if (read) return base::Error::Wrap(read, "failed to read state");
  return std::move(*loaded);
}

base::Error SQLiteBackend::Save(const base::Context& ctx, const State& state) {
  if (!configured_) return NotConfigured();
  std::string text = EncodeState(state);
  // These views point into `text`, so every Member call has to run before TakeResources consumes
  // it.
  const auto doc = TopLevelMembers(text);
  // Built value by value: a braced list would copy each value once more.
  sql::Params values;
  values.reserve(11);
  values.emplace_back(state.Version);
  values.emplace_back(state.Serial);
  values.emplace_back(state.Lineage);
  values.emplace_back(state.Quodra);
  // A placeholder, because resources are cut from `text` last and that moves the buffer away.
  values.emplace_back();  // resources, taken from the text last
  values.emplace_back(Member(doc, "backend", "{}"));
  values.emplace_back(base::FormatRFC3339Nano(state.CreatedAt));
  values.emplace_back(base::FormatRFC3339Nano(state.UpdatedAt));
  values.emplace_back(Member(doc, "metadata", "{}"));
  values.emplace_back(Member(doc, "outputs", "{}"));
  values.emplace_back(state.Terraform);
  values[4] = sql::Param(TakeResources(std::move(text), doc));
  // Always an insert: each Save adds a history row, and Load picks the one with the highest id.
  auto written = db_->Exec(ctx, fmt::format(R"(
		INSERT INTO {} (version, serial, lineage, quodra_version, resources, backend_config, created_at, updated_at, metadata, outputs, terraform_version)
		VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
	)", QuoteIdentifier(tableName_)), values);
  if (!written.ok()) return base::Error::Wrap(written.error(), "failed to write state");
  return {};
}

base::Error SQLiteBackend::Delete(const base::Context& ctx) {
  if (!configured_) return NotConfigured();
  // Removes every history row; the lock table is untouched.
  auto done = db_->Exec(ctx, "DELETE FROM " + QuoteIdentifier(tableName_));
  if (!done.ok()) return base::Error::Wrap(done.error(), "failed to delete state");
  return {};
}

base::Result<bool> SQLiteBackend::Exists(const base::Context& ctx) {
  if (!configured_) return NotConfigured();
  auto row = db_->QueryRow(ctx, "SELECT COUNT(*) FROM " + QuoteIdentifier(tableName_));
  if (!row.ok()) return base::Error::Wrap(row.error(), "failed to check if state exists");
  // Any non-zero count means a state exists; a missing cell counts as "0".
  return (*row)[0].value_or("0") != "0";
}

base::Error SQLiteBackend::Lock(const base::Context& ctx, const LockInfo& info) {
  if (!configured_) return NotConfigured();
  if (info.ID.empty()) return base::Error::New("lock info and ID are required");
  // The full JSON record goes in the info column, which LockHolder decodes.
  const std::string record = EncodeLockInfo(info);
  // The write transaction is taken first, so two holders cannot both see
  // an empty lock table.
  auto tx = db_->Begin(ctx, "BEGIN IMMEDIATE");
  // IMMEDIATE takes the write lock at BEGIN, so two writers cannot both pass the count check.
  if (!tx.ok()) return base::Error::Wrap(tx.error(), "failed to acquire lock");
  const std::string table = QuoteIdentifier(lockTable_);
  auto held = (*tx)->QueryRow(ctx, "SELECT COUNT(*) FROM " + table);
  if (!held.ok()) return base::Error::Wrap(held.error(), "failed to acquire lock");
  // Any row counts as held whatever its id, so the same holder locking twice also gets
  // ErrStateLocked.
  if ((*held)[0].value_or("0") != "0") {
    log::Debug("State is already locked");
    return ErrStateLocked;
  }
  auto inserted = (*tx)->Exec(ctx, fmt::format(R"(
		INSERT INTO {} (id, operation, info, who, version, created, path)
		VALUES (?, ?, ?, ?, ?, ?, ?)
	)", table),
                              {info.ID, info.Operation, record, info.Who, info.Version,
                               base::FormatRFC3339Nano(info.Created), info.Path});
  if (!inserted.ok()) return base::Error::Wrap(inserted.error(), "failed to acquire lock");
  if (auto err = (*tx)->Commit(ctx)) return base::Error::Wrap(err, "failed to acquire lock");
  return {};
}

base::Error SQLiteBackend::Unlock(const base::Context& ctx, const std::string& id) {
  if (!configured_) return NotConfigured();
  // Deletes only the row with this id; an unknown id succeeds with nothing removed.
  auto done = db_->Exec(ctx, "DELETE FROM " + QuoteIdentifier(lockTable_) + " WHERE id = ?", {id});
  if (!done.ok()) return base::Error::Wrap(done.error(), "failed to release lock");
  return {};
}

base::Error SQLiteBackend::Validate(const base::Context&) {
  if (!configured_) return NotConfigured();
  // Checks only that a path is set; no database call is made.
  if (config_ == nullptr || config_->DatabasePath.empty()) {
    return base::Error::New("database_path is required");
  }
  return {};
}

base::Error SQLiteBackend::Close() {
  // Before Configure has opened a database, this does nothing and succeeds.
  if (!db_) return {};
  return db_->Close();
}

std::string SQLiteBackend::LockName() const {
  // Before Configure the path part is empty.
  const std::string path = config_ != nullptr ? config_->DatabasePath : "";
  return fmt::format("table {} of {}", QuoteIdentifier(lockTable_), path);
}

base::Result<std::optional<LockInfo>> SQLiteBackend::LockHolder(const base::Context& ctx) {
  if (!configured_) return NotConfigured();
  auto row = db_->QueryRow(
      ctx, "SELECT info FROM " + QuoteIdentifier(lockTable_) + " ORDER BY created LIMIT 1");
  // An empty lock table means no holder, returned as an empty optional.
  if (!row.ok() && sql::IsNoRows(row.error())) return std::optional<LockInfo>();
  if (!row.ok()) return base::Error::Wrap(row.error(), "failed to read lock");
  auto info = DecodeLockInfo((*row)[0].value_or(""));
  if (!info.ok()) return base::Error::Wrap(info.error(), "failed to read lock");
  return std::optional<LockInfo>(std::move(info).value());
}

}  // namespace quodra::state::backends
