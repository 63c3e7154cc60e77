// The JSON field tables of the ORM records. Included only by the .cpp files
// that print them (it pulls in nlohmann/json.hpp).
#pragma once

#include "base/json_fields.h"
#include "datasource/orm/types.h"

namespace quodra::datasource::orm {

// Across these tables, every member of each record appears exactly once, in declaration order,
// under a snake_case key; for example, ColumnName becomes "column_name" and ORMType becomes
// "orm_type".
QUODRA_JSON_FIELDS(FieldConstraint, Always("type", &T::Type), OmitEmpty("value", &T::Value),
                   OmitEmpty("message", &T::Message));
// Field's Default is a base::Value listed with Always, while FieldConstraint's Value, of the same
// type, is listed with OmitEmpty.
QUODRA_JSON_FIELDS(Field, Always("name", &T::Name), Always("type", &T::Type),
                   Always("column_name", &T::ColumnName), Always("nullable", &T::Nullable),
                   Always("default", &T::Default), Always("constraints", &T::Constraints),
                   Always("options", &T::Options));
QUODRA_JSON_FIELDS(Index, Always("name", &T::Name), Always("columns", &T::Columns),
                   Always("unique", &T::Unique), OmitEmpty("type", &T::Type));
QUODRA_JSON_FIELDS(Constraint, Always("name", &T::Name), Always("type", &T::Type),
                   Always("columns", &T::Columns), Always("options", &T::Options));
QUODRA_JSON_FIELDS(Model, Always("name", &T::Name), Always("table_name", &T::TableName),
                   Always("fields", &T::Fields), Always("indexes", &T::Indexes),
                   Always("constraints", &T::Constraints), Always("meta", &T::Meta));
QUODRA_JSON_FIELDS(Decorator, Always("name", &T::Name), Always("parameters", &T::Parameters));
// Length, Precision and Scale, whose defaults are 0, are the only Column members under OmitEmpty;
// Nullable and Default stay under Always.
QUODRA_JSON_FIELDS(Column, Always("name", &T::Name), Always("type", &T::Type),
                   OmitEmpty("length", &T::Length), OmitEmpty("precision", &T::Precision),
                   OmitEmpty("scale", &T::Scale), Always("nullable", &T::Nullable),
                   Always("default", &T::Default), Always("decorators", &T::Decorators),
                   Always("options", &T::Options));
// Cascade is a plain vector, unlike the OptionalList members, and is listed with OmitEmpty, as is
// JoinColumn.
QUODRA_JSON_FIELDS(EntityRelationship, Always("type", &T::Type), Always("target", &T::Target),
                   Always("property", &T::Property), OmitEmpty("join_column", &T::JoinColumn),
                   OmitEmpty("cascade", &T::Cascade), Always("decorators", &T::Decorators));
QUODRA_JSON_FIELDS(Entity, Always("name", &T::Name), Always("table_name", &T::TableName),
                   Always("columns", &T::Columns), Always("relationships", &T::Relationships),
                   Always("decorators", &T::Decorators), Always("meta", &T::Meta));
// Relationship links models of one schema with from and to keys. It has a table of its own,
// separate from EntityRelationship's target and property.
QUODRA_JSON_FIELDS(Relationship, Always("type", &T::Type), Always("from", &T::From), Always("to", &T::To),
                   OmitEmpty("foreign_key", &T::ForeignKey), Always("options", &T::Options));
QUODRA_JSON_FIELDS(MigrationOperation, Always("type", &T::Type), Always("target", &T::Target),
                   Always("data", &T::Data));
QUODRA_JSON_FIELDS(Migration, Always("id", &T::ID), Always("name", &T::Name), Always("version", &T::Version),
                   Always("applied", &T::Applied), Always("dependencies", &T::Dependencies),
                   Always("operations", &T::Operations));
// Schema's four list members are OptionalLists, and all of them are listed with Always, as are its
// four text members.
QUODRA_JSON_FIELDS(Schema, Always("models", &T::Models), Always("entities", &T::Entities),
                   Always("migrations", &T::Migrations), Always("relationships", &T::Relationships),
                   Always("orm_type", &T::ORMType), Always("version", &T::Version),
                   Always("language", &T::Language), Always("framework", &T::Framework));

}  // namespace quodra::datasource::orm
