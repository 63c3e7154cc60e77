#include "cli/governance/orm_compare.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/governance/database_connection.h"
#include "cli/governance/scan_database.h"
#include "metadata/metadata.h"

namespace quodra::cli::governance {

namespace {

namespace sql = platform::sql;

// The ORM's tables by lower-cased name, the first declaration of a name
// kept, in name order.
std::map<std::string, const ORMTable*> ByLowerName(const std::vector<ORMTable>& tables) {
  std::map<std::string, const ORMTable*> by_name;
  for (const auto& t : tables) by_name.emplace(base::ToLowerASCII(t.name), &t);
  return by_name;
}

std::set<std::string> LowerNames(const std::vector<std::string>& names) {
  std::set<std::string> lower;
  for (const auto& n : names) lower.insert(base::ToLowerASCII(n));
  return lower;
}

}  // namespace

base::Result<ORMComparisonResult> compareORMTables(const std::vector<ORMTable>& orm,
                                                   const std::vector<DatabaseTable>& database,
                                                   const ColumnReader& columns, bool suggestions) {
  ORMComparisonResult r;
  r.DatabaseTables = static_cast<std::int64_t>(database.size());
  std::map<std::string, const DatabaseTable*> in_database;
  for (const auto& t : database) in_database.emplace(base::ToLowerASCII(t.name), &t);
  const auto in_orm = ByLowerName(orm);
  auto suggest = [&](std::string text) {
    if (suggestions) r.Suggestions.push_back(std::move(text));
  };
  const auto model_kind = [](const ORMTable& t) { return t.framework == "typeorm" ? "entity" : "model"; };
  for (const auto& [lower, table] : in_orm) {
    auto hit = in_database.find(lower);
    if (hit == in_database.end()) {
      r.Differences.push_back(fmt::format("Table '{}' exists in ORM but not in database", table->name));
      suggest(fmt::format("Run migrations to create missing table '{}'", table->name));
      continue;
    }
    ++r.Matches;
    auto db_columns = columns(*hit->second);
    if (!db_columns) return db_columns.error();
    const auto db_lower = LowerNames(*db_columns);
    const auto orm_lower = LowerNames(table->columns);
    for (const auto& c : table->columns) {
      if (db_lower.contains(base::ToLowerASCII(c))) continue;
      r.Differences.push_back(fmt::format("Column '{}.{}' exists in ORM but not in database", table->name, c));
      suggest(fmt::format("Run migrations to add missing column '{}.{}'", table->name, c));
    }
    for (const auto& c : *db_columns) {
      if (orm_lower.contains(base::ToLowerASCII(c))) continue;
      r.Differences.push_back(fmt::format("Column '{}.{}' exists in database but not in ORM", table->name, c));
      suggest(fmt::format("Add '{}' field to {} {}", c, table->model, model_kind(*table)));
    }
  }
  std::vector<std::string> database_only;
  for (const auto& t : database) {
    const auto lower = base::ToLowerASCII(t.name);
    if (!in_orm.contains(lower) || in_database.at(lower) != &t) database_only.push_back(t.name);
  }
  std::sort(database_only.begin(), database_only.end());
  for (const auto& name : database_only) {
    r.Differences.push_back(fmt::format("Table '{}' exists in database but not in ORM", name));
    suggest(fmt::format("Add a model for table '{}' or drop the table", name));
  }
  const double percent =
      in_orm.empty() ? 0.0 : static_cast<double>(r.Matches) * 100.0 / static_cast<double>(in_orm.size());
  r.Summary["sync_percentage"] = base::Value(percent);
  return r;
}

base::Result<std::vector<std::string>> readTableColumns(const base::Context& ctx, sql::DB& db,
                                                        const std::string& dbType, const DatabaseTable& table) {
  std::string_view query;
  sql::Params params{base::Value(table.schema), base::Value(table.name)};
  if (dbType == "postgres" || dbType == "postgresql") {
    query =
        "SELECT column_name FROM information_schema.columns WHERE table_schema = $1 AND table_name = $2 "
        "ORDER BY ordinal_position";
  } else if (dbType == "mysql") {
    query =
        "SELECT column_name FROM information_schema.columns WHERE table_schema = ? AND table_name = ? "
        "ORDER BY ordinal_position";
  } else if (dbType == "sqlite" || dbType == "sqlite3") {
    query = "SELECT name FROM pragma_table_info(?2, ?1) ORDER BY cid";
  } else {
    return base::Error::Format("reading table columns is not available for {} databases", dbType);
  }
  auto rows = db.Query(ctx, query, params);
  if (!rows) return rows.error();
  std::vector<std::string> names;
  for (const auto& row : rows->rows) {
    if (!row.empty() && row[0]) names.push_back(*row[0]);
  }
  return names;
}

base::Result<ORMComparisonResult> compareWithDatabase(const base::Context& ctx, const Discovery& discovery,
                                                      const std::string& project_path, const std::string& url,
                                                      bool suggestions) {
  if (discovery.tables.empty()) return base::Error::Format("no ORM models found in {}", project_path);
  auto dbType = parseDatabaseType(url, "");
  if (!dbType) return base::Error::Wrap(dbType.error(), "failed to determine database type");
  auto db = createDatabaseConnection(*dbType, url);
  if (!db) return base::Error::Wrap(db.error(), "failed to connect to database");
  struct Closer {
    sql::DB& db;
    ~Closer() { (void)db.Close(); }
  } closer{**db};
  if (auto e = (*db)->Ping(ctx)) return base::Error::Wrap(e, "failed to ping database");
  const metadata::MetadataCollectionOptions opts;
  auto m = metadata::NewMetadataService()->CollectDatabaseMetadata(ctx, *dbType, **db, &opts);
  if (!m) return base::Error::Wrap(m.error(), "failed to collect metadata");
  std::vector<DatabaseTable> tables;
  for (const auto& t : m->Tables) tables.push_back({t.SchemaName, t.TableName});
  auto result = compareORMTables(discovery.tables, tables, [&](const DatabaseTable& t) {
    auto names = readTableColumns(ctx, **db, *dbType, t);
    if (!names) return base::Result<std::vector<std::string>>(
        base::Error::Wrap(names.error(), fmt::format("failed to read the columns of table {}", t.name)));
    return names;
  }, suggestions);
  if (!result) return result.error();
  result->ORMSchemas = static_cast<std::int64_t>(discovery.schemas.size());
  result->Summary["database_provider"] = base::Value(*dbType);
  return result;
}

}  // namespace quodra::cli::governance
