/*
 * Refuses, before anything runs, the column changes SQLite cannot carry out, and lets every change
 * through for other dialects. CheckDialectSupport walks the plan's changes in order, hands column
 * creations to CheckAddColumn and column drops to CheckDropColumn, and returns the first refusal
 * built by Refused. An added column is judged on its desired record alone, with its default read
 * through the SQLite lexer by IsConstant. A dropped column is judged against the current state
 * when there is one, and against the indexes the same plan creates or replaces; IndexUses scans
 * each index's entries and predicate for the column's name.
 */
#include "plan/dialect_check.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "base/strings.h"
#include "plan/diff.h"
#include "sql/lexer.h"

namespace quodra::plan {

namespace {

using base::Error;
using sql::LexSQL;
using sql::SqlDialect;
using sql::SqlToken;
using sql::SqlTokenKind;

// Each refusal names the change by ID and action so the message points at one plan entry; `lack`
// says what SQLite is missing.
Error Refused(const Change& c, std::string_view lack) {
  return Error::Format("change {} ({}) cannot run on sqlite: {}", c.ID, c.Action, lack);
}

// The column record a column change brings about, when it carries one.
const ColumnState* DesiredColumnOf(const Change& c) {
  // Null when the change has no desired object or holds something other than a column record; the
  // comparers store none for a column drop.
  const auto* desired = c.Desired ? std::get_if<DesiredColumn>(&*c.Desired) : nullptr;
  return desired != nullptr ? &desired->Column : nullptr;
}

const IndexState* DesiredIndex(const Change& c) {
  return c.Desired ? std::get_if<IndexState>(&*c.Desired) : nullptr;
}

// A default SQLite accepts in ADD COLUMN: a literal, optionally signed
// when it is a number.
bool IsConstant(const std::string& expression) {
  // The SQLite lexer decides the shape. "-1" gives a symbol and a number, two significant tokens,
  // and passes. "1 + 2" gives three and fails. CURRENT_TIMESTAMP is one word outside NULL, TRUE
  // and FALSE, and fails. A default the lexer rejects is not constant.
  auto tokens = LexSQL(expression, SqlDialect::kSQLite);
  if (!tokens.ok()) return false;
  std::vector<SqlToken> significant;
  for (const SqlToken& t : *tokens) {
    if (t.kind != SqlTokenKind::kSpace && t.kind != SqlTokenKind::kComment) significant.push_back(t);
  }
  if (significant.size() == 2 && significant[0].kind == SqlTokenKind::kSymbol &&
      (significant[0].text == "-" || significant[0].text == "+") &&
      significant[1].kind == SqlTokenKind::kNumber) {
    return true;
  }
  // x'..' is a blob literal.
  if (significant.size() == 2 && significant[0].kind == SqlTokenKind::kWord &&
      base::ToUpperASCII(significant[0].text) == "X" &&
      significant[1].kind == SqlTokenKind::kString) {
    return true;
  }
  if (significant.size() != 1) return false;
  const SqlToken& t = significant[0];
  if (t.kind == SqlTokenKind::kNumber || t.kind == SqlTokenKind::kString) return true;
  const std::string word = base::ToUpperASCII(t.text);
  return t.kind == SqlTokenKind::kWord && (word == "NULL" || word == "TRUE" || word == "FALSE");
}

bool IsNull(const std::string& expression) {
  // The text is trimmed and upper-cased, so " null " counts; "(NULL)" does not.
  return base::ToUpperASCII(base::TrimSpace(expression)) == "NULL";
}

// The identifier a token names, unquoted and in upper case (SQLite compares
// names without regard to ASCII case).
std::string NameOf(const SqlToken& t) {
  std::string_view text = t.text;
  // Only a quoted identifier of at least two characters loses its first and last character; a bare
  // word is just upper-cased.
  if (t.kind == SqlTokenKind::kQuotedIdentifier && text.size() >= 2) {
    text = text.substr(1, text.size() - 2);
  }
  return base::ToUpperASCII(text);
}

// Whether an index on the column's table reads `column`: by name in a
// column entry, in an expression entry or in its predicate.
bool IndexUses(const IndexState& index, const std::string& column) {
  const std::string wanted = base::ToUpperASCII(column);
  // The entries are copied so the predicate can be scanned along with them. A whole entry equal to
  // the name, ignoring case, matches without lexing.
  std::vector<std::string> pieces = index.Columns;
  if (!index.Where.empty()) pieces.push_back(index.Where);
  for (const std::string& piece : pieces) {
    if (base::ToUpperASCII(piece) == wanted) return true;
    auto tokens = LexSQL(piece, SqlDialect::kSQLite);
    if (!tokens.ok()) return true;  // unreadable: assume it does
    for (const SqlToken& t : *tokens) {
      // Any word token equal to the name counts, including a function or keyword spelled like the
      // column, so the check leans toward refusing.
      if ((t.kind == SqlTokenKind::kWord || t.kind == SqlTokenKind::kQuotedIdentifier) &&
          NameOf(t) == wanted) {
        return true;
      }
    }
  }
  return false;
}

Error CheckAddColumn(const Change& c) {
  const ColumnState* column = DesiredColumnOf(c);
  if (!column) return {};
  // The checks run in this order, so a NOT NULL primary key column is reported as a primary key
  // and not for its default.
  if (column->IsPrimaryKey) {
    return Refused(c, "SQLite cannot add a PRIMARY KEY column to an existing table");
  }
  if (column->IsUnique) return Refused(c, "SQLite cannot add a UNIQUE column to an existing table");
  const std::optional<std::string> def = EffectiveDefault(*column);
  // Example: NOT NULL with default "null" is refused here, before the constant check sees it; a
  // nullable column without a default passes both checks.
  if (!column->Nullable && (!def || IsNull(*def))) {
    return Refused(c, "SQLite cannot add a NOT NULL column without a default other than NULL");
  }
  if (def && !IsConstant(*def)) {
    return Refused(c, fmt::format("SQLite can add a column only with a constant default (a "
                                  "number, a string, NULL, TRUE or FALSE), not {}",
                                  *def));
  }
  return {};
}

// Names of the indexes dropped by `changes`.
bool Dropped(const std::vector<Change>& changes, const std::string& index) {
  for (const Change& c : changes) {
    if (c.Type == kChangeDelete && c.Resource.Type == kResourceIndex && c.Resource.Name == index) {
      return true;
    }
  }
  return false;
}

Error CheckDropColumn(const Change& c, const std::vector<Change>& changes,
                      const DatabaseState* current) {
  const std::string& column = c.Resource.Name;
  std::string table;
  if (current != nullptr) {
    for (const auto& [name, t] : current->Tables) {
      // The drop's identifier is built from the table's current schema, so it is matched the same
      // way to find the owning table. A column missing from that table leaves only the table name
      // set.
      if (ResourceIdentifier(t.Schema, name + "." + column) != c.Resource.Identifier) continue;
      table = name;
      auto found = t.Columns.find(column);
      if (found == t.Columns.end()) break;
      if (found->second.IsPrimaryKey) {
        return Refused(c, "SQLite cannot drop a PRIMARY KEY column");
      }
      if (found->second.IsUnique) return Refused(c, "SQLite cannot drop a UNIQUE column");
      break;
    }
    // Only indexes on the column's table that this plan does not delete count. When no table was
    // found, this loop matches nothing.
    for (const auto& [name, index] : current->Indexes) {
      if (index.Table == table && !table.empty() && !Dropped(changes, name) &&
          IndexUses(index, column)) {
        return Refused(c, fmt::format("SQLite cannot drop a column that an index uses (index {})",
                                      name));
      }
    }
  }
  // Indexes this plan creates or replaces are there when the drop runs.
  for (const Change& other : changes) {
    if (other.Resource.Type != kResourceIndex || other.Type == kChangeDelete) continue;
    const IndexState* index = DesiredIndex(other);
    if (!index) continue;
    // Without a known table, the index's schema, table and the column are joined and compared with
    // the drop's identifier, e.g. "main.users.email".
    const bool sameTable = table.empty() ? ResourceIdentifier(index->Schema, index->Table + "." +
                                                                                 column) ==
                                               c.Resource.Identifier
                                         : index->Table == table;
    if (sameTable && IndexUses(*index, column)) {
      return Refused(c, fmt::format("SQLite cannot drop a column that an index uses (index {})",
                                    index->Name));
    }
  }
  return {};
}

}  // namespace

base::Error CheckDialectSupport(std::string_view dialect, const std::vector<Change>& changes,
                                const DatabaseState* current) {
  // An empty Error means no refusal, so every non-SQLite plan passes.
  if (dialect != "sqlite") return {};
  for (const Change& c : changes) {
    // Only column changes are limited; tables, views, indexes and routines pass unchecked.
    if (c.Resource.Type != kResourceColumn) continue;
    if (c.Type == kChangeUpdate) {
      return Refused(c,
                     "SQLite has no ALTER COLUMN, so a column's type, nullability and default "
                     "cannot be changed in place");
    }
    if (c.Type == kChangeCreate) QUODRA_RETURN_IF_ERROR(CheckAddColumn(c));
    if (c.Type == kChangeDelete) QUODRA_RETURN_IF_ERROR(CheckDropColumn(c, changes, current));
  }
  return {};
}

}  // namespace quodra::plan
