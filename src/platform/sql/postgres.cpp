// The PostgreSQL driver over libpq's non-blocking calls, so that a context
// bounds connecting and every statement; a statement abandoned at the
// context's end is also cancelled on the server.
#include <libpq-fe.h>

#include <functional>

#include <fmt/format.h>

#include "platform/sql/driver.h"
#include "platform/sql/sql.h"

namespace quodra::platform::sql {

namespace {

using internal::WaitSocket;

// libpq's messages end with a line break; ours do not.
std::string Trimmed(const char* message) {
  std::string s = message != nullptr ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

base::Error ResultError(const PGresult* res, PGconn* conn) {
  const char* state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = res != nullptr ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* severity = res != nullptr ? PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED) : nullptr;
  if (state == nullptr || primary == nullptr) {
    return base::Error::New("pq: " + Trimmed(res != nullptr ? PQresultErrorMessage(res) : PQerrorMessage(conn)));
  }
  return internal::ServerError(internal::kSQLStatePrefix, state,
                               fmt::format("{}: {} (SQLSTATE {})", severity != nullptr ? severity : "ERROR",
                                           primary, state));
}

class PgConn final : public Conn {
 public:
  explicit PgConn(PGconn* conn) : conn_(conn) {
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  }
  ~PgConn() override { PQfinish(conn_); }

  base::Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql,
                                  const Params& params) override {
    auto rows = Run(ctx, sql, params, nullptr);
    if (!rows.ok()) return rows.error();
    return *rows;
  }

  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql,
                           const Params& params) override {
    Rows out;
    const RowsSink collect = [&](const PGresult* res) { Collect(res, out); };
    auto rows = Run(ctx, sql, params, &collect);
    if (!rows.ok()) return rows.error();
    return out;
  }

  // The cells are read in the result libpq built, before it is freed.
  base::Error ReadRow(const base::Context& ctx, std::string_view sql, const Params& params,
                      const RowReader& read) override {
    bool found = false;
    base::Error readError;
    const RowsSink first = [&](const PGresult* res) {
      if (found || PQntuples(res) == 0) return;
      found = true;
      const int nf = PQnfields(res);
      RowView row(nf);
      for (int c = 0; c < nf; ++c) {
        if (!PQgetisnull(res, 0, c)) {
          row[c].emplace(PQgetvalue(res, 0, c), static_cast<std::size_t>(PQgetlength(res, 0, c)));
        }
      }
      readError = read(row);
    };
    auto ran = Run(ctx, sql, params, &first);
    if (!ran.ok()) return ran.error();
    if (!found) return ErrNoRows();
    return readError;
  }

  base::Error Ping(const base::Context& ctx) override { return Exec(ctx, "SELECT 1", {}).error(); }

  // The simple query protocol: the server runs the statements of the text
  // in one implicit transaction (unless the text manages its own) and stops
  // at the first failure.
  base::Result<ScriptResult> Script(const base::Context& ctx, std::string_view sql) override {
    if (ctx.Done()) return ctx.Err();
    const std::string text(sql);
    if (PQsendQuery(conn_, text.c_str()) == 0) {
      broken_ = true;
      return base::Error::New("pq: " + Trimmed(PQerrorMessage(conn_)));
    }
    if (auto err = Flush(ctx)) return err;
    ScriptResult out;
    base::Error failure;
    bool committed = false;  // a COMMIT of the text's own ran before the failure
    auto read = ForEachResult(ctx, [&](PGresult* res) {
      const ExecStatusType status = PQresultStatus(res);
      if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
        if (!failure) {
          ++out.statements;
          const std::string tag = PQcmdStatus(res);
          committed = committed || tag == "COMMIT" || tag == "END";
          const char* tuples = PQcmdTuples(res);
          out.rowsAffected = tuples != nullptr && *tuples != '\0' ? std::stoll(tuples) : 0;
          if (status == PGRES_TUPLES_OK) {
            out.rows.emplace();
            Collect(res, *out.rows);
          }
        }
      } else if (status == PGRES_EMPTY_QUERY) {
        // A text of blanks and comments runs nothing.
      } else if (!failure) {
        failure = internal::StatementFailed(out.statements + 1, 0, ResultError(res, conn_),
                                            committed);
      }
    });
    if (read) return read;
    // A text that left a transaction open (or aborted) must not leave it to
    // the next user of the session.
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      broken_ = true;
      if (!failure) failure = base::Error::New("sql: the statements left a transaction open");
    }
    if (failure) return failure;
    return out;
  }

  base::Error Prepare(const base::Context& ctx, std::string_view sql) override {
    if (ctx.Done()) return ctx.Err();
    const std::string text(sql);
    if (PQsendPrepare(conn_, "", text.c_str(), 0, nullptr) == 0) {
      broken_ = true;
      return base::Error::New("pq: " + Trimmed(PQerrorMessage(conn_)));
    }
    if (auto err = Flush(ctx)) return err;
    base::Error failure;
    auto read = ForEachResult(ctx, [&](PGresult* res) {
      if (PQresultStatus(res) != PGRES_COMMAND_OK && !failure) failure = ResultError(res, conn_);
    });
    return read ? read : failure;
  }

  // Pipeline mode: every query is sent with a sync point of its own, so
  // each runs in its own implicit transaction and a failure aborts nothing
  // else; the answers are read in order once all are sent.
  std::vector<base::Result<Rows>> QueryEach(const base::Context& ctx,
                                            const std::vector<std::string>& sqls) override {
    if (ctx.Done()) return {ctx.Err()};
    if (PQenterPipelineMode(conn_) == 0) return Conn::QueryEach(ctx, sqls);
    std::vector<base::Result<Rows>> out;
    out.reserve(sqls.size());
    for (const auto& sql : sqls) {
      if (PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 0 ||
          PQpipelineSync(conn_) == 0) {
        broken_ = true;
        return {base::Error::New("pq: " + Trimmed(PQerrorMessage(conn_)))};
      }
    }
    if (auto err = Flush(ctx)) return {err};
    for (std::size_t i = 0; i < sqls.size(); ++i) {
      Rows rows;
      base::Error failure;
      // The query's results up to libpq's end marker, then its sync point.
      auto read = ForEachResult(ctx, [&](PGresult* res) {
        const ExecStatusType status = PQresultStatus(res);
        if (status == PGRES_TUPLES_OK) {
          if (!failure) Collect(res, rows);
        } else if (status != PGRES_COMMAND_OK && !failure) {
          failure = ResultError(res, conn_);
        }
      });
      if (!read) read = AwaitResult(ctx);
      if (read) {
        out.push_back(read);
        return out;
      }
      PGresult* sync = PQgetResult(conn_);
      const bool synced = sync != nullptr && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
      PQclear(sync);
      if (!synced) {
        broken_ = true;
        out.push_back(base::Error::New("pq: the server's answers are out of step"));
        return out;
      }
      if (failure) {
        out.push_back(failure);
      } else {
        out.push_back(std::move(rows));
      }
    }
    if (PQexitPipelineMode(conn_) == 0) broken_ = true;
    return out;
  }

  bool Broken() const override { return broken_ || PQstatus(conn_) != CONNECTION_OK; }

 private:
  // What takes the rows of a result that returned rows.
  using RowsSink = std::function<void(const PGresult*)>;

  // Sends the statement, waits for its results within ctx and hands each
  // result's rows to `onRows` (when given). The affected-row count of the
  // last result.
  base::Result<std::int64_t> Run(const base::Context& ctx, std::string_view sql, const Params& params,
                                 const RowsSink* onRows) {
    if (ctx.Done()) return ctx.Err();
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    std::vector<int> lengths(params.size(), 0);
    std::vector<int> formats(params.size(), 0);
    for (std::size_t i = 0; i < params.size(); ++i) {
      const Param& p = params[i];
      switch (p.kind()) {
        case base::Value::Kind::Null: continue;
        case base::Value::Kind::String:
          values[i] = p.as_string().data();
          lengths[i] = static_cast<int>(p.as_string().size());
          continue;
        case base::Value::Kind::Bytes:
          values[i] = reinterpret_cast<const char*>(p.as_bytes().data());
          lengths[i] = static_cast<int>(p.as_bytes().size());
          formats[i] = 1;
          continue;
        case base::Value::Kind::Bool: texts[i] = p.as_bool() ? "true" : "false"; break;
        case base::Value::Kind::Int: texts[i] = std::to_string(p.as_int()); break;
        case base::Value::Kind::Uint: texts[i] = std::to_string(p.as_uint()); break;
        case base::Value::Kind::Double: texts[i] = fmt::format("{}", p.as_double()); break;
        default: return base::Error::New("sql: unsupported parameter kind");
      }
      values[i] = texts[i].c_str();
      lengths[i] = static_cast<int>(texts[i].size());
    }
    const std::string text(sql);
    if (PQsendQueryParams(conn_, text.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                          lengths.data(), formats.data(), 0) == 0) {
      broken_ = true;
      return base::Error::New("pq: " + Trimmed(PQerrorMessage(conn_)));
    }
    if (auto err = Flush(ctx)) return err;
    base::Error failure;
    std::int64_t affected = 0;
    auto read = ForEachResult(ctx, [&](PGresult* res) {
      const ExecStatusType status = PQresultStatus(res);
      if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
        if (!failure) {
          const char* tuples = PQcmdTuples(res);
          affected = tuples != nullptr && *tuples != '\0' ? std::stoll(tuples) : 0;
          if (onRows != nullptr && status == PGRES_TUPLES_OK) (*onRows)(res);
        }
      } else if (!failure) {
        failure = ResultError(res, conn_);
      }
    });
    if (read) return read;
    if (failure) return failure;
    return affected;
  }

  // Pushes the sent statement out.
  base::Error Flush(const base::Context& ctx) {
    while (true) {
      int flushed = PQflush(conn_);
      if (flushed == 0) return {};
      if (flushed < 0) return Lost();
      if (auto err = WaitSocket(ctx, PQsocket(conn_), true, true)) return Abandon(err);
      if (PQconsumeInput(conn_) == 0) return Lost();
    }
  }

  // Reads until libpq has a whole result (or knows there is none left).
  base::Error AwaitResult(const base::Context& ctx) {
    while (PQisBusy(conn_) != 0) {
      if (auto err = WaitSocket(ctx, PQsocket(conn_), true, false)) return Abandon(err);
      if (PQconsumeInput(conn_) == 0) return Lost();
    }
    return {};
  }

  // Hands every result of the statement sent to `fn` (which must not keep
  // it), until libpq has no more; an error only when reading failed.
  template <typename F>
  base::Error ForEachResult(const base::Context& ctx, F&& fn) {
    while (true) {
      if (auto err = AwaitResult(ctx)) return err;
      PGresult* res = PQgetResult(conn_);
      if (res == nullptr) return {};
      fn(res);
      PQclear(res);
    }
  }

  // The kind of a column by its type's OID (the built-in types).
  static ColumnKind KindOf(Oid type) {
    switch (type) {
      case 20: case 21: case 23: case 26: return ColumnKind::kInteger;  // int8 int2 int4 oid
      case 700: case 701: return ColumnKind::kFloat;                    // float4 float8
      case 16: return ColumnKind::kBool;
      default: return ColumnKind::kText;  // numeric and bytea stay texts, exact as sent
    }
  }

  static void Collect(const PGresult* res, Rows& out) {
    const int nf = PQnfields(res);
    out.columns.clear();
    out.kinds.clear();
    for (int c = 0; c < nf; ++c) {
      out.columns.emplace_back(PQfname(res, c));
      out.kinds.push_back(KindOf(PQftype(res, c)));
    }
    const int nt = PQntuples(res);
    out.rows.reserve(out.rows.size() + nt);
    for (int r = 0; r < nt; ++r) {
      Row row(nf);
      for (int c = 0; c < nf; ++c) {
        if (!PQgetisnull(res, r, c)) row[c].emplace(PQgetvalue(res, r, c), PQgetlength(res, r, c));
      }
      out.rows.push_back(std::move(row));
    }
  }

  base::Error Lost() {
    broken_ = true;
    return base::Error::New("pq: " + Trimmed(PQerrorMessage(conn_)));
  }

  // The context ended with a statement running: ask the server to cancel
  // it and give the session up.
  base::Error Abandon(const base::Error& why) {
    broken_ = true;
    if (PGcancel* cancel = PQgetCancel(conn_)) {
      char buf[256];
      PQcancel(cancel, buf, sizeof buf);
      PQfreeCancel(cancel);
    }
    return why;
  }

  PGconn* conn_;
  bool broken_ = false;
};

base::Result<std::unique_ptr<Conn>> ConnectPostgres(
    const base::Context& ctx, const std::vector<std::pair<std::string, std::string>>& keywords) {
  if (ctx.Done()) return ctx.Err();
  std::vector<const char*> keys, values;
  bool hasOptions = false;
  for (const auto& [k, v] : keywords) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
    hasOptions = hasOptions || k == "options";
  }
  // Times come back in UTC and ISO form whatever the server's defaults.
  const std::string options = "-c TimeZone=UTC -c DateStyle=ISO";
  if (!hasOptions) {
    keys.push_back("options");
    values.push_back(options.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
  if (raw == nullptr) return base::Error::New("pq: out of memory");
  auto conn = std::make_unique<PgConn>(raw);
  if (PQstatus(raw) == CONNECTION_BAD) {
    return base::Error::New("pq: " + Trimmed(PQerrorMessage(raw)));
  }
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  while (polling != PGRES_POLLING_OK) {
    if (polling == PGRES_POLLING_FAILED) return base::Error::New("pq: " + Trimmed(PQerrorMessage(raw)));
    if (auto err = WaitSocket(ctx, PQsocket(raw), polling == PGRES_POLLING_READING,
                              polling == PGRES_POLLING_WRITING)) {
      return err;
    }
    polling = PQconnectPoll(raw);
  }
  if (PQsetnonblocking(raw, 1) != 0) return base::Error::New("pq: " + Trimmed(PQerrorMessage(raw)));
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace

std::unique_ptr<DB> OpenPostgres(std::vector<std::pair<std::string, std::string>> keywords,
                                 PoolLimits limits) {
  auto shared = std::make_shared<const std::vector<std::pair<std::string, std::string>>>(std::move(keywords));
  return std::make_unique<DB>(
      [shared](const base::Context& ctx) { return ConnectPostgres(ctx, *shared); }, limits);
}

}  // namespace quodra::platform::sql
