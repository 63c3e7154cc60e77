// One connection layer over the SQL client libraries: libpq (PostgreSQL),
// libmariadb (MySQL and MariaDB), sqlite3 and FreeTDS's db-lib (SQL Server).
//
// A DB is a small pool of connections of one server, opened lazily: the
// first call (or Ping) connects. Statements take their values as bound
// parameters, never spliced into the text; placeholders are the server's
// own ($1, $2 ... for PostgreSQL, ? for MySQL and SQLite, @p1, @p2 ... for
// SQL Server). Connection
// settings are passed to the client library as separate parameters, never
// assembled into a connection string.
//
// Every call is bounded by its context: a call still running when the
// context ends is abandoned (PostgreSQL also cancels it on the server), its
// connection is discarded, and the call fails with the context's error
// ("context deadline exceeded" / "context canceled").
//
// Errors of the server keep what identifies them: SQLState(err) gives a
// PostgreSQL failure's SQL state ("23505"), ErrorNumber(err) a MySQL
// failure's error number (1062), SQLServerErrorNumber(err) a SQL Server
// message number (229); a single-row query that finds nothing
// fails with ErrNoRows(). Error texts never contain a password.
//
// A text of several statements (ExecScript) runs them in order, each
// server's own way: PostgreSQL's simple query protocol (one implicit
// transaction), MariaDB's multi-statement texts with every result consumed,
// and SQLite statement by statement inside BEGIN IMMEDIATE ... COMMIT
// unless the text holds transaction statements of its own.
//
// Thread-safety: a DB may be shared by threads; a Tx belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "base/value.h"

namespace quodra::platform::sql {

// A bound value: null, boolean, integer, floating-point number, text or
// bytes (base::Value of those kinds).
using Param = base::Value;
using Params = std::vector<Param>;

// One result row: each column's text (the server's text form), nullopt for
// NULL.
using Row = std::vector<std::optional<std::string>>;

// One result row's cells as views into the driver's own buffers, nullopt
// for NULL; valid only while the function they are handed to runs.
using RowView = std::vector<std::optional<std::string_view>>;
// The text of cell `i` of `row`; "" for NULL or past the row's end.
std::string_view CellText(const RowView& row, std::size_t i);
// Reads the row that DB::ReadRow hands it; its error becomes ReadRow's.
using RowReader = std::function<base::Error(const RowView& row)>;

// How a column's values read as values rather than texts, as the server
// describes the column.
enum class ColumnKind { kText, kInteger, kFloat, kBool, kBytes };

struct Rows {
  std::vector<std::string> columns;
  std::vector<Row> rows;
  // One per column when the driver describes its columns; empty reads as
  // text throughout. SQLite, whose columns have no fixed kind, describes
  // each by its first non-null value.
  std::vector<ColumnKind> kinds;
};

// The value of one cell as its column's kind reads it: an integer, a
// floating-point number, a boolean, bytes or text; null for NULL. A text
// the kind cannot read (a number too large for 64 bits) stays a text.
base::Value CellValue(const Rows& rows, std::size_t row, std::size_t column);

// What ExecScript did.
struct ScriptResult {
  std::int64_t rowsAffected = 0;  // the count of the last statement
  // The rows of the last statement that returned rows; none when no
  // statement did.
  std::optional<Rows> rows;
  int statements = 0;  // statements run
};

// A call that failed because no session could be opened: the statement
// was never sent. Code SQL_CONNECT_FAILED, the connector's text unchanged.
bool IsConnectFailure(const base::Error& err);
// An ExecScript failure after which earlier statements of the text may
// have taken effect (they were not all rolled back together). Code
// SQL_SCRIPT_PARTIAL.
bool IsPartialScript(const base::Error& err);

// "sql: no rows in result set", code SQL_NO_ROWS.
base::Error ErrNoRows();
bool IsNoRows(const base::Error& err);
// The SQL state of a PostgreSQL failure anywhere in `err`'s chain; "" when none.
std::string SQLState(const base::Error& err);
// The error number of a MySQL failure anywhere in `err`'s chain; 0 when none.
unsigned ErrorNumber(const base::Error& err);
// The message number of a SQL Server failure anywhere in `err`'s chain; 0
// when none.
int SQLServerErrorNumber(const base::Error& err);

// Parses a time column's text: "YYYY-MM-DD HH:MM:SS[.fraction][zone]" (or
// with a "T"), zone "Z", "+hh", "+hh:mm" or none (UTC).
base::Result<base::Time> ParseTime(std::string_view text);
// The text a time is bound as: "YYYY-MM-DD HH:MM:SS.fffffffff+hh:mm" in UTC,
// which each of the three servers reads back unchanged.
std::string FormatTime(const base::Time& t);

// One open session of a server. Used by one thread at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  // Runs a statement; the number of rows it affected.
  virtual base::Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql,
                                          const Params& params) = 0;
  // Runs a query; all its rows.
  virtual base::Result<Rows> Query(const base::Context& ctx, std::string_view sql,
                                   const Params& params) = 0;
  virtual base::Error Ping(const base::Context& ctx) = 0;
  // Runs every statement of a text without bound values (see the file
  // comment). With more than one statement, a failure reads "statement N
  // failed: cause" (N from 1).
  virtual base::Result<ScriptResult> Script(const base::Context& ctx, std::string_view sql);
  // Asks the server to prepare the statement, and releases it unused.
  virtual base::Error Prepare(const base::Context& ctx, std::string_view sql);
  // Runs a query and hands its first row to `read` in place (DB::ReadRow).
  // This one copies the row out of a Query; drivers override it.
  virtual base::Error ReadRow(const base::Context& ctx, std::string_view sql, const Params& params,
                              const RowReader& read);
  // Runs queries without bound values (DB::QueryEach).
  virtual std::vector<base::Result<Rows>> QueryEach(const base::Context& ctx,
                                                    const std::vector<std::string>& sqls);
  // True once the session cannot be used again (lost, or a call was
  // abandoned half-way).
  virtual bool Broken() const = 0;
};

// Opens a new session; called by the pool when it needs one.
using Connector = std::function<base::Result<std::unique_ptr<Conn>>(const base::Context& ctx)>;

struct PoolLimits {
  int maxOpen = 0;  // open sessions at most; 0: no limit
  int maxIdle = 2;  // idle sessions kept; 0: none kept
  std::chrono::nanoseconds maxLifetime{0};  // a session's longest life; 0: no limit
};

class DB;

// A transaction on one session of the pool. Destroying it without Commit
// rolls it back.
class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  base::Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql,
                                  const Params& params = {});
  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, const Params& params = {});
  base::Result<Row> QueryRow(const base::Context& ctx, std::string_view sql,
                             const Params& params = {});
  base::Error Commit(const base::Context& ctx);
  base::Error Rollback(const base::Context& ctx);

 private:
  friend class DB;
  Tx(DB& db, std::unique_ptr<Conn> conn) : db_(db), conn_(std::move(conn)) {}
  base::Error Finish(const base::Context& ctx, std::string_view sql);
  DB& db_;
  std::unique_ptr<Conn> conn_;
};

class DB {
 public:
  DB(Connector connector, PoolLimits limits = {});
  // Closes every session; no call may still be running.
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  void SetLimits(PoolLimits limits);
  PoolLimits limits() const;

  base::Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql,
                                  const Params& params = {});
  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, const Params& params = {});
  // The first row; ErrNoRows() when there is none.
  base::Result<Row> QueryRow(const base::Context& ctx, std::string_view sql,
                             const Params& params = {});
  // Runs a query and hands its first row to `read` while the cells are
  // still in the driver's buffers, so that a large value is read where it
  // arrived instead of being copied out first. ErrNoRows() when there is
  // no row; otherwise `read`'s error. The session stays taken while `read`
  // runs.
  base::Error ReadRow(const base::Context& ctx, std::string_view sql, const Params& params,
                      const RowReader& read);
  // Runs the statements of a text in order (Conn::Script).
  base::Result<ScriptResult> ExecScript(const base::Context& ctx, std::string_view sql);
  // Runs each of `sqls` (queries without bound values) on one session, each
  // on its own as Query would run it, and gives each one's rows or failure
  // in order. PostgreSQL sends them all before reading the first answer
  // (pipeline mode), each still in a transaction of its own, so a failed
  // query fails alone. When the session cannot be opened or is lost, the
  // list ends with that failure and the later queries are not run.
  std::vector<base::Result<Rows>> QueryEach(const base::Context& ctx,
                                            const std::vector<std::string>& sqls);
  // The server's verdict on a statement, which is prepared and released.
  base::Error Prepare(const base::Context& ctx, std::string_view sql);
  // Connects when no session is open, and checks that the server answers.
  base::Error Ping(const base::Context& ctx);
  // Starts a transaction with `begin` ("BEGIN", "START TRANSACTION",
  // "BEGIN IMMEDIATE") on a session of its own.
  base::Result<std::unique_ptr<Tx>> Begin(const base::Context& ctx, std::string_view begin = "BEGIN");
  // Closes the idle sessions; later calls fail with "sql: database is closed".
  base::Error Close();

  int openConnections() const;
  int idleConnections() const;

 private:
  friend class Tx;
  struct Pooled;
  struct State;
  // A session for one call: an idle one, or a new one while under maxOpen,
  // else waits (bounded by ctx) for one to come back.
  base::Result<std::unique_ptr<Conn>> Acquire(const base::Context& ctx);
  // Returns a session after a call; a broken or expired one is closed.
  void Release(std::unique_ptr<Conn> conn);
  template <typename F>
  auto WithConn(const base::Context& ctx, F&& f) -> decltype(f(std::declval<Conn&>()));

  std::unique_ptr<State> s_;
};

// PostgreSQL through libpq. `keywords` are PQconnectdbParams keyword/value
// pairs (host, port, user, password, dbname, sslmode, ...); sessions use
// UTC and ISO dates. A context deadline bounds connecting as well.
std::unique_ptr<DB> OpenPostgres(std::vector<std::pair<std::string, std::string>> keywords,
                                 PoolLimits limits = {});

struct MySQLParams {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;
  std::string charset = "utf8mb4";
  std::chrono::seconds connectTimeout{30};
  // Accept texts of several statements (needed by ExecScript).
  bool multiStatements = false;
  // Leave an empty user or password to the client library (its defaults
  // and environment) instead of sending it empty.
  bool libraryDefaults = false;
  // TLS: the library's default; required and the server verified;
  // required without verification; not used.
  enum class TLS { kLibraryDefault, kVerified, kSkipVerify, kOff };
  TLS tls = TLS::kLibraryDefault;
  // Statements run on every new session (after "SET time_zone = '+00:00'").
  std::vector<std::string> sessionStatements;
};
// MySQL or MariaDB through libmariadb; sessions use UTC.
std::unique_ptr<DB> OpenMySQL(MySQLParams params, PoolLimits limits = {});

struct SQLiteParams {
  std::string path;          // file path or "file:" URI
  int busyTimeoutMs = 5000;  // wait on a locked database; 0 or less: none
  // Open an existing file for reading only; a missing file fails.
  bool readOnly = false;
};
// A SQLite database file; each session has the busy time-out.
std::unique_ptr<DB> OpenSQLite(SQLiteParams params, PoolLimits limits = {});

struct SQLServerParams {
  std::string host = "localhost";
  unsigned port = 1433;
  std::string user;
  std::string password;
  std::string database;  // empty: the login's default database
  // Refuse a session that cannot be encrypted (FreeTDS's "require" level);
  // otherwise the level FreeTDS's configuration gives.
  bool requireEncryption = false;
  std::chrono::seconds connectTimeout{30};
};
// Microsoft SQL Server through FreeTDS's db-lib (TDS 7.4). A context's end
// is noticed within about a second (db-lib waits in one-second steps); the
// session is then closed, which ends its statement on the server.
std::unique_ptr<DB> OpenSQLServer(SQLServerParams params, PoolLimits limits = {});

// Connection settings for Open. Empty texts and a zero port are left to
// the client library, which then applies its environment and defaults
// (libpq's PG* variables and password file; MariaDB's MYSQL_HOST,
// MYSQL_TCP_PORT, MYSQL_PWD ...). None of them is ever assembled into a
// connection string or shown in an error.
struct ConnectSettings {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string database;  // SQLite: the database file
  std::string sslmode;   // PostgreSQL only
  std::chrono::seconds connectTimeout{30};
  // SQLite: how long a statement waits for a locked database file (still
  // bounded by its context).
  std::chrono::milliseconds lockWait{30000};
};

// Opens a DB by driver name: "postgres", "mysql" (MySQL or MariaDB, with
// multi-statement texts) or "sqlite". Any other name fails with
// "sql: unknown driver \"NAME\"". Nothing connects before the first call.
base::Result<std::unique_ptr<DB>> Open(std::string_view driver, const ConnectSettings& settings,
                                       PoolLimits limits = {});

}  // namespace quodra::platform::sql
