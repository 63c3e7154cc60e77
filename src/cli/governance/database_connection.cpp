#include "cli/governance/database_connection.h"

#include <utility>
#include <vector>

#include "base/strings.h"
#include "cli/governance/database_url.h"
#include "cli/governance/url.h"

namespace quodra::cli::governance {

namespace sql = platform::sql;

namespace {

// "user:password@tcp(host:port)/database?parameters", the MySQL driver's
// connection string, read into libmariadb's settings.
base::Result<sql::MySQLParams> ReadMySQLConnectionString(const std::string& text) {
  sql::MySQLParams p;
  p.libraryDefaults = false;
  std::size_t slash = text.rfind('/');
  if (slash == std::string::npos) return base::Error::New("missing '/' before the database name");
  std::string head = text.substr(0, slash);
  std::string tail = text.substr(slash + 1);
  std::string query;
  if (std::size_t q = tail.find('?'); q != std::string::npos) {
    query = tail.substr(q + 1);
    tail = tail.substr(0, q);
  }
  p.database = tail;
  std::string address = head;
  if (std::size_t at = head.rfind('@'); at != std::string::npos) {
    std::string info = head.substr(0, at);
    address = head.substr(at + 1);
    std::size_t colon = info.find(':');
    p.user = info.substr(0, colon);
    if (colon != std::string::npos) p.password = info.substr(colon + 1);
  }
  if (!address.empty()) {
    if (!address.starts_with("tcp(") || !address.ends_with(")")) {
      return base::Error::New("the address must be written as tcp(host:port)");
    }
    std::string hostport = address.substr(4, address.size() - 5);
    std::size_t colon = hostport.rfind(':');
    p.host = hostport.substr(0, colon);
    if (colon != std::string::npos) {
      unsigned port = 0;
      std::string digits = hostport.substr(colon + 1);
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
          digits.size() > 5 || (port = std::stoul(digits)) == 0 || port > 65535) {
        return base::Error::Format("invalid port: {}", digits);
      }
      p.port = port;
    }
  }
  if (!query.empty()) {
    for (const std::string& pair : base::Split(query, "&")) {
      std::size_t eq = pair.find('=');
      auto key = QueryUnescape(pair.substr(0, eq));
      auto value = QueryUnescape(eq == std::string::npos ? "" : pair.substr(eq + 1));
      if (!key || !value) return base::Error::New("invalid escape in connection parameters");
      if (*key == "tls") {
        if (*value == "true") p.tls = sql::MySQLParams::TLS::kVerified;
        else if (*value == "skip-verify") p.tls = sql::MySQLParams::TLS::kSkipVerify;
        else if (*value == "false") p.tls = sql::MySQLParams::TLS::kOff;
        else return base::Error::Format("invalid value for MySQL parameter tls: {}", *value);
      } else {
        return base::Error::Format("unsupported MySQL connection parameter: {}", *key);
      }
    }
  }
  return p;
}

// A PostgreSQL URL's parts as libpq keywords; its query parameters are
// keywords of their own.
base::Result<std::vector<std::pair<std::string, std::string>>> PostgresKeywords(const std::string& url) {
  auto u = ParseURL(url);
  if (!u) return u.error();
  std::vector<std::pair<std::string, std::string>> kw;
  if (!u->host.empty()) kw.emplace_back("host", u->host);
  if (!u->port.empty()) kw.emplace_back("port", u->port);
  if (!u->user.empty()) kw.emplace_back("user", u->user);
  if (u->hasPassword) kw.emplace_back("password", u->password);
  std::string db = u->path.starts_with("/") ? u->path.substr(1) : u->path;
  if (!db.empty()) kw.emplace_back("dbname", db);
  for (const std::string& pair : base::Split(u->rawQuery, "&")) {
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string::npos ? "" : pair.substr(eq + 1));
    if (!key || !value) return base::Error::New("invalid escape in connection parameters");
    kw.emplace_back(*key, *value);
  }
  return kw;
}

}  // namespace

namespace {

// The URL without its "password" query parameters (a PostgreSQL URL may
// carry the password there).
std::string WithoutPasswordParameter(const std::string& url) {
  const std::size_t q = url.find('?');
  if (q == std::string::npos) return url;
  std::vector<std::string> kept;
  for (const std::string& pair : base::Split(url.substr(q + 1), "&")) {
    const std::string raw = pair.substr(0, pair.find('='));
    auto key = QueryUnescape(raw);
    if ((key ? *key : raw) != "password") kept.push_back(pair);
  }
  return kept.empty() ? url.substr(0, q) : url.substr(0, q + 1) + base::Join(kept, "&");
}

}  // namespace

std::string WithoutPassword(const std::string& text) {
  const std::string url = WithoutPasswordParameter(text);
  std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  std::size_t start = scheme + 3;
  std::size_t at = url.rfind('@');
  if (at == std::string::npos || at < start) return url;
  std::size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon) + url.substr(at);
}

base::Result<std::unique_ptr<sql::DB>> createDatabaseConnection(const std::string& dbType,
                                                               const std::string& url) {
  if (auto err = validateDatabaseURL(url, dbType)) return base::Error::Wrap(err, "invalid database URL");
  if (dbType == "postgres" || dbType == "postgresql") {
    auto kw = PostgresKeywords(url);
    if (!kw) return kw.error();
    return sql::OpenPostgres(std::move(*kw), {.maxOpen = 1, .maxIdle = 1});
  }
  if (dbType == "mysql") {
    auto p = ReadMySQLConnectionString(url.starts_with("mysql://") ? url.substr(8) : url);
    if (!p) return p.error();
    return sql::OpenMySQL(std::move(*p), {.maxOpen = 1, .maxIdle = 1});
  }
  if (dbType == "sqlite" || dbType == "sqlite3") {
    std::string path = url.starts_with("sqlite://") ? url.substr(9) : url;
    // A private in-memory database is writable; a file is only read, and
    // never created.
    return sql::OpenSQLite({.path = path, .readOnly = path != ":memory:"}, {.maxOpen = 1, .maxIdle = 1});
  }
  if (dbType == "mssql" || dbType == "sqlserver") {
    return base::Error::New("SQL Server connections are not available in this build");
  }
  return base::Error::Format("unsupported database type: {}", dbType);
}

}  // namespace quodra::cli::governance
