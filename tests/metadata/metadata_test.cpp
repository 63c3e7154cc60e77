// The metadata service over real databases: a SQLite file, and the test
// PostgreSQL server when one is running.
#include "metadata/metadata.h"

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quodra::metadata {
namespace {

namespace sql = platform::sql;

// Lists schema.table in the order the collector returned them, so the vector comparisons below
// also check order.
std::vector<std::string> TableNames(const DatabaseMetadata& m) {
  std::vector<std::string> names;
  for (const TableMetadata& t : m.Tables) names.push_back(t.SchemaName + "." + t.TableName);
  return names;
}

std::vector<std::string> SchemaNames(const DatabaseMetadata& m) {
  std::vector<std::string> names;
  for (const SchemaMetadata& s : m.Schemas) names.push_back(s.SchemaName);
  return names;
}

// Each test gets a fresh temporary directory with app.db holding three user tables. The
// AUTOINCREMENT key makes SQLite add its own sqlite_sequence table, which the default options
// leave out.
class SQLiteMetadata : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path() / "app.db").string();
    auto db = sql::OpenSQLite({path_});
    // SetUp writes through a read-write handle, while the tests reopen the file read-only, so
    // collection itself cannot change it.
    ASSERT_FALSE(db->ExecScript(base::Context::Background(),
                                "CREATE TABLE orders (id INTEGER PRIMARY KEY AUTOINCREMENT, total INT);"
                                "INSERT INTO orders (total) VALUES (1);"
                                "CREATE TABLE system_settings (k TEXT);"
                                "CREATE TABLE __migrations (v INT);")
                     .error());
  }
  quodra::testing::TempDir dir_;
  std::string path_;
};

// Both type names reach the same generic collector. Tables come in creation order, with names such
// as system_settings and __migrations kept. The only schema is main, discovery is reported as
// sqlite_master, and one warning names the collector's limits. The version is read from the
// database rather than left as unknown.
TEST_F(SQLiteMetadata, ListsUserTablesUnderEveryAliasOfTheType) {
  for (std::string type : {"sqlite", "sqlite3"}) {
    auto db = sql::OpenSQLite({.path = path_, .readOnly = true});
    auto m = NewMetadataService()->CollectDatabaseMetadata(base::Context::Background(), type, *db, nullptr);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(TableNames(*m),
              (std::vector<std::string>{"main.orders", "main.system_settings", "main.__migrations"}));
    EXPECT_EQ(SchemaNames(*m), std::vector<std::string>{"main"});
    // DatabaseType echoes the name passed in, not one normalised form.
    EXPECT_EQ(m->DatabaseType, type);
    EXPECT_EQ(m->Extensions.at("table_discovery_method"), "sqlite_master");
    ASSERT_EQ(m->Warnings.size(), 1u);
    EXPECT_EQ(m->Warnings[0], "Using generic metadata collector for sqlite - limited functionality");
    EXPECT_NE(m->Version, "unknown");
  }
  MetadataCollectionOptions opts;
  // IncludeSystemObjects lifts the filter on SQLite's internal tables.
  opts.IncludeSystemObjects = true;
  auto db = sql::OpenSQLite({.path = path_, .readOnly = true});
  auto m = NewMetadataService()->CollectDatabaseMetadata(base::Context::Background(), "sqlite", *db, &opts);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->ObjectCounts.Tables, 4);  // sqlite_sequence as well
}

TEST_F(SQLiteMetadata, JsonKeepsKeyOrderAndZeroTimes) {
  auto db = sql::OpenSQLite({.path = path_, .readOnly = true});
  auto m = NewMetadataService()->CollectDatabaseMetadata(base::Context::Background(), "sqlite", *db, nullptr);
  ASSERT_TRUE(m.ok());
  m->Tables.resize(1);
  m->Tables[0].TableName = "a<b&c>";
  // With -1 as passed here, the output has no space after colons, which the substrings searched
  // below rely on.
  std::string json = ToJSON(*m, -1);
  std::vector<std::string> keys = {"\"database_name\"", "\"database_type\"", "\"version\"",
                                   "\"collected_at\"",  "\"object_counts\"", "\"performance_stats\"",
                                   "\"configuration\":{}", "\"tables\"", "\"views\":[]",
                                   "\"schemas\"",       "\"extensions\":{\"schema_discovery_method\"",
                                   "\"warnings\""};
  // Each search starts where the previous key was found, so a key out of order fails even when
  // present. Empty maps and lists such as configuration and views are still written.
  std::size_t at = 0;
  for (const std::string& k : keys) {
    std::size_t found = json.find(k, at);
    ASSERT_NE(found, std::string::npos) << k << " in " << json;
    at = found;
  }
  // An unset time is written as the zero time of year 1 rather than left out, while
  // partition_count is omitted.
  EXPECT_NE(json.find("\"created_at\":\"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_NE(json.find("a\\u003cb\\u0026c\\u003e"), std::string::npos);
  EXPECT_EQ(json.find("partition_count"), std::string::npos);
}

// The element records in their JSON forms: keys in order, the left-out
// keys absent when empty and present when set.
TEST(MetadataJson, ElementRecordsInKeyOrder) {
  // bare sets only the name, and full copies it and then sets the optional fields. Comparing the
  // two shows which keys appear only when set.
  DatabaseMetadata m;
  TableMetadata t;
  ColumnMetadata bare;
  bare.ColumnName = "id";
  ColumnMetadata full = bare;
  // An empty default value still counts as set. The expected JSON has default_value as an empty
  // string for full, and no such key for bare.
  full.DefaultValue = "";
  full.MostCommonValues = {"a"};
  full.MaxLength = 8;
  full.AvgLength = 2.5;
  t.Columns = {bare, full};
  t.ForeignKeys.push_back({"fk", {"a"}, "s", "u", {"id"}, "CASCADE", "NO ACTION"});
  t.ReferencedBy.push_back({"s", "v", "fk2", {}});
  m.Tables = {t};
  ViewMetadata v;
  v.ViewName = "v";
  v.Definition = "SELECT 1";
  m.Views = {v};
  IndexMetadata i;
  i.IndexName = "ix";
  i.Levels = 2;
  m.Indexes = {i};
  ProcedureMetadata p;
  // The parameter's fourth field is nullopt, so the expected parameter object holds only name,
  // data_type and direction.
  p.Parameters.push_back({"x", "int", "IN", std::nullopt});
  m.Procedures = {p};
  m.Functions = {FunctionMetadata{}};
  TriggerMetadata tr;
  tr.TriggerEvents = {"INSERT"};
  m.Triggers = {tr};
  const std::string json = ToJSON(m, -1);
  const std::string zero = "\"0001-01-01T00:00:00Z\"";
  const std::string columns =
      "\"columns\":[{\"column_name\":\"id\",\"data_type\":\"\",\"is_nullable\":false,\"distinct_values\":0,"
      "\"null_count\":0,\"null_percentage\":0,\"is_primary_key\":false,\"is_unique_key\":false,"
      "\"is_foreign_key\":false,\"is_indexed\":false,\"index_count\":0},"
      "{\"column_name\":\"id\",\"data_type\":\"\",\"is_nullable\":false,\"default_value\":\"\","
      "\"distinct_values\":0,\"null_count\":0,\"null_percentage\":0,\"most_common_values\":[\"a\"],"
      "\"max_length\":8,\"avg_length\":2.5,\"is_primary_key\":false,\"is_unique_key\":false,"
      "\"is_foreign_key\":false,\"is_indexed\":false,\"index_count\":0}],"
      "\"foreign_keys\":[{\"constraint_name\":\"fk\",\"columns\":[\"a\"],\"referenced_schema\":\"s\","
      "\"referenced_table\":\"u\",\"referenced_columns\":[\"id\"],\"on_delete\":\"CASCADE\","
      "\"on_update\":\"NO ACTION\"}],"
      "\"referenced_by\":[{\"referencing_schema\":\"s\",\"referencing_table\":\"v\","
      "\"constraint_name\":\"fk2\",\"columns\":[]}]}]";
  const std::string lists =
      "\"views\":[{\"schema_name\":\"\",\"view_name\":\"v\",\"view_type\":\"\",\"created_at\":" + zero +
      ",\"last_modified\":" + zero + ",\"is_materialized\":false,\"last_refreshed\":" + zero +
      ",\"select_count\":0,\"last_accessed\":" + zero +
      ",\"depends_on_tables\":[],\"depends_on_views\":[],\"definition\":\"SELECT 1\",\"is_updateable\":false}],"
      "\"indexes\":[{\"schema_name\":\"\",\"table_name\":\"\",\"index_name\":\"ix\",\"index_type\":\"\","
      "\"is_unique\":false,\"is_primary\":false,\"created_at\":" + zero +
      ",\"size_bytes\":0,\"row_count\":0,\"levels\":2,\"seek_count\":0,\"scan_count\":0,\"lookup_count\":0,"
      "\"last_used\":" + zero +
      ",\"usage_score\":0,\"fragmentation_ratio\":0,\"selectivity_ratio\":0,\"maintenance_needed\":false,"
      "\"columns\":[]}],"
      "\"procedures\":[{\"schema_name\":\"\",\"procedure_name\":\"\",\"language\":\"\",\"created_at\":" + zero +
      ",\"last_modified\":" + zero + ",\"execution_count\":0,\"avg_duration_ms\":0,\"max_duration_ms\":0,"
      "\"last_executed\":" + zero + ",\"error_count\":0,\"success_rate\":0,\"parameter_count\":0,"
      "\"parameters\":[{\"name\":\"x\",\"data_type\":\"int\",\"direction\":\"IN\"}],"
      "\"accesses_tables\":[],\"accesses_views\":[],\"calls_procedures\":[]}],"
      "\"functions\":[{\"schema_name\":\"\",\"function_name\":\"\",\"language\":\"\",\"return_type\":\"\","
      "\"created_at\":" + zero + ",\"last_modified\":" + zero + ",\"execution_count\":0,\"avg_duration_ms\":0,"
      "\"last_executed\":" + zero + ",\"parameter_count\":0}],"
      "\"triggers\":[{\"schema_name\":\"\",\"trigger_name\":\"\",\"table_name\":\"\",\"trigger_type\":\"\","
      "\"trigger_events\":[\"INSERT\"],\"is_enabled\":false,\"created_at\":" + zero +
      ",\"execution_count\":0,\"avg_duration_ms\":0,\"last_executed\":" + zero + "}],\"schemas\":[]";
  // Both strings are matched as whole runs. This pins the key order inside every record and the
  // order of the lists, ending with an empty schemas list.
  EXPECT_NE(json.find(columns), std::string::npos) << json;
  EXPECT_NE(json.find(lists), std::string::npos) << json;
}

// SQLite has no statistics configuration check, so a direct validation fails.
// RequireStatsCollection makes collection run the same check and prefix its error. An unknown type
// fails at collector lookup, with the lookup error wrapped.
TEST_F(SQLiteMetadata, StatisticsCheckIsNotAvailable) {
  auto db = sql::OpenSQLite({.path = path_, .readOnly = true});
  auto service = NewMetadataService();
  auto v = service->ValidateDatabaseConfiguration(base::Context::Background(), "sqlite", *db);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "statistics configuration check is not available for sqlite databases");
  MetadataCollectionOptions opts;
  opts.RequireStatsCollection = true;
  auto m = service->CollectDatabaseMetadata(base::Context::Background(), "sqlite", *db, &opts);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(),
            "failed to validate stats configuration: statistics configuration check is not available for "
            "sqlite databases");
  auto unknown = service->CollectDatabaseMetadata(base::Context::Background(), "oracle", *db, nullptr);
  EXPECT_EQ(unknown.error().message(),
            "failed to get metadata collector: no metadata collector registered for database type: oracle");
}

// Opening a missing file read-only does not create it, and Ping returns an error, which
// EXPECT_TRUE checks is set.
TEST_F(SQLiteMetadata, MissingFileFailsAndIsNotCreated) {
  std::string missing = (dir_.path() / "missing.db").string();
  auto db = sql::OpenSQLite({.path = missing, .readOnly = true});
  EXPECT_TRUE(db->Ping(base::Context::Background()));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// The test PostgreSQL server, when running.
std::unique_ptr<sql::DB> TestPostgres(std::string database = "", std::string options = "") {
  // Unset variables read as empty strings, so a missing host makes the function return null and
  // the caller skips.
  auto env = [](const char* n) { const char* v = std::getenv(n); return std::string(v ? v : ""); };
  if (env("QUODRA_TEST_PG_HOST").empty()) return nullptr;
  // An explicit database name overrides the configured one, which lets a test connect to a
  // database it created.
  if (database.empty()) database = env("QUODRA_TEST_PG_DATABASE");
  return sql::OpenPostgres({{"host", env("QUODRA_TEST_PG_HOST")},
                            {"port", env("QUODRA_TEST_PG_PORT")},
                            {"user", env("QUODRA_TEST_PG_USER")},
                            {"password", env("QUODRA_TEST_PG_PASSWORD")},
                            {"dbname", database},
                            {"options", options}});
}

TEST(PostgresMetadata, RealSchemasAndTimeOutFails) {
  auto admin = TestPostgres();
  if (!admin) GTEST_SKIP() << "no PostgreSQL test server";
  const base::Context ctx = base::Context::Background();
  // The process id makes the database name unique per test process, and DROP IF EXISTS first
  // clears a leftover from an interrupted run.
  const std::string name = "md_scan_" + std::to_string(::getpid());
  ASSERT_FALSE(admin->Exec(ctx, "DROP DATABASE IF EXISTS " + name).error());
  ASSERT_FALSE(admin->Exec(ctx, "CREATE DATABASE " + name).error());
  auto db = TestPostgres(name);
  ASSERT_FALSE(db->ExecScript(ctx,
                              "DROP SCHEMA IF EXISTS md_sales CASCADE; CREATE SCHEMA md_sales;"
                              "CREATE TABLE md_sales.invoices (id int);"
                              "DROP TABLE IF EXISTS public.md_orders; CREATE TABLE public.md_orders (id int);")
                   .error());
  auto m = NewMetadataService()->CollectDatabaseMetadata(ctx, "postgres", *db, nullptr);
  ASSERT_TRUE(m.ok()) << m.error().message();
  auto schemas = SchemaNames(*m);
  // The new schema must appear, along with the tables in it and in public, while main, the SQLite
  // schema name, must not.
  EXPECT_NE(std::find(schemas.begin(), schemas.end(), "md_sales"), schemas.end());
  EXPECT_EQ(std::find(schemas.begin(), schemas.end(), "main"), schemas.end());
  auto tables = TableNames(*m);
  EXPECT_NE(std::find(tables.begin(), tables.end(), "md_sales.invoices"), tables.end());
  EXPECT_NE(std::find(tables.begin(), tables.end(), "public.md_orders"), tables.end());
  EXPECT_EQ(m->DatabaseType, "postgres");

  // A version() of a schema found before pg_catalog sleeps past the
  // deadline: the collection fails instead of returning a partial record.
  ASSERT_FALSE(db->ExecScript(ctx,
                              "DROP SCHEMA IF EXISTS md_slow CASCADE; CREATE SCHEMA md_slow;"
                              "CREATE FUNCTION md_slow.version() RETURNS text LANGUAGE sql AS "
                              "$$ SELECT pg_sleep(30)::text $$;")
                   .error());
  // A second connection gets the altered search_path through its options, while db keeps the
  // server default.
  auto slow = TestPostgres(name, "-c search_path=md_slow,pg_catalog,public");
  MetadataCollectionOptions opts;
  // One second against the 30 second sleep makes the deadline certain to pass. The postgresql
  // spelling is accepted as another name for the type.
  opts.MaxCollectionTimeMs = 1000;
  auto cut = NewMetadataService()->CollectDatabaseMetadata(ctx, "postgresql", *slow, &opts);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "failed to collect metadata: context deadline exceeded");
  // Both connections to the test database are closed first, since PostgreSQL refuses to drop a
  // database that has open connections.
  slow.reset();
  db.reset();
  EXPECT_FALSE(admin->Exec(ctx, "DROP DATABASE " + name).error());
}

}  // namespace
}  // namespace quodra::metadata
