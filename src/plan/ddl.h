// The SQL statements the planners write for each kind of object.
//
// Names and schemas are identifiers: a plain name (a letter or underscore,
// then letters, digits and underscores) that is not a reserved word is
// written as it is; any other name is double-quoted with embedded quotes
// doubled, so a name can never change what a statement does. Every object is
// qualified with its schema when it has one ("s.t"); with an empty schema
// the bare name is written. Data types, default expressions, index column
// entries that are not plain names, predicates, view queries and routine
// definitions are the user's own SQL and are written as given (the loader
// checks that each stays one piece of its statement, sql/lexer.h). An index
// column entry that is a plain name is an identifier. Literal texts (an
// aggregate's initial condition) are single-quoted with embedded quotes
// doubled.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plan/database_state.h"

namespace quodra::plan {

// A letter or underscore, then letters, digits and underscores.
bool IsPlainName(std::string_view name);
std::string QuoteIdentifier(std::string_view name);
// "schema.name" with both parts quoted as needed; the bare name without schema.
std::string QualifiedName(std::string_view schema, std::string_view name);
std::string QuoteLiteral(std::string_view text);

// Tables and columns.
// "name type[ NOT NULL][ DEFAULT d][ PRIMARY KEY| UNIQUE]".
std::string ColumnDefinition(const ColumnState& column);
// The definition without the name: "type[ NOT NULL]...".
std::string ColumnAttributes(const ColumnState& column);
// Columns in declaration order (Position, then name), one per line.
std::string CreateTableSQL(std::string_view name, const TableState& table);
std::string DropTableSQL(std::string_view schema, std::string_view name, bool ifExists = false);
std::string AddColumnSQL(std::string_view schema, std::string_view table,
                         const ColumnState& column);
std::string DropColumnSQL(std::string_view schema, std::string_view table, std::string_view column,
                          bool ifExists = false);
// The statements that turn column `from` into `to`: the type, then
// nullability, then the default, each only when it differs.
std::vector<std::string> AlterColumnSQL(std::string_view schema, std::string_view table,
                                        const ColumnState& to, const ColumnState& from);

// Views and materialized views.
std::string CreateViewSQL(std::string_view name, const ViewState& view);
std::string DropViewSQL(std::string_view schema, std::string_view name, bool ifExists = false);
// Storage parameters are written in key order.
std::string CreateMaterializedViewSQL(std::string_view name, const MaterializedViewState& view);
std::string DropMaterializedViewSQL(std::string_view schema, std::string_view name);

// Indexes. An index with no columns is written with the list " (id)"; a
// validated desired state never holds one (ValidateDatabaseState). Column
// entries that are plain names are quoted as identifiers.
std::string CreateIndexSQL(const IndexState& index);
std::string DropIndexSQL(const IndexState& index);

// Routines. A record with a definition is created from it as written.
std::string CreateProcedureSQL(std::string_view name, const ProcedureState& procedure);
std::string ReplaceProcedureSQL(std::string_view name, const ProcedureState& procedure);
std::string DropProcedureSQL(std::string_view schema, std::string_view name);
std::string CreateFunctionSQL(std::string_view name, const FunctionState& function);
std::string ReplaceFunctionSQL(std::string_view name, const FunctionState& function);
std::string DropFunctionSQL(std::string_view schema, std::string_view name);
std::string CreateAggregateSQL(std::string_view name, const AggregateState& aggregate);
// An aggregate without input types is dropped with the signature it is
// created with, "(anyelement)".
std::string DropAggregateSQL(std::string_view name, const AggregateState& aggregate);

}  // namespace quodra::plan
