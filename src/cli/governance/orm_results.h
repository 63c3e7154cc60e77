// The result records of the `orm` commands and the displays that print
// them, with the schemas and models they report on.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "base/value.h"
#include "cli/governance/orm_discovery.h"

namespace quodra::cli::governance {

// One line of the list report.
struct ORMSchemaInfo {
  std::string Framework;
  std::string Name;
  std::int64_t ModelCount = 0;
  std::int64_t EntityCount = 0;
  base::Time LastModified;
  std::string Path;
  std::string Version;
};

struct ORMListSummary {
  std::int64_t TotalSchemas = 0;
  std::map<std::string, std::int64_t> ByFramework;
  std::int64_t TotalModels = 0;
  std::int64_t TotalEntities = 0;
};

// The document of `orm list` in JSON and YAML.
struct ORMListData {
  base::Time Timestamp;
  std::optional<std::vector<ORMSchemaInfo>> Schemas;
  ORMListSummary Summary;
};

struct ORMInspectionResult {
  std::string ProjectPath;
  std::vector<std::string> DiscoveredORM;
  std::int64_t TotalModels = 0;
  std::int64_t TotalEntities = 0;
  std::vector<std::string> Issues;
  std::vector<std::string> Suggestions;
  std::map<std::string, base::Value> Summary;
};

struct ORMComparisonResult {
  std::int64_t ORMSchemas = 0;
  std::int64_t DatabaseTables = 0;
  std::int64_t Matches = 0;
  std::vector<std::string> Differences;
  std::vector<std::string> Suggestions;
  std::map<std::string, base::Value> Summary;
};

struct ORMValidationResult {
  bool Valid = false;
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;
  std::vector<std::string> Suggestions;
  std::map<std::string, base::Value> Summary;
};

// The faults the checks find over discovered schemas: errors, warnings and
// suggestions (the latter only when asked for).
struct ORMFindings {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  std::vector<std::string> suggestions;
};

ORMFindings checkORMSchemas(const Discovery& discovery, bool with_suggestions);

// The form a --format value selects (lower-cased first).
enum class OutputForm { kText, kJSON, kYAML, kTable };
OutputForm ParseOutputForm(const std::string& format, bool allow_table);

std::vector<ORMSchemaInfo> convertSchemasToInfo(const Discovery& discovery, const std::vector<orm::Schema>& schemas,
                                                const std::string& project_path);
ORMListData buildORMListData(const Discovery& discovery, const std::vector<orm::Schema>& schemas,
                             const std::string& project_path, const base::Time& now);

void displayORMListAsText(std::ostream& out, const std::vector<orm::Schema>& schemas, bool explain);
void displayORMListAsTable(std::ostream& out, const std::vector<orm::Schema>& schemas);
void displayORMModelAsText(std::ostream& out, const orm::Model& model, bool show_fields);
void displayORMEntityAsText(std::ostream& out, const orm::Entity& entity, bool show_fields, bool show_relations);
void displayInspectionAsText(std::ostream& out, const ORMInspectionResult& result);
void displayComparisonAsText(std::ostream& out, const ORMComparisonResult& result);
void displayValidationAsText(std::ostream& out, const ORMValidationResult& result);

// JSON (two-space) or YAML (four-space) of a record, then a line break.
base::Error WriteORMJSON(std::ostream& out, const ORMListData& v);
base::Error WriteORMJSON(std::ostream& out, const orm::Model& v);
base::Error WriteORMJSON(std::ostream& out, const orm::Entity& v);
base::Error WriteORMJSON(std::ostream& out, const ORMInspectionResult& v);
base::Error WriteORMJSON(std::ostream& out, const ORMComparisonResult& v);
base::Error WriteORMJSON(std::ostream& out, const ORMValidationResult& v);
base::Error WriteORMYAML(std::ostream& out, const ORMListData& v);
base::Error WriteORMYAML(std::ostream& out, const orm::Model& v);
base::Error WriteORMYAML(std::ostream& out, const orm::Entity& v);
base::Error WriteORMYAML(std::ostream& out, const ORMInspectionResult& v);
base::Error WriteORMYAML(std::ostream& out, const ORMComparisonResult& v);
base::Error WriteORMYAML(std::ostream& out, const ORMValidationResult& v);

}  // namespace quodra::cli::governance
