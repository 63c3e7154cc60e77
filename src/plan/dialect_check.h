// Changes a target's SQL dialect cannot run. The planner writes one form of
// DDL for every target; where a dialect lacks a statement (SQLite has no
// ALTER COLUMN, and restricts ADD and DROP COLUMN), the change is refused
// before anything runs rather than failing halfway through an apply.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "plan/database_state.h"
#include "plan/plan.h"

namespace quodra::plan {

// Fails on the first change of `changes` that the dialect `dialect` (a
// plan's provider: "sqlite", "postgres", ...) cannot run, naming the change
// and what the dialect lacks. For SQLite: any column update (ALTER COLUMN
// of type, nullability or default); adding a column that is a primary key
// or unique, that is NOT NULL without a default other than NULL, or whose
// default is not a constant (a number, a string or blob literal, NULL,
// TRUE, FALSE); dropping a column that is a primary key, unique, or used by
// an index. `current`, the state the changes were planned against, tells a
// dropped column's settings and the indexes that stay; without it (a plan
// read from a file) only indexes the changes themselves create are seen.
// Other dialects accept every change.
base::Error CheckDialectSupport(std::string_view dialect, const std::vector<Change>& changes,
                                const DatabaseState* current);

}  // namespace quodra::plan
