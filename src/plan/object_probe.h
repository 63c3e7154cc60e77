// Asks the database, through a provider plug-in's "query" function, whether
// one object exists and what its catalogue says it is. The applier uses it to
// learn whether a change a killed run had under way took effect.
//
// Names reach the SQL only as string literals (quotes doubled; on
// PostgreSQL an E'' literal with backslashes doubled too, so that no server
// setting changes how it reads); a name holding a NUL byte is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "rpc/plugin.h"

namespace quodra::plan {

// One object as a change names it.
struct ObjectRef {
  std::string Kind;    // kResourceTable, kResourceView, kResourceIndex or kResourceColumn
  std::string Schema;  // empty: the connection's current schema (ignored on SQLite)
  std::string Table;   // the table of a column
  std::string Name;
};

// nullopt when the object does not exist; otherwise a text read from the
// catalogue that differs whenever the object's definition differs (its
// columns for a table, its query for a view, its definition for an index,
// its type, nullability and default for a column). `dialect` is the
// provider type: "sqlite" reads SQLite's catalogue, anything else
// PostgreSQL's. Fails when the query fails or its answer cannot be read.
base::Result<std::optional<std::string>> ProbeObject(const base::Context& ctx,
                                                     rpc::UniversalProvider& provider,
                                                     std::string_view dialect,
                                                     const ObjectRef& object);

}  // namespace quodra::plan
