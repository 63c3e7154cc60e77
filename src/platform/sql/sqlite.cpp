// The SQLite driver. A context bounds each statement through the progress
// handler (the statement is interrupted when the context ends) and the
// waits on a locked database (the busy handler gives up at the context's
// end or after the busy time-out).
#include <sqlite3.h>

#include <thread>

#include <fmt/format.h>

#include "platform/sql/driver.h"
#include "platform/sql/sql.h"

namespace quodra::platform::sql {

namespace {

base::Error SqliteError(sqlite3* db, int rc) {
  const int ext = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return base::Error::Coded(fmt::format("SQLITE_{}", ext & 0xff), message);
}

class SqliteConn final : public Conn {
 public:
  SqliteConn(sqlite3* db, int busyTimeoutMs) : db_(db), busyTimeoutMs_(busyTimeoutMs) {
    sqlite3_progress_handler(db_, 1000, &SqliteConn::Progress, this);
    sqlite3_busy_handler(db_, &SqliteConn::Busy, this);
  }
  ~SqliteConn() override { sqlite3_close_v2(db_); }

  base::Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql,
                                  const Params& params) override {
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

  base::Error Ping(const base::Context& ctx) override { return Exec(ctx, "SELECT 1", {}).error(); }
  bool Broken() const override { return false; }

 private:
  base::Error Run(const base::Context& ctx, std::string_view sql, const Params& params, Rows* out) {
    if (ctx.Done()) return ctx.Err();
    ctx_ = &ctx;
    struct Reset {
      SqliteConn* c;
      ~Reset() { c->ctx_ = nullptr; }
    } reset{this};
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return Failure(ctx, rc);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
    for (std::size_t i = 0; i < params.size(); ++i) {
      const Param& p = params[i];
      const int at = static_cast<int>(i + 1);
      switch (p.kind()) {
        case base::Value::Kind::Null: rc = sqlite3_bind_null(stmt, at); break;
        case base::Value::Kind::Bool: rc = sqlite3_bind_int64(stmt, at, p.as_bool() ? 1 : 0); break;
        case base::Value::Kind::Int: rc = sqlite3_bind_int64(stmt, at, p.as_int()); break;
        case base::Value::Kind::Uint:
          rc = sqlite3_bind_int64(stmt, at, static_cast<sqlite3_int64>(p.as_uint()));
          break;
        case base::Value::Kind::Double: rc = sqlite3_bind_double(stmt, at, p.as_double()); break;
        case base::Value::Kind::String:
          // The parameters outlive the statement, so SQLite need not copy them.
          rc = sqlite3_bind_text64(stmt, at, p.as_string().data(), p.as_string().size(), SQLITE_STATIC,
                                   SQLITE_UTF8);
          break;
        case base::Value::Kind::Bytes:
          rc = sqlite3_bind_blob64(stmt, at, p.as_bytes().data(), p.as_bytes().size(), SQLITE_STATIC);
          break;
        default: return base::Error::New("sql: unsupported parameter kind");
      }
      if (rc != SQLITE_OK) return Failure(ctx, rc);
    }
    if (out != nullptr) {
      const int n = sqlite3_column_count(stmt);
      for (int c = 0; c < n; ++c) out->columns.emplace_back(sqlite3_column_name(stmt, c));
    }
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (out == nullptr) continue;
      const int n = sqlite3_column_count(stmt);
      Row row(n);
      for (int c = 0; c < n; ++c) {
        if (sqlite3_column_type(stmt, c) == SQLITE_NULL) continue;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        row[c].emplace(text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
      }
      out->rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return Failure(ctx, rc);
    return {};
  }

  base::Error Failure(const base::Context& ctx, int rc) {
    if ((rc == SQLITE_INTERRUPT || rc == SQLITE_BUSY) && ctx.Done()) return ctx.Err();
    return SqliteError(db_, rc);
  }

  static int Progress(void* self) {
    auto* c = static_cast<SqliteConn*>(self);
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
  const base::Context* ctx_ = nullptr;
  std::chrono::steady_clock::time_point busySince_;
};

}  // namespace

std::unique_ptr<DB> OpenSQLite(SQLiteParams params, PoolLimits limits) {
  return std::make_unique<DB>(
      [params](const base::Context& ctx) -> base::Result<std::unique_ptr<Conn>> {
        if (ctx.Done()) return ctx.Err();
        sqlite3* db = nullptr;
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                          SQLITE_OPEN_NOMUTEX;
        int rc = sqlite3_open_v2(params.path.c_str(), &db, flags, nullptr);
        if (rc != SQLITE_OK) {
          base::Error err = SqliteError(db, rc);
          sqlite3_close_v2(db);
          return err;
        }
        sqlite3_extended_result_codes(db, 1);
        return std::unique_ptr<Conn>(std::make_unique<SqliteConn>(db, params.busyTimeoutMs));
      },
      limits);
}

}  // namespace quodra::platform::sql
