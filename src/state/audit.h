// Audit records of state operations: each successful removal, import and
// move becomes an AuditLogEntry that the default audit backend writes into
// the run log as one "AUDIT" record.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "base/value.h"
#include "log/run_log.h"

namespace quodra::state {

struct AuditConfig {
  bool Enabled = true;
  std::string LogLevel = "info";
  bool IncludeStackTrace = false;
  bool IncludeMetadata = true;
  std::chrono::hours RetentionPeriod = std::chrono::hours(24 * 90);
  bool CompressionEnabled = true;
  bool EncryptionEnabled = true;
  std::string OutputFormat = "json";
};

// What an operation hands to the audit logger. `ImpactSummary` is the
// operation's impact summary in its JSON form (absent: none).
struct StateOperationRecord {
  std::string Operation;  // "remove", "import" or "move"
  std::string ResourceAddress;
  std::string ImportedResourceID;
  std::string TargetAddress;
  bool Success = false;
  std::string ErrorMessage;
  bool BackupCreated = false;
  std::string BackupID;
  std::optional<base::Value> ImpactSummary;
  std::string User;
  base::Time Timestamp;
  std::chrono::nanoseconds Duration{0};
};

struct AuditLogEntry {
  std::string ID;
  base::Time Timestamp;
  std::string Version = "1.0";
  std::string Operation;
  std::string OperationType = "state_management";
  std::string ResourceAddress;
  std::string ResourceType;
  std::string Provider;
  bool Success = false;
  std::string ErrorMessage;
  std::chrono::nanoseconds Duration{0};
  std::string User;
  std::string Environment = "development";
  std::string WorkspaceName = "default";
  std::string ProjectName = "quodra";
  std::optional<base::Value> ImpactSummary;
  std::string RiskLevel;
  bool BackupCreated = false;
  std::string BackupID;
  std::int64_t ChangesApplied = 0;
  bool ApprovalRequired = false;
  std::string QuodraVersion = "0.1.0";
  base::Value::Map CustomMetadata;
};

// The entry as compact JSON, keys in the record's order, empty optional
// members left out.
std::string EncodeAuditLogEntry(const AuditLogEntry& entry);

struct AuditQuery {
  std::optional<base::Time> StartTime, EndTime;
  std::vector<std::string> Operations, Users, ResourceTypes, Providers;
  std::optional<bool> Success;
  std::vector<std::string> RiskLevels;
  int Limit = 0, Offset = 0;
  std::string SortBy, SortOrder;
};

class AuditBackend {
 public:
  virtual ~AuditBackend() = default;
  virtual base::Error DeleteAuditLogs(const base::Context& ctx, const base::Time& before) = 0;
  virtual base::Result<AuditLogEntry> GetAuditLog(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<std::vector<AuditLogEntry>> QueryAuditLogs(const base::Context& ctx,
                                                                   const AuditQuery& query) = 0;
  virtual base::Error WriteAuditLog(const base::Context& ctx, const AuditLogEntry& entry) = 0;
};

// Writes each entry as the run-log record "AUDIT" with the attribute
// `log_entry` (the entry's JSON text); keeps nothing, so queries find
// nothing and reading one entry fails.
class DefaultAuditBackend final : public AuditBackend {
 public:
  explicit DefaultAuditBackend(log::RunLogger& logger) : logger_(logger) {}
  base::Error DeleteAuditLogs(const base::Context&, const base::Time&) override { return {}; }
  base::Result<AuditLogEntry> GetAuditLog(const base::Context& ctx, const std::string& id) override;
  base::Result<std::vector<AuditLogEntry>> QueryAuditLogs(const base::Context&,
                                                           const AuditQuery&) override {
    return std::vector<AuditLogEntry>{};
  }
  base::Error WriteAuditLog(const base::Context& ctx, const AuditLogEntry& entry) override;

 private:
  log::RunLogger& logger_;
};

std::unique_ptr<AuditBackend> NewDefaultAuditBackend(log::RunLogger& logger);

class StateAuditLogger {
 public:
  StateAuditLogger(log::RunLogger& logger, std::unique_ptr<AuditBackend> backend, AuditConfig config);

  // Builds the entry of `record` and writes it through the backend, then
  // the run-log summary "State operation audit". Does nothing when the
  // logger is disabled. A write failure is logged and returned.
  base::Error LogStateOperation(const base::Context& ctx, const StateOperationRecord& record);

 private:
  log::RunLogger& logger_;
  bool enabled_;
  std::unique_ptr<AuditBackend> auditBackend_;
  AuditConfig config_;
};

std::unique_ptr<StateAuditLogger> NewStateAuditLogger(log::RunLogger& logger,
                                                      std::unique_ptr<AuditBackend> backend,
                                                      bool enabled);

// The text before the first "." of `address` (all of it without a dot).
std::string extractResourceType(const std::string& address);

}  // namespace quodra::state
