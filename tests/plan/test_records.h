// Small builders of database-state records shared by the planner tests.
#pragma once

#include <cstdint>
#include <string>

#include "plan/database_state.h"

namespace quodra::plan {

inline ColumnState Column(std::string name, std::string type, bool nullable = true,
                          std::int64_t position = 1) {
  ColumnState c;
  c.Name = std::move(name);
  c.DataType = std::move(type);
  c.Nullable = nullable;
  c.Position = position;
  return c;
}

}  // namespace quodra::plan
