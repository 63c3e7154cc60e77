// ChangeAnalyzer grades a planned change: its risk level, whether existing
// data must be migrated (category), its estimated duration, warnings and
// requirement flags in its validation, and the objects that depend on a
// table about to be dropped. It also writes the statements that undo a
// change. Stateless: one instance serves any number of calls and threads.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "plan/database_state.h"
#include "plan/plan.h"

namespace quodra::plan {

class ChangeAnalyzer {
 public:
  // Grades `change` in place from a fixed table keyed by resource type and
  // change type, refined by the action text. Cumulative: every call appends
  // its warning (and a table drop's dependencies) again and overwrites risk,
  // category and duration. `current` (may be null) is read for the objects
  // depending on a dropped table. Never fails.
  base::Error AnalyzeChange(Change& change, const DatabaseState* current) const;

  // The statements that undo `change`: a drop of what a CREATE made, a
  // comment line naming what a DELETE or UPDATE would need restored, and the
  // reverse rename of a RENAME. Every statement is valid SQL; a change that
  // cannot be undone by a statement gets none. `current` is not read.
  base::Result<std::vector<std::string>> GenerateRollbackSQL(
      const Change& change, const DatabaseState* current) const;
};

}  // namespace quodra::plan
