/*
 * Runs SQL against a SQLite file opened read only and flattens each result row into one string, so
 * tests compare database contents as plain text. SQLiteObjects is SQLiteRows with a catalogue
 * query. Every failure goes through ADD_FAILURE, which fails the test but lets it go on, and
 * returns the rows gathered so far.
 */
#include "support/sqlite_db.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

namespace quodra::testing {

std::vector<std::string> SQLiteRows(const std::string& path, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  // sqlite3_open_v2 can hand back a handle even when it fails, so it is closed on this path too.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path << ": " << (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i > 0) row += "|";
      const unsigned char* text = sqlite3_column_text(stmt, i);
      row += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    rows.push_back(std::move(row));
  }
  // A step error after some rows still returns those rows alongside the failure.
  if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

std::vector<std::string> SQLiteObjects(const std::string& path) {
  return SQLiteRows(path,
                    "SELECT type || ' ' || name FROM sqlite_master "
                    "WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
}

}  // namespace quodra::testing
