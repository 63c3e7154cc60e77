// The reports of `security encryption` (status, validate, test-derivation),
// built over the compliance facts, and their JSON and table forms.
//
// quodra examines no database's native encryption and derives no keys: what
// it reports is the encryption flag the stored PII scan recorded for each
// PII column. Everything else is absent (JSON null, "not checked").
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "base/value.h"
#include "cli/enterprise/compliance_facts.h"

namespace quodra::cli::enterprise {

struct ProviderEncryptionStatus {
  std::string ProviderType;
  std::string ProviderName;
  bool EncryptionEnabled = false;
  bool NativeSupport = false;
  std::string KeyDerivationHealth;
  std::vector<std::string> Capabilities;
  base::Value::Map Performance;
  bool FIPSCompliant = false;
};

struct ImplementationStatus {
  std::string ProviderType;
  std::string ProviderName;
  std::string ResourceName;  // "table.column"
  bool EncryptionEnabled = false;
  std::optional<bool> KeyDerivationOK;
  std::string LastVerified;
};

struct AssetEncryptionStatus {
  std::string AssetName;
  std::string Classification;
  bool EncryptionRequired = false;
  std::string EncryptionLevel;
  std::vector<ImplementationStatus> ImplementationStatuses;
  std::string ComplianceStatus;
  std::string RiskLevel;
};

struct EncryptionStatus {
  std::vector<ProviderEncryptionStatus> ProviderStatuses;
  std::vector<AssetEncryptionStatus> AssetStatuses;
  std::string OverallHealth;  // healthy, at_risk or not_checked
  std::optional<double> SecurityScore;
  std::vector<std::string> ComplianceFlags;
  std::string Timestamp;
};

struct EncryptionValidationIssue {
  std::string Type;
  std::string Severity;
  std::string Provider;
  std::string Resource;
  std::string Description;
  std::string Remediation;
};

struct EncryptionFix {
  std::string Type;
  std::string Provider;
  std::string Resource;
  std::string Description;
  std::vector<std::string> Commands;
  bool Applied = false;
  bool DryRun = false;
  base::Value::Map Metadata;
};

struct EncryptionValidationResult {
  std::string AssetName;
  std::string OverallStatus;  // valid, invalid or not_checked
  std::vector<EncryptionValidationIssue> Issues;
  std::vector<EncryptionFix> Fixes;
  std::optional<double> SecurityScore;
  std::optional<double> PerformanceImpact;
  std::string Timestamp;
};

struct ProviderDerivationTest {
  std::string ProviderType;
  bool Success = false;
  bool KeyDerived = false;
  double SecurityScore = 0;
  double PerformanceMs = 0;
  bool MemorySecure = false;
  bool FIPSCompliant = false;
  std::string ErrorMessage;  // omitted when empty
};

struct SecurityTestResult {
  std::string TestName;
  bool Passed = false;
  std::string Description;
  std::string Severity;
  std::string ErrorMessage;  // omitted when empty
};

struct PerformanceTestResult {
  std::string TestName;
  double OperationsPerSec = 0;
  double AvgLatencyMs = 0;
  double MemoryUsageMB = 0;
  double Percentile95Ms = 0;
};

struct DerivationTestResult {
  std::vector<ProviderDerivationTest> ProviderResults;
  std::vector<SecurityTestResult> SecurityTests;
  std::vector<PerformanceTestResult> PerformanceTests;
  std::optional<double> OverallScore;
  std::vector<std::string> Recommendations;
  std::string Timestamp;
};

EncryptionStatus getEncryptionStatus(const ComplianceFacts& facts, const base::Time& now);
// The findings of table `asset`. With a stored scan that has none for it:
// an error naming the table and `quodra scan pii`. With `fix`, one fix
// record per issue, none applied.
base::Result<EncryptionValidationResult> validateEncryption(const ComplianceFacts& facts,
                                                            const std::string& asset, bool fix,
                                                            bool dryRun, const base::Time& now);
// Nothing to test: no key derivation exists.
DerivationTestResult testKeyDerivation(const base::Time& now);

void outputEncryptionStatusTable(std::ostream& out, const EncryptionStatus& s, bool scanStored);
base::Error outputEncryptionStatusJSON(std::ostream& out, const EncryptionStatus& s);
void outputEncryptionValidationTable(std::ostream& out, const EncryptionValidationResult& r,
                                     bool scanStored);
base::Error outputEncryptionValidationJSON(std::ostream& out, const EncryptionValidationResult& r);
void outputDerivationTestTable(std::ostream& out, const DerivationTestResult& r);
base::Error outputDerivationTestJSON(std::ostream& out, const DerivationTestResult& r);

}  // namespace quodra::cli::enterprise
