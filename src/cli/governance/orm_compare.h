// Compares the tables and columns a project's ORM models declare with the
// base tables and columns of a live database.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cli/governance/orm_discovery.h"
#include "cli/governance/orm_results.h"
#include "platform/sql/sql.h"

namespace quodra::cli::governance {

// A base table of the database.
struct DatabaseTable {
  std::string schema;
  std::string name;
};

// The column names of a database table, in catalogue order.
using ColumnReader = std::function<base::Result<std::vector<std::string>>(const DatabaseTable&)>;

// Matches the ORM's tables with the database's by name, case-insensitively
// (a name declared twice counts once; of two database tables of one name
// the first matches), and the columns of each matched table likewise, read
// through `columns`. Differences come table by table in name order, the
// database-only tables last; with `suggestions` each gets one suggestion.
// Fills everything but the summary's "database_provider". Fails with the
// reader's first failure.
base::Result<ORMComparisonResult> compareORMTables(const std::vector<ORMTable>& orm,
                                                   const std::vector<DatabaseTable>& database,
                                                   const ColumnReader& columns, bool suggestions);

// The columns of one table from the column catalogue of the engine of
// `dbType` (PostgreSQL, MySQL or SQLite), names bound as values.
base::Result<std::vector<std::string>> readTableColumns(const base::Context& ctx, platform::sql::DB& db,
                                                        const std::string& dbType, const DatabaseTable& table);

// Compares the discovered schemas with the database `url` names (the URL
// forms `scan database --url` accepts; the type detected from it): checks
// and opens the connection, reads the user base tables through the metadata
// collector and the matched tables' columns. Fails with "no ORM models found
// in <project_path>" when discovery found none, before connecting. No
// message shows the URL's password.
base::Result<ORMComparisonResult> compareWithDatabase(const base::Context& ctx, const Discovery& discovery,
                                                      const std::string& project_path, const std::string& url,
                                                      bool suggestions);

}  // namespace quodra::cli::governance
