// Tables and their columns, and the helpers every comparer shares.
#include <fmt/format.h>

#include "base/format.h"
#include "plan/ddl.h"
#include "plan/diff.h"
#include "plan/planner.h"
#include "plan/column_action.h"

namespace quodra::plan {

void DiffOutput::NotApplied(std::string message, std::string resource, std::string details) {
  // Every warning here has level "WARN"; `resource` ties the message to one object.
  warnings.push_back(Warning{"WARN", std::move(message), std::move(resource), std::move(details)});
}

void DiffOutput::SchemaMove(std::string_view kind, const std::string& name,
                            const std::string& desired, const std::string& current) {
  // Equal schemas, including both empty, produce no warning.
  if (desired == current) return;
  // Example: table t desired in "app" but found in "public" warns "from" the current schema "to"
  // the desired one, both quoted.
  NotApplied(fmt::format("Schema change of {} {} from {} to {} is not applied", kind, name,
                         base::Quote(current), base::Quote(desired)),
             name, "Existing objects are not moved between schemas");
}

// Only type, resource type, managed flag and reason are set. ID, name, identifier, action, SQL and
// desired object stay empty for the caller to fill.
Change NewChange(const char* type, const char* resourceType, std::string reason, bool managed) {
  Change c;
  c.Type = type;
  c.Resource.Type = resourceType;
  c.Resource.Managed = managed;
  c.Reason = std::move(reason);
  return c;
}

Change NamedChange(const char* type, const char* resourceType, std::string_view idKind,
                   std::string_view action, std::string reason, const std::string& name,
                   const std::string& schema) {
  Change c = NewChange(type, resourceType, std::move(reason), true);
  // The ID is a digest over kind, name and action, as the header describes.
  c.ID = GenerateChangeID(idKind, name, action);
  c.Resource.Name = name;
  c.Resource.Schema = schema;
  c.Resource.Identifier = ResourceIdentifier(schema, name);
  return c;
}

void SetDesired(Change& c, DesiredObject desired) { c.Desired = std::move(desired); }

std::string ResourceIdentifier(std::string_view schema, std::string_view name) {
  // Nothing is escaped. An empty schema gives ".name", and column identifiers pass "table.column"
  // as the name, giving "schema.table.column".
  return fmt::format("{}.{}", schema, name);
}

namespace {


constexpr char kConstraintDetails[] = "Constraints are neither created nor changed by the planner";
constexpr char kKeyDetails[] =
    "Key and identity settings of existing columns are not changed by the planner";

// The table as recorded: its columns and constraints, not its indexes
// (indexes are recorded as objects of their own).
TableState TableRecord(const TableState& table) {
  // The copy leaves the caller's table untouched.
  TableState copy = table;
  copy.Indexes.clear();
  return copy;
}

DesiredColumn ColumnRecord(const std::string& table, const std::string& schema,
                           const ColumnState& column) {
  return DesiredColumn{table, schema, column};
}

// Warns about each desired constraint the current table lacks or holds
// differently (all of them for a new table).
void WarnConstraints(const std::string& table, const TableState& desired, const TableState* current,
                     DiffOutput& out) {
  // Each desired constraint missing from the current table, or unequal by ==, gets one warning.
  // Constraints found only in the current table are not mentioned.
  for (const auto& [name, constraint] : desired.Constraints) {
    if (current != nullptr) {
      auto it = current->Constraints.find(name);
      if (it != current->Constraints.end() && it->second == constraint) continue;
    }
    out.NotApplied(fmt::format("Constraint {} of table {} is not applied", name, table), table,
                   kConstraintDetails);
  }
}

void WarnKeyChanges(const std::string& table, const std::string& column, const ColumnState& desired,
                    const ColumnState& current, DiffOutput& out) {
  auto warn = [&](std::string_view what) {
    out.NotApplied(fmt::format("{} change of column {}.{} is not applied", what, table, column),
                   table, kKeyDetails);
  };
  // These settings only warn; Modification ignores them, so a column differing only here yields no
  // change.
  if (desired.IsPrimaryKey != current.IsPrimaryKey) warn("Primary key");
  if (desired.IsUnique != current.IsUnique) warn("Unique");
  if (desired.IsIdentity != current.IsIdentity) warn("Identity");
}

ColumnModification Modification(const std::string& name, const ColumnState& desired,
                                const ColumnState& current) {
  using N = ColumnModification::Nullability;
  using D = ColumnModification::Default;
  ColumnModification m;
  m.Column = name;
  if (desired.Nullable != current.Nullable) {
    // A desired nullable column means NOT NULL is dropped; otherwise it is set.
    m.NullChange = desired.Nullable ? N::DropNotNull : N::SetNotNull;
  }
  const auto desiredDefault = EffectiveDefault(desired);
  // Defaults are compared after EffectiveDefault. Set is chosen when the desired side has one,
  // Drop when it has none.
  if (desiredDefault != EffectiveDefault(current)) {
    m.DefaultChange = desiredDefault ? D::Set : D::Drop;
  }
  if (desired.DataType != current.DataType) {
    m.TypeChanged = true;
    m.NewType = desired.DataType;
    m.OldType = current.DataType;
  }
  return m;
}

// The column changes of a table present on both sides. Statements go to the
// schema the table is in now.
void CompareTableStructure(const std::string& table, const TableState& desired,
                           const TableState& current, DiffOutput& out) {
  // ALTER, ADD and DROP statements target the current schema, because a table is never moved.
  const std::string& schema = current.Schema;
  for (const auto& [name, column] : desired.Columns) {
    const std::string columnPath = table + "." + name;
    auto found = current.Columns.find(name);
    if (found != current.Columns.end()) {
      const ColumnState& now = found->second;
      WarnKeyChanges(table, name, column, now, out);
      const ColumnModification m = Modification(name, column, now);
      // An empty modification means no change for this column, beyond any key warnings already
      // emitted.
      if (m.Empty()) continue;
      Change c = NewChange(kChangeUpdate, kResourceColumn, ColumnChangeReason(m), true);
      c.ID = GenerateChangeID("column", columnPath, "update");
      c.Resource.Name = name;
      // Creations and updates use the desired schema here, while drops use the current one; the
      // SQLite drop check matches that against the current table.
      c.Resource.Identifier = ResourceIdentifier(desired.Schema, columnPath);
      c.Action = FormatColumnAction(m);
      // The statements are built from the whole desired and current columns, not from m.
      c.SQL = AlterColumnSQL(schema, table, column, now);
      // The record stores the current schema, matching where the statement runs.
      SetDesired(c, ColumnRecord(table, schema, column));
      out.changes.push_back(std::move(c));
    } else {
      Change c =
          NewChange(kChangeCreate, kResourceColumn, "Column does not exist in current table", true);
      c.ID = GenerateChangeID("column", columnPath, "create");
      c.Resource.Name = name;
      c.Resource.Identifier = ResourceIdentifier(desired.Schema, columnPath);
      c.Action = fmt::format("Add column {} {}", name, ColumnAttributes(column));
      c.SQL = {AddColumnSQL(schema, table, column)};
      SetDesired(c, ColumnRecord(table, schema, column));
      out.changes.push_back(std::move(c));
    }
  }
  for (const auto& [name, column] : current.Columns) {
    if (desired.Columns.count(name) != 0) continue;
    const std::string columnPath = table + "." + name;
    // Drops carry no desired record, so the dialect check reads the column's settings from the
    // current state.
    Change c = NewChange(kChangeDelete, kResourceColumn,
                         "Column no longer defined in configuration", true);
    c.ID = GenerateChangeID("column", columnPath, "delete");
    c.Resource.Name = name;
    c.Resource.Identifier = ResourceIdentifier(current.Schema, columnPath);
    c.Action = fmt::format("Drop column {}", name);
    c.SQL = {DropColumnSQL(schema, table, name)};
    out.changes.push_back(std::move(c));
  }
}

}  // namespace

void CompareTableStates(const std::map<std::string, TableState>& desired,
                        const std::map<std::string, TableState>& current, DiffOutput& out) {
  // A table found on both sides is compared column by column; the table itself never gets an
  // update change.
  for (const auto& [name, table] : desired) {
    auto found = current.find(name);
    if (found != current.end()) {
      out.SchemaMove("table", name, table.Schema, found->second.Schema);
      WarnConstraints(name, table, &found->second, out);
      CompareTableStructure(name, table, found->second, out);
      continue;
    }
    // A new table warns about every declared constraint, since the planner does not create them.
    WarnConstraints(name, table, nullptr, out);
    Change c = NamedChange(kChangeCreate, kResourceTable, "table", "create",
                           "Table does not exist in current state", name, table.Schema);
    c.Action = fmt::format("Create table {}", name);
    c.SQL = {CreateTableSQL(name, table)};
    // Indexes are stripped from the stored record because they are planned as separate objects.
    SetDesired(c, TableRecord(table));
    out.changes.push_back(std::move(c));
  }
  for (const auto& [name, table] : current) {
    // Unmanaged tables missing from the configuration are kept.
    if (desired.count(name) != 0 || !table.Managed) continue;
    Change c = NamedChange(kChangeDelete, kResourceTable, "table", "delete",
                           "Table no longer defined in configuration", name, table.Schema);
    c.Action = fmt::format("Drop table {}", name);
    c.SQL = {DropTableSQL(table.Schema, name)};
    out.changes.push_back(std::move(c));
  }
}

}  // namespace quodra::plan
