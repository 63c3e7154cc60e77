/*
 * Builds one catalogue query for an object and sends it through the provider's "query" function as
 * the JSON map {"query": sql}, then reads the first cell of the first row of the answer. The query
 * is SQLite's or PostgreSQL's according to the dialect. SQLiteQuery and PostgresQuery each choose
 * their query by the object's Kind, and look up any kind they do not name as a table. Names enter
 * the SQL only as literals, and the catalogue text is compared as returned. An answer with no rows
 * means the object is absent.
 */
#include "plan/object_probe.h"

#include <fmt/format.h>

#include "base/json.h"
#include "plan/ddl.h"
#include "plan/plan.h"

namespace quodra::plan {

namespace {

bool HasNul(const ObjectRef& o) {
  for (const std::string* s : {&o.Schema, &o.Table, &o.Name}) {
    if (s->find('\0') != std::string::npos) return true;
  }
  return false;
}

// An E'' literal: quotes and backslashes doubled, read the same whatever
// standard_conforming_strings says.
std::string PostgresLiteral(std::string_view text) {
  std::string out = "E'";
  for (char c : text) {
    // Each quote or backslash is written twice, e.g. it's becomes E'it''s' and a\b becomes
    // E'a\\b'.
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  out += '\'';
  return out;
}

// The name PostgreSQL's catalogue holds for `name` as the DDL writes it:
// a name written bare is folded to lower case, a quoted one kept.
std::string PostgresCatalogName(std::string_view name) {
  // Whether QuoteIdentifier adds quotes decides the folding. When it leaves the name bare, only
  // ASCII A–Z are lowered, e.g. a bare ABC becomes abc; other bytes are kept.
  if (!QuoteIdentifier(name).starts_with('"')) {
    std::string lower(name);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
  }
  return std::string(name);
}

std::string SQLiteQuery(const ObjectRef& o) {
  if (o.Kind == kResourceColumn) {
    // Type, not-null flag, default and primary-key position are joined with spaces, so a change to
    // any one changes the text. COLLATE NOCASE matches the column name without regard to case.
    return fmt::format(
        "SELECT coalesce(type, '') || ' ' || \"notnull\" || ' ' || coalesce(dflt_value, '') || ' ' "
        "|| pk FROM pragma_table_info({}) WHERE name = {} COLLATE NOCASE",
        QuoteLiteral(o.Table), QuoteLiteral(o.Name));
  }
  // Any kind other than view, index or column, including an unknown one, is looked up as a table.
  const char* type = o.Kind == kResourceView ? "view" : o.Kind == kResourceIndex ? "index" : "table";
  return fmt::format(
      "SELECT coalesce(sql, '') FROM sqlite_master WHERE type = '{}' AND name = {} COLLATE NOCASE",
      type, QuoteLiteral(o.Name));
}

// Each column as "name type not-null default", in order.
constexpr char kPostgresColumns[] =
    "a.attname || ' ' || format_type(a.atttypid, a.atttypmod) || ' ' || a.attnotnull || ' ' || "
    "coalesce(pg_get_expr(d.adbin, d.adrelid), '')";
constexpr char kPostgresColumnsFrom[] =
    "FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
    "WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped";

std::string PostgresQuery(const ObjectRef& o) {
  // An empty schema defers to the session's current_schema(); otherwise the folded schema name
  // goes in as a literal.
  const std::string schema =
      o.Schema.empty() ? "current_schema()" : PostgresLiteral(PostgresCatalogName(o.Schema));
  const std::string where = fmt::format(
      "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = {} AND "
      "c.relname = {}",
      schema, PostgresLiteral(PostgresCatalogName(o.Name)));
  // Only ordinary and partitioned tables (relkind r or p) are searched, and dropped or system
  // columns (attnum <= 0) are excluded.
  if (o.Kind == kResourceColumn) {
    return fmt::format(
        "SELECT {} FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace JOIN pg_attribute "
        "a ON a.attrelid = c.oid LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = "
        "a.attnum WHERE n.nspname = {} AND c.relname = {} AND c.relkind IN ('r', 'p') AND a.attnum "
        "> 0 AND NOT a.attisdropped AND a.attname = {}",
        kPostgresColumns, schema, PostgresLiteral(PostgresCatalogName(o.Table)),
        PostgresLiteral(PostgresCatalogName(o.Name)));
  }
  if (o.Kind == kResourceView) {
    return fmt::format("SELECT pg_get_viewdef(c.oid) {} AND c.relkind = 'v'", where);
  }
  if (o.Kind == kResourceIndex) {
    return fmt::format("SELECT pg_get_indexdef(c.oid) {} AND c.relkind IN ('i', 'I')", where);
  }
  // A table's text is its live columns joined by ", " in attnum order. When the table has none,
  // the subquery gives NULL and coalesce turns it into an empty string, so an existing table still
  // returns one row.
  return fmt::format("SELECT coalesce((SELECT string_agg({}, ', ' ORDER BY a.attnum) {}), '') {} "
                     "AND c.relkind IN ('r', 'p')",
                     kPostgresColumns, kPostgresColumnsFrom, where);
}

}  // namespace

base::Result<std::optional<std::string>> ProbeObject(const base::Context& ctx,
                                                     rpc::UniversalProvider& provider,
                                                     std::string_view dialect,
                                                     const ObjectRef& object) {
  if (HasNul(object)) return base::Error::New("object name holds a NUL byte");
  // Any dialect other than exactly "sqlite" is sent PostgreSQL's query.
  const std::string sql = dialect == "sqlite" ? SQLiteQuery(object) : PostgresQuery(object);
  const base::Value input(base::Value::Map{{"query", base::Value(sql)}});
  QUODRA_ASSIGN_OR_RETURN(std::string reply, provider.CallFunction(ctx, "query", base::WriteJSON(input)));
  auto answer = base::ParseJSON(reply);
  if (!answer.ok()) return base::Error::Wrap(answer.error(), "unreadable query answer");
  const base::Value* rows = answer->Find("rows");
  if (rows == nullptr || !rows->is_list()) return base::Error::New("query answer holds no rows");
  // No row means the object does not exist (nullopt), which is kept apart from an existing object
  // whose text is empty.
  if (rows->as_list().empty()) return std::optional<std::string>();
  const base::Value& row = rows->as_list().front();
  if (!row.is_list() || row.as_list().empty()) return base::Error::New("query answer holds an empty row");
  const base::Value& cell = row.as_list().front();
  // A cell that is not a string, such as JSON null, reads as an empty text, and the object still
  // counts as existing.
  return std::optional<std::string>(cell.is_string() ? cell.as_string() : std::string());
}

}  // namespace quodra::plan
