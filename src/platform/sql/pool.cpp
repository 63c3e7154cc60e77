// The connection pool, transactions, and the helpers every driver shares.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "platform/sql/driver.h"
#include "platform/sql/sql.h"

namespace quodra::platform::sql {

namespace internal {

// Waits until `fd` is ready for the requested direction, the context ends, or `timeoutMs` has
// passed; a negative `timeoutMs` means no limit of its own. Readiness and an elapsed timeout both
// return an empty error, while a context that ended returns `ctx.Err()`.
base::Error WaitSocket(const base::Context& ctx, int fd, bool read, bool write, int timeoutMs) {
  using Clock = base::Context::Clock;
  const auto start = Clock::now();
  while (true) {
    if (ctx.Done()) return ctx.Err();
    // Wake up now and then to notice a cancellation; a deadline is met exactly.
    int slice = 50;
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      // The remaining time is truncated to whole milliseconds, so one is added to wake just after
      // the deadline rather than just before it. For example, 7.4 ms left gives 7 + 1 = 8. A
      // deadline already past gives 0, so the poll returns at once and the next pass sees
      // `ctx.Done()`.
      slice = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, 50));
    }
    if (timeoutMs >= 0) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      if (spent.count() >= timeoutMs) return {};
      // The slice never runs past the caller's own timeout. For example, with `timeoutMs` 120 and
      // 100 ms spent, the slice is min(50, 20) = 20.
      slice = std::min<int>(slice, static_cast<int>(timeoutMs - spent.count()));
    }
    pollfd p{fd, static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
    int n = ::poll(&p, 1, slice);
    // Any reported event counts as ready, including an error or hang-up, and the caller learns of
    // those from its next read or write. A zero return means the slice ran out, and EINTR is
    // retried.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return base::Error::Format("poll: {}", std::strerror(errno));
  }
}

// The code is the prefix followed by the server's code, so `FindCode` can later strip the prefix
// and recover the server's code.
base::Error ServerError(std::string_view prefix, std::string_view code, std::string message) {
  return base::Error::Coded(std::string(prefix) + std::string(code), std::move(message));
}

}  // namespace internal

namespace {

constexpr char kCodeNoRows[] = "SQL_NO_ROWS";
constexpr char kCodeConnectFailed[] = "SQL_CONNECT_FAILED";
constexpr char kCodePartialScript[] = "SQL_SCRIPT_PARTIAL";

// The code of the first link in `err`'s chain whose code starts with `prefix`.
std::string FindCode(base::Error err, std::string_view prefix) {
  // Walks the cause chain through `Unwrap` until an empty error, returning the first match with
  // its prefix removed.
  for (; err; err = err.Unwrap()) {
    if (err.code().starts_with(prefix)) return err.code().substr(prefix.size());
  }
  // No match gives an empty code, which the number parsers below turn into 0.
  return "";
}

}  // namespace

base::Error ErrNoRows() { return base::Error::Coded(kCodeNoRows, "sql: no rows in result set"); }
bool IsNoRows(const base::Error& err) { return base::Is(err, kCodeNoRows); }
bool IsConnectFailure(const base::Error& err) { return base::Is(err, kCodeConnectFailed); }
bool IsPartialScript(const base::Error& err) { return base::Is(err, kCodePartialScript); }

namespace internal {

base::Error StatementFailed(int index, int count, const base::Error& cause, bool partial) {
  // The "statement N failed" wrapper is added only when the text has more than one statement or
  // the failure is past the first. With index 1 and count 1 the cause is returned as is, while
  // index 3 is wrapped whatever the count.
  base::Error err = count > 1 || index > 1 ? base::Error::Wrapf(cause, "statement {} failed", index) : cause;
  // A partial failure keeps the same message but carries the partial-script code, with the wrapped
  // error as its cause, so `IsPartialScript` matches while the server code stays findable further
  // down the chain.
  return partial ? base::Error::WithCause(err.message(), err).WithCode(kCodePartialScript) : err;
}

}  // namespace internal

// Converts one stored cell by its column kind. A NULL cell gives a null value, a column with no
// recorded kind is treated as text, and a cell that does not parse as its kind falls back to its
// text. For example, "42" in an integer column gives 42, but "4.2" there stops `from_chars` short
// of the end and comes back as the string "4.2".
base::Value CellValue(const Rows& rows, std::size_t row, std::size_t column) {
  const std::optional<std::string>& cell = rows.rows.at(row).at(column);
  if (!cell) return nullptr;
  const ColumnKind kind = column < rows.kinds.size() ? rows.kinds[column] : ColumnKind::kText;
  const std::string& text = *cell;
  const char* end = text.data() + text.size();
  switch (kind) {
    case ColumnKind::kInteger: {
      std::int64_t i = 0;
      auto r = std::from_chars(text.data(), end, i);
      if (r.ec == std::errc() && r.ptr == end) return i;
      break;
    }
    case ColumnKind::kFloat: {
      double d = 0;
      auto r = std::from_chars(text.data(), end, d);
      if (r.ec == std::errc() && r.ptr == end) return d;
      break;
    }
    case ColumnKind::kBool:
      if (text == "t" || text == "true" || text == "1") return true;
      if (text == "f" || text == "false" || text == "0") return false;
      break;
    case ColumnKind::kBytes:
      return base::Value::Bytes(text.begin(), text.end());
    case ColumnKind::kText:
      break;
  }
  return text;
}

// Default for drivers that do not override it; it always fails.
base::Result<ScriptResult> Conn::Script(const base::Context&, std::string_view) {
  return base::Error::New("sql: this driver cannot run statement texts");
}

base::Error Conn::Prepare(const base::Context&, std::string_view) {
  return base::Error::New("sql: this driver cannot prepare statements");
}

// An index out of range and a NULL cell both give an empty view, the same as an empty string.
std::string_view CellText(const RowView& row, std::size_t i) {
  return i < row.size() && row[i] ? *row[i] : std::string_view();
}

// Default implementation: it runs the full query and reads only the first row. The views point
// into `rows`, so they are valid only while `read` runs.
base::Error Conn::ReadRow(const base::Context& ctx, std::string_view sql, const Params& params,
                          const RowReader& read) {
  auto rows = Query(ctx, sql, params);
  if (!rows.ok()) return rows.error();
  if (rows->rows.empty()) return ErrNoRows();
  RowView view;
  view.reserve(rows->rows.front().size());
  for (const auto& cell : rows->rows.front()) {
    view.push_back(cell ? std::optional<std::string_view>(*cell) : std::nullopt);
  }
  return read(view);
}

// Runs each text in turn, without parameters, on this one session. A failure moves on to the next
// text unless it left the session broken, in which case the loop stops and the result holds fewer
// entries than `sqls`.
std::vector<base::Result<Rows>> Conn::QueryEach(const base::Context& ctx,
                                                const std::vector<std::string>& sqls) {
  std::vector<base::Result<Rows>> out;
  out.reserve(sqls.size());
  for (const auto& sql : sqls) {
    out.push_back(Query(ctx, sql, {}));
    if (!out.back().ok() && Broken()) break;
  }
  return out;
}

std::string SQLState(const base::Error& err) { return FindCode(err, internal::kSQLStatePrefix); }

// When no code is found or it is not numeric, `n` stays 0.
unsigned ErrorNumber(const base::Error& err) {
  const std::string code = FindCode(err, internal::kMySQLErrorPrefix);
  unsigned n = 0;
  std::from_chars(code.data(), code.data() + code.size(), n);
  return n;
}

int SQLServerErrorNumber(const base::Error& err) {
  const std::string code = FindCode(err, internal::kSQLServerErrorPrefix);
  int n = 0;
  std::from_chars(code.data(), code.data() + code.size(), n);
  return n;
}

// Accepts "YYYY-MM-DD HH:MM:SS" with a space or 'T' between date and time. An optional fraction
// may follow, then either a 'Z' or an offset written as ±HH, ±HHMM or ±HH:MM.
base::Result<base::Time> ParseTime(std::string_view text) {
  auto bad = [&] { return base::Error::Format("invalid time value \"{}\"", text); };
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > text.size()) return false;
    auto r = std::from_chars(text.data() + pos, text.data() + pos + len, out);
    return r.ec == std::errc() && r.ptr == text.data() + pos + len;
  };
  int y, mo, d, h, mi, s;
  // The length check comes first so that the fixed indices below stay in range.
  if (text.size() < 19 || !num(0, 4, y) || text[4] != '-' || !num(5, 2, mo) || text[7] != '-' ||
      !num(8, 2, d) || (text[10] != ' ' && text[10] != 'T') || !num(11, 2, h) || text[13] != ':' ||
      !num(14, 2, mi) || text[16] != ':' || !num(17, 2, s)) {
    return bad();
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, so the fraction is truncated to
      // nanoseconds.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0'), ++digits;
      ++pos;
    }
    // Scales a short fraction up to nanoseconds. For example, ".5" gives 5 × 10^8 = 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  std::int32_t offset = 0;
  if (pos < text.size()) {
    // 'Z' is accepted only as the last character.
    if (text[pos] == 'Z' && pos + 1 == text.size()) {
      pos = text.size();
    } else if (text[pos] == '+' || text[pos] == '-') {
      const int sign = text[pos] == '-' ? -1 : 1;
      int oh = 0, om = 0;
      if (!num(pos + 1, 2, oh)) return bad();
      pos += 3;
      if (pos < text.size()) {
        if (text[pos] == ':') ++pos;
        // Once the hour digits are followed by anything, exactly two minute digits must come next,
        // after an optional colon.
        if (!num(pos, 2, om)) return bad();
        pos += 2;
      }
      if (pos != text.size()) return bad();
      // The offset is in seconds east of UTC. For example, "+05:30" gives 19800 and "-08" gives
      // -28800.
      offset = sign * (oh * 3600 + om * 60);
    } else {
      return bad();
    }
  }
  return base::FromCivil(y, mo, d, h, mi, s, nanos, offset);
}

// Always writes UTC with nine fractional digits and a "+00:00" offset, a form that `ParseTime`
// reads back with offset 0.
std::string FormatTime(const base::Time& t) {
  const base::CivilTime c = base::ToCivil(t.UTC());
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09}+00:00", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, c.nanos);
}

// ---- the pool ----

struct DB::Pooled {
  std::unique_ptr<Conn> conn;
  // When the session was opened, which `Expired` measures against the pool's maximum lifetime.
  std::chrono::steady_clock::time_point openedAt;
};

// State shared by every operation on one pool. `released` is signalled whenever a slot or idle
// session may have become free, or the limits changed, so that waiting `Acquire` calls re-check.
struct DB::State {
  Connector connector;
  mutable std::mutex mu;
  std::condition_variable released;
  PoolLimits limits;                  // guarded by mu
  std::deque<Pooled> idle;            // guarded by mu
  // This also counts a session still being connected, because `Acquire` raises it before calling
  // the connector.
  int open = 0;                       // guarded by mu: sessions in use or idle
  bool closed = false;                // guarded by mu
  // Opening time of each session lent out, by address.
  std::vector<std::pair<const Conn*, std::chrono::steady_clock::time_point>> lent;  // guarded by mu

  // A zero or negative `maxLifetime` disables expiry.
  bool Expired(std::chrono::steady_clock::time_point openedAt) const {
    return limits.maxLifetime.count() > 0 &&
           std::chrono::steady_clock::now() - openedAt >= limits.maxLifetime;
  }
};

DB::DB(Connector connector, PoolLimits limits) : s_(std::make_unique<State>()) {
  s_->connector = std::move(connector);
  s_->limits = limits;
}

// Only the idle sessions are closed here. Sessions still lent out are closed when they are
// released, because `Release` sees the pool as closed.
DB::~DB() { (void)Close(); }

void DB::SetLimits(PoolLimits limits) {
  std::deque<Pooled> drop;
  {
    std::lock_guard lock(s_->mu);
    s_->limits = limits;
    // Trims the idle list to the new `maxIdle`, oldest first; a negative value is treated as 0.
    // The removed sessions are destroyed with `drop` at the end of the function, outside the lock.
    while (static_cast<int>(s_->idle.size()) > std::max(limits.maxIdle, 0)) {
      drop.push_back(std::move(s_->idle.front()));
      s_->idle.pop_front();
      --s_->open;
    }
  }
  // Wakes every waiter, since a raised `maxOpen` may let several proceed.
  s_->released.notify_all();
}

PoolLimits DB::limits() const {
  std::lock_guard lock(s_->mu);
  return s_->limits;
}

int DB::openConnections() const {
  std::lock_guard lock(s_->mu);
  return s_->open;
}

int DB::idleConnections() const {
  std::lock_guard lock(s_->mu);
  return static_cast<int>(s_->idle.size());
}

base::Result<std::unique_ptr<Conn>> DB::Acquire(const base::Context& ctx) {
  std::deque<Pooled> drop;  // expired sessions, closed outside the lock
  // Declared after `drop`, so the lock is released before the expired sessions in `drop` are
  // destroyed.
  std::unique_lock lock(s_->mu);
  while (true) {
    if (s_->closed) return base::Error::New("sql: database is closed");
    if (ctx.Done()) return ctx.Err();
    // Takes the most recently released session first, because `Release` pushes to the back.
    // Expired sessions found on the way are discarded and their slots freed.
    while (!s_->idle.empty()) {
      Pooled p = std::move(s_->idle.back());
      s_->idle.pop_back();
      if (s_->Expired(p.openedAt)) {
        --s_->open;
        drop.push_back(std::move(p));
        continue;
      }
      s_->lent.emplace_back(p.conn.get(), p.openedAt);
      return std::move(p.conn);
    }
    // A `maxOpen` of zero or less means no limit. Otherwise the call waits in 50 ms steps, so a
    // closed pool or ended context is noticed even without a signal.
    if (s_->limits.maxOpen <= 0 || s_->open < s_->limits.maxOpen) break;
    s_->released.wait_for(lock, std::chrono::milliseconds(50));
  }
  // The slot is reserved before unlocking so that concurrent calls count this connect against
  // `maxOpen`.
  ++s_->open;
  lock.unlock();
  auto conn = s_->connector(ctx);
  lock.lock();
  if (!conn.ok()) {
    --s_->open;
    s_->released.notify_one();
    // The caller's statement was never sent; a context that ended while
    // connecting is reported as such.
    if (ctx.Done()) return ctx.Err();
    // Any other connect failure is given the connect-failed code and keeps the driver's error as
    // its cause.
    return base::Error::WithCause(conn.error().message(), conn.error()).WithCode(kCodeConnectFailed);
  }
  s_->lent.emplace_back(conn->get(), std::chrono::steady_clock::now());
  return std::move(conn).value();
}

// `conn` must be non-null. A session not found in `lent` is timed as opened now. It is closed
// instead of pooled when the pool is closed, the session is broken or expired, or the idle list is
// full. A `maxIdle` of zero or less means nothing is kept.
void DB::Release(std::unique_ptr<Conn> conn) {
  std::unique_ptr<Conn> drop;
  {
    std::lock_guard lock(s_->mu);
    auto it = std::find_if(s_->lent.begin(), s_->lent.end(),
                           [&](const auto& e) { return e.first == conn.get(); });
    auto openedAt = it != s_->lent.end() ? it->second : std::chrono::steady_clock::now();
    if (it != s_->lent.end()) s_->lent.erase(it);
    if (s_->closed || conn->Broken() || s_->Expired(openedAt) ||
        static_cast<int>(s_->idle.size()) >= s_->limits.maxIdle) {
      --s_->open;
      drop = std::move(conn);
    } else {
      s_->idle.push_back(Pooled{std::move(conn), openedAt});
    }
  }
  s_->released.notify_one();
}

// Lends a session for one call to `f` and returns it whatever `f` returns. An `Acquire` error is
// converted to `f`'s result type.
template <typename F>
auto DB::WithConn(const base::Context& ctx, F&& f) -> decltype(f(std::declval<Conn&>())) {
  auto conn = Acquire(ctx);
  if (!conn.ok()) return conn.error();
  auto result = f(**conn);
  Release(std::move(conn).value());
  return result;
}

base::Result<std::int64_t> DB::Exec(const base::Context& ctx, std::string_view sql,
                                    const Params& params) {
  return WithConn(ctx, [&](Conn& c) { return c.Exec(ctx, sql, params); });
}

base::Result<Rows> DB::Query(const base::Context& ctx, std::string_view sql, const Params& params) {
  return WithConn(ctx, [&](Conn& c) { return c.Query(ctx, sql, params); });
}

namespace {
// Only the first row is kept and moved out; an empty result becomes the no-rows error.
base::Result<Row> FirstRow(base::Result<Rows> rows) {
  if (!rows.ok()) return rows.error();
  if (rows->rows.empty()) return ErrNoRows();
  return std::move(rows->rows.front());
}
}  // namespace

base::Result<Row> DB::QueryRow(const base::Context& ctx, std::string_view sql, const Params& params) {
  return FirstRow(Query(ctx, sql, params));
}

base::Error DB::ReadRow(const base::Context& ctx, std::string_view sql, const Params& params,
                        const RowReader& read) {
  return WithConn(ctx, [&](Conn& c) { return c.ReadRow(ctx, sql, params, read); });
}

base::Result<ScriptResult> DB::ExecScript(const base::Context& ctx, std::string_view sql) {
  return WithConn(ctx, [&](Conn& c) { return c.Script(ctx, sql); });
}

std::vector<base::Result<Rows>> DB::QueryEach(const base::Context& ctx,
                                              const std::vector<std::string>& sqls) {
  // An empty list returns no results without taking a session. An `Acquire` failure returns a
  // single error, not one per text.
  if (sqls.empty()) return {};
  auto conn = Acquire(ctx);
  if (!conn.ok()) return {conn.error()};
  auto results = (*conn)->QueryEach(ctx, sqls);
  Release(std::move(conn).value());
  return results;
}

base::Error DB::Prepare(const base::Context& ctx, std::string_view sql) {
  return WithConn(ctx, [&](Conn& c) { return c.Prepare(ctx, sql); });
}

base::Result<std::unique_ptr<DB>> Open(std::string_view driver, const ConnectSettings& settings,
                                       PoolLimits limits) {
  if (driver == "postgres") {
    std::vector<std::pair<std::string, std::string>> keywords;
    // Settings left empty are not passed, so libpq's own defaults apply to them. A port of 0 is
    // likewise omitted.
    for (const auto& [key, value] : {std::pair<const char*, const std::string&>{"host", settings.host},
                                     {"user", settings.user},
                                     {"password", settings.password},
                                     {"dbname", settings.database},
                                     {"sslmode", settings.sslmode}}) {
      if (!value.empty()) keywords.emplace_back(key, value);
    }
    if (settings.port != 0) keywords.emplace_back("port", std::to_string(settings.port));
    keywords.emplace_back("connect_timeout",
                          std::to_string(std::max<std::int64_t>(settings.connectTimeout.count(), 2)));
    return OpenPostgres(std::move(keywords), limits);
  }
  if (driver == "mysql") {
    MySQLParams p;
    p.host = settings.host.empty() ? "127.0.0.1" : settings.host;
    p.port = static_cast<unsigned>(std::max(settings.port, 0));
    p.user = settings.user;
    p.password = settings.password;
    p.database = settings.database;
    p.connectTimeout = settings.connectTimeout;
    p.multiStatements = true;
    p.libraryDefaults = true;
    return OpenMySQL(std::move(p), limits);
  }
  if (driver == "sqlite") {
    return OpenSQLite(SQLiteParams{settings.database, static_cast<int>(settings.lockWait.count())}, limits);
  }
  return base::Error::Format("sql: unknown driver \"{}\"", driver);
}

base::Error DB::Ping(const base::Context& ctx) {
  return WithConn(ctx, [&](Conn& c) { return c.Ping(ctx); });
}

// Runs `begin` on a session that the returned `Tx` then keeps until it finishes. If `begin` fails,
// the session goes back through `Release`, which keeps it only if it is not broken. The `Tx` holds
// a reference to this `DB`.
base::Result<std::unique_ptr<Tx>> DB::Begin(const base::Context& ctx, std::string_view begin) {
  auto conn = Acquire(ctx);
  if (!conn.ok()) return conn.error();
  auto started = (*conn)->Exec(ctx, begin, {});
  if (!started.ok()) {
    Release(std::move(conn).value());
    return started.error();
  }
  return std::unique_ptr<Tx>(new Tx(*this, std::move(conn).value()));
}

// Marks the pool closed and drops only the idle sessions, which are destroyed with `drop` after
// the lock is released. The wake-up makes waiting `Acquire` calls fail with "database is closed".
// It always returns an empty error.
base::Error DB::Close() {
  std::deque<Pooled> drop;
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->open -= static_cast<int>(s_->idle.size());
    drop.swap(s_->idle);
  }
  s_->released.notify_all();
  return {};
}

// ---- transactions ----

Tx::~Tx() {
  // An unfinished transaction is rolled back with a five-second limit, and any error is ignored.
  if (conn_) (void)Rollback(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5)));
}

base::Result<std::int64_t> Tx::Exec(const base::Context& ctx, std::string_view sql,
                                    const Params& params) {
  if (!conn_) return base::Error::New("sql: transaction has already been committed or rolled back");
  return conn_->Exec(ctx, sql, params);
}

base::Result<Rows> Tx::Query(const base::Context& ctx, std::string_view sql, const Params& params) {
  if (!conn_) return base::Error::New("sql: transaction has already been committed or rolled back");
  return conn_->Query(ctx, sql, params);
}

base::Result<Row> Tx::QueryRow(const base::Context& ctx, std::string_view sql, const Params& params) {
  return FirstRow(Query(ctx, sql, params));
}

// The session is released even when COMMIT or ROLLBACK fails, and `Release` drops it if it is
// broken. `conn_` is then empty, so every later call fails.
base::Error Tx::Finish(const base::Context& ctx, std::string_view sql) {
  if (!conn_) return base::Error::New("sql: transaction has already been committed or rolled back");
  auto done = conn_->Exec(ctx, sql, {});
  db_.Release(std::move(conn_));
  return done.error();
}

base::Error Tx::Commit(const base::Context& ctx) { return Finish(ctx, "COMMIT"); }
base::Error Tx::Rollback(const base::Context& ctx) { return Finish(ctx, "ROLLBACK"); }

}  // namespace quodra::platform::sql
