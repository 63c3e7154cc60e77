// Views, materialized views and indexes.
#include <fmt/format.h>

#include "plan/ddl.h"
#include "plan/diff.h"
#include "plan/planner.h"

namespace quodra::plan {

namespace {

// Every setting except the schema is compared. Equal indexes yield no change and no warning.
bool IndexesEqual(const IndexState& a, const IndexState& b) {
  return a.Name == b.Name && a.Table == b.Table && a.Unique == b.Unique && a.Columns == b.Columns &&
         a.Type == b.Type && a.Where == b.Where;
}

// Index changes are unmanaged and carry no reason and no identifier. Their ID is "idx_" plus the
// name rather than a generated digest.
Change IndexChange(const char* type, const std::string& name, const std::string& schema) {
  Change c = NewChange(type, kResourceIndex, "", false);
  c.ID = "idx_" + name;
  c.Resource.Name = name;
  c.Resource.Schema = schema;
  return c;
}

}  // namespace

void CompareViewStates(const std::map<std::string, ViewState>& desired,
                       const std::map<std::string, ViewState>& current, DiffOutput& out) {
  for (const auto& [name, view] : desired) {
    auto found = current.find(name);
    if (found != current.end()) {
      // An unchanged definition yields no change; it only warns if the schema differs, and the
      // view is not moved.
      if (view.Definition == found->second.Definition) {
        out.SchemaMove("view", name, view.Schema, found->second.Schema);
        continue;
      }
      Change c = NamedChange(kChangeUpdate, kResourceView, "view", "update",
                             "View definition has changed", name, view.Schema);
      c.Action = fmt::format("Replace view {}", name);
      // The drop names the schema the view is in now, and it must run before the create that
      // reuses the name.
      c.SQL = {DropViewSQL(found->second.Schema, name), CreateViewSQL(name, view)};
      SetDesired(c, view);
      out.changes.push_back(std::move(c));
      continue;
    }
    Change c = NamedChange(kChangeCreate, kResourceView, "view", "create",
                           "View does not exist in current state", name, view.Schema);
    c.Action = fmt::format("Create view {}", name);
    c.SQL = {CreateViewSQL(name, view)};
    SetDesired(c, view);
    out.changes.push_back(std::move(c));
  }
  for (const auto& [name, view] : current) {
    // Only managed views are dropped; an unmanaged view missing from the configuration is left
    // alone.
    if (desired.count(name) != 0 || !view.Managed) continue;
    Change c = NamedChange(kChangeDelete, kResourceView, "view", "delete",
                           "View no longer defined in configuration", name, view.Schema);
    c.Action = fmt::format("Drop view {}", name);
    c.SQL = {DropViewSQL(view.Schema, name)};
    out.changes.push_back(std::move(c));
  }
}

// The schema is not among these fields, so a schema difference alone leads to a warning rather
// than a replacement.
bool MaterializedViewsDiffer(const MaterializedViewState& d, const MaterializedViewState& c) {
  // std::map equality compares sizes, keys and values.
  return d.Definition != c.Definition || d.StorageParams != c.StorageParams ||
         d.Tablespace != c.Tablespace || d.RefreshPolicy != c.RefreshPolicy;
}

void CompareMaterializedViewStates(const std::map<std::string, MaterializedViewState>& desired,
                                   const std::map<std::string, MaterializedViewState>& current,
                                   DiffOutput& out) {
  constexpr std::string_view kKind = "materialized_view";
  for (const auto& [name, view] : desired) {
    auto found = current.find(name);
    if (found == current.end()) {
      Change c =
          NamedChange(kChangeCreate, kResourceMaterializedView, kKind, "create",
                      "Materialized view does not exist in current state", name, view.Schema);
      c.Action = fmt::format("Create materialized view {}", name);
      c.SQL = {CreateMaterializedViewSQL(name, view)};
      SetDesired(c, view);
      out.changes.push_back(std::move(c));
    } else if (MaterializedViewsDiffer(view, found->second)) {
      Change c = NamedChange(kChangeUpdate, kResourceMaterializedView, kKind, "update",
                             "Materialized view definition has changed", name, view.Schema);
      c.Action = fmt::format("Replace materialized view {}", name);
      // A replacement is a drop from the current schema followed by a create, as for views.
      c.SQL = {DropMaterializedViewSQL(found->second.Schema, name),
               CreateMaterializedViewSQL(name, view)};
      SetDesired(c, view);
      out.changes.push_back(std::move(c));
    } else {
      out.SchemaMove("materialized view", name, view.Schema, found->second.Schema);
    }
  }
  for (const auto& [name, view] : current) {
    // As with views, unmanaged materialized views are never dropped.
    if (desired.count(name) != 0 || !view.Managed) continue;
    Change c =
        NamedChange(kChangeDelete, kResourceMaterializedView, kKind, "delete",
                    "Materialized view no longer defined in configuration", name, view.Schema);
    c.Action = fmt::format("Drop materialized view {}", name);
    c.SQL = {DropMaterializedViewSQL(view.Schema, name)};
    out.changes.push_back(std::move(c));
  }
}

void CompareIndexStates(const std::map<std::string, IndexState>& desired,
                        const std::map<std::string, IndexState>& current, DiffOutput& out) {
  for (const auto& [name, index] : desired) {
    auto found = current.find(name);
    if (found != current.end()) {
      // Equal indexes are skipped without a schema-move warning, unlike views and routines.
      if (IndexesEqual(index, found->second)) continue;
      Change c = IndexChange(kChangeUpdate, name, index.Schema);
      c.Action = fmt::format("Recreate index {}", name);
      // A recreate builds both the drop and the create from the desired record.
      c.SQL = {DropIndexSQL(index), CreateIndexSQL(index)};
      SetDesired(c, index);
      out.changes.push_back(std::move(c));
      continue;
    }
    Change c = IndexChange(kChangeCreate, name, index.Schema);
    c.Action = fmt::format("Create index {}", name);
    c.SQL = {CreateIndexSQL(index)};
    SetDesired(c, index);
    out.changes.push_back(std::move(c));
  }
  for (const auto& [name, index] : current) {
    // Every current index absent from the desired map is dropped; unlike tables and views, there
    // is no Managed check.
    if (desired.count(name) != 0) continue;
    Change c = IndexChange(kChangeDelete, name, index.Schema);
    c.Action = fmt::format("Drop index {}", name);
    c.SQL = {DropIndexSQL(index)};
    out.changes.push_back(std::move(c));
  }
}

}  // namespace quodra::plan
