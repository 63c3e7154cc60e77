/*
 * Turns records of state operations into audit entries and writes them.
 * StateAuditLogger::LogStateOperation copies a record into a fresh AuditLogEntry and adds the
 * resource type, extra metadata and risk level its operation calls for. It hands the entry to the
 * backend, then logs a summary to the run log. DefaultAuditBackend writes the entry as the JSON
 * text from EncodeAuditLogEntry in one run-log record and cannot read entries back.
 */
#include "state/audit.h"

#include "base/json.h"
#include "state/uuid.h"

namespace quodra::state {

std::string EncodeAuditLogEntry(const AuditLogEntry& e) {
  base::JsonWriter w;
  // Keys marked omitEmpty vanish when their value is empty; the others are always written, so an
  // empty user still appears as "user":"".
  auto text = [&](const char* key, const std::string& value, bool omitEmpty) {
    if (omitEmpty && value.empty()) return;
    w.Key(key);
    w.String(value);
  };
  w.BeginObject();
  text("id", e.ID, false);
  // Written as an RFC 3339 string with nanoseconds.
  text("timestamp", base::FormatRFC3339Nano(e.Timestamp), false);
  text("version", e.Version, false);
  text("operation", e.Operation, false);
  text("operation_type", e.OperationType, false);
  text("resource_address", e.ResourceAddress, true);
  text("resource_type", e.ResourceType, true);
  text("provider", e.Provider, true);
  w.Key("success");
  w.Bool(e.Success);
  text("error_message", e.ErrorMessage, true);
  w.Key("duration");
  // The duration as a whole count of nanoseconds.
  w.Int(e.Duration.count());
  text("user", e.User, false);
  text("environment", e.Environment, false);
  text("workspace_name", e.WorkspaceName, false);
  text("project_name", e.ProjectName, false);
  // Left out when absent or when it holds JSON null.
  if (e.ImpactSummary && !e.ImpactSummary->is_null()) {
    w.Key("impact_summary");
    w.Write(*e.ImpactSummary);
  }
  text("risk_level", e.RiskLevel, true);
  w.Key("backup_created");
  w.Bool(e.BackupCreated);
  text("backup_id", e.BackupID, true);
  w.Key("changes_applied");
  w.Int(e.ChangesApplied);
  w.Key("approval_required");
  w.Bool(e.ApprovalRequired);
  text("quodra_version", e.QuodraVersion, false);
  // Written as one JSON object, and only when it has at least one key.
  if (!e.CustomMetadata.empty()) {
    w.Key("custom_metadata");
    w.Write(base::Value(e.CustomMetadata));
  }
  w.EndObject();
  return std::move(w.text());
}

base::Result<AuditLogEntry> DefaultAuditBackend::GetAuditLog(const base::Context&,
                                                             const std::string&) {
  // Always fails, since entries are never kept to read.
  return base::Error::New("audit log retrieval not yet implemented");
}

base::Error DefaultAuditBackend::WriteAuditLog(const base::Context&, const AuditLogEntry& entry) {
  // The whole entry goes as one string attribute, so the run log holds JSON text inside its own
  // record; this write never reports an error.
  logger_.Info("AUDIT", {{"log_entry", EncodeAuditLogEntry(entry)}});
  return {};
}

std::unique_ptr<AuditBackend> NewDefaultAuditBackend(log::RunLogger& logger) {
  return std::make_unique<DefaultAuditBackend>(logger);
}

// enabled_ is declared before config_, so config.Enabled is read before config is moved into
// config_.
StateAuditLogger::StateAuditLogger(log::RunLogger& logger, std::unique_ptr<AuditBackend> backend,
                                   AuditConfig config)
    : logger_(logger), enabled_(config.Enabled), auditBackend_(std::move(backend)),
      config_(std::move(config)) {}

std::unique_ptr<StateAuditLogger> NewStateAuditLogger(log::RunLogger& logger,
                                                      std::unique_ptr<AuditBackend> backend,
                                                      bool enabled) {
  AuditConfig config;
  config.Enabled = enabled;
  // Every setting except Enabled keeps AuditConfig's defaults.
  return std::make_unique<StateAuditLogger>(logger, std::move(backend), std::move(config));
}

std::string extractResourceType(const std::string& address) {
  // find gives npos when there is no dot, and substr then takes the whole string: "table.users"
  // gives "table" and "users" gives "users".
  return address.substr(0, address.find('.'));
}

base::Error StateAuditLogger::LogStateOperation(const base::Context& ctx,
                                                const StateOperationRecord& record) {
  // A disabled logger writes nothing and reports success.
  if (!enabled_) return {};
  AuditLogEntry entry;
  // Each call gets a fresh id, so a repeated record yields a distinct entry.
  entry.ID = NewUUID();
  entry.Timestamp = record.Timestamp;
  entry.Operation = record.Operation;
  entry.ResourceAddress = record.ResourceAddress;
  entry.Success = record.Success;
  entry.Duration = record.Duration;
  entry.User = record.User;
  entry.ImpactSummary = record.ImpactSummary;
  entry.BackupCreated = record.BackupCreated;
  entry.BackupID = record.BackupID;
  // An error message on a successful record is dropped.
  if (!record.Success) entry.ErrorMessage = record.ErrorMessage;
  // Only these three operations set a resource type; any other operation leaves the type and the
  // risk level empty.
  if (record.Operation == "move") {
    entry.ResourceType = extractResourceType(record.ResourceAddress);
    if (!record.TargetAddress.empty()) entry.CustomMetadata["target_address"] = record.TargetAddress;
  } else if (record.Operation == "import") {
    entry.ResourceType = extractResourceType(record.ResourceAddress);
    if (!record.ImportedResourceID.empty()) {
      entry.CustomMetadata["imported_resource_id"] = record.ImportedResourceID;
    }
  } else if (record.Operation == "remove") {
    entry.ResourceType = extractResourceType(record.ResourceAddress);
    // The level is medium whenever a summary is present, even one holding JSON null, which the
    // encoder then omits.
    entry.RiskLevel = record.ImpactSummary ? "medium" : "low";
  }
  // On a write failure no summary is logged; the error is logged and returned instead.
  if (auto err = auditBackend_->WriteAuditLog(ctx, entry)) {
    logger_.Error("Failed to write audit log", {{"error", err}, {"operation", record.Operation}});
    return err;
  }
  // The summary's log level follows the entry's outcome, and only the failed form carries the
  // error message.
  if (entry.Success) {
    logger_.Info("State operation audit",
                 {{"audit_id", entry.ID}, {"operation", entry.Operation},
                  {"resource_address", entry.ResourceAddress}, {"success", entry.Success},
                  {"duration", entry.Duration.count()}, {"user", entry.User}});
  } else {
    logger_.Error("State operation audit - failed",
                  {{"audit_id", entry.ID}, {"operation", entry.Operation},
                   {"resource_address", entry.ResourceAddress}, {"success", entry.Success},
                   {"duration", entry.Duration.count()}, {"user", entry.User},
                   {"error", entry.ErrorMessage}});
  }
  return {};
}

}  // namespace quodra::state
