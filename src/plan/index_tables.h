// The tables that declared indexes stand on. An index outlives neither its
// table in the database nor, therefore, in the plan: one declared on a
// table that the plan drops, or on a table that exists nowhere, would leave
// the stored state recording an index the database does not hold.
#pragma once

#include <vector>

#include "base/error.h"
#include "plan/database_state.h"
#include "plan/plan.h"
#include "state/state.h"

namespace quodra::plan {

// Fails, naming the index and its table, when an index of `desired` stands
// on a table that `changes` drop, or on one that neither `desired` declares
// nor `current` or `stored` holds (a resource "postgres_table" of that name
// in the stored state, imported or recorded, counts as held).
base::Error CheckIndexTables(const DatabaseState& desired, const DatabaseState& current,
                             const state::State& stored, const std::vector<Change>& changes);

}  // namespace quodra::plan
