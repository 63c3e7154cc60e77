// The database objects this tool records in the stored state, and how the
// planner reads them back as the current database state when the provider
// cannot introspect the database.
//
// Layout (written when changes are applied, read here): one resource per
// object, of type "postgres_table", "postgres_view" or "postgres_index",
// named after the object, with pattern "create" or quodra_managed true; its
// first instance's attributes hold the JSON form of the object's record
// (TableState, ViewState, IndexState), a table with its columns and
// constraints but not its indexes, each index being a resource of its own.
// This is the JSON form of the object a change carries (Change::Desired).
#pragma once

#include "base/result.h"
#include "log/run_log.h"
#include "plan/database_state.h"
#include "state/state.h"

namespace quodra::plan {

inline constexpr char kTableResourceType[] = "postgres_table";
inline constexpr char kViewResourceType[] = "postgres_view";
inline constexpr char kIndexResourceType[] = "postgres_index";

// Whether this tool recorded `resource`: pattern "create" or quodra_managed.
bool IsRecorded(const state::ResourceState& resource);

// The tables, views and indexes of the stored state's recorded resources,
// each marked managed. A resource of those types that this tool did not
// record (imported, discovered) is skipped with a WARN record naming it, so
// it is never planned for a drop. Fails, naming the resource, when a
// recorded resource has no attributes or they do not decode.
base::Result<DatabaseState> CurrentStateFromStored(const state::State& stored,
                                                   log::RunLogger& logger);

}  // namespace quodra::plan
