/*
 * Checks a database connection URL for one database type by its text alone and returns the first
 * rule it breaks, or an empty error. validateDatabaseURL runs the checks in a fixed order: length,
 * then the SQLite shortcuts for ":memory:" and bare file paths, then a rewrite of forms the URL
 * parser cannot take. After that come scheme, dangerous characters, hostname, port, decoded query
 * parameters and last the type's own parameter rules. The helpers are exported too and share only
 * the constant tables below and LookupType's per-type rules. Local hosts and non-standard ports
 * are logged under the "parser" component, not refused.
 */
#include "cli/governance/database_url.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/strings.h"
#include "log/logger.h"

namespace quodra::cli::governance {

namespace {

// Checked before anything is parsed. Both numbers are repeated literally in the error texts of
// validateDatabaseURL and validateHostname, so changing a limit means changing its message as
// well.
constexpr std::size_t kMaxURLLength = 4096;
constexpr std::size_t kMaxHostLength = 253;

// Refused anywhere in a URL of any type. The one exception is "&", which FindDangerous allows
// inside the query part.
constexpr std::array<std::string_view, 7> kCommonDangerous = {";", "|", "&", "`", "$", "<", ">"};
// Refused for every type except mysql, whose "tcp(host:port)" form needs parentheses.
constexpr std::array<std::string_view, 6> kBrackets = {"(", ")", "{", "}", "[", "]"};

// Accepted as they are, before the character check, which is how "::1" passes despite its colons.
// Each use is logged.
constexpr std::array<std::string_view, 4> kLocalHosts = {"localhost", "127.0.0.1", "::1", "0.0.0.0"};

// Matched anywhere in the host after both sides are upper-cased, so a host such as "select.db" is
// refused.
constexpr std::array<std::string_view, 13> kSuspiciousHostPatterns = {
    "../", "..\\", "file://", "javascript:", "data:", "<script", "<img",
    "UNION", "SELECT", "DROP", "DELETE", "INSERT", "UPDATE"};

// Searched for in the percent-decoded, upper-cased query, so a quote or semicolon that is written
// encoded is caught just like a literal one.
constexpr std::array<std::string_view, 16> kInjectionPatterns = {
    "UNION SELECT", "DROP TABLE", "DELETE FROM", "UPDATE SET", "INSERT INTO", "CREATE TABLE",
    "ALTER TABLE",  "TRUNCATE",   "--",          "/*",         "*/",          "'",
    "\"",           ";",          "\\x",         "\\u"};

// Compared with the end of the lower-cased SQLite path, so "DATA.EXE" is refused just like
// "data.exe".
constexpr std::array<std::string_view, 6> kSuspiciousExtensions = {".exe", ".bat", ".cmd",
                                                                   ".sh",  ".py",  ".js"};

// The schemes a database type accepts, all lower-case, and the port that type usually listens on.
struct TypeRules {
  std::vector<std::string> schemes;
  int standardPort;  // 0: none
};

// Fills `rules` for a known type and returns false for anything else, leaving `rules` untouched.
// The type is compared exactly, so it must already be lower-case.
bool LookupType(std::string_view dbType, TypeRules& rules) {
  if (dbType == "mysql") {
    rules = {{"mysql"}, 3306};
  } else if (dbType == "postgres" || dbType == "postgresql") {
    rules = {{"postgres", "postgresql"}, 5432};
  } else if (dbType == "sqlite" || dbType == "sqlite3") {
    rules = {{"sqlite", "file"}, 0};
  } else if (dbType == "mssql" || dbType == "sqlserver") {
    rules = {{"sqlserver", "mssql"}, 1433};
  } else {
    return false;
  }
  return true;
}

bool IsSQLiteType(std::string_view dbType) { return dbType == "sqlite" || dbType == "sqlite3"; }

// True only for a non-empty host made of ASCII letters, digits, dots and hyphens. An IPv6 literal
// fails here, so only the ones in kLocalHosts get through.
bool HostNameChars(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// The first dangerous character of the type's list found in the URL. An
// "&" inside the query separates parameters and does not count there.
std::string_view FindDangerous(std::string_view url, std::string_view dbType) {
  // Without a "?" the whole URL counts as outside the query, and no fragment is set.
  std::string_view outsideQuery = url;
  std::string_view fragment;
  if (std::size_t q = url.find('?'); q != std::string_view::npos) {
    outsideQuery = url.substr(0, q);
    if (std::size_t hash = url.find('#', q); hash != std::string_view::npos) fragment = url.substr(hash);
  }
  for (std::string_view c : kCommonDangerous) {
    // Only "&" is looked for outside the query and in the fragment. Every other character is
    // looked for in the whole URL, query included.
    bool found = c == "&" ? (outsideQuery.find(c) != std::string_view::npos ||
                             fragment.find(c) != std::string_view::npos)
                          : url.find(c) != std::string_view::npos;
    if (found) return c;
  }
  if (dbType != "mysql") {
    for (std::string_view c : kBrackets) {
      if (url.find(c) != std::string_view::npos) return c;
    }
  }
  return {};
}

base::Error validatePostgresURL(const ParsedURL& url) {
  // An absent sslmode is accepted. Any value other than the four listed, such as "prefer", is
  // refused.
  std::string sslmode = url.QueryValue("sslmode");
  if (sslmode.empty() || sslmode == "disable" || sslmode == "require" || sslmode == "verify-ca" ||
      sslmode == "verify-full") {
    return {};
  }
  return base::Error::Format("invalid PostgreSQL sslmode: {}", sslmode);
}

base::Error validateMySQLURL(const ParsedURL& url) {
  // Each of these parameters is refused only when its value is exactly "true".
  for (std::string_view param : {"allowLoadLocalInfile", "allowAllFiles", "allowUrlInLocalInfile"}) {
    if (url.QueryValue(param) == "true") {
      return base::Error::Format("dangerous MySQL parameter '{}' set to true", param);
    }
  }
  return {};
}

base::Error validateMSSQLURL(const ParsedURL& url) {
  // encrypt may be absent, "true" or "false"; any other value is refused.
  std::string encrypt = url.QueryValue("encrypt");
  if (encrypt.empty() || encrypt == "true" || encrypt == "false") return {};
  return base::Error::Format("invalid SQL Server encrypt parameter: {}", encrypt);
}

base::Error validateSQLiteURL(const ParsedURL& url) {
  // "sqlite://" URLs carry the file in host and path, handed to the
  // connection unchanged; their opaque part (examined here) is empty.
  std::string path = url.scheme == "file"
                         ? (url.path.starts_with("/") ? url.path.substr(1) : url.path)
                         : url.opaque;
  // Only the forward-slash form "../" is refused here.
  if (path.find("../") != std::string::npos) {
    return base::Error::New("path traversal detected in SQLite database path");
  }
  std::string lower = base::ToLowerASCII(path);
  for (std::string_view ext : kSuspiciousExtensions) {
    if (lower.ends_with(ext)) return base::Error::Format("suspicious file extension in SQLite path: {}", ext);
  }
  return {};
}

}  // namespace

// Lower-cases the scheme before comparing, so "PostgreSQL" is accepted for postgres. An unknown
// type is refused before the scheme is looked at, and the error lists the accepted schemes
// separated by spaces.
base::Error validateURLScheme(std::string_view scheme, std::string_view dbType) {
  TypeRules rules;
  if (!LookupType(dbType, rules)) return base::Error::Format("unsupported database type: {}", dbType);
  std::string lower = base::ToLowerASCII(scheme);
  for (const std::string& s : rules.schemes) {
    if (s == lower) return {};
  }
  return base::Error::Format("invalid scheme '{}' for database type '{}', expected one of: [{}]", lower,
                             dbType, fmt::join(rules.schemes, " "));
}

base::Error validateHostname(std::string_view host) {
  // Length is checked first, so even a host longer than 253 characters that starts like a local
  // name is refused.
  if (host.size() > kMaxHostLength) {
    return base::Error::Format("hostname too long (max 253 characters): {}", host.size());
  }
  for (std::string_view local : kLocalHosts) {
    if (host == local) {
      log::ForComponent("parser")->Info("Local machine used in database connection", "host", host);
      return {};
    }
  }
  if (!HostNameChars(host)) return base::Error::Format("hostname contains invalid characters: {}", host);
  std::string upper = base::ToUpperASCII(host);
  for (std::string_view pattern : kSuspiciousHostPatterns) {
    if (upper.find(base::ToUpperASCII(pattern)) != std::string::npos) {
      return base::Error::Format("suspicious pattern '{}' found in hostname", pattern);
    }
  }
  return {};
}

base::Error validatePort(std::string_view port, std::string_view dbType) {
  std::int64_t n = 0;
  // from_chars must consume every character. "5432x" leaves `end` short and "" fails outright, so
  // both are reported as invalid; "0" or "70000" parse and then fail the range check.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    return base::Error::Format("invalid port number: {}", port);
  }
  if (n < 1 || n > 65535) return base::Error::Format("port number out of range (1-65535): {}", n);
  TypeRules rules;
  // For mysql, port "3307" is logged as non-standard against 3306. SQLite types have no standard
  // port, so nothing is logged for them.
  if (LookupType(dbType, rules) && rules.standardPort != 0 && n != rules.standardPort) {
    log::ForComponent("parser")->Info(
        fmt::format("Non-standard port {} for {} (standard: {})", n, dbType, rules.standardPort));
  }
  return {};
}

base::Error validateQueryParameters(std::string_view rawQuery) {
  if (rawQuery.empty()) return {};
  // The query is decoded before matching, and a query that fails to decode is refused as a whole.
  auto decoded = QueryUnescape(rawQuery);
  if (!decoded) return base::Error::Wrap(decoded.error(), "failed to decode query parameters");
  std::string upper = base::ToUpperASCII(*decoded);
  for (std::string_view pattern : kInjectionPatterns) {
    if (upper.find(base::ToUpperASCII(pattern)) != std::string::npos) {
      return base::Error::Format("SQL injection pattern '{}' detected in query parameters", pattern);
    }
  }
  return {};
}

std::string convertMySQLTcpFormat(std::string_view url) {
  // Example: "user:pw@tcp(db:3306)/app" has "tcp(" at index 8, giving "user:pw@db:3306/app". Only
  // the first "tcp(" is rewritten, and a URL without it or without a later ")" is returned
  // unchanged.
  std::size_t open = url.find("tcp(");
  if (open == std::string_view::npos) return std::string(url);
  std::size_t close = url.find(')', open + 4);
  if (close == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, open));
  out += url.substr(open + 4, close - open - 4);
  out += url.substr(close + 1);
  return out;
}

base::Error validateDatabaseSpecificURL(const ParsedURL& url, std::string_view dbType) {
  // Unlisted types get no extra check here; validateDatabaseURL has already refused them in
  // validateURLScheme.
  if (dbType == "postgres" || dbType == "postgresql") return validatePostgresURL(url);
  if (dbType == "mysql") return validateMySQLURL(url);
  if (IsSQLiteType(dbType)) return validateSQLiteURL(url);
  if (dbType == "mssql" || dbType == "sqlserver") return validateMSSQLURL(url);
  return {};
}

base::Error validateDatabaseURL(std::string_view url, std::string_view dbType) {
  if (url.empty()) return base::Error::New("database URL cannot be empty");
  if (url.size() > kMaxURLLength) {
    return base::Error::Format("database URL too long (max 4096 characters): {}", url.size());
  }
  // An exact ":memory:", or a plain path without "://", skips URL parsing. Such a path only has to
  // avoid the common dangerous characters, so brackets are allowed in it.
  if (IsSQLiteType(dbType)) {
    if (url == ":memory:") return {};
    if (url.find("://") == std::string_view::npos) {
      for (std::string_view c : kCommonDangerous) {
        if (url.find(c) != std::string_view::npos) {
          return base::Error::New("dangerous characters found in SQLite file path");
        }
      }
      return {};
    }
  }
  std::string parseForm(url);
  // Only the string handed to ParseURL is rewritten; the dangerous-character check below still
  // reads the original URL.
  if (dbType == "mysql" && url.find("tcp(") != std::string_view::npos) {
    parseForm = convertMySQLTcpFormat(url);
  } else if (IsSQLiteType(dbType) && url.ends_with(":memory:")) {
    parseForm.replace(parseForm.find(":memory:"), 8, "memory");
  }
  auto parsed = ParseURL(parseForm);
  if (!parsed) return base::Error::Wrap(parsed.error(), "invalid URL format");
  // The scheme is checked before the characters, so a wrong scheme is reported even when the URL
  // also holds a refused character.
  if (auto err = validateURLScheme(parsed->scheme, dbType)) return err;
  if (std::string_view c = FindDangerous(url, dbType); !c.empty()) {
    return base::Error::Format("dangerous character '{}' found in database URL", c);
  }
  // Host and port are checked only when the parsed URL has them, so a file URL without a host
  // skips the hostname check.
  if (!parsed->host.empty()) {
    if (auto err = validateHostname(parsed->host)) return base::Error::Wrap(err, "invalid hostname");
  }
  if (!parsed->port.empty()) {
    if (auto err = validatePort(parsed->port, dbType)) return base::Error::Wrap(err, "invalid port");
  }
  if (auto err = validateQueryParameters(parsed->rawQuery)) {
    return base::Error::Wrap(err, "suspicious query parameters");
  }
  // The last step; its result is returned as is, without a wrapping message.
  return validateDatabaseSpecificURL(*parsed, dbType);
}

}  // namespace quodra::cli::governance
