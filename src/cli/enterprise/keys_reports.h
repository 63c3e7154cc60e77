// The reports of the `security keys` commands: their records, the audit
// trail drawn from the key state file, and the table and JSON forms.
//
// JSON forms write two-space JSON with a final line break and return an
// error when the stream fails; table forms align their tables with the tab
// writer (padding 2), flushed right after each table's last row, and report
// no write failures.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "base/value.h"
#include "cli/enterprise/key_manager.h"
#include "cli/enterprise/key_state.h"

namespace quodra::cli::enterprise {

// A database provider's native encryption key source.
struct DatabaseEncryptionSource {
  std::string ProviderType;
  std::string ProviderName;
  std::string EncryptionCapability;
  std::string KeySource;
  std::string KeyReference;  // left out when empty
  std::string DerivationHealth;
  bool FIPSCompliant = false;
  base::Value::Map Performance;
  std::string LastHealthCheck;  // RFC 3339
};

struct AssetDerivationSource {
  std::string ProviderType;
  std::string ProviderName;
  std::string ResourceName;
  std::string DerivationMethod;
  std::string Health;
  double PerformanceMs = 0;
  bool MemorySecure = false;
  std::string LastDerivation;
};

struct DerivationPerformanceMetrics {
  double AverageLatencyMs = 0;
  double Percentile95Ms = 0;
  double OperationsPerSecond = 0;
  double MemoryUsageMB = 0;
  double CPUUtilization = 0;  // a fraction of 1
};

// The key derivation status of one asset.
struct KeyDerivationStatus {
  std::string AssetName;
  std::string Classification;
  std::vector<AssetDerivationSource> DerivationSources;
  std::string OverallHealth;
  double SecurityScore = 0;
  std::optional<DerivationPerformanceMetrics> PerformanceMetrics;  // left out when absent
  std::string LastTested;
};

struct KeyAuditSummary {
  std::int64_t TotalEvents = 0;
  std::int64_t SuccessfulOps = 0;
  std::int64_t FailedOps = 0;
  std::int64_t EmergencyOps = 0;
  std::int64_t KeyRotations = 0;
  std::int64_t AuthenticationFails = 0;
};

struct SecurityMetrics {
  double AverageOpsPerDay = 0;
  double FailureRate = 0;  // a fraction of 1; 0 when nothing was selected
  std::string LastRotation;  // when the key pair was generated, RFC 3339
  std::int64_t DaysSinceLastRotation = 0;
  // Nothing defines a score yet: always absent, written as null.
  std::optional<double> SecurityScore;
};

struct KeyAuditTrail {
  std::vector<KeyAuditEvent> Events;
  KeyAuditSummary Summary;
  SecurityMetrics Metrics;
};

// The events of the key state file at `manager`'s path from the last `days`
// days (at least 1) before `now`, of operation `operation` when it is not
// empty, and only failed ones when `failuresOnly`, with their summary and
// metrics. Reads under the key state lock; fails as loadKeyState does.
base::Result<KeyAuditTrail> getKeyAuditTrail(const KeyManager& manager, int days,
                                             const std::string& operation, bool failuresOnly,
                                             const base::Time& now);

void outputKeyAuditTable(std::ostream& out, const KeyAuditTrail& trail);
base::Error outputKeyAuditJSON(std::ostream& out, const KeyAuditTrail& trail);

void outputDatabaseSourcesTable(std::ostream& out,
                                const std::vector<DatabaseEncryptionSource>& sources);
base::Error outputDatabaseSourcesJSON(std::ostream& out,
                                      const std::vector<DatabaseEncryptionSource>& sources);

void outputDerivationStatusTable(std::ostream& out,
                                 const std::vector<KeyDerivationStatus>& statuses);
base::Error outputDerivationStatusJSON(std::ostream& out,
                                       const std::vector<KeyDerivationStatus>& statuses);

}  // namespace quodra::cli::enterprise
