// The checks over discovered schemas that `validate` and `inspect --deep`
// report.
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/governance/orm_results.h"

namespace quodra::cli::governance {

ORMFindings checkORMSchemas(const Discovery& discovery, bool with_suggestions) {
  ORMFindings f;
  f.errors = discovery.problems;
  std::set<std::string> model_names;
  for (const auto& schema : discovery.schemas) {
    // Table name -> the first model or entity of this framework using it.
    std::map<std::string, std::string> tables;
    auto claim = [&](const std::string& table, const std::string& name) {
      if (table.empty()) return;
      const std::string key = base::ToLowerASCII(table);
      auto [it, fresh] = tables.emplace(key, name);
      if (!fresh) {
        f.errors.push_back(fmt::format("{} and {} of {} use the same table {}", it->second, name,
                                       schema.ORMType, table));
      }
    };
    for (const auto& m : schema.Models.value_or(std::vector<orm::Model>{})) {
      model_names.insert(m.Name);
      claim(m.TableName, "model " + m.Name);
      if (orm::CountOf(m.Fields) == 0) f.warnings.push_back(fmt::format("Model '{}' has no fields", m.Name));
      for (const auto& field : m.Fields.value_or(std::vector<orm::Field>{})) {
        if (field.Type == "Unknown")
          f.warnings.push_back(fmt::format("Field '{}.{}' has an unrecognised type", m.Name, field.Name));
      }
    }
    for (const auto& e : schema.Entities.value_or(std::vector<orm::Entity>{})) {
      claim(e.TableName, "entity " + e.Name);
      if (orm::CountOf(e.Columns) == 0) f.warnings.push_back(fmt::format("Entity '{}' has no columns", e.Name));
    }
  }
  for (const auto& name : discovery.unkeyed_entities)
    f.warnings.push_back(fmt::format("Entity '{}' has no primary column", name));
  if (with_suggestions) {
    for (const auto& fk : discovery.foreign_keys) {
      if (!model_names.contains(fk.target)) {
        f.suggestions.push_back(fmt::format("Foreign key '{}.{}' refers to model '{}', which was not discovered",
                                            fk.model, fk.field, fk.target));
      }
    }
  }
  return f;
}

}  // namespace quodra::cli::governance
