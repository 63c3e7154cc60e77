/*
 * Adapts the tool's SQL connection layer to the provider contract. BuiltinSQLProvider builds
 * connection settings and pool limits from a configuration map and opens a pooled database handle,
 * which it keeps in a shared pointer guarded by a mutex. Each statement call copies that pointer
 * under the lock and then runs without holding it. Query runs a script through the pool and hands
 * the fully buffered result to BufferedRows, which walks the rows in memory by index and converts
 * each cell into the caller's destination kinds on Scan. NewBuiltinSQLProvider creates providers
 * and accepts only the listed dialect names.
 */
#include "provider/builtin_sql.h"

#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/sql/sql.h"

namespace quodra::provider {

namespace {

namespace psql = platform::sql;

// The rows of one query result, read through the contract's cursor.
class BufferedRows final : public Rows {
 public:
  // Takes the whole result at construction; nothing is fetched later, and Err always reports no
  // error.
  explicit BufferedRows(psql::Rows rows) : rows_(std::move(rows)) {}

  base::Error Close() override {
    // Only sets a flag; the buffered rows stay in memory until the object is destroyed, and a
    // second call also succeeds.
    closed_ = true;
    return {};
  }
  base::Result<std::vector<std::string>> Columns() override {
    if (closed_) return base::Error::New("rows are closed");
    return rows_.columns;
  }
  base::Error Err() override { return {}; }
  bool Next() override {
    // next_ is the index of the row the following call will expose. For two rows, the calls return
    // true (current_ 0), then true (current_ 1), then false, and current_ stays at 1.
    if (closed_ || next_ >= rows_.rows.size()) return false;
    current_ = next_++;
    return true;
  }
  base::Error Scan(const std::vector<ScanDestination>& destinations) override {
    // current_ is kNone until the first successful Next, so Scan before Next fails.
    if (closed_ || current_ == kNone) return base::Error::New("no rows to scan");
    if (destinations.size() != rows_.columns.size()) {
      return base::Error::Format("expected {} destination arguments in Scan, not {}", rows_.columns.size(),
                                 destinations.size());
    }
    for (std::size_t c = 0; c < destinations.size(); ++c) {
      // Converts the cell once. Each branch checks the kind before writing, so a failing column
      // leaves its own and later destinations unwritten, while earlier destinations have already
      // been written.
      const base::Value v = psql::CellValue(rows_, current_, c);
      base::Error err = std::visit(
          [&](auto* dest) -> base::Error {
            using T = std::remove_pointer_t<decltype(dest)>;
            if constexpr (std::is_same_v<T, base::Value>) {
              *dest = v;
              return {};
            } else if constexpr (std::is_same_v<T, std::string>) {
              if (v.is_null()) return base::Error::Format("column {} is NULL", rows_.columns[c]);
              *dest = *rows_.rows[current_][c];
              return {};
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              if (!v.is_int()) return base::Error::Format("column {} is not an integer", rows_.columns[c]);
              *dest = v.as_int();
              return {};
            } else if constexpr (std::is_same_v<T, double>) {
              // Integers widen to double: a cell holding 3 scans as 3.0.
              if (v.is_double()) *dest = v.as_double();
              else if (v.is_int()) *dest = static_cast<double>(v.as_int());
              else return base::Error::Format("column {} is not a number", rows_.columns[c]);
              return {};
            } else {
              if (!v.is_bool()) return base::Error::Format("column {} is not a boolean", rows_.columns[c]);
              *dest = v.as_bool();
              return {};
            }
          },
          destinations[c]);
      if (err) return err;
    }
    return {};
  }

 private:
  // Marks that no row has been selected yet.
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  psql::Rows rows_;
  std::size_t next_ = 0;
  std::size_t current_ = kNone;
  bool closed_ = false;
};

class BuiltinSQLProvider final : public Provider {
 public:
  explicit BuiltinSQLProvider(std::string dialect) : dialect_(std::move(dialect)) {}

  base::Error Close() override {
    std::lock_guard lock(mu_);
    // Any error from closing the pool is dropped, so Close always succeeds; before Initialize it
    // does nothing.
    if (db_) (void)db_->Close();
    return {};
  }

  base::Error Configure(const base::Context& ctx, const base::Value::Map& config) override {
    // Wraps the map as a value so both entry points share one path.
    return Initialize(ctx, base::Value(config));
  }

  std::string Dialect() override { return dialect_; }

  std::shared_ptr<::quodra::provider::DialectParser> DialectParser() override {
    // Returns a new parser that accepts nothing, on every call.
    return std::make_shared<StubDialectParser>();
  }

  base::Error Exec(const base::Context& ctx, std::string_view sql) override {
    auto db = Handle();
    if (!db.ok()) return db.error();
    // Any rows that ExecScript returns are discarded; only its error is passed on.
    return (*db)->ExecScript(ctx, sql).error();
  }

  base::Error Initialize(const base::Context&, const base::Value& config) override {
    psql::ConnectSettings settings;
    int maxConns = 10;
    if (config.is_map()) {
      const auto& m = config.as_map();
      // A missing or wrongly typed key reads as an empty text or 0 instead of failing; empty
      // settings are left to the client library.
      auto text = [&](const char* key) -> std::string {
        auto it = m.find(key);
        return it != m.end() && it->second.is_string() ? it->second.as_string() : "";
      };
      auto number = [&](const char* key) -> std::int64_t {
        auto it = m.find(key);
        return it != m.end() && it->second.is_int() ? it->second.as_int() : 0;
      };
      settings.host = text("host");
      settings.port = static_cast<int>(number("port"));
      settings.user = text("username");
      settings.password = text("password");
      settings.database = text("database");
      settings.sslmode = text("sslmode");
      // An absent or non-positive max_conns keeps the default of 10.
      if (number("max_conns") > 0) maxConns = static_cast<int>(number("max_conns"));
    }
    // The second pool limit is capped at 5: max_conns 3 gives {3, 3}, and the default gives {10,
    // 5}. The pool is opened before the lock is taken, so a slow open does not block concurrent
    // calls.
    auto db = psql::Open(dialect_, settings, psql::PoolLimits{maxConns, std::min(maxConns, 5), {}});
    if (!db.ok()) return db.error();
    std::lock_guard lock(mu_);
    // Replacing an earlier handle leaves calls already in flight with their own copy from Handle,
    // so the old pool lives until they finish.
    db_ = std::shared_ptr<psql::DB>(std::move(db).value());
    return {};
  }

  base::Error Ping(const base::Context& ctx) override {
    auto db = Handle();
    if (!db.ok()) return db.error();
    return (*db)->Ping(ctx);
  }

  base::Result<std::unique_ptr<Rows>> Query(const base::Context& ctx, std::string_view sql) override {
    auto db = Handle();
    if (!db.ok()) return db.error();
    auto done = (*db)->ExecScript(ctx, sql);
    if (!done.ok()) return done.error();
    // A script with no row-returning statement yields an empty BufferedRows with no columns, not
    // an error.
    return std::unique_ptr<Rows>(std::make_unique<BufferedRows>(done->rows ? std::move(*done->rows) : psql::Rows{}));
  }

 private:
  base::Result<std::shared_ptr<psql::DB>> Handle() {
    std::lock_guard lock(mu_);
    if (!db_) return base::Error::Format("{} provider is not initialized", dialect_);
    // Returns a copy of the shared pointer, so the handle outlives a concurrent replacement for
    // the length of the call.
    return db_;
  }

  const std::string dialect_;
  std::mutex mu_;
  std::shared_ptr<psql::DB> db_;
};

}  // namespace

base::Result<std::shared_ptr<Provider>> NewBuiltinSQLProvider(const std::string& name) {
  for (const char* known : kBuiltinSQLProviders) {
    // The match is exact and case-sensitive, and the accepted name becomes the dialect.
    if (name == known) return std::shared_ptr<Provider>(std::make_shared<BuiltinSQLProvider>(name));
  }
  return base::Error::Format("unsupported database provider: {} (supported: {})", name,
                             fmt::join(kBuiltinSQLProviders, ", "));
}

}  // namespace quodra::provider
