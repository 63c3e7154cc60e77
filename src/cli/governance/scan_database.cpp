#include "cli/governance/scan_database.h"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/context.h"
#include "base/duration.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "cli/governance/database_connection.h"
#include "log/logger.h"
#include "metadata/metadata.h"
#include "platform/cloud/aws/dynamodb.h"
#include "platform/sql/sql.h"

namespace quodra::cli::governance {

namespace {

namespace sql = platform::sql;

constexpr char kLong[] =
    "Scan a database for metadata and statistics: server version, database name,\n"
    "schemas and tables, written as JSON.\n\n"
    "Supported databases: MySQL, PostgreSQL, MSSQL, SQLite, DynamoDB.";

constexpr char kExamples[] =
    "  quodra scan database --url \"postgres://user:password@localhost:5432/mydb\"\n"
    "  quodra scan database --url \"postgresql://user:password@localhost/mydb?sslmode=disable\" --pretty\n"
    "  quodra scan database --url \"mysql://user:password@tcp(localhost:3306)/mydb\"\n"
    "  quodra scan database --url \"sqlserver://user:password@localhost:1433?database=mydb\"\n"
    "  quodra scan database --url \"sqlite://./app.db\" --output metadata.json\n"
    "  quodra scan database --url app.db --include-system\n"
    "  quodra scan database --database-type dynamodb --aws-region us-east-1";

metadata::MetadataCollectionOptions buildCollectionOptions(const ScanOptions& o) {
  metadata::MetadataCollectionOptions m;
  m.IncludeSystemObjects = o.IncludeSystem;
  m.IncludeEmptyObjects = o.IncludeEmpty;
  m.EnablePerformanceStats = o.Performance;
  m.EnableDetailedStats = o.Detailed;
  m.SampleRows = o.SampleRows;
  m.MaxCollectionTimeMs = o.MaxTime * 1000;
  m.RequireStatsCollection = o.RequireStats;
  auto split = [](const std::string& s) {
    std::vector<std::string> parts;
    for (const std::string& p : base::Split(s, ",")) parts.emplace_back(base::TrimSpace(p));
    return parts;
  };
  if (!o.Schemas.empty()) m.SchemaFilter = split(o.Schemas);
  if (!o.ObjectTypes.empty()) m.ObjectTypeFilter = split(o.ObjectTypes);
  return m;
}

void printMetadataSummary(const metadata::DatabaseMetadata& m, std::ostream& err) {
  err << "\n📊 Metadata Summary:\n"
      << fmt::format("  Database: {} ({})\n", m.DatabaseName, m.DatabaseType)
      << fmt::format("  Version: {}\n", m.Version)
      << fmt::format("  Total Size: {}\n", formatBytes(m.TotalSizeBytes))
      << fmt::format("  Collection Time: {} ms\n", m.CollectionTimeMs);
  const auto& c = m.ObjectCounts;
  err << "\n📋 Object Counts:\n"
      << fmt::format("  Tables: {}\n  Views: {}\n  Indexes: {}\n  Procedures: {}\n  Functions: {}\n  "
                     "Triggers: {}\n",
                     c.Tables, c.Views, c.Indexes, c.Procedures, c.Functions, c.Triggers);
  const auto& p = m.PerformanceStats;
  err << "\n⚡ Performance Stats:\n"
      << fmt::format("  Connections: {}/{} ({:.1f}%)\n", p.ActiveConnections, p.MaxConnections,
                     p.ConnectionUtilization)
      << fmt::format("  Cache Hit Ratio: {:.1f}%\n", p.CacheHitRatio)
      << fmt::format("  Avg Query Duration: {:.2f} ms\n", p.AvgQueryDurationMs);
  if (!m.Warnings.empty()) {
    err << "\n⚠️  Warnings:\n";
    for (const std::string& w : m.Warnings) err << "  - " << w << "\n";
  }
}

base::Error runSQLDatabaseScan(const std::string& dbType, const ScanOptions& o, std::ostream& out,
                               std::ostream& err) {
  const base::Context ctx = base::Context::Background();
  auto db = createDatabaseConnection(dbType, o.DatabaseURL);
  if (!db) return base::Error::Wrap(db.error(), "failed to connect to database");
  struct Closer {
    sql::DB& db;
    ~Closer() {
      if (base::Error e = db.Close()) {
        log::ForComponent("parser")->Error("Failed to close database connection: " + e.message());
      }
    }
  } closer{**db};
  if (auto e = (*db)->Ping(ctx)) return base::Error::Wrap(e, "failed to ping database");
  auto service = metadata::NewMetadataService();
  const int indent = o.PrettyPrint ? 2 : -1;
  if (o.ValidateConfig) {
    err << fmt::format("🔧 Validating {} database configuration...\n", dbType);
    auto v = service->ValidateDatabaseConfiguration(ctx, dbType, **db);
    if (!v) return base::Error::Wrap(v.error(), "failed to validate configuration");
    std::string json = metadata::ToJSON(*v, indent);
    if (o.OutputFile.empty()) {
      out << json << "\n";
    } else {
      auto name = writeOutputFile(o.OutputFile, json);
      if (!name) return name.error();
      err << fmt::format("✅ Validation results written to {}\n", *name);
    }
    if (v->IsValid) {
      err << "✅ Database configuration is valid for metadata collection\n";
    } else {
      err << fmt::format("⚠️  Found {} configuration issues\n", v->ConfigurationIssues.size());
      for (const auto& i : v->ConfigurationIssues) {
        err << fmt::format("  - {}: {} (current: {}, recommended: {})\n", i.Severity, i.Description,
                           i.CurrentValue, i.RecommendedValue);
      }
    }
    return {};
  }
  const metadata::MetadataCollectionOptions opts = buildCollectionOptions(o);
  err << fmt::format("🔍 Scanning {} database for metadata...\n", dbType);
  const auto started = std::chrono::steady_clock::now();
  auto m = service->CollectDatabaseMetadata(ctx, dbType, **db, &opts);
  if (!m) return base::Error::Wrap(m.error(), "failed to collect metadata");
  err << fmt::format("✅ Metadata collection completed in {}\n",
                     base::FormatDuration(std::chrono::steady_clock::now() - started));
  printMetadataSummary(*m, err);
  std::string json = metadata::ToJSON(*m, indent);
  if (o.OutputFile.empty()) {
    out << json << "\n";
    return {};
  }
  auto name = writeOutputFile(o.OutputFile, json);
  if (!name) return name.error();
  err << fmt::format("📄 Metadata written to {}\n", *name);
  return {};
}

// The AWS client of a DynamoDB scan: the region, static keys when both are
// given (else the AWS_* environment; the profile is not read), and the
// endpoint for every region.
std::unique_ptr<platform::cloud::aws::DynamoDBClient> createDynamoDBClient(const ScanOptions& o) {
  platform::cloud::aws::ClientConfig config;
  config.region = o.AWSRegion;
  config.endpoint = o.AWSEndpoint;
  if (!o.AWSAccessKey.empty() && !o.AWSSecretKey.empty()) {
    config.credentials = platform::cloud::aws::Credentials(o.AWSAccessKey, o.AWSSecretKey);
  }
  return std::make_unique<platform::cloud::aws::DynamoDBClient>(config);
}

// DynamoDB is described by its provider plug-in: the scan makes its client
// and then says so, sending no request.
base::Error runDynamoDBScan(const ScanOptions& o, std::ostream& err) {
  auto client = createDynamoDBClient(o);
  const base::Error moved = base::Error::New(
      "DynamoDB metadata collection has been moved to RPC plugin architecture - use quodra-provider-dynamodb "
      "instead");
  if (o.ValidateConfig) return moved;
  err << "🔍 Scanning DynamoDB for metadata...\n";
  return base::Error::Wrap(moved, "failed to collect DynamoDB metadata");
}

}  // namespace

base::Result<std::string> writeOutputFile(const std::string& name, const std::string& json) {
  std::string cleaned = base::CleanPath(name);
  if (cleaned.starts_with("/")) {
    return base::Error::Format("absolute file paths not allowed for security reasons: {}", name);
  }
  if (cleaned.find("..") != std::string::npos) {
    return base::Error::Format("path traversal not allowed in filename: {}", name);
  }
  std::error_code ec;
  std::filesystem::path wd = std::filesystem::current_path(ec);
  if (ec) return base::Error::Format("could not get working directory: {}", ec.message());
  std::string full = base::JoinPath(wd.string(), cleaned);
  if (!base::IsWithin(wd.string(), full)) {
    return base::Error::Format("file path outside working directory not allowed: {}", name);
  }
  if (base::Error e = base::WriteFileAtomic(full, json, 0644)) {
    return base::Error::Wrap(e, "failed to write output file");
  }
  return cleaned;
}

std::string formatBytes(std::int64_t n) {
  if (n == 0) return "0 B";
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB"};
  double v = static_cast<double>(n);
  int unit = -1;
  while (v >= 1024 && unit < 6) {
    v /= 1024;
    ++unit;
  }
  if (unit <= 2) return fmt::format("{:.1f} {}", v, kUnits[unit]);
  return fmt::format("{:.1f} GB", static_cast<double>(n) / (1024.0 * 1024.0 * 1024.0));
}

base::Result<std::string> parseDatabaseType(const std::string& url, const std::string& dbType) {
  if (!dbType.empty()) return base::ToLowerASCII(dbType);
  if (url.empty()) {
    return base::Error::New(
        "either --database-url (for SQL databases) or --database-type=dynamodb (for DynamoDB) must be "
        "specified");
  }
  std::string lower = base::ToLowerASCII(url);
  if (lower.starts_with("mysql://")) return std::string("mysql");
  if (lower.starts_with("postgres://") || lower.starts_with("postgresql://")) return std::string("postgresql");
  if (lower.starts_with("sqlserver://") || lower.starts_with("mssql://")) return std::string("mssql");
  if (lower.starts_with("sqlite://") || lower.ends_with(".db") || lower.ends_with(".sqlite")) {
    return std::string("sqlite");
  }
  return base::Error::Format("cannot auto-detect database type from URL: {}. Please specify --database-type",
                             WithoutPassword(url));
}

base::Error validateScanFlags(const std::string& dbType, const ScanOptions& o) {
  if (dbType == "dynamodb") {
    if (o.AWSRegion.empty()) return base::Error::New("--aws-region is required for DynamoDB scans");
    return {};
  }
  if (o.DatabaseURL.empty()) {
    return base::Error::Format("--database-url is required for {} database scans", dbType);
  }
  return {};
}

base::Error runScan(const ScanOptions& o, std::ostream& out, std::ostream& err) {
  auto dbType = parseDatabaseType(o.DatabaseURL, o.DatabaseType);
  if (!dbType) return base::Error::Wrap(dbType.error(), "failed to determine database type");
  if (auto e = validateScanFlags(*dbType, o)) return e;
  if (*dbType == "dynamodb") return runDynamoDBScan(o, err);
  return runSQLDatabaseScan(*dbType, o, out, err);
}

std::unique_ptr<platform::cli::Command> NewScanDatabaseCommand(log::RunLogger*) {
  auto cmd = std::make_unique<platform::cli::Command>("database");
  cmd->Short = "Scan databases for metadata and statistics";
  cmd->Long = kLong;
  cmd->Example = kExamples;
  auto o = std::make_shared<ScanOptions>();
  auto& f = cmd->Flags();
  f.StringVar(&o->DatabaseURL, "url", "", "", "Database connection URL (required)");
  f.StringVar(&o->DatabaseType, "database-type", "", "",
              "Database type (mysql, postgresql, mssql, sqlite, dynamodb); detected from the URL when empty");
  f.StringVar(&o->OutputFile, "output", "", "", "Output file for the JSON result (default: stdout)");
  f.BoolVar(&o->PrettyPrint, "pretty", "", false, "Pretty-print the JSON output");
  f.StringVar(&o->Schemas, "schemas", "", "", "Comma-separated list of schemas to scan");
  f.StringVar(&o->ObjectTypes, "object-types", "", "", "Comma-separated list of object types to scan");
  f.BoolVar(&o->IncludeSystem, "include-system", "", false, "Include system schemas and tables");
  f.BoolVar(&o->IncludeEmpty, "include-empty", "", true, "Include empty objects");
  f.BoolVar(&o->Detailed, "detailed", "", false, "Collect detailed statistics");
  f.BoolVar(&o->Performance, "performance", "", false, "Collect performance statistics");
  f.Int64Var(&o->SampleRows, "sample-rows", "", 1000, "Number of rows to sample");
  f.Int64Var(&o->MaxTime, "max-time", "", 60, "Maximum collection time in seconds (0 or less: none)");
  f.BoolVar(&o->ValidateConfig, "validate-config", "", false,
            "Only check the database's statistics configuration");
  f.BoolVar(&o->RequireStats, "require-stats", "", false,
            "Fail unless the database is configured for statistics collection");
  f.StringVar(&o->AWSRegion, "aws-region", "", "", "AWS region (required for DynamoDB)");
  f.StringVar(&o->AWSProfile, "aws-profile", "", "", "AWS shared credentials profile (DynamoDB)");
  f.StringVar(&o->AWSAccessKey, "aws-access-key", "", "", "AWS access key (DynamoDB)");
  f.StringVar(&o->AWSSecretKey, "aws-secret-key", "", "", "AWS secret key (DynamoDB)");
  f.StringVar(&o->AWSEndpoint, "aws-endpoint", "", "", "Custom DynamoDB endpoint URL");
  f.StringVar(&o->TableFilter, "table-filter", "", "", "Comma-separated list of DynamoDB tables");
  cmd->Run = [o](platform::cli::Command& c, const std::vector<std::string>&) -> base::Error {
    return runScan(*o, c.OutOrStdout(), c.ErrOrStderr());
  };
  return cmd;
}

}  // namespace quodra::cli::governance
