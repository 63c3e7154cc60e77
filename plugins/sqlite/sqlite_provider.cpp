#include "sqlite/sqlite_provider.h"

#include <sqlite3.h>

#include <set>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "common/sql_functions.h"
#include "rpc/dialect_parser.h"

namespace quodra::plugins::sqlite {

namespace {

using ordered_json = nlohmann::ordered_json;

using Table = rpc::RowsResult;

// Reads the handle's latest error, so it must be called before another call on the handle replaces
// that error.
base::Error SQLiteError(sqlite3* db) { return base::Error::New(sqlite3_errmsg(db)); }

// Runs the single statement `sql` with the text parameters `params` bound
// to ?1, ?2, ... and reads all its rows.
base::Result<Table> RunQuery(sqlite3* db, std::string_view sql,
                             const std::vector<std::string>& params = {}) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // On failure stmt is left null, so nothing needs finalising before returning.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail) !=
      SQLITE_OK) {
    return SQLiteError(db);
  }
  // Finalises the statement on every return below.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
  // A text of only spaces or comments prepares with SQLITE_OK but gives a null statement.
  if (stmt == nullptr) return base::Error::New("no statement to run");
  // tail points just past the first statement. Anything after it other than spaces, tabs, line
  // breaks and semicolons is refused, such as "SELECT 1; SELECT 2" or a trailing comment.
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    return base::Error::New("a query must be a single statement");
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    // Parameters are numbered from 1 and every one binds as text. SQLITE_TRANSIENT makes SQLite
    // copy each value.
    sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].data(),
                      static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
  }
  Table t;
  int n = sqlite3_column_count(stmt);
  // Column names are read before stepping, so a query that returns no rows still reports its
  // columns.
  for (int c = 0; c < n; ++c) t.Columns.emplace_back(sqlite3_column_name(stmt, c));
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    // A step error, such as a constraint failure or SQLITE_BUSY after the busy timeout, discards
    // the rows read so far.
    if (rc != SQLITE_ROW) return SQLiteError(db);
    std::vector<base::Value> row;
    row.reserve(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c) {
      // Each cell keeps its own storage class, so one column can mix integers and texts; NULL
      // becomes the empty value.
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER: row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, c))); break;
        case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(stmt, c)); break;
        case SQLITE_TEXT:
          // The length comes from sqlite3_column_bytes, called after the text call, so the whole
          // text is taken even when it holds NUL characters.
          row.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
          break;
        case SQLITE_BLOB: {
          // A zero-length blob can give a null pointer, and the range from it is then empty.
          const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, c));
          row.emplace_back(base::Value::Bytes(p, p + sqlite3_column_bytes(stmt, c)));
          break;
        }
        default: row.emplace_back(); break;
      }
    }
    t.Rows.push_back(std::move(row));
  }
  return t;
}

// Rows held in memory.
class TableRows : public provider::Rows {
 public:
  explicit TableRows(Table t) : t_(std::move(t)) {}

  base::Error Close() override {
    closed_ = true;
    return {};
  }
  base::Result<std::vector<std::string>> Columns() override {
    if (closed_) return base::Error::New("rows are closed");
    return t_.Columns;
  }
  base::Error Err() override { return {}; }
  bool Next() override {
    // current_ starts at the largest size_t, so the first Next wraps current_ + 1 to 0. An empty
    // table returns false at once, because 0 >= 0.
    if (closed_ || current_ + 1 >= t_.Rows.size()) return false;
    ++current_;
    return true;
  }
  base::Error Scan(const std::vector<provider::ScanDestination>& dest) override {
    if (closed_) return base::Error::New("rows are closed");
    // Before the first Next, and after the last row, current_ is past every row.
    if (current_ >= t_.Rows.size()) return base::Error::New("no current row");
    const auto& row = t_.Rows[current_];
    if (dest.size() != row.size()) {
      return base::Error::Format("expected {} destinations, got {}", row.size(), dest.size());
    }
    for (std::size_t i = 0; i < row.size(); ++i) {
      const base::Value& v = row[i];
      // Each destination is matched by its type. A Value takes the cell as it is, a text takes its
      // formatted form (empty for NULL), an int64 takes only an integer cell, and a double takes
      // any number. A bool takes an integer read as nonzero. Anything else, such as NULL into an
      // int64, stops with an error and leaves the earlier destinations filled.
      if (auto* any = std::get_if<base::Value*>(&dest[i])) {
        **any = v;
      } else if (auto* text = std::get_if<std::string*>(&dest[i])) {
        **text = v.is_null() ? std::string() : base::FormatValue(v);
      } else if (auto* integer = std::get_if<std::int64_t*>(&dest[i]); integer && v.is_int()) {
        **integer = v.as_int();
      } else if (auto* real = std::get_if<double*>(&dest[i]); real && v.is_number()) {
        **real = v.is_double() ? v.as_double() : static_cast<double>(v.as_int());
      } else if (auto* flag = std::get_if<bool*>(&dest[i]); flag && v.is_int()) {
        **flag = v.as_int() != 0;
      } else {
        return base::Error::Format("cannot scan column {} into the destination", i);
      }
    }
    return {};
  }

 private:
  Table t_;
  std::size_t current_ = static_cast<std::size_t>(-1);  // before the first row
  bool closed_ = false;
};

}  // namespace

SQLiteProvider::~SQLiteProvider() { CloseLocked(); }

void SQLiteProvider::CloseLocked() {
  if (db_ != nullptr) sqlite3_close_v2(db_);  // rolls back an open transaction
  db_ = nullptr;
}

// Opens the file at path_ on first use for reading and writing, creating it if it is absent. Later
// calls reuse the same handle until CloseLocked.
base::Result<sqlite3*> SQLiteProvider::DB() {
  if (db_ != nullptr) return db_;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, whose message is more specific than the result
    // code's text. The handle is closed either way, and closing a null handle does nothing.
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return base::Error::Format("failed to open database {}: {}", base::Quote(path_), msg);
  }
  // Waits up to 5000 ms for locks held by other connections before a statement fails with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  db_ = db;
  return db_;
}

// A missing key keeps the current path, while a present key must be a non-empty text. Only a
// different path closes the handle, which drops any open transaction.
base::Error SQLiteProvider::Configure(const base::Context&, const base::Value::Map& config) {
  auto it = config.find("database");
  if (it == config.end()) return {};
  if (!it->second.is_string() || it->second.as_string().empty()) {
    return base::Error::New("configuration key \"database\" must be a non-empty text");
  }
  std::lock_guard lock(mu_);
  if (it->second.as_string() != path_) {
    CloseLocked();
    path_ = it->second.as_string();
  }
  return {};
}

base::Error SQLiteProvider::Initialize(const base::Context& ctx, const base::Value& config) {
  // A null configuration keeps the current path.
  if (config.is_null()) return {};
  if (!config.is_map()) return base::Error::New("initialize: the configuration must be a map");
  return Configure(ctx, config.as_map());
}

base::Error SQLiteProvider::Close() {
  std::lock_guard lock(mu_);
  CloseLocked();
  return {};
}

std::shared_ptr<provider::DialectParser> SQLiteProvider::DialectParser() {
  return std::make_shared<rpc::StubDialectParser>();
}

base::Error SQLiteProvider::Exec(const base::Context&, std::string_view sql) {
  std::lock_guard lock(mu_);
  QUODRA_ASSIGN_OR_RETURN(sqlite3 * db, DB());
  std::string text(sql);
  char* err = nullptr;
  // sqlite3_exec runs the statements of the text in order and stops at the first failure, leaving
  // the earlier ones applied. The error text it allocates must be released with sqlite3_free,
  // which accepts null.
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err != nullptr ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return base::Error::New(msg);
  }
  return {};
}

base::Error SQLiteProvider::Ping(const base::Context&) {
  std::lock_guard lock(mu_);
  QUODRA_ASSIGN_OR_RETURN(sqlite3 * db, DB());
  // Opens the handle if needed and runs one statement on it; the row itself is discarded.
  return RunQuery(db, "SELECT 1").error();
}

base::Result<std::unique_ptr<provider::Rows>> SQLiteProvider::Query(const base::Context&,
                                                                    std::string_view sql) {
  std::lock_guard lock(mu_);
  QUODRA_ASSIGN_OR_RETURN(sqlite3 * db, DB());
  QUODRA_ASSIGN_OR_RETURN(Table t, RunQuery(db, sql));
  // All rows are read under the lock, and the returned TableRows holds them without the handle.
  return std::unique_ptr<provider::Rows>(std::make_unique<TableRows>(std::move(t)));
}

base::Result<std::optional<rpc::ProviderSchema>> SQLiteProvider::Schema() {
  return std::optional<rpc::ProviderSchema>(SQLProviderSchema(
      "sqlite",
      {{"table", "A table of the database"},
       {"view", "A view of the database"},
       {"index", "An index of the database"},
       {"trigger", "A trigger of the database"}},
      R"({"type":"object","properties":{"name":{"type":"string"},"table":{"type":"string"},)"
      R"("sql":{"type":"string"},"columns":{"type":"array"}}})",
      R"({"type":"object","properties":{"database":{"type":"string","default":"quodra.db",)"
      R"("description":"Path of the SQLite database file"}}})"));
}

// exec and ping lock through the public methods, and query locks inside its lambda. transactions
// runs each text through exec, so the lock is taken and released once per text.
base::Result<std::string> SQLiteProvider::CallFunction(const base::Context& ctx,
                                                       std::string_view function,
                                                       std::string_view input) {
  SQLFunctions functions;
  functions.exec = [&](const std::string& sql) { return Exec(ctx, sql); };
  functions.transactions = [&](const std::vector<std::string>& statements) {
    return RunTransactions(functions.exec, statements);
  };
  functions.query = [&](const std::string& sql) -> base::Result<Table> {
    std::lock_guard lock(mu_);
    QUODRA_ASSIGN_OR_RETURN(sqlite3 * db, DB());
    return RunQuery(db, sql);
  };
  functions.ping = [&] { return Ping(ctx); };
  functions.import = [&](const ImportRequest& req) { return Import(req); };
  functions.importTypes = {"table", "view", "index", "trigger"};
  return CallSQLFunction(functions, function, input);
}

// Looks the object up in sqlite_master by its type and exact name. It then adds columns for tables
// and views, column names for indexes, and optionally the dependencies.
base::Result<std::string> SQLiteProvider::Import(const ImportRequest& req) {
  const std::string& type = req.type;
  const std::string& id = req.id;
  std::lock_guard lock(mu_);
  QUODRA_ASSIGN_OR_RETURN(sqlite3 * db, DB());
  // The id only ever travels as a bound parameter, never inside the SQL text.
  QUODRA_ASSIGN_OR_RETURN(
      Table found,
      RunQuery(db, "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = ?1 AND name = ?2",
               {type, id}));
  if (found.Rows.empty()) return ImportFailure(fmt::format("{} {} not found", type, base::Quote(id)));
  const auto& row = found.Rows[0];
  // name and tbl_name come back as text for a stored object; otherwise the id, or an empty table
  // name, is used.
  std::string name = row[0].is_string() ? row[0].as_string() : id;
  std::string table = row[1].is_string() ? row[1].as_string() : "";

  ordered_json state;
  state["name"] = name;
  state["table"] = table;
  // sqlite_master holds NULL as the sql of an automatic index, such as one behind a UNIQUE
  // constraint, and it stays null here.
  state["sql"] = row[2].is_string() ? ordered_json(row[2].as_string()) : ordered_json(nullptr);
  std::vector<std::string> dependencies;
  if (type == "table" || type == "view") {
    QUODRA_ASSIGN_OR_RETURN(
        Table cols,
        RunQuery(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)",
                 {name}));
    ordered_json columns = ordered_json::array();
    for (const auto& c : cols.Rows) {
      ordered_json col;
      col["name"] = base::ToJSON(c[0]);
      col["type"] = base::ToJSON(c[1]);
      col["nullable"] = !(c[2].is_int() && c[2].as_int() != 0);
      col["default"] = base::ToJSON(c[3]);
      col["primary_key"] = c[4].is_int() && c[4].as_int() != 0;
      columns.push_back(std::move(col));
    }
    state["columns"] = std::move(columns);
  }
  if (type == "index") {
    QUODRA_ASSIGN_OR_RETURN(Table cols,
                            RunQuery(db, "SELECT name FROM pragma_index_info(?1) ORDER BY seqno",
                                     {name}));
    ordered_json columns = ordered_json::array();
    for (const auto& c : cols.Rows) columns.push_back(base::ToJSON(c[0]));
    state["columns"] = std::move(columns);
  }
  if (req.resolveDependencies) {
    std::set<std::string> deps;
    if ((type == "index" || type == "trigger") && !table.empty()) deps.insert("table." + table);
    if (type == "table") {
      QUODRA_ASSIGN_OR_RETURN(
          Table fks, RunQuery(db, "SELECT DISTINCT \"table\" FROM pragma_foreign_key_list(?1)",
                              {name}));
      for (const auto& fk : fks.Rows) {
        // A self-reference is dropped, and the set sorts the names.
        if (fk[0].is_string() && fk[0].as_string() != name) deps.insert("table." + fk[0].as_string());
      }
    }
    dependencies.assign(deps.begin(), deps.end());
  }

  ordered_json result;
  result["resource_type"] = type;
  result["resource_id"] = id;
  result["resource_name"] = name;
  result["state"] = std::move(state);
  // config records the path as it was configured.
  result["config"] = ordered_json{{"database", path_}};
  if (!dependencies.empty()) result["dependencies"] = dependencies;
  result["metadata"] = ordered_json{{"dialect", "sqlite"}};
  return ImportSuccess(std::move(result));
}

}  // namespace quodra::plugins::sqlite
