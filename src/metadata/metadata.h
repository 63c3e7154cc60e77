// Describing one database over an open SQL connection: server version,
// database name, schemas and base tables, gathered into a DatabaseMetadata
// record. A registry maps database types to collectors; every registered
// collector is the generic BaseCollector, which tries catalogue queries of
// several engines, its own engine's first.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/sql/sql.h"

namespace quodra::metadata {

// Per-kind object tallies, each a signed 64-bit count starting at zero. The same record serves one
// schema in SchemaMetadata and the whole database in DatabaseMetadata.
struct ObjectCounts {
  std::int64_t Tables = 0, Views = 0, MaterializedViews = 0, Indexes = 0, Procedures = 0, Functions = 0,
               Triggers = 0, Schemas = 0, Users = 0, Roles = 0;
};

// Counters are 64-bit integers; rates, ratios and durations are doubles. Every field starts at
// zero, so an unmeasured figure looks the same as a measured zero.
struct DatabasePerformance {
  std::int64_t ActiveConnections = 0, MaxConnections = 0;
  // Stored on its own: nothing in this type derives the utilization from ActiveConnections and
  // MaxConnections.
  double ConnectionUtilization = 0, QueriesPerSecond = 0;
  std::int64_t SlowQueryCount = 0;
  double AvgQueryDurationMs = 0, CacheHitRatio = 0;
  std::int64_t BufferPoolSizeBytes = 0;
  double BufferPoolUsageRatio = 0, ReadsPerSecond = 0, WritesPerSecond = 0, IOLatencyMs = 0,
         TransactionsPerSecond = 0;
  std::int64_t DeadlockCount = 0;
  double LockWaitTimeMs = 0;
};

// CreatedAt is not optional, so an unknown creation time can only stay at base::Time's default
// value.
struct SchemaMetadata {
  std::string SchemaName, Owner;
  base::Time CreatedAt;
  // The total is a field of its own, not computed here from the data and index sizes.
  std::int64_t TotalSizeBytes = 0, DataSizeBytes = 0, IndexSizeBytes = 0;
  // The type is written qualified because the member takes the type's own name. Unqualified, the
  // name would change meaning inside the struct, which the language does not allow. The same holds
  // in DatabaseMetadata.
  metadata::ObjectCounts ObjectCounts;
};

// The element records of the lists of DatabaseMetadata and TableMetadata.
// They belong to the record format; the generic collector gathers none of
// them, so its lists stay empty.
struct ColumnMetadata {
  std::string ColumnName, DataType;
  bool IsNullable = false;
  // nullopt keeps "no default" apart from a default that is an empty string.
  std::optional<std::string> DefaultValue;
  std::int64_t DistinctValues = 0, NullCount = 0;
  double NullPercentage = 0;
  // Held as optional text whatever DataType is, so one record fits every column type; nullopt
  // marks a value that is absent.
  std::optional<std::string> MinValue, MaxValue, AvgValue;
  std::vector<std::string> MostCommonValues;
  std::int64_t MaxLength = 0;
  double AvgLength = 0;
  bool IsPrimaryKey = false, IsUniqueKey = false, IsForeignKey = false, IsIndexed = false;
  std::int64_t IndexCount = 0;
};

struct ForeignKeyMetadata {
  std::string ConstraintName;
  // Columns and ReferencedColumns are separate lists; this type does not keep their lengths equal.
  std::vector<std::string> Columns;
  std::string ReferencedSchema, ReferencedTable;
  std::vector<std::string> ReferencedColumns;
  std::string OnDelete, OnUpdate;
};

struct ReferenceMetadata {
  // The referencing side of a constraint that points at the owning table, the mirror of
  // ForeignKeyMetadata.
  std::string ReferencingSchema, ReferencingTable, ConstraintName;
  std::vector<std::string> Columns;
};

struct ViewMetadata {
  std::string SchemaName, ViewName, ViewType;
  base::Time CreatedAt, LastModified;
  bool IsMaterialized = false;
  std::int64_t RowCount = 0, SizeBytes = 0;
  base::Time LastRefreshed;
  std::int64_t SelectCount = 0;
  base::Time LastAccessed;
  std::vector<std::string> DependsOnTables, DependsOnViews;
  std::string Definition;
  bool IsUpdateable = false;
};

struct IndexMetadata {
  std::string SchemaName, TableName, IndexName, IndexType;
  bool IsUnique = false, IsPrimary = false;
  base::Time CreatedAt;
  std::int64_t SizeBytes = 0, RowCount = 0, LeafPages = 0, Levels = 0, SeekCount = 0, ScanCount = 0,
               LookupCount = 0;
  base::Time LastUsed;
  double UsageScore = 0, FragmentationRatio = 0, SelectivityRatio = 0;
  bool MaintenanceNeeded = false;
  std::vector<std::string> Columns, IncludedColumns;
  // A std::map, so its keys iterate in byte order; this holds for every map in these records.
  std::map<std::string, std::string> Extensions;
};

struct ParameterMetadata {
  std::string Name, DataType, Direction;
  std::optional<std::string> DefaultValue;
};

struct ProcedureMetadata {
  std::string SchemaName, ProcedureName, Language;
  base::Time CreatedAt, LastModified;
  std::int64_t ExecutionCount = 0;
  double AvgDurationMs = 0, MaxDurationMs = 0;
  base::Time LastExecuted;
  std::int64_t ErrorCount = 0;
  double SuccessRate = 0;
  // Stored apart from Parameters.size(); nothing here keeps the two in agreement. The same holds
  // for FunctionMetadata.
  std::int64_t ParameterCount = 0;
  std::vector<ParameterMetadata> Parameters;
  std::vector<std::string> AccessesTables, AccessesViews, CallsProcedures;
};

struct FunctionMetadata {
  std::string SchemaName, FunctionName, Language, ReturnType;
  base::Time CreatedAt, LastModified;
  std::int64_t ExecutionCount = 0;
  double AvgDurationMs = 0;
  base::Time LastExecuted;
  std::int64_t ParameterCount = 0;
  std::vector<ParameterMetadata> Parameters;
};

struct TriggerMetadata {
  std::string SchemaName, TriggerName, TableName, TriggerType;
  std::vector<std::string> TriggerEvents;
  bool IsEnabled = false;
  base::Time CreatedAt;
  std::int64_t ExecutionCount = 0;
  double AvgDurationMs = 0;
  base::Time LastExecuted;
};

struct TableMetadata {
  std::string SchemaName, TableName, TableType;
  base::Time CreatedAt, LastModified;
  std::int64_t RowCount = 0, SizeBytes = 0, DataSizeBytes = 0, IndexSizeBytes = 0, AvgRowLengthBytes = 0;
  bool IsPartitioned = false;
  std::int64_t PartitionCount = 0;
  std::vector<std::string> PartitionedBy;
  std::int64_t SelectCount = 0, InsertCount = 0, UpdateCount = 0, DeleteCount = 0;
  base::Time LastAccessed;
  double NullRatio = 0, DuplicateRatio = 0, CardinalityScore = 0;
  std::vector<ColumnMetadata> Columns;
  // ForeignKeys are the table's own outgoing constraints; ReferencedBy lists constraints of other
  // tables that point at this table.
  std::vector<ForeignKeyMetadata> ForeignKeys;
  std::vector<ReferenceMetadata> ReferencedBy;
  std::map<std::string, std::string> Extensions;
};

struct DatabaseMetadata {
  std::string DatabaseName, DatabaseType, Version;
  // CollectedAt is a point in time, while CollectionTimeMs is a duration in milliseconds.
  base::Time CollectedAt;
  std::int64_t CollectionTimeMs = 0, TotalSizeBytes = 0;
  metadata::ObjectCounts ObjectCounts;
  DatabasePerformance PerformanceStats;
  std::map<std::string, std::string> Configuration;
  std::vector<TableMetadata> Tables;
  std::vector<ViewMetadata> Views;
  std::vector<IndexMetadata> Indexes;
  std::vector<ProcedureMetadata> Procedures;
  std::vector<FunctionMetadata> Functions;
  std::vector<TriggerMetadata> Triggers;
  std::vector<SchemaMetadata> Schemas;
  std::map<std::string, std::string> Extensions;
  // Plain messages. A record can carry warnings and still be returned as a successful result.
  std::vector<std::string> Warnings;
};

// By default system objects are left out, empty objects are kept, both statistics switches are on,
// 1000 rows are sampled, and the time limit is 60000 ms, which is one minute.
struct MetadataCollectionOptions {
  bool IncludeSystemObjects = false;
  bool IncludeEmptyObjects = true;
  std::vector<std::string> SchemaFilter, ObjectTypeFilter;
  bool EnablePerformanceStats = true;
  bool EnableDetailedStats = true;
  std::int64_t SampleRows = 1000;
  std::int64_t MaxCollectionTimeMs = 60000;
  bool RequireStatsCollection = false;
  std::map<std::string, std::string> DatabaseSpecificOptions;
};

struct ConfigurationIssue {
  std::string Setting, CurrentValue, RecommendedValue, Severity, Description;
  bool RequiresRestart = false;
};

// IsValid defaults to false, so a default-constructed validation reads as not valid.
struct StatsConfigValidation {
  bool IsValid = false;
  std::vector<ConfigurationIssue> ConfigurationIssues;
  std::map<std::string, std::string> RecommendedSettings;
  bool AutoFixAvailable = false;
  std::string ImpactDescription;
};

// JSON forms: keys in declared order, maps sorted, "<", ">", "&" escaped;
// indent 2 for indented text, -1 for compact.
std::string ToJSON(const DatabaseMetadata& m, int indent);
std::string ToJSON(const StatsConfigValidation& v, int indent);

// The interface every registered collector implements. The DB is passed by reference, so a
// collector borrows the connection for one call and does not own it.
class MetadataCollector {
 public:
  virtual ~MetadataCollector() = default;
  virtual base::Result<DatabaseMetadata> CollectMetadata(const base::Context& ctx, platform::sql::DB& db,
                                                         const MetadataCollectionOptions& opts) = 0;
  virtual std::string GetDatabaseType() const = 0;
  // Overrides must repeat this exact spelling, since override only matches a function with the
  // same name.
  virtual std::map<std::string, std::string> GetRecommendendConfiguration() const = 0;
  virtual base::Result<StatsConfigValidation> ValidateStatsConfiguration(const base::Context& ctx,
                                                                         platform::sql::DB& db) = 0;
};

// The generic collector. It tries the catalogue styles with its own
// engine's first; that style exists on its engine, so its failure fails
// the collection, while the other styles just pass to the next.
class BaseCollector : public MetadataCollector {
 public:
  // Takes the type by value and moves it into DatabaseType; GetDatabaseType returns a copy of that
  // field.
  explicit BaseCollector(std::string databaseType) : DatabaseType(std::move(databaseType)) {}
  base::Result<DatabaseMetadata> CollectMetadata(const base::Context& ctx, platform::sql::DB& db,
                                                 const MetadataCollectionOptions& opts) override;
  std::string GetDatabaseType() const override { return DatabaseType; }
  // Returns an empty map: no recommended settings.
  std::map<std::string, std::string> GetRecommendendConfiguration() const override { return {}; }
  // There is no check behind the generic collector: always an error.
  base::Result<StatsConfigValidation> ValidateStatsConfiguration(const base::Context& ctx,
                                                                 platform::sql::DB& db) override;

  bool isSystemSchema(const std::string& schema) const;
  bool isSystemTable(const std::string& schema, const std::string& table) const;

  // A public field, so it can change after construction; GetDatabaseType reads its current value.
  std::string DatabaseType;
};

// Shared ownership means a collector handed out by GetCollector stays alive even if the registry
// later replaces or drops it.
class CollectorRegistry {
 public:
  void RegisterCollector(const std::string& dbType, std::shared_ptr<MetadataCollector> collector);
  // The collector for a type; the aliases "postgres", "sqlserver" and
  // "sqlite3" reach the collectors of their engines.
  base::Result<std::shared_ptr<MetadataCollector>> GetCollector(const std::string& dbType) const;

 private:
  // Keyed by the exact type string, so each key holds at most one collector.
  std::map<std::string, std::shared_ptr<MetadataCollector>> collectors_;
};

std::unique_ptr<CollectorRegistry> NewCollectorRegistry();

class MetadataService {
 public:
  MetadataService();
  base::Result<DatabaseMetadata> CollectDatabaseMetadata(const base::Context& ctx, const std::string& dbType,
                                                         platform::sql::DB& db,
                                                         const MetadataCollectionOptions* opts);
  base::Result<StatsConfigValidation> ValidateDatabaseConfiguration(const base::Context& ctx,
                                                                    const std::string& dbType,
                                                                    platform::sql::DB& db);

 private:
  // The service is the sole owner of its registry, through this unique_ptr.
  std::unique_ptr<CollectorRegistry> registry_;
};

std::unique_ptr<MetadataService> NewMetadataService();

}  // namespace quodra::metadata
