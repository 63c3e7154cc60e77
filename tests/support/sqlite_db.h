// Reads a SQLite database file directly, so tests can see what a plug-in
// did to it.
#pragma once

#include <string>
#include <vector>

namespace quodra::testing {

// The rows of `sql` run against the database file at `path` (opened read
// only), each row's columns joined by "|" (NULL as "NULL"). A database that
// does not exist or a failing query fails the running test and gives no rows.
std::vector<std::string> SQLiteRows(const std::string& path, const std::string& sql);

// "type name" of every table, view and index the database holds (SQLite's
// own automatic indexes left out), sorted.
std::vector<std::string> SQLiteObjects(const std::string& path);

}  // namespace quodra::testing
