// The SQL Server driver over FreeTDS's db-lib.
//
// db-lib blocks in its calls, so the context is brought in through its
// time-out: every session waits at most one second at a time for the
// server, and db-lib then asks the error handler whether to go on waiting.
// The handler says no once the call's context has ended (or, while logging
// in, once the connect time-out has passed); db-lib then closes the
// session's socket, which also ends the statement on the server, and the
// call fails with the context's error.
//
// db-lib has no bound values. A statement with values runs through
// sp_executesql, the server's own parameterised form: the values travel as
// typed parameters @p1, @p2 ... in a batch whose literals are written
// strictly (N'...' with quotes doubled, numbers in decimal, bytes in hex).
#define MSDBLIB 1
#include <sybfront.h>
#include <sybdb.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/sql/driver.h"
#include "platform/sql/sql.h"

namespace quodra::platform::sql {

namespace internal {

namespace {

// A text inside N'...': quotes doubled. A NUL character would end the
// batch early in db-lib, so it is refused.
base::Result<std::string> NLiteral(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return base::Error::New("sql: SQL Server texts cannot hold NUL characters");
  }
  std::string out = "N'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

base::Result<std::string> SQLServerBatch(std::string_view sql, const Params& params) {
  if (params.empty()) return std::string(sql);
  auto statement = NLiteral(sql);
  if (!statement) return statement.error();
  std::string declarations, values;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    std::string type, literal;
    switch (p.kind()) {
      case base::Value::Kind::Null:
        type = "nvarchar(max)";
        literal = "NULL";
        break;
      case base::Value::Kind::Bool:
        type = "bit";
        literal = p.as_bool() ? "1" : "0";
        break;
      case base::Value::Kind::Int:
        type = "bigint";
        literal = std::to_string(p.as_int());
        break;
      case base::Value::Kind::Uint:
        type = p.as_uint() > static_cast<std::uint64_t>(INT64_MAX) ? "decimal(20,0)" : "bigint";
        literal = std::to_string(p.as_uint());
        break;
      case base::Value::Kind::Double:
        if (!std::isfinite(p.as_double())) {
          return base::Error::New("sql: SQL Server cannot store a number that is not finite");
        }
        type = "float";
        literal = fmt::format("{:.17g}", p.as_double());
        break;
      case base::Value::Kind::String: {
        auto text = NLiteral(p.as_string());
        if (!text) return text.error();
        type = "nvarchar(max)";
        literal = std::move(*text);
        break;
      }
      case base::Value::Kind::Bytes: {
        type = "varbinary(max)";
        literal = "0x";
        for (std::uint8_t b : p.as_bytes()) literal += fmt::format("{:02X}", b);
        break;
      }
      default:
        return base::Error::New("sql: unsupported parameter kind");
    }
    const std::string name = "@p" + std::to_string(i + 1);
    declarations += (i > 0 ? ", " : "") + name + " " + type;
    values += ", " + name + " = " + literal;
  }
  auto declared = NLiteral(declarations);
  if (!declared) return declared.error();
  return "EXEC sp_executesql " + *statement + ", " + *declared + values;
}

}  // namespace internal

namespace {

// What db-lib's handlers learned during one call of a session (or one
// login): the context to consult, and the first failure reported.
struct CallState {
  const base::Context* ctx = nullptr;
  // While logging in: when to give up.
  std::optional<std::chrono::steady_clock::time_point> loginDeadline;
  bool abandoned = false;  // the handler stopped a wait
  std::string clientError;
  std::string serverError;
  int serverNumber = 0;

  void Reset(const base::Context& c) {
    *this = CallState();
    ctx = &c;
  }
};

// A login runs before its session can carry a CallState of its own.
thread_local CallState* tLogin = nullptr;

CallState* StateOf(DBPROCESS* dbproc) {
  if (dbproc != nullptr) {
    if (auto* s = reinterpret_cast<CallState*>(dbgetuserdata(dbproc))) return s;
  }
  return tLogin;
}

int OnError(DBPROCESS* dbproc, int, int dberr, int oserr, char* dberrstr, char* oserrstr) {
  CallState* s = StateOf(dbproc);
  if (dberr == SYBETIME) {
    // The once-a-second check: go on waiting unless the call is over.
    if (s == nullptr || s->ctx == nullptr) return INT_CANCEL;
    const bool late = s->loginDeadline && std::chrono::steady_clock::now() >= *s->loginDeadline;
    if (!s->ctx->Done() && !late) return INT_CONTINUE;
    s->abandoned = true;
    if (late && s->clientError.empty()) s->clientError = "connection timed out";
    return INT_CANCEL;
  }
  // "Check messages from the server": the message handler has the text.
  if (s != nullptr && dberr != SYBESMSG && s->clientError.empty()) {
    s->clientError = dberrstr != nullptr ? dberrstr : "db-lib error";
    if (oserr != DBNOERR && oserr != 0 && oserrstr != nullptr) s->clientError += std::string(": ") + oserrstr;
  }
  // Never INT_EXIT (db-lib would end the process) nor INT_CONTINUE, which
  // for errors other than the time-out means the same in some builds.
  return INT_CANCEL;
}

int OnMessage(DBPROCESS* dbproc, DBINT number, int, int severity, char* text, char*, char*, int) {
  // Severities up to 10 are informational ("Changed database context").
  if (severity <= 10) return 0;
  CallState* s = StateOf(dbproc);
  if (s != nullptr && s->serverError.empty()) {
    s->serverNumber = number;
    s->serverError = fmt::format("Msg {}, Level {}: {}", number, severity, text != nullptr ? text : "");
  }
  return 0;
}

// db-lib's process-wide set-up: the handlers, and the one-second waits.
base::Error InitDBLib() {
  static const base::Error err = [] {
    if (dbinit() == FAIL) return base::Error::New("mssql: db-lib could not be initialised");
    dberrhandle(OnError);
    dbmsghandle(OnMessage);
    dbsetlogintime(1);
    dbsettime(1);
    return base::Error();
  }();
  return err;
}

// The failure a handler recorded, coded with the server's message number
// when the server reported it.
base::Error Recorded(const CallState& s, std::string_view otherwise) {
  if (!s.serverError.empty()) {
    return internal::ServerError(internal::kSQLServerErrorPrefix, std::to_string(s.serverNumber),
                                 "mssql: " + s.serverError);
  }
  return base::Error::New("mssql: " + (s.clientError.empty() ? std::string(otherwise) : s.clientError));
}

bool IsText(int type) {
  switch (type) {
    case SYBCHAR: case SYBVARCHAR: case SYBTEXT: case SYBNVARCHAR: case SYBNTEXT:
      return true;
    default:
      return false;
  }
}

ColumnKind KindOf(int type) {
  switch (type) {
    case SYBINT1: case SYBINT2: case SYBINT4: case SYBINT8: case SYBINTN: return ColumnKind::kInteger;
    case SYBREAL: case SYBFLT8: case SYBFLTN: return ColumnKind::kFloat;
    case SYBBIT: case SYBBITN: return ColumnKind::kBool;
    default: return ColumnKind::kText;
  }
}

}  // namespace

namespace internal {

std::optional<std::string> SQLServerCellText(int type, const std::uint8_t* data, int length) {
  if (data == nullptr) return std::nullopt;
  BYTE* src = const_cast<BYTE*>(data);
  if (IsText(type)) return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  switch (type) {
    case SYBDATETIME: case SYBDATETIME4: case SYBDATETIMN: case SYBMSDATE: case SYBMSTIME:
    case SYBMSDATETIME2: {
      // Without a session db-lib cracks dates its Sybase way: months 0-11.
      DBDATEREC2 d{};
      if (dbanydatecrack(nullptr, &d, type, src) == FAIL) break;
      const std::string date = fmt::format("{:04}-{:02}-{:02}", d.year, d.month + 1, d.day);
      std::string time = fmt::format("{:02}:{:02}:{:02}", d.hour, d.minute, d.second);
      if (d.nanosecond != 0) {
        std::string frac = fmt::format("{:09}", d.nanosecond);
        while (frac.back() == '0') frac.pop_back();
        time += "." + frac;
      }
      if (type == SYBMSDATE) return date;
      if (type == SYBMSTIME) return time;
      return date + " " + time;
    }
    default:
      break;
  }
  // Numbers, bytes (as hex), identifiers and the rest: db-lib's own text.
  std::string buf(static_cast<std::size_t>(length) * 2 + 64, '\0');
  DBINT n = dbconvert(nullptr, type, src, length, SYBCHAR, reinterpret_cast<BYTE*>(buf.data()),
                      static_cast<DBINT>(buf.size()));
  if (n < 0) return std::string();
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace internal

namespace {

class SQLServerConn final : public Conn {
 public:
  explicit SQLServerConn(DBPROCESS* dbproc) : dbproc_(dbproc) {
    dbsetuserdata(dbproc_, reinterpret_cast<BYTE*>(&state_));
  }
  ~SQLServerConn() override { dbclose(dbproc_); }

  base::Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql, const Params& params) override {
    return Run(ctx, sql, params, nullptr);
  }

  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, const Params& params) override {
    Rows out;
    auto done = Run(ctx, sql, params, &out);
    if (!done) return done.error();
    return out;
  }

  base::Error Ping(const base::Context& ctx) override { return Exec(ctx, "SELECT 1", {}).error(); }

  bool Broken() const override { return broken_ || dbdead(dbproc_) == TRUE; }

 private:
  // Runs the batch and reads every result; the rows of the first result
  // that has columns go to `out` (when given). The affected-row count of
  // the last result that reports one.
  base::Result<std::int64_t> Run(const base::Context& ctx, std::string_view sql, const Params& params, Rows* out) {
    if (ctx.Done()) return ctx.Err();
    auto batch = internal::SQLServerBatch(sql, params);
    if (!batch) return batch.error();
    state_.Reset(ctx);
    std::int64_t affected = 0;
    bool haveRows = false;
    if (dbcmd(dbproc_, batch->c_str()) == FAIL || dbsqlexec(dbproc_) == FAIL) return Failed(ctx);
    for (RETCODE rc; (rc = dbresults(dbproc_)) != NO_MORE_RESULTS;) {
      if (rc == FAIL) return Failed(ctx);
      const int columns = dbnumcols(dbproc_);
      const bool keep = out != nullptr && columns > 0 && !haveRows;
      if (keep) {
        haveRows = true;
        for (int c = 1; c <= columns; ++c) {
          out->columns.emplace_back(dbcolname(dbproc_, c));
          out->kinds.push_back(KindOf(dbcoltype(dbproc_, c)));
        }
      }
      for (STATUS row; (row = dbnextrow(dbproc_)) != NO_MORE_ROWS;) {
        if (row == FAIL) return Failed(ctx);
        if (!keep || row != REG_ROW) continue;
        Row values(static_cast<std::size_t>(columns));
        for (int c = 1; c <= columns; ++c) {
          values[c - 1] = internal::SQLServerCellText(dbcoltype(dbproc_, c), dbdata(dbproc_, c), dbdatlen(dbproc_, c));
        }
        out->rows.push_back(std::move(values));
      }
      if (DBINT n = dbcount(dbproc_); n >= 0) affected = n;
    }
    state_.ctx = nullptr;
    return affected;
  }

  // The failure of a call: the context's when it ended the wait, else the
  // recorded one. The session stays usable only when the server refused
  // the statement and what it still had to say could be discarded.
  base::Error Failed(const base::Context& ctx) {
    CallState s = state_;
    state_.ctx = nullptr;
    if (s.abandoned || ctx.Done()) {
      broken_ = true;
      return ctx.Done() ? ctx.Err() : Recorded(s, "the server did not answer");
    }
    if (dbdead(dbproc_) == TRUE || s.serverError.empty() || dbcancel(dbproc_) == FAIL) broken_ = true;
    return Recorded(s, "the statement failed");
  }

  DBPROCESS* dbproc_;
  CallState state_;
  bool broken_ = false;
};

// db-lib has no login setting for the encryption level, only its
// configuration file: a login that requires encryption names a server
// described in a private file of ours, read instead of the others.
class RequiredEncryptionFile {
 public:
  static base::Result<std::unique_ptr<RequiredEncryptionFile>> Write(const std::string& server,
                                                                     const std::string& host, unsigned port) {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quodra-freetds-XXXXXX";
    int fd = ::mkstemp(path.data());
    if (fd < 0) return base::Error::New("mssql: could not write the encryption settings");
    auto file = std::unique_ptr<RequiredEncryptionFile>(new RequiredEncryptionFile(path));
    const std::string text =
        fmt::format("[{}]\n\thost = {}\n\tport = {}\n\tencryption = require\n"
                    // Encryption without a checked certificate would let anyone
                    // on the path read the session: verify against the system's
                    // trusted authorities and the host name.
                    "\tca file = system\n\tcheck certificate hostname = yes\n",
                    server, host, port);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) return base::Error::New("mssql: could not write the encryption settings");
    return file;
  }
  ~RequiredEncryptionFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  explicit RequiredEncryptionFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Host names reach db-lib's server name and configuration file: letters,
// digits and the punctuation of names and addresses only.
bool ValidHost(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

base::Result<std::unique_ptr<Conn>> ConnectSQLServer(const base::Context& ctx, const SQLServerParams& p) {
  if (ctx.Done()) return ctx.Err();
  if (auto err = InitDBLib()) return err;
  if (!ValidHost(p.host)) return base::Error::New("mssql: invalid host name");
  if (p.port == 0 || p.port > 65535) return base::Error::New("mssql: invalid port");

  std::unique_ptr<LOGINREC, void (*)(LOGINREC*)> login(dblogin(), dbloginfree);
  if (!login) return base::Error::New("mssql: out of memory");
  // Values are passed one by one; none of them is shown in an error.
  const std::pair<int, const std::string*> names[] = {
      {DBSETUSER, &p.user}, {DBSETPWD, &p.password}, {DBSETDBNAME, &p.database}};
  for (const auto& [which, value] : names) {
    if (!value->empty() && dbsetlname(login.get(), value->c_str(), which) == FAIL) {
      return base::Error::New("mssql: a login setting is too long");
    }
  }
  DBSETLAPP(login.get(), "quodra");
  DBSETLCHARSET(login.get(), "UTF-8");
  // A fixed protocol version: with "auto", db-lib retries older versions
  // one after another on a silent server.
  DBSETLVERSION(login.get(), DBVERSION_74);

  const std::string server = p.host + ":" + std::to_string(p.port);
  CallState login_state;
  login_state.Reset(ctx);
  login_state.loginDeadline = std::chrono::steady_clock::now() + std::max(p.connectTimeout, std::chrono::seconds(1));

  // The configuration file db-lib reads is process-wide: one login at a time.
  static std::mutex loginMu;
  DBPROCESS* dbproc = nullptr;
  {
    std::lock_guard lock(loginMu);
    std::unique_ptr<RequiredEncryptionFile> settings;
    if (p.requireEncryption) {
      auto file = RequiredEncryptionFile::Write(server, p.host, p.port);
      if (!file) return file.error();
      settings = std::move(*file);
      dbsetifile(const_cast<char*>(settings->path().c_str()));
    }
    tLogin = &login_state;
    dbproc = dbopen(login.get(), server.c_str());
    tLogin = nullptr;
    if (settings) dbsetifile(const_cast<char*>(""));
  }
  if (dbproc == nullptr) {
    if (ctx.Done()) return ctx.Err();
    base::Error err = Recorded(login_state, "login failed");
    // db-lib does not say that a server unable to encrypt was the cause.
    if (p.requireEncryption && !login_state.abandoned) {
      return base::Error::WithCause(err.message() + " (encryption was required)", err);
    }
    return err;
  }
  return std::unique_ptr<Conn>(std::make_unique<SQLServerConn>(dbproc));
}

}  // namespace

std::unique_ptr<DB> OpenSQLServer(SQLServerParams params, PoolLimits limits) {
  auto shared = std::make_shared<const SQLServerParams>(std::move(params));
  return std::make_unique<DB>([shared](const base::Context& ctx) { return ConnectSQLServer(ctx, *shared); },
                              limits);
}

}  // namespace quodra::platform::sql
