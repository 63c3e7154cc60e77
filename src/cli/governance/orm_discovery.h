// ORM model discovery: walks a project directory, picks out Django model
// files and TypeORM entity files and reads them line by line into schemas.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "datasource/orm/types.h"

namespace quodra::cli::governance {

namespace orm = datasource::orm;

// What one parsed file gives: its models or entities in order and the
// structural faults met on the way (texts naming file and line).
// A Django foreign key: the model and field declaring it and the name of
// the model it refers to (the class name, without an app prefix).
struct ForeignKeyRef {
  std::string model;
  std::string field;
  std::string target;
};
// A table the ORM side declares, named as its framework names it in the
// database, with the model or entity declaring it and its column names in
// declaration order.
struct ORMTable {
  std::string name;
  std::string model;
  std::string framework;
  std::vector<std::string> columns;
};
struct ParsedModels {
  std::vector<orm::Model> models;
  std::vector<ForeignKeyRef> foreign_keys;
  std::vector<ORMTable> tables;  // one per model
};
struct ParsedEntities {
  std::vector<orm::Entity> entities;
  std::vector<std::string> problems;  // faults: an unclosed class, a decorator without property
  std::vector<std::string> unkeyed;   // names of closed entities without a primary column
};

// The schemas found (Django first), the newest modification time among the
// files each schema was read from (by ORMType), and the faults the parsers met.
struct Discovery {
  std::vector<orm::Schema> schemas;
  std::map<std::string, base::Time> newest;
  std::vector<std::string> problems;
  std::vector<std::string> unkeyed_entities;
  std::vector<ForeignKeyRef> foreign_keys;
  std::vector<ORMTable> tables;  // one per model and entity, in schema order
};

// Discovers the schemas under `project_path`. `framework` empty selects both
// frameworks, "django" or "typeorm" one, anything else none. Never fails: a
// project without models yields no schema.
Discovery discoverORMSchemas(const base::Context& ctx, const std::string& project_path,
                             const std::string& framework);

// The selected file paths in walk order.
std::vector<std::string> findDjangoModelFiles(const std::string& project_path);
std::vector<std::string> findTypeORMEntityFiles(const std::string& project_path);

// `app_label` names the table prefix of models without db_table (empty: the
// lower-cased class name alone). Fails only when the file cannot be read.
base::Result<ParsedModels> parseDjangoModelsFile(const std::string& path, const std::string& app_label);
base::Result<ParsedEntities> parseTypeORMEntityFile(const std::string& path);

// One Django field from a trimmed line; an empty Name: no field.
orm::Field parseFieldDefinition(const std::string& line);
// One TypeORM column from the decorator text and the trimmed property line;
// an empty Name: no column.
orm::Column parseTypeORMColumn(const std::string& decorator, const std::string& property);

// The table TypeORM creates for an entity: its @Entity() name, else the
// class name in snake case ("UserProfile" -> "user_profile"); its columns
// are the property names without a trailing "?" or "!".
ORMTable typeORMTableOf(const orm::Entity& entity);

std::string extractClassName(const std::string& line);
std::string extractTableName(const std::string& line);
std::string extractEntityTableName(const std::string& line);
std::string extractTypeScriptClassName(const std::string& line);

}  // namespace quodra::cli::governance
