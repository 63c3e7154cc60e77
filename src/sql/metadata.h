// The front matter of a SQL file: the YAML block between two "---" lines
// at the top of the file that describes the object the file defines.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/value.h"

namespace quodra::sql {

// The `transforms` block.
struct TransformMetadata {
  std::vector<std::string> FromTables;  // from_tables
  std::vector<std::string> FromViews;   // from_views
  std::string ToTable;                  // to_table
  std::string ToView;                   // to_view
  std::string Strategy;                 // strategy
};

// One field per front-matter key (the key is the field's name in snake
// case). Keys no operation reads are decoded and carried all the same.
struct SQLFileMetadata {
  std::string Name;
  std::string Description;
  std::string Version;
  std::string Author;
  std::string Schema;
  std::string Materialized;  // "view", "table" or "incremental" when given
  std::string TableType;
  std::string Language;  // "sql", "plpgsql", "plpython", "plperl", "pltcl", "c"
  std::string Returns;
  bool ReplaceOnChange = false;
  std::string Schedule;
  std::string Timeout;
  std::vector<std::string> DependsOn;
  std::vector<std::string> TestFor;  // non-empty: the file is a test
  std::vector<std::string> UsesDataObjects;
  std::vector<std::string> Tags;
  std::string Category;
  std::vector<std::string> Environment;
  std::vector<std::string> Indexes;
  std::string PartitionBy;
  std::vector<std::string> ClusterBy;
  std::vector<std::string> UniqueKey;
  base::Value::Map ProviderConfig;
  std::string TestType;
  std::string Severity;  // "error", "warn" or "info" when given
  bool ShouldFail = false;
  std::optional<TransformMetadata> Transforms;
  std::vector<std::string> DataClassification;
  std::vector<std::string> ComplianceFrameworks;
};

}  // namespace quodra::sql
