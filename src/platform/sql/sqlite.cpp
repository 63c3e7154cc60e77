// The SQLite driver. A context bounds each statement through the progress
// handler (the statement is interrupted when the context ends) and the
// waits on a locked database (the busy handler gives up at the context's
// end or after the busy time-out).
#include <sqlite3.h>

#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "platform/sql/driver.h"
#include "platform/sql/sql.h"

namespace quodra::platform::sql {

namespace {

// Makes a coded error from a SQLite result code. With a handle, the code and message come from it;
// a failed open may leave the handle null, so then the code and sqlite3_errstr's text are used.
// Only the primary part of an extended code is kept: 261 (5 | 1 << 8) & 0xff gives 5, so the code
// reads SQLITE_5.
base::Error SqliteError(sqlite3* db, int rc) {
  const int ext = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return base::Error::Coded(fmt::format("SQLITE_{}", ext & 0xff), message);
}

// ctx_ is null outside a call, so neither handler ever acts on a stale context. Broken reports
// false in every case, so the pool treats each session as reusable after any failure.
class SqliteConn final : public Conn {
 public:
  // SQLite calls Progress about every 1000 virtual-machine steps, and a nonzero return ends the
  // statement with SQLITE_INTERRUPT. Busy replaces SQLite's own busy wait. Both receive `this` as
  // their argument.
  SqliteConn(sqlite3* db, int busyTimeoutMs) : db_(db), busyTimeoutMs_(busyTimeoutMs) {
    sqlite3_progress_handler(db_, 1000, &SqliteConn::Progress, this);
    sqlite3_busy_handler(db_, &SqliteConn::Busy, this);
  }
  // sqlite3_close_v2 waits for unfinalized statements, but every statement here is finalized by
  // its guard before its call returns.
  ~SqliteConn() override { sqlite3_close_v2(db_); }

  base::Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql,
                                  const Params& params) override {
    // Run's error converts to true on failure. On success the count is read from the handle right
    // after the statement, before another call can change it.
    auto done = Run(ctx, sql, params, nullptr);
    if (done) return done;
    return static_cast<std::int64_t>(sqlite3_changes64(db_));
  }

  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql,
                           const Params& params) override {
    Rows out;
    if (auto err = Run(ctx, sql, params, &out)) return err;
    return out;
  }

  // Prepares and steps a trivial query on the already-open handle.
  base::Error Ping(const base::Context& ctx) override { return Exec(ctx, "SELECT 1", {}).error(); }
  bool Broken() const override { return false; }

  // Statement by statement through the text's tail, inside BEGIN IMMEDIATE
  // ... COMMIT unless the text manages transactions itself.
  base::Result<ScriptResult> Script(const base::Context& ctx, std::string_view sql) override {
    // A context that has already ended fails before BEGIN is sent. The scope keeps ctx visible to
    // the handlers through BEGIN, every statement and COMMIT.
    if (ctx.Done()) return ctx.Err();
    CallScope scope(*this, ctx);
    const bool wrap = !HasTransactionStatements(sql);
    if (wrap) {
      if (auto err = Simple(ctx, "BEGIN IMMEDIATE")) return err;
    }
    // ROLLBACK's own result is ignored, so the caller always sees the failure that caused it. The
    // partial flag is set only without the wrapping transaction and after at least one statement
    // completed. If statement 3 of an unwrapped text fails, the error is StatementFailed(3, 0,
    // cause, true).
    auto rollback = [&](base::Error err) -> base::Error {
      if (wrap) (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return err;
    };
    ScriptResult out;
    const char* next = sql.data();
    const char* end = sql.data() + sql.size();
    while (next < end) {
      sqlite3_stmt* stmt = nullptr;
      const char* tail = nullptr;
      // Prepares only the first statement found from `next`; `tail` points just past it.
      int rc = sqlite3_prepare_v2(db_, next, static_cast<int>(end - next), &stmt, &tail);
      if (rc != SQLITE_OK) {
        return rollback(internal::StatementFailed(out.statements + 1, 0, Failure(ctx, rc),
                                                  !wrap && out.statements > 0));
      }
      next = tail != nullptr ? tail : end;
      // A tail of only whitespace or a comment, such as the newline after the last semicolon,
      // prepares to no statement and is not counted.
      if (stmt == nullptr) continue;  // blanks or a comment
      std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
      // A statement with result columns (a SELECT, or one with RETURNING) reports its row count as
      // rowsAffected: 3 rows give 3. Its rows replace those of any earlier statement.
      const bool returnsRows = sqlite3_column_count(stmt) > 0;
      Rows rows;
      if (auto err = Step(ctx, stmt, returnsRows ? &rows : nullptr)) {
        return rollback(internal::StatementFailed(out.statements + 1, 0, err, !wrap && out.statements > 0));
      }
      ++out.statements;
      if (returnsRows) {
        out.rowsAffected = static_cast<std::int64_t>(rows.rows.size());
        out.rows = std::move(rows);
      } else {
        out.rowsAffected = static_cast<std::int64_t>(sqlite3_changes64(db_));
      }
    }
    if (wrap) {
      // A failed COMMIT leaves the transaction open, so it is rolled back before the error is
      // returned.
      if (auto err = Simple(ctx, "COMMIT")) return rollback(err);
    }
    return out;
  }

  // sqlite3_finalize accepts a null statement, so finalizing before checking rc also covers a
  // failed prepare. Without a CallScope, a lock wait during preparation is bounded only by the
  // busy time-out.
  base::Error Prepare(const base::Context& ctx, std::string_view sql) override {
    if (ctx.Done()) return ctx.Err();
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_OK) return Failure(ctx, rc);
    return {};
  }

 private:
  // Binds the call's context to the progress and busy handlers for the
  // length of one call.
  struct CallScope {
    // Each call creates a scope on the stack, so the destructor clears ctx_ on every return path.
    CallScope(SqliteConn& c, const base::Context& ctx) : conn(c) { conn.ctx_ = &ctx; }
    ~CallScope() { conn.ctx_ = nullptr; }
    SqliteConn& conn;
  };

  // Runs a text without bound values. Script uses it for BEGIN IMMEDIATE and COMMIT inside its
  // scope, so the context still bounds them.
  base::Error Simple(const base::Context& ctx, const char* sql) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return Failure(ctx, rc);
    return {};
  }

  // Whether a statement of the text begins with a transaction keyword
  // (BEGIN, COMMIT, END, ROLLBACK, SAVEPOINT, RELEASE). A lexical look: the
  // text is cut at semicolons outside literals, quoted names and comments,
  // and each piece's first word is compared. A trigger body (BEGIN ... END)
  // counts too, which only leaves such a text without the wrapping
  // transaction.
  static bool HasTransactionStatements(std::string_view sql) {
    static constexpr std::string_view kWords[] = {"BEGIN", "COMMIT", "END", "ROLLBACK", "SAVEPOINT",
                                                  "RELEASE"};
    bool atStart = true;
    for (std::size_t i = 0; i < sql.size();) {
      const char c = sql[i];
      if (c == ';') {
        atStart = true;
        ++i;
      } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
        const char close = c == '[' ? ']' : c;
        const std::size_t j = sql.find(close, i + 1);
        i = j == std::string_view::npos ? sql.size() : j + 1;
        atStart = false;
      } else if (sql.substr(i, 2) == "--") {
        const std::size_t j = sql.find('\n', i);
        i = j == std::string_view::npos ? sql.size() : j + 1;
      } else if (sql.substr(i, 2) == "/*") {
        const std::size_t j = sql.find("*/", i + 2);
        i = j == std::string_view::npos ? sql.size() : j + 2;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++i;
      } else {
        std::size_t j = i;
        while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) ++j;
        // Example: in "INSERT INTO t VALUES('a;begin'); commit", the quoted ';' is skipped, the
        // real ';' sets atStart, and "commit" upper-cases to COMMIT, which matches.
        if (atStart && j > i) {
          std::string word(sql.substr(i, j - i));
          for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          for (std::string_view w : kWords) {
            if (word == w) return true;
          }
        }
        atStart = false;
        // A character that is neither a word character nor handled above, such as '(', advances
        // one place and ends the statement's first position.
        i = j > i ? j : i + 1;
      }
    }
    return false;
  }

  // Steps a prepared statement to its end, collecting rows into `out`
  // when given.
  base::Error Step(const base::Context& ctx, sqlite3_stmt* stmt, Rows* out) {
    // `types` keeps each column's first non-null storage class. For values NULL, 7, 'x' the column
    // reads kInteger, and a column with only NULLs reads kText.
    const int n = sqlite3_column_count(stmt);
    std::vector<int> types;
    if (out != nullptr) {
      for (int c = 0; c < n; ++c) out->columns.emplace_back(sqlite3_column_name(stmt, c));
      types.assign(n, SQLITE_NULL);
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      // Without `out`, rows are stepped past so the statement still runs to its end.
      if (out == nullptr) continue;
      Row row(n);
      for (int c = 0; c < n; ++c) {
        const int type = sqlite3_column_type(stmt, c);
        if (type == SQLITE_NULL) continue;
        if (types[c] == SQLITE_NULL) types[c] = type;
        const auto* text = type == SQLITE_BLOB
                               ? static_cast<const char*>(sqlite3_column_blob(stmt, c))
                               : reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        // The length is read after the text or blob pointer, so it is the length of the form just
        // fetched. A zero-length blob may give a null pointer, which becomes "".
        row[c].emplace(text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
      }
      out->rows.push_back(std::move(row));
    }
    // Rows collected before a failing step stay in `out`, but Query returns only the error.
    if (rc != SQLITE_DONE) return Failure(ctx, rc);
    if (out != nullptr) {
      for (int type : types) {
        out->kinds.push_back(type == SQLITE_INTEGER ? ColumnKind::kInteger
                             : type == SQLITE_FLOAT ? ColumnKind::kFloat
                             : type == SQLITE_BLOB  ? ColumnKind::kBytes
                                                    : ColumnKind::kText);
      }
    }
    return {};
  }

  using StmtPtr = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

  // The statement is finalized by its guard on every path, including failures to bind.
  base::Error Run(const base::Context& ctx, std::string_view sql, const Params& params, Rows* out) {
    if (ctx.Done()) return ctx.Err();
    CallScope scope(*this, ctx);
    StmtPtr stmt(nullptr, sqlite3_finalize);
    if (auto err = PrepareBound(ctx, sql, params, stmt)) return err;
    return Step(ctx, stmt.get(), out);
  }

  // The first row is read where SQLite holds it; the rest are stepped
  // through, as a query runs to its end.
  base::Error ReadRow(const base::Context& ctx, std::string_view sql, const Params& params,
                      const RowReader& read) override {
    if (ctx.Done()) return ctx.Err();
    CallScope scope(*this, ctx);
    StmtPtr stmt(nullptr, sqlite3_finalize);
    if (auto err = PrepareBound(ctx, sql, params, stmt)) return err;
    int rc = sqlite3_step(stmt.get());
    // A query with no row fails with ErrNoRows before `read` is called.
    if (rc == SQLITE_DONE) return ErrNoRows();
    if (rc != SQLITE_ROW) return Failure(ctx, rc);
    const int n = sqlite3_column_count(stmt.get());
    // The views point into SQLite's memory, which the next step may overwrite. That is why `read`
    // runs before stepping on.
    RowView row(n);
    for (int c = 0; c < n; ++c) {
      const int type = sqlite3_column_type(stmt.get(), c);
      if (type == SQLITE_NULL) continue;
      const auto* text = type == SQLITE_BLOB ? static_cast<const char*>(sqlite3_column_blob(stmt.get(), c))
                                             : reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), c));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), c));
      row[c].emplace(text != nullptr ? text : "", size);
    }
    base::Error readError = read(row);
    // The remaining rows are stepped even when `read` failed. An error from these steps is
    // returned instead of `read`'s error.
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return Failure(ctx, rc);
    return readError;
  }

  // Prepares `sql` into `stmt` and binds `params` to it.
  base::Error PrepareBound(const base::Context& ctx, std::string_view sql, const Params& params, StmtPtr& stmt) {
    sqlite3_stmt* raw = nullptr;
    // Only the first statement of `sql` is prepared, because its tail is not asked for. If
    // preparation fails, `stmt` stays empty.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) return Failure(ctx, rc);
    stmt.reset(raw);
    for (std::size_t i = 0; i < params.size(); ++i) {
      const Param& p = params[i];
      // Parameters bind by position: params[0] goes to the first placeholder. A bool binds as 0 or
      // 1.
      const int at = static_cast<int>(i + 1);
      switch (p.kind()) {
        case base::Value::Kind::Null: rc = sqlite3_bind_null(raw, at); break;
        case base::Value::Kind::Bool: rc = sqlite3_bind_int64(raw, at, p.as_bool() ? 1 : 0); break;
        case base::Value::Kind::Int: rc = sqlite3_bind_int64(raw, at, p.as_int()); break;
        case base::Value::Kind::Uint:
          rc = sqlite3_bind_int64(raw, at, static_cast<sqlite3_int64>(p.as_uint()));
          break;
        case base::Value::Kind::Double: rc = sqlite3_bind_double(raw, at, p.as_double()); break;
        case base::Value::Kind::String:
          // The parameters outlive the statement, so SQLite need not copy them.
          rc = sqlite3_bind_text64(raw, at, p.as_string().data(), p.as_string().size(), SQLITE_STATIC,
                                   SQLITE_UTF8);
          break;
        case base::Value::Kind::Bytes:
          rc = sqlite3_bind_blob64(raw, at, p.as_bytes().data(), p.as_bytes().size(), SQLITE_STATIC);
          break;
        default: return base::Error::New("sql: unsupported parameter kind");
      }
      if (rc != SQLITE_OK) return Failure(ctx, rc);
    }
    return {};
  }

  base::Error Failure(const base::Context& ctx, int rc) {
    // Interrupt and busy codes become the context's error only when the context has ended. A busy
    // wait that ran out its time-out while the context was still live stays SQLITE_5.
    if ((rc == SQLITE_INTERRUPT || rc == SQLITE_BUSY) && ctx.Done()) return ctx.Err();
    return SqliteError(db_, rc);
  }

  static int Progress(void* self) {
    auto* c = static_cast<SqliteConn*>(self);
    // Returns 1 to interrupt only during a call whose context has ended.
    return c->ctx_ != nullptr && c->ctx_->Done() ? 1 : 0;
  }

  // Waits for a locked database in short sleeps, at most the busy time-out,
  // and not past the context's end.
  static int Busy(void* self, int count) {
    auto* c = static_cast<SqliteConn*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) c->busySince_ = now;
    if (c->busyTimeoutMs_ <= 0 || (c->ctx_ != nullptr && c->ctx_->Done())) return 0;
    if (now - c->busySince_ >= std::chrono::milliseconds(c->busyTimeoutMs_)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(count < 10 ? 1 : 5));
    return 1;
  }

  sqlite3* db_;
  int busyTimeoutMs_;
  // Non-null only between a CallScope's construction and destruction.
  const base::Context* ctx_ = nullptr;
  std::chrono::steady_clock::time_point busySince_;
};

}  // namespace

// The connector copies `params` and opens a separate handle for each session the pool asks for.
std::unique_ptr<DB> OpenSQLite(SQLiteParams params, PoolLimits limits) {
  return std::make_unique<DB>(
      [params](const base::Context& ctx) -> base::Result<std::unique_ptr<Conn>> {
        if (ctx.Done()) return ctx.Err();
        sqlite3* db = nullptr;
        // Read-only mode omits SQLITE_OPEN_CREATE, so a missing file fails. SQLITE_OPEN_URI
        // accepts "file:" paths. NOMUTEX relies on a Conn being used by one thread at a time.
        const int flags = (params.readOnly ? SQLITE_OPEN_READONLY
                                           : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                          SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
        int rc = sqlite3_open_v2(params.path.c_str(), &db, flags, nullptr);
        if (rc != SQLITE_OK) {
          base::Error err = SqliteError(db, rc);
          // A failed open can still allocate a handle, so the message is taken from it before it
          // is closed.
          sqlite3_close_v2(db);
          return err;
        }
        // Extended codes make sqlite3_extended_errcode return them; SqliteError then keeps their
        // primary part.
        sqlite3_extended_result_codes(db, 1);
        return std::unique_ptr<Conn>(std::make_unique<SqliteConn>(db, params.busyTimeoutMs));
      },
      limits);
}

}  // namespace quodra::platform::sql
