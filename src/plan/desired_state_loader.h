// The source of the desired database state: the configuration loader turns
// a project's configuration file, or every configuration file of a
// directory, into a DatabaseState. The state-aware planner asks it once per
// plan.
#pragma once

#include <string>

#include "base/result.h"
#include "plan/database_state.h"

namespace quodra::plan {

class DesiredStateLoader {
 public:
  virtual ~DesiredStateLoader() = default;

  virtual base::Result<DatabaseState> LoadFromFile(const std::string& path) = 0;
  virtual base::Result<DatabaseState> LoadDirectory(const std::string& path) = 0;
};

}  // namespace quodra::plan
