/*
 * Turns a database type and URL into an open connection. createDatabaseConnection validates the
 * URL, then dispatches on the type to a parser that converts it into driver settings: libpq
 * keywords, MySQL parameters, a SQLite path or a FreeTDS login. QueryParameters decodes the query
 * strings for all three URL parsers. WithoutPassword works on its own, removing a password both
 * from the user part and from "password" query parameters.
 */
#include "cli/governance/database_connection.h"

#include <utility>
#include <vector>

#include "base/strings.h"
#include "cli/governance/database_url.h"
#include "cli/governance/url.h"

namespace quodra::cli::governance {

namespace sql = platform::sql;

namespace {

// The decoded key and value of each "&"-separated pair of a raw query, in
// order ("" for an empty pair).
base::Result<std::vector<std::pair<std::string, std::string>>> QueryParameters(const std::string& raw) {
  // "a=1&&b" yields ("a","1"), ("","") and ("b",""). A pair without '=' gets an empty value, and
  // one bad escape fails the whole query.
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& pair : base::Split(raw, "&")) {
    std::size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string::npos ? "" : pair.substr(eq + 1));
    if (!key || !value) return base::Error::New("invalid escape in connection parameters");
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// "user:password@tcp(host:port)/database?parameters", the MySQL driver's
// connection string, read into libmariadb's settings.
base::Result<sql::MySQLParams> ReadMySQLConnectionString(const std::string& text) {
  sql::MySQLParams p;
  p.libraryDefaults = false;
  // The last '/' divides the address part from the database name and parameters.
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
  // The last '@' ends the credentials, and the user stops at the first ':', so
  // "u:p:w@tcp(h:3306)/db" gives user u and password p:w.
  if (std::size_t at = head.rfind('@'); at != std::string::npos) {
    std::string info = head.substr(0, at);
    address = head.substr(at + 1);
    std::size_t colon = info.find(':');
    p.user = info.substr(0, colon);
    if (colon != std::string::npos) p.password = info.substr(colon + 1);
  }
  // An empty address, as in "u@/db", leaves host and port at their defaults.
  if (!address.empty()) {
    if (!address.starts_with("tcp(") || !address.ends_with(")")) {
      return base::Error::New("the address must be written as tcp(host:port)");
    }
    // Strips the four bytes "tcp(" and the closing ")".
    std::string hostport = address.substr(4, address.size() - 5);
    // The last ':' splits off the port: "h:3306" gives host h and port 3306, while "h" alone
    // becomes the host with no port set.
    std::size_t colon = hostport.rfind(':');
    p.host = hostport.substr(0, colon);
    if (colon != std::string::npos) {
      unsigned port = 0;
      std::string digits = hostport.substr(colon + 1);
      // stoul runs only on at most five digits, so it cannot go out of range. "070" becomes 70,
      // while "0" and "99999" are refused.
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
          digits.size() > 5 || (port = std::stoul(digits)) == 0 || port > 65535) {
        return base::Error::Format("invalid port: {}", digits);
      }
      p.port = port;
    }
  }
  if (!query.empty()) {
    auto params = QueryParameters(query);
    if (!params) return params.error();
    for (const auto& [key, value] : *params) {
      // tls is the only accepted parameter; any other key fails the parse instead of being
      // ignored.
      if (key == "tls") {
        if (value == "true") p.tls = sql::MySQLParams::TLS::kVerified;
        else if (value == "skip-verify") p.tls = sql::MySQLParams::TLS::kSkipVerify;
        else if (value == "false") p.tls = sql::MySQLParams::TLS::kOff;
        else return base::Error::Format("invalid value for MySQL parameter tls: {}", value);
      } else {
        return base::Error::Format("unsupported MySQL connection parameter: {}", key);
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
  // A path "/mydb" becomes dbname "mydb"; an empty path or "/" sets no dbname.
  std::string db = u->path.starts_with("/") ? u->path.substr(1) : u->path;
  if (!db.empty()) kw.emplace_back("dbname", db);
  auto params = QueryParameters(u->rawQuery);
  if (!params) return params.error();
  for (auto& [key, value] : *params) {
    // Empty pairs from "&&" are dropped. Every other parameter is passed to libpq unchanged as a
    // keyword of its own.
    if (!key.empty() || !value.empty()) kw.emplace_back(std::move(key), std::move(value));
  }
  return kw;
}

// A "sqlserver://" or "mssql://" URL's parts as FreeTDS login settings:
// host (localhost when absent), port (1433), user, password and the
// `database` parameter; `encrypt=true` requires an encrypted session. A
// path (an instance name elsewhere) and any other parameter are refused
// rather than dropped.
base::Result<sql::SQLServerParams> SQLServerLogin(const std::string& url) {
  auto u = ParseURL(url);
  if (!u) return u.error();
  sql::SQLServerParams p;
  if (!u->host.empty()) p.host = u->host;
  if (!u->port.empty()) {
    // Anything longer than five characters is mapped to 0 before stoul, so it fails the range
    // check.
    unsigned long port = u->port.size() <= 5 ? std::stoul(u->port) : 0;
    if (port == 0 || port > 65535) return base::Error::Format("invalid port: {}", u->port);
    p.port = static_cast<unsigned>(port);
  }
  p.user = u->user;
  if (u->hasPassword) p.password = u->password;
  // Accepts an empty path or a bare "/"; anything more is refused.
  if (!u->path.empty() && u->path != "/") {
    return base::Error::New("SQL Server instance names are not supported: name the server by host and port");
  }
  auto params = QueryParameters(u->rawQuery);
  if (!params) return params.error();
  for (const auto& [key, value] : *params) {
    if (key.empty() && value.empty()) continue;
    if (key == "database") {
      p.database = value;
    } else if (key == "encrypt") {
      // An empty value or "false" leaves the default; only "true" requires encryption.
      if (value == "true") p.requireEncryption = true;
      else if (!value.empty() && value != "false") {
        return base::Error::Format("invalid SQL Server encrypt parameter: {}", value);
      }
    } else {
      return base::Error::Format("unsupported SQL Server connection parameter: {}", key);
    }
  }
  return p;
}

}  // namespace

namespace {

// The URL without its "password" query parameters (a PostgreSQL URL may
// carry the password there).
std::string WithoutPasswordParameter(const std::string& url) {
  // A URL without '?' has no parameters to remove.
  const std::size_t q = url.find('?');
  if (q == std::string::npos) return url;
  std::vector<std::string> kept;
  for (const std::string& pair : base::Split(url.substr(q + 1), "&")) {
    // Compares the decoded key, falling back to the raw text when decoding fails, so an escaped
    // spelling of "password" is removed too.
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
  // A ':' that comes only after the '@', such as a port, means there is no password to remove.
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon) + url.substr(at);
}

base::Result<std::unique_ptr<sql::DB>> createDatabaseConnection(const std::string& dbType,
                                                               const std::string& url) {
  // Validation runs before any parsing, and its error is wrapped so the message names the URL.
  if (auto err = validateDatabaseURL(url, dbType)) return base::Error::Wrap(err, "invalid database URL");
  if (dbType == "postgres" || dbType == "postgresql") {
    auto kw = PostgresKeywords(url);
    if (!kw) return kw.error();
    // Every driver is opened with a pool limited to one open and one idle connection.
    return sql::OpenPostgres(std::move(*kw), {.maxOpen = 1, .maxIdle = 1});
  }
  if (dbType == "mysql") {
    auto p = ReadMySQLConnectionString(url.starts_with("mysql://") ? url.substr(8) : url);
    if (!p) return p.error();
    return sql::OpenMySQL(std::move(*p), {.maxOpen = 1, .maxIdle = 1});
  }
  if (dbType == "sqlite" || dbType == "sqlite3") {
    // ":memory:" opens writable; any other path is opened read-only.
    std::string path = url.starts_with("sqlite://") ? url.substr(9) : url;
    // A private in-memory database is writable; a file is only read, and
    // never created.
    return sql::OpenSQLite({.path = path, .readOnly = path != ":memory:"}, {.maxOpen = 1, .maxIdle = 1});
  }
  if (dbType == "mssql" || dbType == "sqlserver") {
    auto p = SQLServerLogin(url);
    if (!p) return p.error();
    return sql::OpenSQLServer(std::move(*p), {.maxOpen = 1, .maxIdle = 1});
  }
  return base::Error::Format("unsupported database type: {}", dbType);
}

}  // namespace quodra::cli::governance
