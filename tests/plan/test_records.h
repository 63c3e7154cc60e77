// Small builders of database-state records and a desired-state loader
// shared by the planner tests.
#pragma once

#include <cstdint>
#include <string>

#include "base/file.h"
#include "plan/database_state.h"
#include "plan/desired_state_loader.h"
#include "plan/plan_json.h"
#include "plan/target.h"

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

inline DatabaseTarget SQLiteTarget(std::string path) {
  DatabaseTarget t;
  t.ProviderType = "sqlite";
  t.Database = std::move(path);
  return t;
}

inline DatabaseTarget PostgresTarget(std::string host, std::int64_t port, std::string database) {
  DatabaseTarget t;
  t.ProviderType = "postgres";
  t.Host = std::move(host);
  t.Port = port;
  t.Database = std::move(database);
  return t;
}

// Desired states kept as JSON files, standing in for the configuration loader.
class JsonStateLoader final : public DesiredStateLoader {
 public:
  base::Result<DatabaseState> LoadFromFile(const std::string& path) override {
    QUODRA_ASSIGN_OR_RETURN(std::string text, base::ReadFile(path));
    return DecodeDatabaseState(text);
  }
  base::Result<DatabaseState> LoadDirectory(const std::string& path) override {
    return LoadFromFile(path + "/desired.json");
  }
};

}  // namespace quodra::plan
