/*
 * Collects basic database metadata over a generic SQL connection and serialises metadata records
 * to JSON. MetadataService looks up a collector by database type in a CollectorRegistry,
 * canonicalising aliases, and can first require a statistics-configuration check. It then applies
 * an optional time-out and runs CollectMetadata. BaseCollector probes the version and database
 * name with alternative queries. It discovers schemas and then tables by trying three catalogue
 * query styles, its own engine's first. The ToJSON overloads walk the records through per-type
 * writer helpers on one JsonWriter and escape HTML-sensitive characters in the finished text.
 */
#include "metadata/metadata.h"

#include <array>
#include <utility>

#include "base/clock.h"
#include "base/json.h"

namespace quodra::metadata {

namespace {

using base::JsonWriter;

// One catalogue dialect. The schema query returns schema names in column 0; the table query
// returns schema, table and type in columns 0 to 2. The name is recorded in Extensions when the
// style yields rows.
struct Style {
  const char* name;
  const char* schemaQuery;
  const char* tableQuery;
};

// Every table query aliases its columns to the same three positions, so CollectMetadata reads them
// by index regardless of style. The SQLite style reports a single fixed schema "main".
constexpr std::array<Style, 3> kStyles = {{
    {"information_schema",
     "SELECT schema_name FROM information_schema.schemata WHERE schema_name NOT IN ('information_schema', "
     "'performance_schema', 'sys', 'mysql')",
     "SELECT table_schema, table_name, table_type FROM information_schema.tables WHERE table_type = 'BASE "
     "TABLE'"},
    {"sqlite_master", "SELECT 'main' as schema_name",
     "SELECT 'main' as table_schema, name as table_name, 'BASE TABLE' as table_type FROM sqlite_master "
     "WHERE type = 'table'"},
    {"system_catalogs", "SELECT name as schema_name FROM sys.schemas WHERE schema_id > 4",
     "SELECT schema_name(schema_id) as table_schema, name as table_name, 'BASE TABLE' as table_type FROM "
     "sys.tables"},
}};

// isSystemSchema matches these names exactly and case-sensitively on every engine, not only on the
// engine that owns them.
constexpr std::array<const char*, 12> kSystemSchemas = {
    "information_schema", "performance_schema", "mysql", "sys", "pg_catalog", "pg_toast",
    "pg_temp_1", "pg_toast_temp_1", "master", "model", "msdb", "tempdb"};

// The catalogue style that always exists on the engine of a type.
std::string_view OwnStyle(std::string_view dbType) {
  // Any type other than "sqlite" or "mssql", including an unknown one, falls back to
  // information_schema.
  if (dbType == "sqlite") return "sqlite_master";
  if (dbType == "mssql") return "system_catalogs";
  return "information_schema";
}

// The styles in the order tried: the engine's own, then the others.
std::vector<const Style*> StyleOrder(std::string_view dbType) {
  // The own style is moved to the front while the others keep their kStyles order. For "mssql" the
  // loop pushes information_schema and then sqlite_master, then inserts system_catalogs at the
  // front. The pointers refer to the constexpr array, so they outlive the vector.
  std::vector<const Style*> order;
  for (const Style& s : kStyles) {
    if (OwnStyle(dbType) == s.name) order.insert(order.begin(), &s);
    else order.push_back(&s);
  }
  return order;
}

// The error of a query of the engine's own style: the context's when it
// ended (the time-out), else the query's.
base::Error OwnStyleFailure(const base::Context& ctx, const base::Error& err) {
  // A base::Error converts to true when it holds an error, so a cancelled or expired context wins
  // over the query error it caused.
  if (base::Error ctxErr = ctx.Err()) return ctxErr;
  return err;
}

// Maps the accepted aliases to the keys NewCollectorRegistry registers. Any other text, canonical
// names included, passes unchanged, and matching is case-sensitive.
std::string CanonicalType(const std::string& dbType) {
  if (dbType == "postgres") return "postgresql";
  if (dbType == "sqlserver") return "mssql";
  if (dbType == "sqlite3") return "sqlite";
  return dbType;
}

void WriteTime(JsonWriter& w, const base::Time& t) { w.String(base::FormatRFC3339Nano(t)); }

// std::map iterates in key order, so the emitted object's key order is deterministic.
void WriteMap(JsonWriter& w, const std::map<std::string, std::string>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
}

void WriteStrings(JsonWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

void WriteCounts(JsonWriter& w, const ObjectCounts& c) {
  w.BeginObject();
  // The keys are always written in this fixed order, zeros included.
  const std::pair<const char*, std::int64_t> fields[] = {
      {"tables", c.Tables},         {"views", c.Views},       {"materialized_views", c.MaterializedViews},
      {"indexes", c.Indexes},       {"procedures", c.Procedures}, {"functions", c.Functions},
      {"triggers", c.Triggers},     {"schemas", c.Schemas},   {"users", c.Users},
      {"roles", c.Roles}};
  for (const auto& [k, v] : fields) {
    w.Key(k);
    w.Int(v);
  }
  w.EndObject();
}

void WritePerformance(JsonWriter& w, const DatabasePerformance& p) {
  w.BeginObject();
  // The comma operator evaluates left to right, so each key is emitted before its value; the same
  // pattern is used throughout.
  w.Key("active_connections"), w.Int(p.ActiveConnections);
  w.Key("max_connections"), w.Int(p.MaxConnections);
  w.Key("connection_utilization_percent"), w.Double(p.ConnectionUtilization);
  w.Key("queries_per_second"), w.Double(p.QueriesPerSecond);
  w.Key("slow_query_count"), w.Int(p.SlowQueryCount);
  w.Key("avg_query_duration_ms"), w.Double(p.AvgQueryDurationMs);
  w.Key("cache_hit_ratio"), w.Double(p.CacheHitRatio);
  w.Key("buffer_pool_size_bytes"), w.Int(p.BufferPoolSizeBytes);
  w.Key("buffer_pool_usage_ratio"), w.Double(p.BufferPoolUsageRatio);
  w.Key("reads_per_second"), w.Double(p.ReadsPerSecond);
  w.Key("writes_per_second"), w.Double(p.WritesPerSecond);
  w.Key("io_latency_ms"), w.Double(p.IOLatencyMs);
  w.Key("transactions_per_second"), w.Double(p.TransactionsPerSecond);
  w.Key("deadlock_count"), w.Int(p.DeadlockCount);
  w.Key("lock_wait_time_ms"), w.Double(p.LockWaitTimeMs);
  w.EndObject();
}

void WriteSchema(JsonWriter& w, const SchemaMetadata& s) {
  w.BeginObject();
  w.Key("schema_name"), w.String(s.SchemaName);
  // An empty owner leaves the key out rather than writing "".
  if (!s.Owner.empty()) w.Key("owner"), w.String(s.Owner);
  w.Key("created_at"), WriteTime(w, s.CreatedAt);
  w.Key("total_size_bytes"), w.Int(s.TotalSizeBytes);
  w.Key("data_size_bytes"), w.Int(s.DataSizeBytes);
  w.Key("index_size_bytes"), w.Int(s.IndexSizeBytes);
  w.Key("object_counts"), WriteCounts(w, s.ObjectCounts);
  w.EndObject();
}

// A list of records, each written by `write`.
template <typename T, typename F>
void WriteList(JsonWriter& w, const std::vector<T>& list, F write) {
  w.BeginArray();
  for (const T& item : list) write(w, item);
  w.EndArray();
}

void WriteOptional(JsonWriter& w, const char* key, const std::optional<std::string>& value) {
  // An absent optional leaves the key out rather than writing null; a present empty string is
  // written as "".
  if (value) w.Key(key), w.String(*value);
}

void WriteColumn(JsonWriter& w, const ColumnMetadata& c) {
  w.BeginObject();
  w.Key("column_name"), w.String(c.ColumnName);
  w.Key("data_type"), w.String(c.DataType);
  w.Key("is_nullable"), w.Bool(c.IsNullable);
  WriteOptional(w, "default_value", c.DefaultValue);
  w.Key("distinct_values"), w.Int(c.DistinctValues);
  w.Key("null_count"), w.Int(c.NullCount);
  w.Key("null_percentage"), w.Double(c.NullPercentage);
  WriteOptional(w, "min_value", c.MinValue);
  WriteOptional(w, "max_value", c.MaxValue);
  WriteOptional(w, "avg_value", c.AvgValue);
  if (!c.MostCommonValues.empty()) w.Key("most_common_values"), WriteStrings(w, c.MostCommonValues);
  // A zero max or average length is omitted, so a reader must treat the missing key as zero.
  if (c.MaxLength != 0) w.Key("max_length"), w.Int(c.MaxLength);
  if (c.AvgLength != 0) w.Key("avg_length"), w.Double(c.AvgLength);
  w.Key("is_primary_key"), w.Bool(c.IsPrimaryKey);
  w.Key("is_unique_key"), w.Bool(c.IsUniqueKey);
  w.Key("is_foreign_key"), w.Bool(c.IsForeignKey);
  w.Key("is_indexed"), w.Bool(c.IsIndexed);
  w.Key("index_count"), w.Int(c.IndexCount);
  w.EndObject();
}

void WriteForeignKey(JsonWriter& w, const ForeignKeyMetadata& f) {
  w.BeginObject();
  w.Key("constraint_name"), w.String(f.ConstraintName);
  w.Key("columns"), WriteStrings(w, f.Columns);
  w.Key("referenced_schema"), w.String(f.ReferencedSchema);
  w.Key("referenced_table"), w.String(f.ReferencedTable);
  w.Key("referenced_columns"), WriteStrings(w, f.ReferencedColumns);
  w.Key("on_delete"), w.String(f.OnDelete);
  w.Key("on_update"), w.String(f.OnUpdate);
  w.EndObject();
}

void WriteReference(JsonWriter& w, const ReferenceMetadata& r) {
  w.BeginObject();
  w.Key("referencing_schema"), w.String(r.ReferencingSchema);
  w.Key("referencing_table"), w.String(r.ReferencingTable);
  w.Key("constraint_name"), w.String(r.ConstraintName);
  w.Key("columns"), WriteStrings(w, r.Columns);
  w.EndObject();
}

void WriteView(JsonWriter& w, const ViewMetadata& v) {
  w.BeginObject();
  w.Key("schema_name"), w.String(v.SchemaName);
  w.Key("view_name"), w.String(v.ViewName);
  w.Key("view_type"), w.String(v.ViewType);
  w.Key("created_at"), WriteTime(w, v.CreatedAt);
  w.Key("last_modified"), WriteTime(w, v.LastModified);
  w.Key("is_materialized"), w.Bool(v.IsMaterialized);
  // A zero row count or size is left out, while the dependency lists below are always written, as
  // [] when empty.
  if (v.RowCount != 0) w.Key("row_count"), w.Int(v.RowCount);
  if (v.SizeBytes != 0) w.Key("size_bytes"), w.Int(v.SizeBytes);
  w.Key("last_refreshed"), WriteTime(w, v.LastRefreshed);
  w.Key("select_count"), w.Int(v.SelectCount);
  w.Key("last_accessed"), WriteTime(w, v.LastAccessed);
  w.Key("depends_on_tables"), WriteStrings(w, v.DependsOnTables);
  w.Key("depends_on_views"), WriteStrings(w, v.DependsOnViews);
  if (!v.Definition.empty()) w.Key("definition"), w.String(v.Definition);
  w.Key("is_updateable"), w.Bool(v.IsUpdateable);
  w.EndObject();
}

void WriteIndex(JsonWriter& w, const IndexMetadata& i) {
  w.BeginObject();
  w.Key("schema_name"), w.String(i.SchemaName);
  w.Key("table_name"), w.String(i.TableName);
  w.Key("index_name"), w.String(i.IndexName);
  w.Key("index_type"), w.String(i.IndexType);
  w.Key("is_unique"), w.Bool(i.IsUnique);
  w.Key("is_primary"), w.Bool(i.IsPrimary);
  w.Key("created_at"), WriteTime(w, i.CreatedAt);
  w.Key("size_bytes"), w.Int(i.SizeBytes);
  w.Key("row_count"), w.Int(i.RowCount);
  if (i.LeafPages != 0) w.Key("leaf_pages"), w.Int(i.LeafPages);
  if (i.Levels != 0) w.Key("levels"), w.Int(i.Levels);
  w.Key("seek_count"), w.Int(i.SeekCount);
  w.Key("scan_count"), w.Int(i.ScanCount);
  w.Key("lookup_count"), w.Int(i.LookupCount);
  w.Key("last_used"), WriteTime(w, i.LastUsed);
  w.Key("usage_score"), w.Double(i.UsageScore);
  w.Key("fragmentation_ratio"), w.Double(i.FragmentationRatio);
  w.Key("selectivity_ratio"), w.Double(i.SelectivityRatio);
  w.Key("maintenance_needed"), w.Bool(i.MaintenanceNeeded);
  w.Key("columns"), WriteStrings(w, i.Columns);
  // columns is always written, but included_columns and extensions only when non-empty.
  if (!i.IncludedColumns.empty()) w.Key("included_columns"), WriteStrings(w, i.IncludedColumns);
  if (!i.Extensions.empty()) w.Key("extensions"), WriteMap(w, i.Extensions);
  w.EndObject();
}

void WriteParameter(JsonWriter& w, const ParameterMetadata& p) {
  w.BeginObject();
  w.Key("name"), w.String(p.Name);
  w.Key("data_type"), w.String(p.DataType);
  w.Key("direction"), w.String(p.Direction);
  WriteOptional(w, "default_value", p.DefaultValue);
  w.EndObject();
}

void WriteProcedure(JsonWriter& w, const ProcedureMetadata& p) {
  w.BeginObject();
  w.Key("schema_name"), w.String(p.SchemaName);
  w.Key("procedure_name"), w.String(p.ProcedureName);
  w.Key("language"), w.String(p.Language);
  w.Key("created_at"), WriteTime(w, p.CreatedAt);
  w.Key("last_modified"), WriteTime(w, p.LastModified);
  w.Key("execution_count"), w.Int(p.ExecutionCount);
  w.Key("avg_duration_ms"), w.Double(p.AvgDurationMs);
  w.Key("max_duration_ms"), w.Double(p.MaxDurationMs);
  w.Key("last_executed"), WriteTime(w, p.LastExecuted);
  w.Key("error_count"), w.Int(p.ErrorCount);
  w.Key("success_rate"), w.Double(p.SuccessRate);
  w.Key("parameter_count"), w.Int(p.ParameterCount);
  // parameter_count is always written, while the parameters array appears only when non-empty.
  if (!p.Parameters.empty()) w.Key("parameters"), WriteList(w, p.Parameters, WriteParameter);
  w.Key("accesses_tables"), WriteStrings(w, p.AccessesTables);
  w.Key("accesses_views"), WriteStrings(w, p.AccessesViews);
  w.Key("calls_procedures"), WriteStrings(w, p.CallsProcedures);
  w.EndObject();
}

void WriteFunction(JsonWriter& w, const FunctionMetadata& f) {
  w.BeginObject();
  w.Key("schema_name"), w.String(f.SchemaName);
  w.Key("function_name"), w.String(f.FunctionName);
  w.Key("language"), w.String(f.Language);
  w.Key("return_type"), w.String(f.ReturnType);
  w.Key("created_at"), WriteTime(w, f.CreatedAt);
  w.Key("last_modified"), WriteTime(w, f.LastModified);
  w.Key("execution_count"), w.Int(f.ExecutionCount);
  w.Key("avg_duration_ms"), w.Double(f.AvgDurationMs);
  w.Key("last_executed"), WriteTime(w, f.LastExecuted);
  w.Key("parameter_count"), w.Int(f.ParameterCount);
  if (!f.Parameters.empty()) w.Key("parameters"), WriteList(w, f.Parameters, WriteParameter);
  w.EndObject();
}

void WriteTrigger(JsonWriter& w, const TriggerMetadata& t) {
  w.BeginObject();
  w.Key("schema_name"), w.String(t.SchemaName);
  w.Key("trigger_name"), w.String(t.TriggerName);
  w.Key("table_name"), w.String(t.TableName);
  w.Key("trigger_type"), w.String(t.TriggerType);
  w.Key("trigger_events"), WriteStrings(w, t.TriggerEvents);
  w.Key("is_enabled"), w.Bool(t.IsEnabled);
  w.Key("created_at"), WriteTime(w, t.CreatedAt);
  w.Key("execution_count"), w.Int(t.ExecutionCount);
  w.Key("avg_duration_ms"), w.Double(t.AvgDurationMs);
  w.Key("last_executed"), WriteTime(w, t.LastExecuted);
  w.EndObject();
}

void WriteTable(JsonWriter& w, const TableMetadata& t) {
  w.BeginObject();
  w.Key("schema_name"), w.String(t.SchemaName);
  w.Key("table_name"), w.String(t.TableName);
  w.Key("table_type"), w.String(t.TableType);
  w.Key("created_at"), WriteTime(w, t.CreatedAt);
  w.Key("last_modified"), WriteTime(w, t.LastModified);
  w.Key("row_count"), w.Int(t.RowCount);
  w.Key("size_bytes"), w.Int(t.SizeBytes);
  w.Key("data_size_bytes"), w.Int(t.DataSizeBytes);
  w.Key("index_size_bytes"), w.Int(t.IndexSizeBytes);
  w.Key("avg_row_length_bytes"), w.Int(t.AvgRowLengthBytes);
  w.Key("is_partitioned"), w.Bool(t.IsPartitioned);
  if (t.PartitionCount != 0) w.Key("partition_count"), w.Int(t.PartitionCount);
  if (!t.PartitionedBy.empty()) w.Key("partitioned_by"), WriteStrings(w, t.PartitionedBy);
  w.Key("select_count"), w.Int(t.SelectCount);
  w.Key("insert_count"), w.Int(t.InsertCount);
  w.Key("update_count"), w.Int(t.UpdateCount);
  w.Key("delete_count"), w.Int(t.DeleteCount);
  w.Key("last_accessed"), WriteTime(w, t.LastAccessed);
  w.Key("null_ratio"), w.Double(t.NullRatio);
  w.Key("duplicate_ratio"), w.Double(t.DuplicateRatio);
  w.Key("cardinality_score"), w.Double(t.CardinalityScore);
  // The three lists are always present, as [] when empty; extensions only when non-empty.
  w.Key("columns"), WriteList(w, t.Columns, WriteColumn);
  w.Key("foreign_keys"), WriteList(w, t.ForeignKeys, WriteForeignKey);
  w.Key("referenced_by"), WriteList(w, t.ReferencedBy, WriteReference);
  if (!t.Extensions.empty()) w.Key("extensions"), WriteMap(w, t.Extensions);
  w.EndObject();
}

// JSON text with "<", ">" and "&" written as escapes; outside strings the
// writer emits none of them.
std::string EscapeHTML(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

// indent is passed straight to JsonWriter. Keys follow this fixed order; extensions and warnings
// appear only when non-empty.
std::string ToJSON(const DatabaseMetadata& m, int indent) {
  JsonWriter w(indent);
  w.BeginObject();
  w.Key("database_name"), w.String(m.DatabaseName);
  w.Key("database_type"), w.String(m.DatabaseType);
  w.Key("version"), w.String(m.Version);
  w.Key("collected_at"), WriteTime(w, m.CollectedAt);
  w.Key("collection_time_ms"), w.Int(m.CollectionTimeMs);
  w.Key("total_size_bytes"), w.Int(m.TotalSizeBytes);
  w.Key("object_counts"), WriteCounts(w, m.ObjectCounts);
  w.Key("performance_stats"), WritePerformance(w, m.PerformanceStats);
  w.Key("configuration"), WriteMap(w, m.Configuration);
  w.Key("tables"), WriteList(w, m.Tables, WriteTable);
  w.Key("views"), WriteList(w, m.Views, WriteView);
  w.Key("indexes"), WriteList(w, m.Indexes, WriteIndex);
  w.Key("procedures"), WriteList(w, m.Procedures, WriteProcedure);
  w.Key("functions"), WriteList(w, m.Functions, WriteFunction);
  w.Key("triggers"), WriteList(w, m.Triggers, WriteTrigger);
  w.Key("schemas"), WriteList(w, m.Schemas, WriteSchema);
  if (!m.Extensions.empty()) w.Key("extensions"), WriteMap(w, m.Extensions);
  if (!m.Warnings.empty()) w.Key("warnings"), WriteStrings(w, m.Warnings);
  w.EndObject();
  // Escaping runs once over the finished text, after every string has been written.
  return EscapeHTML(std::move(w.text()));
}

std::string ToJSON(const StatsConfigValidation& v, int indent) {
  JsonWriter w(indent);
  w.BeginObject();
  w.Key("is_valid"), w.Bool(v.IsValid);
  w.Key("configuration_issues");
  w.BeginArray();
  // configuration_issues is always written, as [] when there are none.
  for (const ConfigurationIssue& i : v.ConfigurationIssues) {
    w.BeginObject();
    w.Key("setting"), w.String(i.Setting);
    w.Key("current_value"), w.String(i.CurrentValue);
    w.Key("recommended_value"), w.String(i.RecommendedValue);
    w.Key("severity"), w.String(i.Severity);
    w.Key("description"), w.String(i.Description);
    w.Key("requires_restart"), w.Bool(i.RequiresRestart);
    w.EndObject();
  }
  w.EndArray();
  w.Key("recommended_settings"), WriteMap(w, v.RecommendedSettings);
  w.Key("auto_fix_available"), w.Bool(v.AutoFixAvailable);
  w.Key("impact_description"), w.String(v.ImpactDescription);
  w.EndObject();
  return EscapeHTML(std::move(w.text()));
}

// A linear scan over the twelve names with exact, case-sensitive comparison.
bool BaseCollector::isSystemSchema(const std::string& schema) const {
  for (const char* s : kSystemSchemas) {
    if (schema == s) return true;
  }
  return false;
}

bool BaseCollector::isSystemTable(const std::string& schema, const std::string& table) const {
  if (isSystemSchema(schema)) return true;
  // Name prefixes mark system tables only on their own engine.
  if (DatabaseType == "sqlite" && table.starts_with("sqlite_")) return true;
  if (DatabaseType == "mssql" && table.starts_with("sys")) return true;
  // Unlike the two checks above, this prefix applies on every engine. Example: table "sysdiagrams"
  // in schema "dbo" counts as system on mssql but not on postgresql.
  return table.starts_with("information_schema");
}

base::Result<StatsConfigValidation> BaseCollector::ValidateStatsConfiguration(const base::Context&,
                                                                              platform::sql::DB&) {
  // This implementation fails on every call, naming the collector's type. With
  // RequireStatsCollection set, CollectDatabaseMetadata therefore fails for any type served by
  // BaseCollector.
  return base::Error::Format("statistics configuration check is not available for {} databases",
                             DatabaseType);
}

base::Result<DatabaseMetadata> BaseCollector::CollectMetadata(const base::Context& ctx, platform::sql::DB& db,
                                                              const MetadataCollectionOptions& opts) {
  // The steady clock is used so the measured duration is unaffected by wall-clock changes.
  const auto started = std::chrono::steady_clock::now();
  DatabaseMetadata m;
  // These placeholders remain when every probe query fails or returns no usable value.
  m.DatabaseName = "unknown";
  m.DatabaseType = DatabaseType;
  m.Version = "unknown";
  m.CollectedAt = base::Time::NowUTC();

  // Tries each query in turn and keeps the first column of the first usable row. A failing query
  // just moves on to the next, so engine-specific syntax that one engine rejects costs nothing.
  // Example: if the first two queries fail and the third returns a row, the field takes that row's
  // first column.
  auto probe = [&](std::initializer_list<const char*> queries, std::string& field) {
    for (const char* q : queries) {
      auto row = db.QueryRow(ctx, q);
      // An empty row, or a NULL first column, counts as a miss, like an error.
      if (row.ok() && !row->empty() && (*row)[0].has_value()) {
        field = *(*row)[0];
        return;
      }
    }
  };
  probe({"SELECT version()", "SELECT @@VERSION", "SELECT sqlite_version()"}, m.Version);
  probe({"SELECT current_database()", "SELECT database()", "SELECT db_name()"}, m.DatabaseName);

  // The order is computed once and reused for both the schema pass and the table pass.
  const std::vector<const Style*> order = StyleOrder(DatabaseType);
  for (const Style* style : order) {
    auto rows = db.Query(ctx, style->schemaQuery);
    if (!rows) {
      // Only a failure of the engine's own style aborts collection, reported through
      // OwnStyleFailure. Failures of the other styles are skipped, since their catalogues need not
      // exist on this engine.
      if (style == order.front()) return OwnStyleFailure(ctx, rows.error());
      continue;
    }
    std::int64_t added = 0;
    for (const platform::sql::Row& row : rows->rows) {
      // Rows with no columns or a NULL name are skipped.
      if (row.empty() || !row[0]) continue;
      if (!opts.IncludeSystemObjects && isSystemSchema(*row[0])) continue;
      SchemaMetadata s;
      s.SchemaName = *row[0];
      m.Schemas.push_back(std::move(s));
      ++added;
    }
    // The count is reassigned on every style tried, so it ends as the count from the last style
    // attempted.
    m.ObjectCounts.Schemas = added;
    // The pass stops at the first style that keeps at least one schema. A style returning only
    // filtered system schemas counts as zero, so the next style is tried.
    if (added > 0) {
      m.Extensions["schema_discovery_method"] = style->name;
      break;
    }
  }

  for (const Style* style : order) {
    auto rows = db.Query(ctx, style->tableQuery);
    if (!rows) {
      if (style == order.front()) return OwnStyleFailure(ctx, rows.error());
      continue;
    }
    std::int64_t added = 0;
    for (const platform::sql::Row& row : rows->rows) {
      // A row needs all three columns non-NULL; shorter rows or NULLs are skipped.
      if (row.size() < 3 || !row[0] || !row[1] || !row[2]) continue;
      // isSystemTable is used here rather than isSystemSchema, so engine-specific name prefixes
      // are filtered too.
      if (!opts.IncludeSystemObjects && isSystemTable(*row[0], *row[1])) continue;
      TableMetadata t;
      t.SchemaName = *row[0];
      t.TableName = *row[1];
      t.TableType = *row[2];
      m.Tables.push_back(std::move(t));
      ++added;
    }
    m.ObjectCounts.Tables = added;
    if (added > 0) {
      m.Extensions["table_discovery_method"] = style->name;
      break;
    }
  }

  // This warning is added on every successful collection.
  m.Warnings.push_back("Using generic metadata collector for " + DatabaseType + " - limited functionality");
  // MetadataService overwrites this value with its own, longer measurement.
  m.CollectionTimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  return m;
}

void CollectorRegistry::RegisterCollector(const std::string& dbType,
                                          std::shared_ptr<MetadataCollector> collector) {
  // An existing entry for the same key is replaced. The key is stored as given, not canonicalised.
  collectors_[dbType] = std::move(collector);
}

base::Result<std::shared_ptr<MetadataCollector>> CollectorRegistry::GetCollector(
    const std::string& dbType) const {
  // The error message shows the caller's original text, not the canonical form.
  auto it = collectors_.find(CanonicalType(dbType));
  if (it == collectors_.end()) {
    return base::Error::Format("no metadata collector registered for database type: {}", dbType);
  }
  return it->second;
}

std::unique_ptr<CollectorRegistry> NewCollectorRegistry() {
  auto registry = std::make_unique<CollectorRegistry>();
  // Each type gets its own BaseCollector constructed with its type, which drives OwnStyle,
  // StyleOrder and isSystemTable.
  for (const char* type : {"mysql", "postgresql", "sqlite", "mssql"}) {
    registry->RegisterCollector(type, std::make_shared<BaseCollector>(type));
  }
  return registry;
}

MetadataService::MetadataService() : registry_(NewCollectorRegistry()) {}

std::unique_ptr<MetadataService> NewMetadataService() { return std::make_unique<MetadataService>(); }

base::Result<DatabaseMetadata> MetadataService::CollectDatabaseMetadata(const base::Context& ctx,
                                                                        const std::string& dbType,
                                                                        platform::sql::DB& db,
                                                                        const MetadataCollectionOptions* opts) {
  // Both clocks start before lookup and validation, so the reported time covers those steps as
  // well as collection.
  const base::Time startedAt = base::Time::NowUTC();
  const auto started = std::chrono::steady_clock::now();
  auto collector = registry_->GetCollector(dbType);
  if (!collector) return base::Error::Wrap(collector.error(), "failed to get metadata collector");
  const MetadataCollectionOptions defaults;
  // A null opts means default-constructed options.
  const MetadataCollectionOptions& o = opts ? *opts : defaults;
  if (o.RequireStatsCollection) {
    auto check = (*collector)->ValidateStatsConfiguration(ctx, db);
    if (!check) return base::Error::Wrap(check.error(), "failed to validate stats configuration");
    if (!check->IsValid) {
      return base::Error::Format("database not properly configured for statistics collection: {}",
                                 check->ImpactDescription);
    }
  }
  // The copy keeps the caller's context; the time-out wraps it, so caller cancellation still
  // applies.
  base::Context collectCtx = ctx;
  // Zero or a negative value means no extra limit beyond the caller's context.
  if (o.MaxCollectionTimeMs > 0) {
    collectCtx = base::Context::WithTimeout(ctx, std::chrono::milliseconds(o.MaxCollectionTimeMs));
  }
  auto m = (*collector)->CollectMetadata(collectCtx, db, o);
  if (!m) return base::Error::Wrap(m.error(), "failed to collect metadata");
  // These assignments replace the collector's own start time and duration with the service's wider
  // measurement.
  m->CollectedAt = startedAt;
  m->CollectionTimeMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // The caller's text is kept here. Example: "postgres" canonicalises to "postgresql" for lookup,
  // but the result still reports "postgres".
  m->DatabaseType = dbType;
  return m;
}

base::Result<StatsConfigValidation> MetadataService::ValidateDatabaseConfiguration(const base::Context& ctx,
                                                                                   const std::string& dbType,
                                                                                   platform::sql::DB& db) {
  // The same lookup as above, with no time-out applied to the check.
  auto collector = registry_->GetCollector(dbType);
  if (!collector) return base::Error::Wrap(collector.error(), "failed to get metadata collector");
  return (*collector)->ValidateStatsConfiguration(ctx, db);
}

}  // namespace quodra::metadata
