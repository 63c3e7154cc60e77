/*
 * Implements the PostgreSQL provider over a single libpq session held in conn_ and guarded by mu_.
 * Each public entry point takes the lock, then the *Locked helpers and Conn() open the session on
 * demand, run statements and record through NoteTransaction whether a transaction is still open.
 * RunQuery and ResultRows turn a result into columns and rows of typed values through Cell, while
 * ResultError and AbandonCopy turn failures and COPY states into errors. TransactionsLocked joins
 * several transaction texts into one query text when KeepsToItsTransaction and the session state
 * allow it. Import reads the system catalogs, with every name bound as a parameter, to describe a
 * table, view or index.
 */
#include "postgres/postgres_provider.h"

#include <libpq-fe.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "common/sql_functions.h"
#include "rpc/client.h"
#include "rpc/dialect_parser.h"
#include "sql/lexer.h"

namespace quodra::plugins::postgres {

namespace {

using ordered_json = nlohmann::ordered_json;

// Configuration keys and the libpq keywords they fill.
constexpr std::pair<std::string_view, std::string_view> kConnectionKeys[] = {
    {"host", "host"},         {"port", "port"},         {"database", "dbname"},
    {"username", "user"},     {"password", "password"}, {"sslmode", "sslmode"},
};

// Type oids of the built-in types whose cells are not read as text.
constexpr Oid kBoolOid = 16, kByteaOid = 17, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23,
              kOidOid = 26, kFloat4Oid = 700, kFloat8Oid = 701;

// Lets ResultPtr free a PGresult with PQclear when it leaves scope, so every early return in
// RunQuery, ExecLocked and TransactionsLocked releases its result.
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// libpq's messages end in a line break.
std::string Trimmed(const char* text) {
  // A null pointer becomes an empty text; only trailing line breaks and spaces are removed, and
  // leading characters stay.
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The server's message on one line, "ERROR: relation \"t\" does not exist
// (SQLSTATE 42P01)", with its detail and hint when it gives them.
base::Error ResultError(PGconn* conn, const PGresult* res) {
  std::string msg;
  // Reads one diagnostic field, trimmed. Without a result every field is empty, which sends the
  // message down to the fallbacks below.
  auto field = [&](int code) { return res != nullptr ? Trimmed(PQresultErrorField(res, code)) : ""; };
  // The structured form is built only when the server sent a primary message.
  if (std::string primary = field(PG_DIAG_MESSAGE_PRIMARY); !primary.empty()) {
    // The non-localised severity stays in English whatever the server's message language; a
    // missing one is shown as ERROR.
    std::string severity = field(PG_DIAG_SEVERITY_NONLOCALIZED);
    msg = fmt::format("{}: {} (SQLSTATE {})", severity.empty() ? "ERROR" : severity, primary,
                      field(PG_DIAG_SQLSTATE));
    if (std::string detail = field(PG_DIAG_MESSAGE_DETAIL); !detail.empty()) {
      msg += "; DETAIL: " + detail;
    }
    if (std::string hint = field(PG_DIAG_MESSAGE_HINT); !hint.empty()) msg += "; HINT: " + hint;
  }
  // Falls back in turn to the result's whole error text, then the connection's last error, then a
  // fixed text, so the returned error never has an empty message.
  if (msg.empty() && res != nullptr) msg = Trimmed(PQresultErrorMessage(res));
  if (msg.empty()) msg = Trimmed(PQerrorMessage(conn));
  if (msg.empty()) msg = "statement failed";
  return base::Error::New(std::move(msg));
}

// Consumes what is left of a COPY the server started, which this provider
// has no data channel for, and the results after it.
void AbandonCopy(PGconn* conn, ExecStatusType status) {
  // Ending a COPY FROM STDIN with an error message makes the server fail the COPY. A COPY TO
  // STDOUT is drained by blocking reads, each buffer freed, until no data is left. The remaining
  // results are then cleared so the connection can take a new command.
  if (status == PGRES_COPY_IN) {
    PQputCopyEnd(conn, "COPY FROM STDIN is not supported");
  } else if (status == PGRES_COPY_OUT) {
    char* buf = nullptr;
    while (PQgetCopyData(conn, &buf, 0) > 0) PQfreemem(buf);
  }
  while (PGresult* r = PQgetResult(conn)) PQclear(r);
}

// Converts one cell of a text-format result by its column's type oid. NULL becomes the empty
// value, and bool is read from its first character ('t' or 'f'). The integer types and oid are
// read through from_chars, the float types through strtod, and bytea through PQunescapeBytea. An
// integer text that does not parse whole, or a bytea that fails to unescape, falls through to the
// text form at the end.
base::Value Cell(const PGresult* res, int row, int col) {
  if (PQgetisnull(res, row, col)) return {};
  const char* text = PQgetvalue(res, row, col);
  std::size_t len = static_cast<std::size_t>(PQgetlength(res, row, col));
  switch (PQftype(res, col)) {
    case kBoolOid: return base::Value(text[0] == 't');
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    // oid is an unsigned 32-bit value, so it fits an int64 as the smaller integers do. from_chars
    // must consume the whole length: "42" gives 42, while a text with characters left over keeps
    // its text form.
    case kOidOid: {
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(text, text + len, v);
      if (ec == std::errc() && end == text + len) return base::Value(v);
      break;
    }
    case kFloat4Oid:
    // strtod also accepts the server's NaN, Infinity and -Infinity spellings.
    case kFloat8Oid: return base::Value(std::strtod(text, nullptr));
    case kByteaOid: {
      std::size_t n = 0;
      // The cell holds bytea's escaped text form. libpq decodes it into a new buffer, which must
      // be released with PQfreemem once its bytes are copied into the value.
      unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &n);
      if (raw == nullptr) break;
      base::Value v(base::Value::Bytes(raw, raw + n));
      PQfreemem(raw);
      return v;
    }
    default: break;
  }
  // numeric and every other type keep their exact text form.
  return base::Value(std::string(text, len));
}

// Column names come in server order, with one value vector per row. A command without rows
// (COMMAND_OK) yields zero columns and zero rows.
rpc::RowsResult ResultRows(const PGresult* res) {
  rpc::RowsResult t;
  int cols = PQnfields(res);
  int rows = PQntuples(res);
  for (int c = 0; c < cols; ++c) t.Columns.emplace_back(PQfname(res, c));
  t.Rows.reserve(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    std::vector<base::Value> row;
    row.reserve(static_cast<std::size_t>(cols));
    for (int c = 0; c < cols; ++c) row.push_back(Cell(res, r, c));
    t.Rows.push_back(std::move(row));
  }
  return t;
}

// Runs the single statement `sql` with `params` bound to $1, $2, ... (an
// absent parameter is NULL) and reads all its rows. The extended protocol
// refuses several statements in one text.
base::Result<rpc::RowsResult> RunQuery(PGconn* conn, std::string_view sql,
                                       const std::vector<std::optional<std::string>>& params = {}) {
  // PQexecParams needs a NUL-terminated text, which a string_view does not promise.
  std::string text(sql);
  std::vector<const char*> values;
  // A null pointer in the value array makes libpq send SQL NULL. The pointers stay valid because
  // params outlives the call.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  // Null type, length and format arrays send every parameter as text and let the server infer its
  // type. Result format 0 asks for text cells, which Cell expects.
  ResultPtr res(PQexecParams(conn, text.c_str(), static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, 0));
  // A null result counts as a fatal error, so ResultError reports the connection's own message.
  ExecStatusType status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
  switch (status) {
    case PGRES_TUPLES_OK:
    // A command that returns no rows gives an empty RowsResult rather than an error.
    case PGRES_COMMAND_OK: return ResultRows(res.get());
    case PGRES_EMPTY_QUERY: return base::Error::New("no statement to run");
    // A COPY leaves the connection in copy state, and that state must be ended before the session
    // can run anything else.
    case PGRES_COPY_IN:
    case PGRES_COPY_OUT:
      AbandonCopy(conn, status);
      return base::Error::New("COPY is not supported");
    default: return ResultError(conn, res.get());
  }
}

// The libpq value of one configuration entry; nullopt when it is left out.
base::Result<std::optional<std::string>> ConnectionValue(std::string_view key,
                                                         const base::Value& v) {
  // A null value leaves the key out, as an absent key does.
  if (v.is_null()) return std::optional<std::string>();
  // port accepts a signed or unsigned integer, a whole double in range, or a non-empty text passed
  // to libpq as it is. For example, 5432.0 becomes "5432" and 5432.5 is rejected.
  if (key == "port") {
    std::optional<std::int64_t> port;
    if (v.is_int()) port = v.as_int();
    // An unsigned value above 65535 leaves port unset, so the range error below is returned.
    if (v.is_uint() && v.as_uint() <= 65535) port = static_cast<std::int64_t>(v.as_uint());
    if (v.is_double() && v.as_double() >= 0 && v.as_double() <= 65535 &&
        v.as_double() == static_cast<double>(static_cast<std::int64_t>(v.as_double()))) {
      port = static_cast<std::int64_t>(v.as_double());
    }
    if (v.is_string()) {
      if (v.as_string().empty()) return std::optional<std::string>();
      return std::optional<std::string>(v.as_string());
    }
    // Also reached for a bool, a map or a negative integer, because none of them sets port within
    // range.
    if (!port || *port < 0 || *port > 65535) {
      return base::Error::New("configuration key \"port\" must be a whole number from 1 to 65535");
    }
    // Port 0 leaves the key out, so libpq's own default or the environment supplies the port.
    if (*port == 0) return std::optional<std::string>();
    return std::optional<std::string>(std::to_string(*port));
  }
  // Every other key must be a text; an empty text is treated as absent.
  if (!v.is_string()) return base::Error::Format("configuration key \"{}\" must be a text", key);
  if (v.as_string().empty()) return std::optional<std::string>();
  return std::optional<std::string>(v.as_string());
}

// True for a statement text that is exactly a ROLLBACK (or ABORT).
bool IsRollback(std::string_view sql) {
  // Spaces, tabs, line breaks and semicolons are trimmed from both ends, then the rest is
  // upper-cased and compared exactly. So "  rollback; " matches, but "ROLLBACK  WORK" with two
  // spaces, or a text with a comment, does not.
  auto notSpace = [](char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != ';'; };
  while (!sql.empty() && !notSpace(sql.front())) sql.remove_prefix(1);
  while (!sql.empty() && !notSpace(sql.back())) sql.remove_suffix(1);
  std::string word;
  for (char c : sql) word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word == "ROLLBACK" || word == "ABORT" || word == "ROLLBACK TRANSACTION" ||
         word == "ROLLBACK WORK";
}

// Installed by Conn on each new session, so that libpq notices are dropped.
void IgnoreNotice(void*, const char*) {}

// True when `statements` lexes whole as PostgreSQL (every quote, dollar
// quote and comment closes inside it) and none of its statements begins or
// ends a transaction, so that in one query text with others it neither
// reaches into the text after it nor moves a transaction boundary.
bool KeepsToItsTransaction(std::string_view statements) {
  // A text that does not lex, such as one with an unclosed quote, is never joined with others.
  auto tokens = sql::LexSQL(statements, sql::SqlDialect::kPostgres);
  if (!tokens.ok()) return false;
  // start is true before the first significant token and after each semicolon, so only the first
  // word of each statement is checked.
  bool start = true;
  for (const auto& token : *tokens) {
    if (token.kind == sql::SqlTokenKind::kSpace || token.kind == sql::SqlTokenKind::kComment) {
      continue;
    }
    if (start && token.kind == sql::SqlTokenKind::kWord) {
      std::string word;
      for (char c : token.text) word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // END, PREPARE and RELEASE are refused by their first word alone, whatever follows, so a
      // PREPARE of an ordinary statement also keeps the texts apart.
      for (std::string_view control : {"BEGIN", "START", "COMMIT", "END", "ROLLBACK", "ABORT",
                                       "SAVEPOINT", "RELEASE", "PREPARE"}) {
        if (word == control) return false;
      }
    }
    // Spaces and comments were skipped above, so a semicolon followed by a comment still marks the
    // next word as a statement start.
    start = token.kind == sql::SqlTokenKind::kSymbol && token.text == ";";
  }
  return true;
}

}  // namespace

PostgresProvider::~PostgresProvider() { CloseLocked(); }

void PostgresProvider::CloseLocked() {
  if (conn_ != nullptr) PQfinish(conn_);  // the server rolls back an open transaction
  conn_ = nullptr;
  // Clearing the flag lets the next Conn open a new session instead of reporting the lost
  // transaction.
  inTransaction_ = false;
}

// Returns the live session, or opens a new one when none exists or the old one was lost outside a
// transaction. The new session is built from params_ plus fixed client_encoding and
// fallback_application_name entries. A session lost inside a transaction is kept and reported
// instead.
base::Result<PGconn*> PostgresProvider::Conn() {
  if (conn_ != nullptr) {
    if (PQstatus(conn_) == CONNECTION_OK) return conn_;
    // Reopening here would let a later COMMIT succeed on a new session and hide the rollback. This
    // error repeats until ExecLocked receives a ROLLBACK.
    if (inTransaction_) {
      return base::Error::New(
          "the database session was lost inside a transaction, which the server rolled back; "
          "send ROLLBACK to go on");
    }
    CloseLocked();
  }
  std::vector<const char*> keys;
  std::vector<const char*> values;
  // The pointers refer into params_, which does not change while the caller holds mu_.
  for (const auto& [k, v] : params_) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  // Setting client_encoding to UTF8 makes text cells and messages arrive in UTF-8 whatever the
  // database's encoding.
  keys.push_back("client_encoding");
  values.push_back("UTF8");
  keys.push_back("fallback_application_name");
  values.push_back("quodra-provider-postgres");
  // libpq reads both arrays up to the first null keyword.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // expand_dbname 0: the database name is only ever a name, never settings.
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
  // PQconnectdbParams returns null only when it cannot allocate the connection object.
  if (conn == nullptr) return base::Error::New("failed to connect to PostgreSQL: out of memory");
  // A failed connection must still be freed with PQfinish, so its message is copied first.
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string msg = Trimmed(PQerrorMessage(conn));
    PQfinish(conn);
    return base::Error::Format("failed to connect to PostgreSQL: {}", msg);
  }
  // Notices ("... does not exist, skipping") are not errors; the plug-in's
  // standard error is the tool's, so they are not printed.
  PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
  conn_ = conn;
  return conn_;
}

// Every key is checked before the lock is taken, so one bad value rejects the whole configuration
// and leaves the current settings and session as they are.
base::Error PostgresProvider::Configure(const base::Context&, const base::Value::Map& config) {
  std::map<std::string, std::string> params;
  for (const auto& [key, keyword] : kConnectionKeys) {
    auto it = config.find(std::string(key));
    if (it == config.end()) continue;
    QUODRA_ASSIGN_OR_RETURN(std::optional<std::string> value, ConnectionValue(key, it->second));
    // A value that maps to nullopt, such as an empty text or port 0, stays out of the map so that
    // libpq fills it in.
    if (value) params.emplace(keyword, std::move(*value));
  }
  std::lock_guard lock(mu_);
  // Only a change of settings closes the session. Sending the same values again keeps the session
  // and any open transaction.
  if (params != params_) {
    CloseLocked();
    params_ = std::move(params);
  }
  return {};
}

base::Error PostgresProvider::Initialize(const base::Context& ctx, const base::Value& config) {
  // A null configuration keeps the current settings.
  if (config.is_null()) return {};
  if (!config.is_map()) return base::Error::New("initialize: the configuration must be a map");
  return Configure(ctx, config.as_map());
}

base::Error PostgresProvider::Close() {
  std::lock_guard lock(mu_);
  CloseLocked();
  return {};
}

std::shared_ptr<provider::DialectParser> PostgresProvider::DialectParser() {
  return std::make_shared<rpc::StubDialectParser>();
}

// Reads libpq's view of the session after a statement. An active or unknown status, as after a
// lost connection, leaves the flag unchanged, so Conn can refuse to reopen the session silently.
void PostgresProvider::NoteTransaction(PGconn* conn) {
  switch (PQtransactionStatus(conn)) {
    case PQTRANS_IDLE: inTransaction_ = false; break;
    case PQTRANS_INTRANS:
    case PQTRANS_INERROR: inTransaction_ = true; break;
    default: break;  // session lost: what was open stays recorded
  }
}

// RunQuery uses the extended protocol, so this takes a single statement. The transaction state is
// recorded whether the query succeeds or fails; for example, a query that fails inside BEGIN
// leaves the transaction in an aborted state.
base::Result<rpc::RowsResult> PostgresProvider::QueryLocked(std::string_view sql) {
  QUODRA_ASSIGN_OR_RETURN(PGconn * conn, Conn());
  auto rows = RunQuery(conn, sql);
  NoteTransaction(conn);
  return rows;
}

// Runs the text through PQexec, so one text may hold several statements, and only the last
// statement's result is examined. A ROLLBACK that arrives after the session was lost inside a
// transaction is answered with success and clears the state, because the server already rolled
// back. Any other statement goes on to Conn and gets its error.
base::Error PostgresProvider::ExecLocked(std::string_view sql) {
  if (conn_ != nullptr && inTransaction_ && PQstatus(conn_) != CONNECTION_OK && IsRollback(sql)) {
    CloseLocked();  // the server already rolled the transaction back
    return {};
  }
  QUODRA_ASSIGN_OR_RETURN(PGconn * conn, Conn());
  std::string text(sql);
  ResultPtr res(PQexec(conn, text.c_str()));
  // Recorded before the status is checked, so that a failed statement inside a transaction still
  // marks the transaction as open.
  NoteTransaction(conn);
  ExecStatusType status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
  switch (status) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    // An empty text, or one holding only comments, succeeds here, while RunQuery rejects it.
    case PGRES_EMPTY_QUERY: return {};
    case PGRES_COPY_IN:
    case PGRES_COPY_OUT:
      AbandonCopy(conn, status);
      return base::Error::New("COPY is not supported");
    default: return ResultError(conn, res.get());
  }
}

rpc::TransactionsRun PostgresProvider::TransactionsLocked(
    const std::vector<std::string>& statements) {
  // The one-by-one path runs each text through ExecLocked under the lock the caller already holds.
  auto exec = [this](const std::string& sql) { return ExecLocked(sql); };
  // One query text holding every transaction costs one round trip to the
  // server instead of one each. The server parses such a text whole before
  // running any of it and stops at the first statement that fails, so it
  // runs what the texts one by one would run, provided that the server
  // reads quotes as the lexer does (standard_conforming_strings) and each
  // text keeps to its own transaction.
  auto opened = statements.size() > 1 ? Conn() : base::Result<PGconn*>(nullptr);
  PGconn* conn = opened.ok() ? *opened : nullptr;
  // Joining needs an idle session, because inside an open transaction the texts' own BEGIN and
  // COMMIT would not mark their boundaries.
  bool together = conn != nullptr && PQtransactionStatus(conn) == PQTRANS_IDLE;
  if (together) {
    // The check only passes when the server reports standard_conforming_strings as on; a missing
    // parameter also keeps the texts apart.
    const char* conforming = PQparameterStatus(conn, "standard_conforming_strings");
    together = conforming != nullptr && std::string_view(conforming) == "on";
  }
  // Every text must lex whole and contain no transaction control of its own. A single text that
  // fails the check sends all of them one by one.
  for (std::size_t i = 0; together && i < statements.size(); ++i) {
    together = KeepsToItsTransaction(statements[i]);
  }
  if (!together) return RunTransactions(exec, statements);

  std::string text;
  for (const auto& s : statements) {
    // The separator ends with a line break, so a text that ends in a line comment cannot swallow
    // the semicolon.
    if (!text.empty()) text += ";\n";
    text += rpc::TransactionText(s);
  }
  rpc::TransactionsRun run;
  bool begun = false;  // the transaction of text run.Committed has begun
  // PQsendQuery returns 1 once the text is dispatched; otherwise nothing reached the server.
  if (PQsendQuery(conn, text.c_str()) != 1) {
    return RunTransactions(exec, statements);  // nothing was sent
  }
  // Each statement of the joined text yields its own result. All results must be read, until
  // PQgetResult returns null, before the connection takes another command.
  while (PGresult* raw = PQgetResult(conn)) {
    ResultPtr res(raw);
    const ExecStatusType status = PQresultStatus(res.get());
    // After the first failure the server skips the rest of the text, but any results left still
    // have to be drained.
    if (run.Failed) continue;  // what is left after the failure
    switch (status) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY: {
        // Progress is counted from command tags: a COMMIT after a BEGIN completes one text. With
        // texts A and B, a failure inside B leaves Committed at 1 and begun true.
        const std::string_view tag = PQcmdStatus(res.get());
        if (tag == "BEGIN") {
          begun = true;
        } else if (tag == "COMMIT" && begun) {
          ++run.Committed;
          begun = false;
        }
        break;
      }
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
        AbandonCopy(conn, status);
        run.Failed = base::Error::New("COPY is not supported");
        break;
      default: run.Failed = ResultError(conn, res.get()); break;
    }
  }
  // The session state is recorded once, after every result has been drained.
  NoteTransaction(conn);
  if (!run.Failed) return run;
  if (!begun) {
    // Nothing of text run.Committed ran (a text that does not parse stops
    // the whole query text before it starts): it and the rest run one by
    // one, each failing as it would alone.
    std::vector<std::string> rest(statements.begin() + static_cast<std::ptrdiff_t>(run.Committed),
                                  statements.end());
    // The count for the rest starts from zero, so the texts the batch committed are added back.
    // For example, a parse error leaves run.Committed at 0 and every text runs alone.
    rpc::TransactionsRun tail = RunTransactions(exec, rest);
    tail.Committed += run.Committed;
    return tail;
  }
  // A failure after BEGIN leaves the session in an aborted transaction. ROLLBACK ends it, and
  // RolledBack records whether that succeeded.
  run.RolledBack = !ExecLocked("ROLLBACK");
  return run;
}

base::Error PostgresProvider::Exec(const base::Context&, std::string_view sql) {
  std::lock_guard lock(mu_);
  return ExecLocked(sql);
}

base::Error PostgresProvider::Ping(const base::Context&) {
  std::lock_guard lock(mu_);
  QUODRA_ASSIGN_OR_RETURN(PGconn * conn, Conn());
  // Opens the session if needed and runs a trivial query so that a broken session shows up as an
  // error; the row itself is discarded.
  return RunQuery(conn, "SELECT 1").error();
}

base::Result<std::unique_ptr<provider::Rows>> PostgresProvider::Query(const base::Context&,
                                                                      std::string_view sql) {
  std::lock_guard lock(mu_);
  // All rows are read before the lock is released, so the adapter does not depend on the session.
  QUODRA_ASSIGN_OR_RETURN(rpc::RowsResult t, QueryLocked(sql));
  return std::unique_ptr<provider::Rows>(std::make_unique<rpc::RPCRowsAdapter>(std::move(t)));
}

base::Result<std::optional<rpc::ProviderSchema>> PostgresProvider::Schema() {
  // Declares the resource types, the JSON schema of a resource's state, and the configuration keys
  // that Configure reads.
  return std::optional<rpc::ProviderSchema>(SQLProviderSchema(
      "postgres",
      {{"table", "A table of the database"},
       {"view", "A view of the database"},
       {"index", "An index of the database"}},
      R"({"type":"object","properties":{"name":{"type":"string"},"schema":{"type":"string"},)"
      R"("table":{"type":"string"},"sql":{"type":"string"},"columns":{"type":"array"}}})",
      R"({"type":"object","properties":{)"
      R"("host":{"type":"string","description":"Server host name, address or socket directory"},)"
      R"("port":{"type":"integer","description":"Server port"},)"
      R"("database":{"type":"string","description":"Database name"},)"
      R"("username":{"type":"string","description":"User name"},)"
      R"("password":{"type":"string","writeOnly":true,"description":"Password"},)"
      R"("sslmode":{"type":"string","description":"libpq SSL mode"}}})"));
}

// Connects the shared SQL function dispatcher to this provider. exec and ping lock through the
// public methods, query and transactions lock inside their lambdas, and Import takes its own lock.
// Each lambda locks mu_ for itself, so none may be called while the lock is held.
base::Result<std::string> PostgresProvider::CallFunction(const base::Context& ctx,
                                                         std::string_view function,
                                                         std::string_view input) {
  SQLFunctions functions;
  functions.exec = [&](const std::string& sql) { return Exec(ctx, sql); };
  functions.transactions = [&](const std::vector<std::string>& statements) {
    std::lock_guard lock(mu_);
    return TransactionsLocked(statements);
  };
  functions.query = [&](const std::string& sql) -> base::Result<rpc::RowsResult> {
    std::lock_guard lock(mu_);
    return QueryLocked(sql);
  };
  functions.ping = [&] { return Ping(ctx); };
  functions.import = [&](const ImportRequest& req) { return Import(req); };
  functions.importTypes = {"table", "view", "index"};
  return CallSQLFunction(functions, function, input);
}

namespace {

// The catalog queries of Import. Every name arrives as a bound parameter.
constexpr char kFindRelation[] =
    "SELECT c.oid::text, n.nspname, c.relname FROM pg_catalog.pg_class c "
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE c.relkind = ANY($1::\"char\"[]) AND n.nspname = COALESCE($2, current_schema()) "
    "AND c.relname = $3";
// Lists the live columns in position order: attnum > 0 leaves out system columns and attisdropped
// leaves out dropped ones. The third field is the nullability, and the fifth is true when the
// column belongs to the primary key.
constexpr char kColumns[] =
    "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), NOT a.attnotnull, "
    "pg_catalog.pg_get_expr(d.adbin, d.adrelid), "
    "EXISTS (SELECT 1 FROM pg_catalog.pg_index i WHERE i.indrelid = a.attrelid "
    "AND i.indisprimary AND a.attnum = ANY(i.indkey)) "
    "FROM pg_catalog.pg_attribute a LEFT JOIN pg_catalog.pg_attrdef d "
    "ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
    "WHERE a.attrelid = $1::oid AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum";
// The second argument asks for the pretty-printed definition.
constexpr char kViewDefinition[] = "SELECT pg_catalog.pg_get_viewdef($1::oid, true)";
// Gives the table name, the full CREATE INDEX text and the uniqueness of one index.
constexpr char kIndex[] =
    "SELECT t.relname, pg_catalog.pg_get_indexdef(i.indexrelid), i.indisunique "
    "FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class t ON t.oid = i.indrelid "
    "WHERE i.indexrelid = $1::oid";
// Returns one entry per key column, k from 1 to indnkeyatts, so INCLUDE columns are left out. Each
// entry is a column name or an expression text.
constexpr char kIndexColumns[] =
    "SELECT pg_catalog.pg_get_indexdef(i.indexrelid, k, true) FROM pg_catalog.pg_index i, "
    "generate_series(1, i.indnkeyatts) k WHERE i.indexrelid = $1::oid ORDER BY k";
// Tables that the table's foreign keys refer to, without a self-reference.
constexpr char kTableDependencies[] =
    "SELECT DISTINCT 'table', n.nspname, c.relname FROM pg_catalog.pg_constraint k "
    "JOIN pg_catalog.pg_class c ON c.oid = k.confrelid "
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE k.conrelid = $1::oid AND k.contype = 'f' AND k.confrelid <> k.conrelid";
// Relations that the view's rewrite rule depends on, labelled view for views and materialized
// views and table otherwise, without the view itself.
constexpr char kViewDependencies[] =
    "SELECT DISTINCT CASE WHEN c.relkind IN ('v', 'm') THEN 'view' ELSE 'table' END, "
    "n.nspname, c.relname FROM pg_catalog.pg_rewrite r "
    "JOIN pg_catalog.pg_depend d ON d.objid = r.oid "
    "AND d.classid = 'pg_catalog.pg_rewrite'::regclass "
    "JOIN pg_catalog.pg_class c ON c.oid = d.refobjid "
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE r.ev_class = $1::oid AND d.refobjid <> $1::oid AND c.relkind IN ('r', 'p', 'v', 'm')";

// A value that is not text, such as NULL, reads as empty.
std::string Text(const base::Value& v) { return v.is_string() ? v.as_string() : std::string(); }

}  // namespace

// Finds the relation by kind, schema and name. It then reads the columns and definition,
// optionally the dependencies, and the target the session actually connected to, and builds the
// JSON passed to ImportSuccess.
base::Result<std::string> PostgresProvider::Import(const ImportRequest& req) {
  const std::string& type = req.type;
  const std::string& id = req.id;
  std::optional<std::string> schema;
  std::string name = id;
  // Only the first dot splits the id: "public.a.b" gives schema "public" and name "a.b". Without a
  // dot the schema stays null, and the catalog query uses current_schema().
  if (auto dot = id.find('.'); dot != std::string::npos) {
    schema = id.substr(0, dot);
    name = id.substr(dot + 1);
  }
  const char* kinds = type == "table" ? "{r,p}" : type == "view" ? "{v}" : "{i,I}";

  // The lock is held across every catalog query, so all the lookups run on one session.
  std::lock_guard lock(mu_);
  QUODRA_ASSIGN_OR_RETURN(PGconn * conn, Conn());
  QUODRA_ASSIGN_OR_RETURN(rpc::RowsResult found,
                          RunQuery(conn, kFindRelation, {std::string(kinds), schema, name}));
  // The name is compared exactly as stored in the catalog, with no case folding.
  if (found.Rows.empty()) return ImportFailure(fmt::format("{} {} not found", type, base::Quote(id)));
  // Only the first row is used; within one schema a relation name matches a single relation.
  const std::string oid = Text(found.Rows[0][0]);
  const std::string nspname = Text(found.Rows[0][1]);
  const std::string relname = Text(found.Rows[0][2]);

  ordered_json state;
  state["name"] = relname;
  state["schema"] = nspname;
  state["table"] = relname;
  // sql stays null for tables. Views fill it with their definition, and indexes with their CREATE
  // INDEX text.
  state["sql"] = nullptr;
  if (type == "table" || type == "view") {
    if (type == "view") {
      QUODRA_ASSIGN_OR_RETURN(rpc::RowsResult def, RunQuery(conn, kViewDefinition, {oid}));
      state["sql"] = base::ToJSON(def.Rows.at(0).at(0));
    }
    QUODRA_ASSIGN_OR_RETURN(rpc::RowsResult cols, RunQuery(conn, kColumns, {oid}));
    ordered_json columns = ordered_json::array();
    for (const auto& c : cols.Rows) {
      ordered_json col;
      col["name"] = base::ToJSON(c[0]);
      col["type"] = base::ToJSON(c[1]);
      col["nullable"] = base::ToJSON(c[2]);
      col["default"] = base::ToJSON(c[3]);
      col["primary_key"] = base::ToJSON(c[4]);
      columns.push_back(std::move(col));
    }
    state["columns"] = std::move(columns);
  } else {
    QUODRA_ASSIGN_OR_RETURN(rpc::RowsResult idx, RunQuery(conn, kIndex, {oid}));
    const auto& row = idx.Rows.at(0);
    state["table"] = base::ToJSON(row[0]);
    state["sql"] = base::ToJSON(row[1]);
    state["unique"] = base::ToJSON(row[2]);
    QUODRA_ASSIGN_OR_RETURN(rpc::RowsResult cols, RunQuery(conn, kIndexColumns, {oid}));
    ordered_json columns = ordered_json::array();
    for (const auto& c : cols.Rows) columns.push_back(base::ToJSON(c[0]));
    state["columns"] = std::move(columns);
  }

  std::vector<std::string> dependencies;
  if (req.resolveDependencies) {
    std::set<std::string> deps;
    auto add = [&](const std::string& kind, const std::string& nsp, const std::string& rel) {
      // A dependency in the same schema is named without a schema, as table.orders; one elsewhere
      // is named as table.sales.orders. The set removes duplicates and sorts the names.
      deps.insert(kind + "." + (nsp == nspname ? rel : nsp + "." + rel));
    };
    // An index depends on its table, whose name was filled into the state above; an index always
    // lies in its table's schema.
    if (type == "index") add("table", nspname, state["table"].get<std::string>());
    if (type != "index") {
      QUODRA_ASSIGN_OR_RETURN(
          rpc::RowsResult refs,
          RunQuery(conn, type == "table" ? kTableDependencies : kViewDependencies, {oid}));
      for (const auto& r : refs.Rows) add(Text(r[0]), Text(r[1]), Text(r[2]));
    }
    dependencies.assign(deps.begin(), deps.end());
  }

  ordered_json config;
  // The config reports where the session actually connected, including values that libpq or the
  // environment filled in. The username and password are not included.
  config["database"] = Trimmed(PQdb(conn));
  config["host"] = Trimmed(PQhost(conn));
  config["port"] = Trimmed(PQport(conn));

  ordered_json result;
  result["resource_type"] = type;
  result["resource_id"] = id;
  result["resource_name"] = relname;
  result["state"] = std::move(state);
  result["config"] = std::move(config);
  // The dependencies key is written only when there are dependencies.
  if (!dependencies.empty()) result["dependencies"] = dependencies;
  result["metadata"] = ordered_json{{"dialect", "postgres"}};
  return ImportSuccess(std::move(result));
}

}  // namespace quodra::plugins::postgres
