// Opens a connection to the SQL database a connection URL names, after the
// URL passed its checks. Shared by the commands that read a live database.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "platform/sql/sql.h"

namespace quodra::cli::governance {

// `dbType` is the lower-case type (postgres/postgresql, mysql, sqlite/
// sqlite3, mssql/sqlserver). PostgreSQL is reached through the URL's parts
// as libpq keywords, MySQL through the driver's "user:pw@tcp(host:port)/db"
// form, SQLite through the path after "sqlite://" (a file is opened
// read-only and never created), SQL Server through the URL's host, port,
// user, password and `database` and `encrypt` parameters as FreeTDS login
// settings. Messages never show the password.
base::Result<std::unique_ptr<platform::sql::DB>> createDatabaseConnection(const std::string& dbType,
                                                                          const std::string& url);

// The URL with the password of its user information and any "password"
// query parameter left out, for messages and logs.
std::string WithoutPassword(const std::string& url);

}  // namespace quodra::cli::governance
