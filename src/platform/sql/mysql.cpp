// The MySQL/MariaDB driver over libmariadb's non-blocking calls, so that a
// context bounds connecting and every statement. Values travel as bound
// parameters of server-side prepared statements.
#include <mysql.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/sql/driver.h"
#include "platform/sql/sql.h"

namespace quodra::platform::sql {

namespace {

// Waits for what a non-blocking call asked for (MYSQL_WAIT_* flags) and
// returns what happened, or the context's error.
base::Result<int> WaitFor(const base::Context& ctx, MYSQL* m, int status) {
  using Clock = std::chrono::steady_clock;
  // The library may ask for a time-out of its own (MYSQL_WAIT_TIMEOUT). Only then does `until`
  // count: it lies mysql_get_timeout_value seconds ahead, and reaching it ends the wait without an
  // error.
  const bool timed = (status & MYSQL_WAIT_TIMEOUT) != 0;
  const auto until = Clock::now() + std::chrono::seconds(timed ? mysql_get_timeout_value(m) : 0);
  pollfd p{static_cast<int>(mysql_get_socket(m)), 0, 0};
  if (status & MYSQL_WAIT_READ) p.events |= POLLIN;
  if (status & MYSQL_WAIT_WRITE) p.events |= POLLOUT;
  if (status & MYSQL_WAIT_EXCEPT) p.events |= POLLPRI;
  // Each poll lasts at most 50 ms. A context that ends without a deadline is therefore seen within
  // about 50 ms.
  while (true) {
    if (ctx.Done()) return ctx.Err();
    auto slice = std::chrono::milliseconds(50);
    // With a deadline, the slice is cut to the time left plus 1 ms, so the poll wakes just after
    // the deadline and the next Done() check catches it. For example, 20 ms left gives a 21 ms
    // slice. A deadline already past gives a negative slice, which the poll call clamps to 0.
    if (auto deadline = ctx.Deadline()) {
      slice = std::min(slice, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()) +
                                  std::chrono::milliseconds(1));
    }
    if (timed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      // The library's own time-out is reported as the MYSQL_WAIT_TIMEOUT flag, which is what the
      // matching _cont call expects to receive.
      if (left.count() <= 0) return MYSQL_WAIT_TIMEOUT;
      slice = std::min(slice, left);
    }
    p.revents = 0;
    // An EINTR or an empty poll (n == 0) goes round the loop again, re-checking the context and
    // both time limits.
    int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(slice.count(), 0)));
    if (n < 0 && errno != EINTR) return base::Error::Format("poll: {}", std::strerror(errno));
    if (n > 0) {
      int ready = 0;
      // A hang-up or socket error is reported as readable. The library's next read then meets the
      // failure instead of waiting again.
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
      if (p.revents & POLLOUT) ready |= MYSQL_WAIT_WRITE;
      if (p.revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
      // When none of the mapped bits came back, the flags that were asked for are returned.
      return ready != 0 ? ready : status;
    }
  }
}

// Codes the error as the prefix plus the number. For example, error 1064 becomes code
// "MYSQL_1064", with the SQLSTATE and text in the message.
base::Error MySQLError(unsigned number, const char* sqlstate, const char* message) {
  return internal::ServerError(internal::kMySQLErrorPrefix, std::to_string(number),
                               fmt::format("Error {} ({}): {}", number, sqlstate, message));
}

// Client-side errors (2000-2999) mean the session is gone; so do the
// server's "packet too large" and "aborted" answers, after which it hangs up.
bool LosesSession(unsigned number) {
  // For example, 2013 and 1184 give true, so the session is marked broken; 1064 gives false, so
  // the session stays in the pool.
  return (number >= 2000 && number < 3000) || number == 1153 || number == 1184;
}

// Declared ahead because Abandon opens a second session to stop a running query.
base::Result<std::unique_ptr<Conn>> ConnectMySQL(const base::Context& ctx,
                                                  std::shared_ptr<const MySQLParams> params);

// The kind of a result column by its field type.
ColumnKind KindOf(const MYSQL_FIELD& f) {
  // Unlisted types, such as dates, decimals and strings, fall through to text.
  switch (f.type) {
    case MYSQL_TYPE_TINY: case MYSQL_TYPE_SHORT: case MYSQL_TYPE_LONG: case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG: case MYSQL_TYPE_YEAR:
      return ColumnKind::kInteger;
    case MYSQL_TYPE_FLOAT: case MYSQL_TYPE_DOUBLE:
      return ColumnKind::kFloat;
    case MYSQL_TYPE_TINY_BLOB: case MYSQL_TYPE_MEDIUM_BLOB: case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      // Binary columns only (charset 63); text columns share these types.
      return f.charsetnr == 63 ? ColumnKind::kBytes : ColumnKind::kText;
    default:
      return ColumnKind::kText;  // DECIMAL stays a text, exact as sent
  }
}

// One session of the pool. broken_ tells the pool not to reuse it; ConnError, StmtError, Abandon
// and Script's failures set it.
class MySQLConn final : public Conn {
 public:
  // The parameters are kept only so that Abandon can open a side session with the same settings.
  MySQLConn(MYSQL* m, std::shared_ptr<const MySQLParams> params) : m_(m), params_(std::move(params)) {}
  ~MySQLConn() override { mysql_close(m_); }

  base::Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql,
                                  const Params& params) override {
    return Run(ctx, sql, params, nullptr);
  }

  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql,
                           const Params& params) override {
    Rows out;
    auto done = Run(ctx, sql, params, &out);
    if (!done.ok()) return done.error();
    return out;
  }

  // Follows the pattern used throughout: a _start call, then WaitFor and _cont until the status is
  // 0. A failed wait abandons the session.
  base::Error Ping(const base::Context& ctx) override {
    int ret = 0;
    int status = mysql_ping_start(&ret, m_);
    while (status != 0) {
      auto ready = WaitFor(ctx, m_, status);
      if (!ready.ok()) return Abandon(ready.error());
      status = mysql_ping_cont(&ret, m_, *ready);
    }
    if (ret != 0) return ConnError();
    return {};
  }

  bool Broken() const override { return broken_; }

  // A multi-statement text over the text protocol; every result is read
  // so that the session stays usable. MySQL commits each DDL statement,
  // so after a failure past the first statement earlier ones may stand.
  base::Result<ScriptResult> Script(const base::Context& ctx, std::string_view sql) override {
    if (ctx.Done()) return ctx.Err();
    ScriptResult out;
    int ret = 0;
    // The text goes unprepared. Several statements run in one text only when the session was
    // opened with multiStatements.
    int status = mysql_real_query_start(&ret, m_, sql.data(), sql.size());
    while (status != 0) {
      auto ready = WaitFor(ctx, m_, status);
      if (!ready.ok()) return Abandon(ready.error());
      status = mysql_real_query_cont(&ret, m_, *ready);
    }
    while (true) {
      // A non-zero ret comes from the query itself or from moving to the next result. The failing
      // statement is the one after those already counted. For example, two counted then a failure
      // gives "statement 3", partial. The total count passes as 0 (not known).
      if (ret != 0) {
        base::Error err = ConnError();
        // Whatever the server still sends for this text is unusable.
        broken_ = true;
        return internal::StatementFailed(out.statements + 1, 0, err, out.statements > 0);
      }
      MYSQL_RES* res = nullptr;
      status = mysql_store_result_start(&res, m_);
      while (status != 0) {
        auto ready = WaitFor(ctx, m_, status);
        if (!ready.ok()) return Abandon(ready.error());
        status = mysql_store_result_cont(&res, m_, *ready);
      }
      // Counted whether or not the statement returned rows.
      ++out.statements;
      if (res != nullptr) {
        std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> guard(res, mysql_free_result);
        Rows rows;
        const unsigned n = mysql_num_fields(res);
        MYSQL_FIELD* fields = mysql_fetch_fields(res);
        for (unsigned c = 0; c < n; ++c) {
          rows.columns.emplace_back(fields[c].name);
          rows.kinds.push_back(KindOf(fields[c]));
        }
        while (MYSQL_ROW r = mysql_fetch_row(res)) {
          unsigned long* lengths = mysql_fetch_lengths(res);
          Row row(n);
          for (unsigned c = 0; c < n; ++c) {
            if (r[c] != nullptr) row[c].emplace(r[c], lengths[c]);
          }
          rows.rows.push_back(std::move(row));
        }
        // For a result set, rowsAffected is its row count. out.rows is overwritten, so the last
        // result set with rows is the one returned.
        out.rowsAffected = static_cast<std::int64_t>(rows.rows.size());
        out.rows = std::move(rows);
      } else if (mysql_field_count(m_) != 0) {
        broken_ = true;
        // This statement is already counted, so its index is out.statements. Earlier ones may
        // stand only when it is past the first.
        return internal::StatementFailed(out.statements, 0, ConnError(), out.statements > 1);
      } else {
        out.rowsAffected = static_cast<std::int64_t>(mysql_affected_rows(m_));
      }
      if (!mysql_more_results(m_)) break;
      status = mysql_next_result_start(&ret, m_);
      while (status != 0) {
        auto ready = WaitFor(ctx, m_, status);
        if (!ready.ok()) return Abandon(ready.error());
        status = mysql_next_result_cont(&ret, m_, *ready);
      }
      // -1 means no further result. A positive ret is an error, reported at the top of the loop.
      if (ret == -1) break;
    }
    return out;
  }

  // Checks the text by preparing it on the server. The statement is closed again at once when the
  // returned guard is dropped.
  base::Error Prepare(const base::Context& ctx, std::string_view sql) override {
    if (ctx.Done()) return ctx.Err();
    return PrepareStmt(ctx, sql).error();
  }

  // Runs a statement of the text protocol (no values), discarding rows.
  base::Error Simple(const base::Context& ctx, const std::string& sql) {
    int ret = 0;
    int status = mysql_real_query_start(&ret, m_, sql.data(), sql.size());
    while (status != 0) {
      auto ready = WaitFor(ctx, m_, status);
      if (!ready.ok()) return Abandon(ready.error());
      status = mysql_real_query_cont(&ret, m_, *ready);
    }
    if (ret != 0) return ConnError();
    MYSQL_RES* res = nullptr;
    status = mysql_store_result_start(&res, m_);
    while (status != 0) {
      auto ready = WaitFor(ctx, m_, status);
      if (!ready.ok()) return Abandon(ready.error());
      status = mysql_store_result_cont(&res, m_, *ready);
    }
    if (res != nullptr) mysql_free_result(res);
    return {};
  }

 private:
  // Reads the error of the session itself. Errors of a prepared statement come through StmtError
  // instead.
  base::Error ConnError() {
    const unsigned n = mysql_errno(m_);
    if (LosesSession(n)) broken_ = true;
    return MySQLError(n, mysql_sqlstate(m_), mysql_error(m_));
  }

  base::Error StmtError(MYSQL_STMT* st) {
    const unsigned n = mysql_stmt_errno(st);
    if (LosesSession(n)) broken_ = true;
    return MySQLError(n, mysql_stmt_sqlstate(st), mysql_stmt_error(st));
  }

  // The context ended with a statement running: stop it on the server
  // (KILL QUERY from a session of its own, briefly bounded) and give this
  // session up.
  base::Error Abandon(const base::Error& why) {
    // Set first, so the session is dropped even when the kill below cannot be delivered.
    broken_ = true;
    const unsigned long id = mysql_thread_id(m_);
    // A thread id of 0 or missing parameters means there is nothing to address, so only the
    // session is given up.
    if (id != 0 && params_) {
      // A copy with no multi-statements, no session statements and a 5-second connect limit. It
      // gets its own 5-second context because the caller's has already ended. The kill's outcome
      // is ignored, and the side session closes at the end of the block.
      auto side = std::make_shared<MySQLParams>(*params_);
      side->multiStatements = false;
      side->sessionStatements.clear();
      side->connectTimeout = std::chrono::seconds(5);
      auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
      if (auto killer = ConnectMySQL(ctx, std::move(side)); killer.ok()) {
        (void)static_cast<MySQLConn&>(**killer).Simple(ctx, fmt::format("KILL QUERY {}", id));
      }
    }
    return why;
  }

  using StmtPtr = std::unique_ptr<MYSQL_STMT, my_bool (*)(MYSQL_STMT*)>;

  // A server-side prepared statement of `sql`.
  base::Result<StmtPtr> PrepareStmt(const base::Context& ctx, std::string_view sql) {
    // The guard closes the statement on every early return; on success the caller owns it.
    MYSQL_STMT* st = mysql_stmt_init(m_);
    if (st == nullptr) return ConnError();
    StmtPtr guard(st, mysql_stmt_close);
    int ret = 0;
    int status = mysql_stmt_prepare_start(&ret, st, sql.data(), sql.size());
    while (status != 0) {
      auto ready = WaitFor(ctx, m_, status);
      if (!ready.ok()) return Abandon(ready.error());
      status = mysql_stmt_prepare_cont(&ret, st, *ready);
    }
    if (ret != 0) return StmtError(st);
    return guard;
  }

  base::Result<std::int64_t> Run(const base::Context& ctx, std::string_view sql, const Params& params,
                                 Rows* out) {
    if (ctx.Done()) return ctx.Err();
    auto prepared = PrepareStmt(ctx, sql);
    if (!prepared.ok()) return prepared.error();
    MYSQL_STMT* st = prepared->get();
    int ret = 0;
    int status = 0;
    // The count is checked before binding. For example, "SELECT ?" with two values gives "expected
    // 1 arguments, got 2".
    if (mysql_stmt_param_count(st) != params.size()) {
      return base::Error::Format("sql: expected {} arguments, got {}", mysql_stmt_param_count(st),
                                 params.size());
    }
    // All four vectors are sized once and never grow, so the pointers the binds hold into them
    // stay valid through execution. String and byte binds point straight into `params`.
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<unsigned long> lengths(params.size());
    std::vector<long long> ints(params.size());
    std::vector<double> doubles(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      const Param& p = params[i];
      switch (p.kind()) {
        case base::Value::Kind::Null: b.buffer_type = MYSQL_TYPE_NULL; break;
        case base::Value::Kind::Bool:
        case base::Value::Kind::Int:
        case base::Value::Kind::Uint:
          // Bools, signed and unsigned integers all travel as LONGLONG. An unsigned value keeps
          // its bit pattern with is_unsigned set. For example, 2^64-1 is stored as -1 and read
          // back by the server as unsigned.
          ints[i] = p.is_bool() ? (p.as_bool() ? 1 : 0)
                                : p.is_int() ? p.as_int() : static_cast<long long>(p.as_uint());
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          b.is_unsigned = p.is_uint();
          break;
        case base::Value::Kind::Double:
          doubles[i] = p.as_double();
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles[i];
          break;
        case base::Value::Kind::String:
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = const_cast<char*>(p.as_string().data());
          lengths[i] = p.as_string().size();
          b.buffer_length = lengths[i];
          b.length = &lengths[i];
          break;
        case base::Value::Kind::Bytes:
          b.buffer_type = MYSQL_TYPE_BLOB;
          b.buffer = const_cast<std::uint8_t*>(p.as_bytes().data());
          lengths[i] = p.as_bytes().size();
          b.buffer_length = lengths[i];
          b.length = &lengths[i];
          break;
        default: return base::Error::New("sql: unsupported parameter kind");
      }
    }
    // Binding is skipped when the statement takes no values.
    if (!binds.empty() && mysql_stmt_bind_param(st, binds.data()) != 0) return StmtError(st);
    status = mysql_stmt_execute_start(&ret, st);
    while (status != 0) {
      auto ready = WaitFor(ctx, m_, status);
      if (!ready.ok()) return Abandon(ready.error());
      status = mysql_stmt_execute_cont(&ret, st, *ready);
    }
    if (ret != 0) return StmtError(st);
    const unsigned fields = mysql_stmt_field_count(st);
    // A result set is stored (read whole) even for Exec, so the session is free for the next
    // command. Without `out`, its rows are dropped when the statement closes.
    if (fields > 0) {
      status = mysql_stmt_store_result_start(&ret, st);
      while (status != 0) {
        auto ready = WaitFor(ctx, m_, status);
        if (!ready.ok()) return Abandon(ready.error());
        status = mysql_stmt_store_result_cont(&ret, st, *ready);
      }
      if (ret != 0) return StmtError(st);
      if (out != nullptr) {
        if (auto err = Collect(st, fields, *out)) return err;
      }
    }
    return static_cast<std::int64_t>(mysql_stmt_affected_rows(st));
  }

  // Reads the stored rows, every column as text.
  base::Error Collect(MYSQL_STMT* st, unsigned fields, Rows& out) {
    // Without metadata, columns and kinds stay empty while the rows are still read.
    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    if (meta != nullptr) {
      MYSQL_FIELD* f = mysql_fetch_fields(meta);
      for (unsigned c = 0; c < fields; ++c) {
        out.columns.emplace_back(f[c].name);
        out.kinds.push_back(KindOf(f[c]));
      }
      mysql_free_result(meta);
    }
    std::vector<MYSQL_BIND> binds(fields);
    // Every column is fetched as a string into a 256-byte buffer. `lengths` receives the full
    // length even when the value was cut short.
    std::vector<std::string> buffers(fields, std::string(256, '\0'));
    std::vector<unsigned long> lengths(fields);
    std::vector<my_bool> nulls(fields), errors(fields);
    for (unsigned c = 0; c < fields; ++c) {
      std::memset(&binds[c], 0, sizeof binds[c]);
      binds[c].buffer_type = MYSQL_TYPE_STRING;
      binds[c].buffer = buffers[c].data();
      binds[c].buffer_length = buffers[c].size();
      binds[c].length = &lengths[c];
      binds[c].is_null = &nulls[c];
      binds[c].error = &errors[c];
    }
    if (mysql_stmt_bind_result(st, binds.data()) != 0) return StmtError(st);
    while (true) {
      int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      // Truncation (MYSQL_DATA_TRUNCATED) is not an error here. The length check below refetches
      // such a column.
      if (rc == 1) return StmtError(st);
      Row row(fields);
      for (unsigned c = 0; c < fields; ++c) {
        if (nulls[c]) continue;
        // For example, a 300-byte value reports length 300, which exceeds 256, so it is fetched
        // again whole from offset 0.
        if (lengths[c] <= buffers[c].size()) {
          row[c].emplace(buffers[c].data(), lengths[c]);
          continue;
        }
        // A longer value than the buffer: fetch it whole.
        std::string whole(lengths[c], '\0');
        MYSQL_BIND b;
        std::memset(&b, 0, sizeof b);
        unsigned long len = 0;
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = whole.data();
        b.buffer_length = whole.size();
        b.length = &len;
        if (mysql_stmt_fetch_column(st, &b, c, 0) != 0) return StmtError(st);
        // Never grows the string, even if the reported length differs.
        whole.resize(std::min<std::size_t>(len, whole.size()));
        row[c].emplace(std::move(whole));
      }
      out.rows.push_back(std::move(row));
    }
    return {};
  }

  MYSQL* m_;
  std::shared_ptr<const MySQLParams> params_;  // for the session that kills a query
  bool broken_ = false;
};

base::Result<std::unique_ptr<Conn>> ConnectMySQL(const base::Context& ctx,
                                                  std::shared_ptr<const MySQLParams> params) {
  const MySQLParams& p = *params;
  if (ctx.Done()) return ctx.Err();
  // The library's global set-up is not thread-safe; mysql_init would do it
  // on first use from whichever thread comes first.
  static std::once_flag once;
  // Runs the library set-up exactly once, before the first mysql_init.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return base::Error::New("mysql: out of memory");
  // Wrapped at once, so every failure return below closes `m` through the destructor.
  auto conn = std::make_unique<MySQLConn>(m, params);
  mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
  // Zero or negative values become 1, because the option takes whole units and 0 would leave the
  // wait unbounded.
  unsigned timeout = static_cast<unsigned>(std::max<std::int64_t>(p.connectTimeout.count(), 1));
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, p.charset.c_str());
  // Forces TCP, so a host of "localhost" does not go through a local socket file.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  // kLibraryDefault leaves both options as the library sets them. kOff disables enforcement, and
  // verification is on only for kVerified.
  if (p.tls != MySQLParams::TLS::kLibraryDefault) {
    my_bool enforce = p.tls != MySQLParams::TLS::kOff;
    my_bool verify = p.tls == MySQLParams::TLS::kVerified;
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
  MYSQL* ret = nullptr;
  const bool defaults = p.libraryDefaults;
  // With libraryDefaults, an empty user or password passes as null so the library's defaults
  // apply. Otherwise empty strings pass as given. An empty database always passes as null.
  int status = mysql_real_connect_start(
      &ret, m, p.host.c_str(), defaults && p.user.empty() ? nullptr : p.user.c_str(),
      defaults && p.password.empty() ? nullptr : p.password.c_str(),
      p.database.empty() ? nullptr : p.database.c_str(), p.port, nullptr,
      p.multiStatements ? CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS : 0);
  while (status != 0) {
    auto ready = WaitFor(ctx, m, status);
    if (!ready.ok()) return ready.error();
    status = mysql_real_connect_cont(&ret, m, *ready);
  }
  if (ret == nullptr) return MySQLError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
  // UTC is set before the caller's session statements, which can therefore change it. Any failure
  // here drops the new session.
  if (auto err = conn->Simple(ctx, "SET time_zone = '+00:00'")) return err;
  for (const auto& s : p.sessionStatements) {
    if (auto err = conn->Simple(ctx, s)) return err;
  }
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace

std::unique_ptr<DB> OpenMySQL(MySQLParams params, PoolLimits limits) {
  auto shared = std::make_shared<const MySQLParams>(std::move(params));
  // The parameters are shared by the factory and every session it makes, which keep them for
  // Abandon.
  return std::make_unique<DB>([shared](const base::Context& ctx) { return ConnectMySQL(ctx, shared); },
                              limits);
}

}  // namespace quodra::platform::sql
