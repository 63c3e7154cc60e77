// The records an ORM model viewer works on: what discovery found for one
// framework (a Schema) with its models (Django) or entities (TypeORM).
// Types only; a list or map held in std::optional distinguishes "never
// set" (nullopt) from "set empty".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/value.h"

namespace quodra::datasource::orm {

// Names a framework: "django" or "typeorm".
using ORMType = std::string;
// The kind of a relationship ("many_to_one", "one_to_many", ...).
using RelationType = std::string;

template <typename T>
using OptionalList = std::optional<std::vector<T>>;
using AnyMap = std::optional<std::map<std::string, base::Value>>;

struct FieldConstraint {
  std::string Type;
  base::Value Value;  // null: unset
  std::string Message;
};

struct Field {
  std::string Name;
  std::string Type;
  std::string ColumnName;
  bool Nullable = false;
  base::Value Default;
  OptionalList<FieldConstraint> Constraints;
  AnyMap Options;
};

struct Index {
  std::string Name;
  OptionalList<std::string> Columns;
  bool Unique = false;
  std::string Type;
};

struct Constraint {
  std::string Name;
  std::string Type;
  OptionalList<std::string> Columns;
  AnyMap Options;
};

struct Model {
  std::string Name;
  std::string TableName;
  OptionalList<Field> Fields;
  OptionalList<Index> Indexes;
  OptionalList<Constraint> Constraints;
  AnyMap Meta;
};

struct Decorator {
  std::string Name;
  AnyMap Parameters;
};

struct Column {
  std::string Name;
  std::string Type;
  std::int64_t Length = 0;
  std::int64_t Precision = 0;
  std::int64_t Scale = 0;
  bool Nullable = false;
  base::Value Default;
  OptionalList<Decorator> Decorators;
  AnyMap Options;
};

struct EntityRelationship {
  RelationType Type;
  std::string Target;
  std::string Property;
  std::string JoinColumn;
  std::vector<std::string> Cascade;
  OptionalList<Decorator> Decorators;
};

struct Entity {
  std::string Name;
  std::string TableName;
  OptionalList<Column> Columns;
  OptionalList<EntityRelationship> Relationships;
  OptionalList<Decorator> Decorators;
  AnyMap Meta;
};

// A relationship between models of one schema.
struct Relationship {
  RelationType Type;
  std::string From;
  std::string To;
  std::string ForeignKey;
  AnyMap Options;
};

struct MigrationOperation {
  std::string Type;
  std::string Target;
  AnyMap Data;
};

struct Migration {
  std::string ID;
  std::string Name;
  std::string Version;
  bool Applied = false;
  OptionalList<std::string> Dependencies;
  OptionalList<MigrationOperation> Operations;
};

// What discovery found for one framework.
struct Schema {
  OptionalList<Model> Models;
  OptionalList<Entity> Entities;
  OptionalList<Migration> Migrations;
  OptionalList<Relationship> Relationships;
  std::string ORMType;  // an ORMType
  std::string Version;
  std::string Language;
  std::string Framework;
};

// The number of elements of a possibly unset list.
template <typename T>
std::size_t CountOf(const OptionalList<T>& list) {
  return list ? list->size() : 0;
}

}  // namespace quodra::datasource::orm
