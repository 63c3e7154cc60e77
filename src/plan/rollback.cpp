// The rollback statements of ChangeAnalyzer.
#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "base/strings.h"
#include "plan/ddl.h"
#include "plan/change_analyzer.h"

namespace quodra::plan {

namespace {


// The SQL key word of the kinds that are dropped and renamed by schema and
// name alone; nothing for the others.
std::optional<std::string_view> ObjectKeyword(std::string_view resourceType) {
  if (resourceType == kResourceTable) return "TABLE";
  if (resourceType == kResourceView) return "VIEW";
  if (resourceType == kResourceMaterializedView) return "MATERIALIZED VIEW";
  if (resourceType == kResourceIndex) return "INDEX";
  if (resourceType == kResourceProcedure) return "PROCEDURE";
  if (resourceType == kResourceFunction) return "FUNCTION";
  return std::nullopt;
}

// The desired object of type Record a change carries, or null.
template <typename Record>
const Record* Desired(const Change& change) {
  return change.Desired ? std::get_if<Record>(&*change.Desired) : nullptr;
}

// The table (schema, name) of a column change, from its desired object.
std::optional<std::pair<std::string, std::string>> ColumnTable(const Change& change) {
  const auto* desired = Desired<DesiredColumn>(change);
  if (desired == nullptr || desired->Table.empty()) return std::nullopt;
  return std::make_pair(desired->Schema, desired->Table);
}

// How a comment names the changed object.
std::string CommentName(const Resource& r) {
  std::string name = r.Identifier;
  if (!name.empty() && name.front() == '.') name.erase(0, 1);
  if (name.empty()) name = r.Schema.empty() ? r.Name : r.Schema + "." + r.Name;
  return name;
}

// A comment line. Line breaks would end the comment and turn the rest of a
// name into a statement, so they become blanks.
std::vector<std::string> Comment(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return {"-- " + text};
}

std::vector<std::string> UndoCreate(const Change& change) {
  const auto& r = change.Resource;
  if (auto keyword = ObjectKeyword(r.Type)) {
    return {fmt::format("DROP {} IF EXISTS {}", *keyword, QualifiedName(r.Schema, r.Name))};
  }
  if (r.Type == kResourceAggregate) {
    // Without a desired object: the default signature.
    const auto* desired = Desired<AggregateState>(change);
    AggregateState aggregate = desired != nullptr ? *desired : AggregateState{};
    aggregate.Schema = r.Schema;
    return {DropAggregateSQL(r.Name, aggregate)};
  }
  if (r.Type == kResourceColumn) {
    if (auto table = ColumnTable(change)) {
      return {DropColumnSQL(table->first, table->second, r.Name, /*ifExists=*/true)};
    }
  }
  return {};
}

std::vector<std::string> UndoRename(const Change& change) {
  const auto parts = base::Split(change.Action, " TO ");
  if (parts.size() != 2) return {};
  const std::string oldName(base::TrimSpace(parts[0]));
  const std::string newName(base::TrimSpace(parts[1]));
  const auto& r = change.Resource;
  if (auto keyword = ObjectKeyword(r.Type)) {
    return {fmt::format("ALTER {} {} RENAME TO {}", *keyword,
                        QualifiedName(r.Schema, newName), QuoteIdentifier(oldName))};
  }
  if (r.Type == kResourceColumn) {
    if (auto table = ColumnTable(change)) {
      return {fmt::format("ALTER TABLE {} RENAME COLUMN {} TO {}",
                          QualifiedName(table->first, table->second),
                          QuoteIdentifier(newName), QuoteIdentifier(oldName))};
    }
  }
  return {};
}

}  // namespace

base::Result<std::vector<std::string>> ChangeAnalyzer::GenerateRollbackSQL(
    const Change& change, const DatabaseState*) const {
  const auto& type = change.Type;
  if (type == kChangeCreate) return UndoCreate(change);
  if (type == kChangeDelete) {
    return Comment(
        fmt::format("TODO: Recreate {} {}", change.Resource.Type, CommentName(change.Resource)));
  }
  if (type == kChangeUpdate) {
    return Comment(fmt::format("TODO: Restore {} {} to original state", change.Resource.Type,
                               CommentName(change.Resource)));
  }
  if (type == kChangeRename) return UndoRename(change);
  return std::vector<std::string>{};
}

}  // namespace quodra::plan
