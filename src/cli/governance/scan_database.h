// `scan database`: describes one SQL database (version, name, schemas,
// base tables) as JSON, after the connection URL passed its checks.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "platform/cli/command.h"

namespace quodra::log {
class RunLogger;
}

namespace quodra::cli::governance {

struct ScanOptions {
  std::string DatabaseURL, OutputFile, Schemas;
  bool IncludeSystem = false, IncludeEmpty = true, Detailed = false, Performance = false;
  bool ValidateConfig = false, RequireStats = false;
  std::int64_t MaxTime = 60, SampleRows = 1000;
  bool PrettyPrint = false;
  std::string ObjectTypes, DatabaseType;
  std::string AWSRegion, AWSProfile, AWSAccessKey, AWSSecretKey, AWSEndpoint, TableFilter;
};

std::unique_ptr<platform::cli::Command> NewScanDatabaseCommand(log::RunLogger* logger);

base::Error runScan(const ScanOptions& opts, std::ostream& out, std::ostream& err);
// The type from --database-type (lower-cased) or detected from the URL.
base::Result<std::string> parseDatabaseType(const std::string& url, const std::string& dbType);
base::Error validateScanFlags(const std::string& dbType, const ScanOptions& opts);
std::string formatBytes(std::int64_t n);
// Writes `json` to `name` inside the working directory; the cleaned name.
base::Result<std::string> writeOutputFile(const std::string& name, const std::string& json);

}  // namespace quodra::cli::governance
