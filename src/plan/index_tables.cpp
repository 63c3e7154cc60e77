/*
 * Checks each index the project declares against the tables it can stand on. DroppedTables
 * collects the names of tables the plan's changes delete. CheckIndexTables then walks the desired
 * indexes and fails on the first one whose table is dropped, or whose table is found neither in
 * the desired tables, the current database, nor the stored state's table resources.
 */
#include "plan/index_tables.h"

#include <fmt/format.h>

#include <set>
#include <string_view>

#include "plan/recorded_objects.h"

namespace quodra::plan {

namespace {

// The names of the tables `changes` drop.
std::set<std::string_view, std::less<>> DroppedTables(const std::vector<Change>& changes) {
  std::set<std::string_view, std::less<>> dropped;
  for (const Change& c : changes) {
    if (c.Type == kChangeDelete && c.Resource.Type == kResourceTable) {
      dropped.insert(c.Resource.Name);
    }
  }
  return dropped;
}

// True when the live database has the table, or when the stored state records a resource of the
// table type under exactly that name; every stored resource is scanned in turn.
bool Held(const DatabaseState& current, const state::State& stored, const std::string& table) {
  if (current.Tables.count(table) != 0) return true;
  for (const auto& resource : stored.Resources) {
    if (resource.Type == kTableResourceType && resource.Name == table) return true;
  }
  return false;
}

}  // namespace

base::Error CheckIndexTables(const DatabaseState& desired, const DatabaseState& current,
                             const state::State& stored, const std::vector<Change>& changes) {
  const auto dropped = DroppedTables(changes);
  for (const auto& [name, index] : desired.Indexes) {
    // The drop check runs first, so an index on a table that is both declared and dropped is
    // reported as standing on a dropped table.
    if (dropped.count(index.Table) != 0) {
      return base::Error::Format(
          "index \"{}\" is declared on table \"{}\", which this plan drops; remove the index "
          "or keep the table",
          name, index.Table);
    }
    if (desired.Tables.count(index.Table) == 0 && !Held(current, stored, index.Table)) {
      return base::Error::Format(
          "index \"{}\" is declared on table \"{}\", which the project does not declare and "
          "the state does not hold",
          name, index.Table);
    }
  }
  // An empty error means every desired index passed both checks.
  return {};
}

}  // namespace quodra::plan
