/*
 * Builds the text of each create, drop and alter statement the planners emit, as plain strings.
 * Identifiers go through QuoteIdentifier, which leaves a plain non-reserved name bare and
 * double-quotes any other, and QualifiedName adds the schema when there is one. Data types,
 * defaults, queries, predicates and routine definitions are pasted in verbatim. Routines and
 * aggregates with a stored Definition are emitted from it, otherwise from a generated placeholder.
 */
#include "plan/ddl.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "base/strings.h"

namespace quodra::plan {

namespace {

// Reserved key words of PostgreSQL (also reserved or special in the other
// SQL dialects the tool plans for), in upper case and sorted.
constexpr std::string_view kReservedWords[] = {"ALL",
                                               "ANALYSE",
                                               "ANALYZE",
                                               "AND",
                                               "ANY",
                                               "ARRAY",
                                               "AS",
                                               "ASC",
                                               "ASYMMETRIC",
                                               "AUTHORIZATION",
                                               "BINARY",
                                               "BOTH",
                                               "CASE",
                                               "CAST",
                                               "CHECK",
                                               "COLLATE",
                                               "COLLATION",
                                               "COLUMN",
                                               "CONCURRENTLY",
                                               "CONSTRAINT",
                                               "CREATE",
                                               "CROSS",
                                               "CURRENT_CATALOG",
                                               "CURRENT_DATE",
                                               "CURRENT_ROLE",
                                               "CURRENT_SCHEMA",
                                               "CURRENT_TIME",
                                               "CURRENT_TIMESTAMP",
                                               "CURRENT_USER",
                                               "DEFAULT",
                                               "DEFERRABLE",
                                               "DESC",
                                               "DISTINCT",
                                               "DO",
                                               "ELSE",
                                               "END",
                                               "EXCEPT",
                                               "FALSE",
                                               "FETCH",
                                               "FOR",
                                               "FOREIGN",
                                               "FREEZE",
                                               "FROM",
                                               "FULL",
                                               "GRANT",
                                               "GROUP",
                                               "HAVING",
                                               "ILIKE",
                                               "IN",
                                               "INITIALLY",
                                               "INNER",
                                               "INTERSECT",
                                               "INTO",
                                               "IS",
                                               "ISNULL",
                                               "JOIN",
                                               "LATERAL",
                                               "LEADING",
                                               "LEFT",
                                               "LIKE",
                                               "LIMIT",
                                               "LOCALTIME",
                                               "LOCALTIMESTAMP",
                                               "NATURAL",
                                               "NOT",
                                               "NOTNULL",
                                               "NULL",
                                               "OFFSET",
                                               "ON",
                                               "ONLY",
                                               "OR",
                                               "ORDER",
                                               "OUTER",
                                               "OVERLAPS",
                                               "PLACING",
                                               "PRIMARY",
                                               "REFERENCES",
                                               "RETURNING",
                                               "RIGHT",
                                               "SELECT",
                                               "SESSION_USER",
                                               "SIMILAR",
                                               "SOME",
                                               "SYMMETRIC",
                                               "SYSTEM_USER",
                                               "TABLE",
                                               "TABLESAMPLE",
                                               "THEN",
                                               "TO",
                                               "TRAILING",
                                               "TRUE",
                                               "UNION",
                                               "UNIQUE",
                                               "USER",
                                               "USING",
                                               "VARIADIC",
                                               "VERBOSE",
                                               "WHEN",
                                               "WHERE",
                                               "WINDOW",
                                               "WITH"};

// True when the name, in any letter case, is in kReservedWords; QuoteIdentifier then quotes it
// although it is plain, so order is written "order".
bool IsReserved(std::string_view name) {
  const std::string upper = base::ToUpperASCII(name);
  // binary_search only works while kReservedWords stays in ascending byte order, so an entry added
  // out of place can hide other words. The name is upper-cased first to match the table's entries.
  return std::binary_search(std::begin(kReservedWords), std::end(kReservedWords),
                            std::string_view(upper));
}

// Replaces the first occurrence of `from` in `text` by `to`.
std::string ReplaceFirst(std::string text, std::string_view from, std::string_view to) {
  // The search is exact and case-sensitive; when `from` does not occur, the text comes back
  // unchanged.
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string Language(const std::string& language) {
  // An empty language falls back to plpgsql; the language is written as an identifier, so plpgsql
  // or sql stays bare.
  return QuoteIdentifier(language.empty() ? "plpgsql" : language);
}

// Builds a parameterless routine whose body holds only a comment, for a record with no Definition;
// `verb` lets the create and replace paths share it.
std::string PlaceholderProcedure(std::string_view verb, std::string_view name,
                                 const ProcedureState& p) {
  return fmt::format(
      "{} {}() AS $$\nBEGIN\n    -- Procedure body placeholder\nEND;\n$$ LANGUAGE {}", verb,
      QualifiedName(p.Schema, name), Language(p.Language));
}

std::string PlaceholderFunction(std::string_view verb, std::string_view name,
                                const FunctionState& f) {
  return fmt::format(
      "{} {}() RETURNS {} AS $$\nBEGIN\n    -- Function body placeholder\n    RETURN NULL;\n"
      "END;\n$$ LANGUAGE {}",
      verb, QualifiedName(f.Schema, name), f.ReturnType, Language(f.Language));
}

std::string AlterTable(std::string_view schema, std::string_view table) {
  return "ALTER TABLE " + QualifiedName(schema, table);
}

}  // namespace

// Only ASCII letters, digits and underscore count, with no leading digit: "user_1" and "_x" are
// plain; "", "1a", "a-b" and names with non-ASCII bytes are not.
bool IsPlainName(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

std::string QuoteIdentifier(std::string_view name) {
  // A plain, non-reserved name is returned bare; any other is wrapped in double quotes, so my"col
  // becomes "my""col" and an empty name becomes "".
  if (IsPlainName(name) && !IsReserved(name)) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    // Doubling an embedded double quote keeps it inside the identifier instead of closing it.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string QualifiedName(std::string_view schema, std::string_view name) {
  // With schema "public" and name "user" the result is public."user", since user is reserved.
  if (schema.empty()) return QuoteIdentifier(name);
  return QuoteIdentifier(schema) + "." + QuoteIdentifier(name);
}

std::string QuoteLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Embedded single quotes are doubled, so O'Brien becomes 'O''Brien'; no other character is
    // changed.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string ColumnDefinition(const ColumnState& c) {
  return QuoteIdentifier(c.Name) + " " + ColumnAttributes(c);
}

std::string ColumnAttributes(const ColumnState& c) {
  // DataType is written unquoted as given. A non-nullable integer primary key with default 1 gives
  // "integer NOT NULL DEFAULT 1 PRIMARY KEY".
  std::string out = c.DataType;
  if (!c.Nullable) out += " NOT NULL";
  // EffectiveDefault treats an empty DefaultValue like an absent one, so "" writes no DEFAULT
  // clause.
  if (const auto d = EffectiveDefault(c)) out += " DEFAULT " + *d;
  // PRIMARY KEY wins when both flags are set, since it already implies uniqueness.
  if (c.IsPrimaryKey) {
    out += " PRIMARY KEY";
  } else if (c.IsUnique) {
    out += " UNIQUE";
  }
  return out;
}

std::string CreateTableSQL(std::string_view name, const TableState& table) {
  // Pointers into table.Columns avoid copying each ColumnState; the table is not modified while
  // they are used.
  std::vector<const ColumnState*> columns;
  columns.reserve(table.Columns.size());
  for (const auto& [key, column] : table.Columns) columns.push_back(&column);
  // Declaration order; std::map already gives name order among equal positions.
  std::stable_sort(columns.begin(), columns.end(), [](const ColumnState* a, const ColumnState* b) {
    // Positions 2, 1 and 1 on columns a, b and c give b, c, a: stable_sort keeps the map's name
    // order for ties. Columns left at Position 0 come first.
    return a->Position < b->Position;
  });
  std::vector<std::string> definitions;
  definitions.reserve(columns.size());
  for (const ColumnState* c : columns) definitions.push_back("    " + ColumnDefinition(*c));
  // Each definition is indented four spaces and separated by a comma and newline; a table without
  // columns yields an empty list.
  return fmt::format("CREATE TABLE {} (\n{}\n)", QualifiedName(table.Schema, name),
                     base::Join(definitions, ",\n"));
}

std::string DropTableSQL(std::string_view schema, std::string_view name, bool ifExists) {
  return (ifExists ? "DROP TABLE IF EXISTS " : "DROP TABLE ") + QualifiedName(schema, name);
}

std::string AddColumnSQL(std::string_view schema, std::string_view table,
                         const ColumnState& column) {
  return AlterTable(schema, table) + " ADD COLUMN " + ColumnDefinition(column);
}

std::string DropColumnSQL(std::string_view schema, std::string_view table, std::string_view column,
                          bool ifExists) {
  return AlterTable(schema, table) + (ifExists ? " DROP COLUMN IF EXISTS " : " DROP COLUMN ") +
         QuoteIdentifier(column);
}

std::vector<std::string> AlterColumnSQL(std::string_view schema, std::string_view table,
                                        const ColumnState& to, const ColumnState& from) {
  // The column is named from `to` and from.Name is never read, so both records must describe the
  // same column.
  const std::string prefix =
      AlterTable(schema, table) + " ALTER COLUMN " + QuoteIdentifier(to.Name);
  std::vector<std::string> out;
  // Types are compared as exact strings, so varchar(50) against VARCHAR(50) emits a TYPE
  // statement.
  if (to.DataType != from.DataType) out.push_back(prefix + " TYPE " + to.DataType);
  if (to.Nullable != from.Nullable) {
    // Nullable in `to` means the NOT NULL constraint is removed; otherwise it is added.
    out.push_back(prefix + (to.Nullable ? " DROP NOT NULL" : " SET NOT NULL"));
  }
  const auto toDefault = EffectiveDefault(to);
  // Absent and "" count as equal here: from "0" to absent emits DROP DEFAULT, from "" to "now()"
  // emits SET DEFAULT now().
  if (toDefault != EffectiveDefault(from)) {
    if (toDefault) {
      out.push_back(prefix + " SET DEFAULT " + *toDefault);
    } else {
      out.push_back(prefix + " DROP DEFAULT");
    }
  }
  return out;
}

std::string CreateViewSQL(std::string_view name, const ViewState& view) {
  // The query is appended after AS exactly as stored; ValidateDatabaseState rejects an empty
  // Definition in a desired state.
  return fmt::format("CREATE VIEW {} AS {}", QualifiedName(view.Schema, name), view.Definition);
}

std::string DropViewSQL(std::string_view schema, std::string_view name, bool ifExists) {
  return (ifExists ? "DROP VIEW IF EXISTS " : "DROP VIEW ") + QualifiedName(schema, name);
}

std::string CreateMaterializedViewSQL(std::string_view name, const MaterializedViewState& v) {
  std::string out = "CREATE MATERIALIZED VIEW " + QualifiedName(v.Schema, name);
  // StorageParams is a std::map, so parameters come out in key order as unquoted key=value:
  // fillfactor 70 gives " WITH (fillfactor=70)".
  if (!v.StorageParams.empty()) {
    std::vector<std::string> params;
    for (const auto& [key, value] : v.StorageParams) params.push_back(key + "=" + value);
    out += " WITH (" + base::Join(params, ", ") + ")";
  }
  // Tablespace is an identifier and is quoted when needed; an empty one leaves the clause out.
  if (!v.Tablespace.empty()) out += " TABLESPACE " + QuoteIdentifier(v.Tablespace);
  out += " AS " + v.Definition;
  // WithData chooses whether the view is filled at creation (WITH DATA) or left unpopulated (WITH
  // NO DATA).
  out += v.WithData ? " WITH DATA" : " WITH NO DATA";
  return out;
}

std::string DropMaterializedViewSQL(std::string_view schema, std::string_view name) {
  return "DROP MATERIALIZED VIEW " + QualifiedName(schema, name);
}

std::string CreateIndexSQL(const IndexState& index) {
  std::string out = index.Unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
  // The index name is not schema-qualified, as PostgreSQL creates an index in its table's schema;
  // only the table is qualified.
  out += QuoteIdentifier(index.Name);
  out += " ON " + QualifiedName(index.Schema, index.Table);
  // btree is the default method and is left out; another method such as gin adds USING gin.
  if (!index.Type.empty() && index.Type != "btree") out += " USING " + QuoteIdentifier(index.Type);
  if (index.Columns.empty()) {
    out += " (id)";
  } else {
    std::vector<std::string> columns;
    columns.reserve(index.Columns.size());
    for (const std::string& c : index.Columns) {
      // Plain entries are identifiers and may gain quotes, as order becomes "order"; entries such
      // as lower(email) or name DESC are written verbatim.
      columns.push_back(IsPlainName(c) ? QuoteIdentifier(c) : c);
    }
    out += " (" + base::Join(columns, ", ") + ")";
  }
  if (!index.Where.empty()) out += " WHERE " + index.Where;
  return out;
}

std::string DropIndexSQL(const IndexState& index) {
  // The drop is qualified with the index's schema because a bare name is looked up through the
  // search path.
  return "DROP INDEX IF EXISTS " + QualifiedName(index.Schema, index.Name);
}

std::string CreateProcedureSQL(std::string_view name, const ProcedureState& p) {
  // A stored Definition is returned untouched; only an empty one gets the placeholder.
  if (!p.Definition.empty()) return p.Definition;
  return PlaceholderProcedure("CREATE PROCEDURE", name, p);
}

std::string ReplaceProcedureSQL(std::string_view name, const ProcedureState& p) {
  if (!p.Definition.empty()) {
    // Only the first exact, upper-case CREATE PROCEDURE is rewritten; a definition spelled
    // differently comes back unchanged.
    return ReplaceFirst(p.Definition, "CREATE PROCEDURE", "CREATE OR REPLACE PROCEDURE");
  }
  return PlaceholderProcedure("CREATE OR REPLACE PROCEDURE", name, p);
}

std::string DropProcedureSQL(std::string_view schema, std::string_view name) {
  return "DROP PROCEDURE IF EXISTS " + QualifiedName(schema, name);
}

std::string CreateFunctionSQL(std::string_view name, const FunctionState& f) {
  if (!f.Definition.empty()) return f.Definition;
  return PlaceholderFunction("CREATE FUNCTION", name, f);
}

std::string ReplaceFunctionSQL(std::string_view name, const FunctionState& f) {
  if (!f.Definition.empty()) {
    // As with procedures, only the first exact CREATE FUNCTION is rewritten.
    return ReplaceFirst(f.Definition, "CREATE FUNCTION", "CREATE OR REPLACE FUNCTION");
  }
  return PlaceholderFunction("CREATE OR REPLACE FUNCTION", name, f);
}

std::string DropFunctionSQL(std::string_view schema, std::string_view name) {
  return "DROP FUNCTION IF EXISTS " + QualifiedName(schema, name);
}

namespace {

std::string AggregateSignature(const AggregateState& a) {
  // Input types are joined with ", ": integer and text give "(integer, text)". Create and drop
  // share this, so a drop names the signature that was created.
  return "(" + (a.InputTypes.empty() ? std::string("anyelement") : base::Join(a.InputTypes, ", ")) +
         ")";
}

}  // namespace

std::string CreateAggregateSQL(std::string_view name, const AggregateState& a) {
  // A stored Definition wins; the clauses below are built only when it is empty.
  if (!a.Definition.empty()) return a.Definition;
  std::string out = "CREATE AGGREGATE " + QualifiedName(a.Schema, name) + AggregateSignature(a);
  out += " (\n";
  // An empty state function or state type becomes placeholder_func or text; both are written
  // unquoted, as given.
  out += "    sfunc = " + (a.StateFunc.empty() ? std::string("placeholder_func") : a.StateFunc) +
         ",\n";
  out += "    stype = " + (a.StateType.empty() ? std::string("text") : a.StateType);
  if (!a.FinalFunc.empty()) out += ",\n    finalfunc = " + a.FinalFunc;
  // initcond takes a string literal, so InitCond is quoted with QuoteLiteral: 0 becomes '0'.
  if (!a.InitCond.empty()) out += ",\n    initcond = " + QuoteLiteral(a.InitCond);
  out += "\n)";
  return out;
}

std::string DropAggregateSQL(std::string_view name, const AggregateState& a) {
  return "DROP AGGREGATE IF EXISTS " + QualifiedName(a.Schema, name) + AggregateSignature(a);
}

}  // namespace quodra::plan
