/*
 * Answers and parses SQL-like token lists for a plug-in's dialect without contacting the plug-in.
 * Each token is turned into text by tokenToString and matched exactly against fixed keyword
 * tables. StubDialectParser scans forward from a start index and returns a value map plus the
 * index just past what it consumed. RPCDialectParserAdapter picks per-dialect statement and type
 * tables by name for its CanParse checks and hands every parse to its StubDialectParser. Failures
 * carry the start position and a message, and none of these types keeps state between calls.
 */
#include "rpc/dialect_parser.h"

#include <algorithm>
#include <span>
#include <string_view>

#include "base/format.h"

namespace quodra::rpc {

namespace {

using provider::ParseFailure;
using provider::ParseResult;
using Table = std::span<const std::string_view>;

// Linear scan with exact, case-sensitive comparison, so "select" does not match "SELECT".
bool InTable(Table table, std::string_view text) {
  return std::find(table.begin(), table.end(), text) != table.end();
}

// Generic statement keywords, used by StubDialectParser and by the adapter whenever no dialect
// tables apply.
constexpr std::string_view kStatementKeywords[] = {"SELECT", "INSERT",  "UPDATE", "DELETE",
                                                   "CREATE", "DROP",    "ALTER",  "TRUNCATE",
                                                   "WITH",   "EXPLAIN", "ANALYZE"};

constexpr std::string_view kDataTypes[] = {
    "INT",     "INTEGER", "BIGINT", "SMALLINT", "VARCHAR", "CHAR",      "TEXT",      "LONGTEXT",
    "DECIMAL", "NUMERIC", "FLOAT",  "DOUBLE",   "DATE",    "TIME",      "TIMESTAMP", "DATETIME",
    "BOOLEAN", "BOOL",    "JSON",   "JSONB",    "BINARY",  "VARBINARY", "BLOB"};

constexpr std::string_view kFunctions[] = {
    "COUNT", "SUM", "AVG", "MIN", "MAX", "UPPER", "LOWER", "LENGTH", "SUBSTR", "NOW",
    "CURRENT_TIMESTAMP", "COALESCE", "CASE"};

// At nesting depth 0 these end an expression without being consumed, so the caller's next position
// lands on, for example, the "FROM" after a select list.
constexpr std::string_view kStatementBoundaries[] = {";",     "WHERE",  "FROM",  "JOIN", "ORDER",
                                                     "GROUP", "HAVING", "LIMIT", "UNION"};

// At depth 0 these end an expression and are consumed as its last token.
constexpr std::string_view kExpressionBoundaries[] = {",", "AND", "OR"};

// The statement keywords of each dialect (complete: the generic table is not
// consulted) and the data types it adds of its own (every dialect but SQLite
// also accepts the generic ones).
constexpr std::string_view kPostgresStatements[] = {
    "SELECT", "INSERT", "UPDATE",  "DELETE",  "CREATE",  "DROP", "ALTER",  "TRUNCATE",
    "COPY",   "VACUUM", "ANALYZE", "REINDEX", "CLUSTER", "LOCK", "LISTEN", "NOTIFY"};
constexpr std::string_view kPostgresTypes[] = {
    "SERIAL",  "BIGSERIAL", "SMALLSERIAL", "JSONB",    "UUID",  "INET", "CIDR",
    "MACADDR", "TSQUERY",   "TSVECTOR",    "INTERVAL", "BYTEA", "BIT",  "VARBIT"};
constexpr std::string_view kMySQLStatements[] = {
    "SELECT", "INSERT",   "UPDATE", "DELETE",  "CREATE",   "DROP",   "ALTER", "TRUNCATE",
    "SHOW",   "DESCRIBE", "DESC",   "EXPLAIN", "OPTIMIZE", "REPAIR", "CHECK", "ANALYZE"};
constexpr std::string_view kMySQLTypes[] = {
    "TINYINT",    "MEDIUMINT", "YEAR", "TINYTEXT", "MEDIUMTEXT", "LONGTEXT", "TINYBLOB",
    "MEDIUMBLOB", "LONGBLOB",  "ENUM", "SET",      "GEOMETRY",   "POINT"};
constexpr std::string_view kSQLServerStatements[] = {
    "SELECT", "INSERT",  "UPDATE", "DELETE",  "CREATE", "DROP",  "ALTER",  "TRUNCATE",
    "EXEC",   "EXECUTE", "PRINT",  "DECLARE", "IF",     "WHILE", "RETURN", "THROW"};
constexpr std::string_view kSQLServerTypes[] = {
    "UNIQUEIDENTIFIER", "MONEY",     "SMALLMONEY", "NCHAR", "NVARCHAR", "NTEXT", "IMAGE", "XML",
    "HIERARCHYID",      "GEOGRAPHY", "GEOMETRY"};
constexpr std::string_view kSQLiteStatements[] = {
    "SELECT", "INSERT", "UPDATE",  "DELETE",  "CREATE",  "DROP",  "ALTER",  "ATTACH",  "DETACH",
    "PRAGMA", "VACUUM", "ANALYZE", "REINDEX", "EXPLAIN", "BEGIN", "COMMIT", "ROLLBACK"};
constexpr std::string_view kSQLiteTypes[] = {"NULL", "INTEGER", "REAL", "TEXT",    "BLOB",
                                             "INT",  "VARCHAR", "CHAR", "DATETIME"};

// ownDataTypes is checked first; genericDataTypes says whether kDataTypes is consulted after it,
// and it is false only for SQLite.
struct DialectTables {
  Table statements;
  Table ownDataTypes;
  bool genericDataTypes;
};

// The tables of the dialect `info` names; nullopt when it names none.
std::optional<DialectTables> TablesFor(const std::optional<DialectParserInfo>& info) {
  if (!info) return std::nullopt;
  // Names are compared exactly, so "Postgres" or "PostgreSQL" select no tables, and the adapter
  // then answers as its fallback does.
  const std::string& name = info->SupportedDialect;
  if (name == "postgres" || name == "postgresql") {
    return DialectTables{kPostgresStatements, kPostgresTypes, true};
  }
  if (name == "mysql") return DialectTables{kMySQLStatements, kMySQLTypes, true};
  if (name == "mssql" || name == "sqlserver") {
    return DialectTables{kSQLServerStatements, kSQLServerTypes, true};
  }
  if (name == "sqlite") return DialectTables{kSQLiteStatements, kSQLiteTypes, false};
  return std::nullopt;
}

bool IsASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A literal is a quoted or digit-led token or exactly NULL, TRUE or FALSE; "-1" and "null" do not
// qualify.
bool isLiteral(std::string_view text) {
  if (!text.empty()) {
    char c = text.front();
    if (c == '\'' || c == '"' || (c >= '0' && c <= '9')) return true;
  }
  return text == "NULL" || text == "TRUE" || text == "FALSE";
}

bool isFunction(std::string_view text) { return InTable(kFunctions, text); }

bool isIdentifier(std::string_view text) {
  return !text.empty() && (IsASCIILetter(text.front()) || text.front() == '_');
}

bool isStatementBoundary(std::string_view text) { return InTable(kStatementBoundaries, text); }

bool isExpressionBoundary(std::string_view text) { return InTable(kExpressionBoundaries, text); }

// The order settles overlaps: a function name is never an identifier, and "NULL" is a literal
// though it starts with a letter. For example, "COUNT" gives "function", "'a'" gives "literal",
// "x" gives "identifier" and "(" gives "complex".
std::string getExpressionType(std::string_view text) {
  if (isFunction(text)) return "function";
  if (isLiteral(text)) return "literal";
  if (isIdentifier(text)) return "identifier";
  return "complex";
}

// True when `start` does not index a token of `tokens`; negative positions
// count as past the end rather than reading out of bounds.
bool OutOfRange(const std::vector<base::Value>& tokens, std::int64_t start) {
  // Testing start < 0 first keeps the unsigned cast from comparing a negative position against
  // size(). For an empty list every start is out of range.
  return start < 0 || static_cast<std::uint64_t>(start) >= tokens.size();
}

base::Error UnexpectedEnd() { return base::Error::New("unexpected end of tokens"); }

// The text of the token a parse starts with; fails when `start` is outside
// the list or that text is empty ("invalid <what> at position <start>").
base::Result<std::string> FirstToken(const std::vector<base::Value>& tokens, std::int64_t start,
                                     std::string_view what) {
  if (OutOfRange(tokens, start)) return UnexpectedEnd();
  std::string text = tokenToString(tokens[start]);
  // This fails only when the converted text is empty, such as the text token ""; a start of 2 over
  // two tokens has already failed above with "unexpected end of tokens".
  if (text.empty()) return base::Error::Format("invalid {} at position {}", what, start);
  return text;
}

base::Value TextList(const std::vector<std::string>& texts) {
  base::Value::List list;
  list.reserve(texts.size());
  for (const auto& t : texts) list.emplace_back(t);
  return base::Value(std::move(list));
}

// Builds a two-key map; the three ToValue methods share it and differ only in the key names they
// pass.
base::Value Record(std::string_view nameKey, const std::string& name, std::string_view listKey,
                   const std::vector<std::string>& list) {
  base::Value::Map m;
  m.emplace(std::string(nameKey), base::Value(name));
  m.emplace(std::string(listKey), TextList(list));
  return base::Value(std::move(m));
}

}  // namespace

base::Value SQLStatement::ToValue() const { return Record("type", Type, "tokens", Tokens); }
base::Value SQLExpression::ToValue() const { return Record("type", Type, "tokens", Tokens); }
base::Value SQLDataType::ToValue() const {
  return Record("base_type", BaseType, "parameters", Parameters);
}

// Text tokens are returned as they are, with no trimming or case change; other kinds go through
// base::FormatValue and are matched as that text.
std::string tokenToString(const base::Value& token) {
  if (token.is_string()) return token.as_string();
  return base::FormatValue(token);
}

// The context is ignored; the answer comes from the generic table alone.
bool StubDialectParser::CanParseStatement(const base::Value& token, const base::Value&) {
  std::string text = tokenToString(token);
  return !text.empty() && InTable(kStatementKeywords, text);
}

bool StubDialectParser::CanParseDataType(const base::Value& token, const base::Value&) {
  std::string text = tokenToString(token);
  return !text.empty() && InTable(kDataTypes, text);
}

bool StubDialectParser::CanParseExpression(const base::Value& token, const base::Value&) {
  std::string text = tokenToString(token);
  if (text.empty()) return false;
  // "(" is accepted so a parenthesised expression can start with it; ParseExpression then
  // classifies it as "complex".
  return isLiteral(text) || isFunction(text) || isIdentifier(text) || text == "(";
}

ParseResult StubDialectParser::ParseStatement(const std::vector<base::Value>& tokens,
                                              std::int64_t start) {
  auto first = FirstToken(tokens, start, "token");
  if (!first.ok()) return ParseFailure(start, first.error());
  // The first token is both the Type and the first entry of Tokens, because pos begins at start
  // rather than start+1.
  SQLStatement stmt{*first, {}};
  std::size_t pos = static_cast<std::size_t>(start);
  // Trace: ["SELECT","a",";","x"] from 0 gives Tokens ["SELECT","a"] and next position 3, just
  // past the ";". Without a ";" the rest of the list is taken and the next position is size().
  while (pos < tokens.size()) {
    std::string text = tokenToString(tokens[pos++]);
    if (text == ";") break;
    stmt.Tokens.push_back(std::move(text));
  }
  return ParseResult{stmt.ToValue(), static_cast<std::int64_t>(pos), {}};
}

ParseResult StubDialectParser::ParseDataType(const std::vector<base::Value>& tokens,
                                             std::int64_t start) {
  auto first = FirstToken(tokens, start, "data type token");
  if (!first.ok()) return ParseFailure(start, first.error());
  SQLDataType type{*first, {}};
  // Parameters begin after the base type; if the next token is not "(", only the base type is
  // consumed: ["INT","x"] from 0 gives next position 1.
  std::size_t pos = static_cast<std::size_t>(start) + 1;
  if (pos < tokens.size() && tokenToString(tokens[pos]) == "(") {
    ++pos;
    // Trace: ["DECIMAL","(","10",",","2",")"] gives Parameters ["10","2"] and next position 6.
    // With no ")", parameters run to the end of the list.
    while (pos < tokens.size()) {
      std::string text = tokenToString(tokens[pos++]);
      if (text == ")") break;
      // Only the exact tokens "," and " " are dropped; tokens holding other whitespace are kept as
      // parameters.
      if (text == "," || text == " ") continue;
      type.Parameters.push_back(std::move(text));
    }
  }
  return ParseResult{type.ToValue(), static_cast<std::int64_t>(pos), {}};
}

ParseResult StubDialectParser::ParseExpression(const std::vector<base::Value>& tokens,
                                               std::int64_t start) {
  auto first = FirstToken(tokens, start, "expression token");
  if (!first.ok()) return ParseFailure(start, first.error());
  SQLExpression expr{getExpressionType(*first), {}};
  // Signed, so an extra ")" takes it to -1 and stops the scan.
  std::int64_t depth = 0;
  std::size_t pos = static_cast<std::size_t>(start);
  while (pos < tokens.size()) {
    std::string text = tokenToString(tokens[pos]);
    if (text == "(") {
      ++depth;
    } else if (text == ")") {
      // The unmatched ")" is not consumed; pos stays on it so an enclosing parse can match it.
      if (--depth < 0) break;
    } else if (depth == 0 && isStatementBoundary(text)) {
      break;
    }
    ++pos;
    // Decided before text is moved away, so a depth-0 ",", "AND" or "OR" is stored and then ends
    // the expression. Trace: ["COUNT","(","x",")",",","y"] from 0 gives type "function", Tokens
    // COUNT ( x ) , and next position 5.
    bool endsExpression = depth == 0 && isExpressionBoundary(text);
    expr.Tokens.push_back(std::move(text));
    if (endsExpression) break;
  }
  return ParseResult{expr.ToValue(), static_cast<std::int64_t>(pos), {}};
}

bool RPCDialectParserAdapter::CanParseStatement(const base::Value& token,
                                                const base::Value& context) {
  std::string text = tokenToString(token);
  if (text.empty()) return false;
  // The tables are looked up from info on every call; nothing is cached.
  auto tables = TablesFor(info);
  if (!tables) return fallback.CanParseStatement(token, context);
  // The dialect list replaces the generic one, so "WITH" is accepted for no named dialect, since
  // none of their tables contain it.
  return InTable(tables->statements, text);
}

bool RPCDialectParserAdapter::CanParseDataType(const base::Value& token,
                                               const base::Value& context) {
  std::string text = tokenToString(token);
  if (text.empty()) return false;
  auto tables = TablesFor(info);
  if (!tables) return fallback.CanParseDataType(token, context);
  if (InTable(tables->ownDataTypes, text)) return true;
  // For example, "mysql" accepts "VARCHAR" through the generic table, while "sqlite" accepts
  // "VARCHAR" only because its own table lists it, and it rejects "BIGINT".
  return tables->genericDataTypes && InTable(kDataTypes, text);
}

bool RPCDialectParserAdapter::CanParseExpression(const base::Value& token,
                                                 const base::Value& context) {
  return fallback.CanParseExpression(token, context);
}

ParseResult RPCDialectParserAdapter::ParseDataType(const std::vector<base::Value>& tokens,
                                                   std::int64_t start) {
  // Rejects a start outside the list before delegating; for an in-range start, the fallback's
  // result is returned unchanged.
  if (OutOfRange(tokens, start)) return ParseFailure(start, UnexpectedEnd());
  return fallback.ParseDataType(tokens, start);
}

ParseResult RPCDialectParserAdapter::ParseExpression(const std::vector<base::Value>& tokens,
                                                     std::int64_t start) {
  // No range check here; the fallback's own first-token check reports an out-of-range start with
  // the same message.
  return fallback.ParseExpression(tokens, start);
}

ParseResult RPCDialectParserAdapter::ParseStatement(const std::vector<base::Value>& tokens,
                                                    std::int64_t start) {
  if (OutOfRange(tokens, start)) return ParseFailure(start, UnexpectedEnd());
  return fallback.ParseStatement(tokens, start);
}

std::shared_ptr<RPCDialectParserAdapter> NewRPCDialectParserAdapter(
    std::optional<DialectParserInfo> info) {
  // Each adapter gets its own StubDialectParser; the parser holds no state, so there is nothing to
  // share.
  return std::make_shared<RPCDialectParserAdapter>(std::move(info), StubDialectParser{});
}

}  // namespace quodra::rpc
