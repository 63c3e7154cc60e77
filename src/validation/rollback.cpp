// The rollback statements of ChangeAnalyzer.
#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "base/strings.h"
#include "plan/ddl.h"
#include "plan/plan_json.h"
#include "validation/change_analyzer.h"

namespace quodra::validation {

namespace {

using plan::Change;

// The SQL key word of the kinds that are dropped and renamed by schema and
// name alone; nothing for the others.
std::optional<std::string_view> ObjectKeyword(std::string_view resourceType) {
  if (resourceType == plan::kResourceTable) return "TABLE";
  if (resourceType == plan::kResourceView) return "VIEW";
  if (resourceType == plan::kResourceMaterializedView) return "MATERIALIZED VIEW";
  if (resourceType == plan::kResourceIndex) return "INDEX";
  if (resourceType == plan::kResourceProcedure) return "PROCEDURE";
  if (resourceType == plan::kResourceFunction) return "FUNCTION";
  return std::nullopt;
}

// The desired object a change carries, or null.
const base::Value* Desired(const Change& change) {
  auto it = change.Validation.Metadata.find(plan::kDesiredKey);
  return it == change.Validation.Metadata.end() ? nullptr : &it->second;
}

std::string TextMember(const base::Value& object, std::string_view key) {
  const base::Value* v = object.Find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// The table (schema, name) of a column change, from its desired object.
std::optional<std::pair<std::string, std::string>> ColumnTable(const Change& change) {
  const base::Value* desired = Desired(change);
  if (desired == nullptr) return std::nullopt;
  std::string table = TextMember(*desired, plan::kDesiredTableKey);
  if (table.empty()) return std::nullopt;
  return std::make_pair(TextMember(*desired, plan::kDesiredSchemaKey), std::move(table));
}

// How a comment names the changed object.
std::string CommentName(const plan::Resource& r) {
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
    return {fmt::format("DROP {} IF EXISTS {}", *keyword, plan::QualifiedName(r.Schema, r.Name))};
  }
  if (r.Type == plan::kResourceAggregate) {
    plan::AggregateState aggregate;
    if (const base::Value* desired = Desired(change)) {
      (void)plan::FromValue(*desired, aggregate);  // without it: the default signature
    }
    aggregate.Schema = r.Schema;
    return {plan::DropAggregateSQL(r.Name, aggregate)};
  }
  if (r.Type == plan::kResourceColumn) {
    if (auto table = ColumnTable(change)) {
      return {plan::DropColumnSQL(table->first, table->second, r.Name, /*ifExists=*/true)};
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
                        plan::QualifiedName(r.Schema, newName), plan::QuoteIdentifier(oldName))};
  }
  if (r.Type == plan::kResourceColumn) {
    if (auto table = ColumnTable(change)) {
      return {fmt::format("ALTER TABLE {} RENAME COLUMN {} TO {}",
                          plan::QualifiedName(table->first, table->second),
                          plan::QuoteIdentifier(newName), plan::QuoteIdentifier(oldName))};
    }
  }
  return {};
}

}  // namespace

base::Result<std::vector<std::string>> ChangeAnalyzer::GenerateRollbackSQL(
    const Change& change, const plan::DatabaseState*) const {
  const auto& type = change.Type;
  if (type == plan::kChangeCreate) return UndoCreate(change);
  if (type == plan::kChangeDelete) {
    return Comment(
        fmt::format("TODO: Recreate {} {}", change.Resource.Type, CommentName(change.Resource)));
  }
  if (type == plan::kChangeUpdate) {
    return Comment(fmt::format("TODO: Restore {} {} to original state", change.Resource.Type,
                               CommentName(change.Resource)));
  }
  if (type == plan::kChangeRename) return UndoRename(change);
  return std::vector<std::string>{};
}

}  // namespace quodra::validation
