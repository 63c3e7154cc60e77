// The reports of the compliance commands (report, scan, validate, export),
// built over the compliance facts, and their JSON, text and CSV forms.
//
// A number or flag quodra did not compute is absent (JSON null, "not
// checked" in the text forms); a status it could not decide is NOT_CHECKED.
// JSON forms write two-space JSON with a final line break and return an
// error when the stream fails; text forms align their tables with the tab
// writer (padding 2), flushed right after each table's last row.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "base/value.h"
#include "cli/enterprise/compliance_facts.h"

namespace quodra::cli::enterprise {

using OptInt = std::optional<std::int64_t>;
using OptDouble = std::optional<double>;
using OptBool = std::optional<bool>;

struct DataAssetComplianceViolation {
  std::string ViolationID;
  std::string Framework;
  std::string ControlID;
  std::string Severity;
  std::string Description;
  std::string Impact;
  std::string Remediation;
  bool AutoFixable = false;
  std::string EstimatedEffort;
};

struct EncryptionCompliance {
  bool Required = true;
  bool Implemented = false;
  std::string Algorithm;
  OptInt KeySize;
  OptBool FIPSCompliant;
  std::vector<std::string> ComplianceGaps;
};

struct AssetComplianceStatus {
  std::string AssetName;
  std::string Classification;
  std::string ComplianceStatus;
  std::vector<std::string> RequiredFrameworks;
  std::vector<std::string> CompliantFrameworks;
  std::vector<DataAssetComplianceViolation> Violations;
  EncryptionCompliance Encryption;
  std::string LastValidated;
};

struct ControlResult {
  std::string ControlID;
  std::string ControlName;
  std::string Status;
  std::string Evidence;  // omitted when empty
  std::string LastTested;
};

struct FrameworkComplianceResult {
  std::string Framework;
  std::string ComplianceStatus;
  std::int64_t RequiredControls = 0;
  std::int64_t CompliantControls = 0;
  std::vector<ControlResult> ControlResults;
  OptDouble ComplianceScore;
};

struct DataAssetRiskFactor {
  std::string Factor;
  std::string Impact;
  std::string Likelihood;
  std::string RiskLevel;
  std::string Mitigation;
};

struct DataAssetRiskAssessment {
  std::string OverallRisk;
  OptDouble RiskScore;
  OptInt CriticalFindings;
  OptInt HighFindings;
  OptInt MediumFindings;
  OptInt LowFindings;
  std::vector<DataAssetRiskFactor> RiskFactors;
  std::vector<std::string> MitigationPriority;
};

struct ComplianceRecommendation {
  std::string Priority;
  std::string Category;
  std::string Title;
  std::string Description;
  std::string EstimatedEffort;
  std::string ExpectedBenefit;
  std::string Implementation;
};

struct DataAssetComplianceEvidence {
  std::string EvidenceType;
  std::string Framework;
  std::string ControlID;
  std::string Description;
  std::string CollectedAt;
  std::string ValidityPeriod;
  base::Value::Map EvidenceData;
};

struct DataAssetComplianceReport {
  std::string GeneratedAt;
  std::string Framework;  // omitted when empty
  std::string OverallCompliance;
  OptDouble ComplianceScore;
  std::vector<AssetComplianceStatus> AssetCompliance;
  std::vector<FrameworkComplianceResult> FrameworkResults;
  DataAssetRiskAssessment RiskAssessment;
  std::vector<ComplianceRecommendation> Recommendations;
  std::vector<DataAssetComplianceEvidence> Evidence;  // omitted when empty
};

struct ScanCoverage {
  OptInt TotalAssets;
  OptInt ScannedAssets;
  OptDouble CoveragePercentage;
  std::vector<std::string> UnsupportedAssets;
  std::string SkippedReason;  // omitted when empty
};

struct ComplianceScanResult {
  std::string ScanID;
  std::string ScanTimestamp;
  std::string Framework;  // omitted when empty
  OptInt TotalViolations;
  OptInt CriticalViolations;
  OptInt HighViolations;
  OptInt MediumViolations;
  OptInt LowViolations;
  OptInt FixableViolations;
  std::vector<DataAssetComplianceViolation> Violations;
  ScanCoverage Coverage;
  std::string NextScanRecommended;
};

struct DataAssetValidationResult {
  std::string ControlID;
  std::string ControlName;
  std::string Status;
  std::string Details;
  std::string Evidence;           // omitted when empty
  std::string RecommendedAction;  // omitted when empty
};

struct AutoFixResult {
  std::string ControlID;
  bool FixApplied = false;
  std::string FixDescription;
  bool DryRun = false;
  bool Success = false;
  std::string ErrorMessage;  // omitted when empty
};

struct ComplianceValidationResult {
  std::string ValidationID;
  std::string ValidatedAt;
  std::string Framework;  // omitted when empty
  std::string AssetName;  // omitted when empty
  std::string ValidationStatus;
  OptInt ControlsValidated;
  OptInt ControlsPassed;
  OptInt ControlsFailed;
  std::vector<DataAssetValidationResult> ValidationResults;
  std::vector<AutoFixResult> AutoFixResults;  // omitted when empty
  OptDouble ComplianceScore;
};

struct ExportMetadata {
  std::string ExportedAt;
  std::string ExportVersion = "1.0";
  std::string QuodraVersion;
  std::string Framework;  // omitted when empty
  bool IncludesEvidence = false;
  bool IncludesAuditTrail = false;
  std::string ExportScope = "full";
};

struct AssetInventoryItem {
  std::string AssetName;
  std::string Classification;
  std::string Owner;
  std::string Steward;
  std::vector<std::string> ComplianceFrameworks;
  std::string EncryptionStatus;
  std::string AccessControls;
  std::string DataResidency;
  std::string RetentionPolicy;
  std::string LastReviewed;
};

struct AuditTrailItem {
  std::string Timestamp;
  std::string User;
  std::string Action;
  std::string AssetName;  // omitted when empty
  std::string ChangeDescription;
  std::string ComplianceImpact;
  bool JustificationRequired = false;
  std::string Justification;  // omitted when empty
};

struct ComplianceMatrix {
  std::vector<std::string> Frameworks;
  std::vector<std::string> Assets;
  // One row per framework, one cell per asset.
  std::vector<std::vector<std::string>> ComplianceGrid;
  std::map<std::string, std::vector<std::string>> ControlMappings;
};

struct ComplianceExportData {
  ExportMetadata Metadata;
  DataAssetComplianceReport Report;
  std::vector<AssetInventoryItem> AssetInventory;
  std::vector<AuditTrailItem> AuditTrail;  // omitted when empty
  ComplianceMatrix Matrix;
};

// ---- building the reports (`now` is the time of the run) ----

DataAssetComplianceReport generateComplianceReport(const ComplianceFacts& facts,
                                                   const std::string& framework,
                                                   const base::Time& now);
// Violations are filtered by `severity` (ignoring letter case, when not
// empty) and `fixable`; the per-severity counts cover all of them.
ComplianceScanResult performComplianceScan(const ComplianceFacts& facts, const std::string& framework,
                                           const std::string& severity, bool fixable,
                                           const base::Time& now);
// One control result per PII column under `framework` and of table `asset`
// (each when not empty). With `autoFix` one fix record per failed control,
// none applied.
ComplianceValidationResult validateCompliance(const ComplianceFacts& facts, const std::string& framework,
                                              const std::string& asset, bool autoFix, bool dryRun,
                                              const base::Time& now);
ComplianceExportData generateComplianceExport(const ComplianceFacts& facts, const std::string& framework,
                                              bool evidence, bool audit, const std::string& version,
                                              const base::Time& now);

// ---- output ----

void outputComplianceReportTable(std::ostream& out, const DataAssetComplianceReport& r, bool scanStored);
base::Error outputComplianceReportJSON(std::ostream& out, const DataAssetComplianceReport& r);
void outputComplianceScanTable(std::ostream& out, const ComplianceScanResult& r, bool scanStored);
base::Error outputComplianceScanJSON(std::ostream& out, const ComplianceScanResult& r);
void outputComplianceValidationTable(std::ostream& out, const ComplianceValidationResult& r,
                                     bool scanStored);
base::Error outputComplianceValidationJSON(std::ostream& out, const ComplianceValidationResult& r);

// The export in `format` ("json" with a final line break, "csv"), exactly
// as spelt; any other format is "unsupported export format: FORMAT".
base::Error exportComplianceToStdout(std::ostream& out, const ComplianceExportData& data,
                                     const std::string& format);
// The export written to `path` (mode 0644; JSON without a final line
// break), then the three confirmation lines on `out`. Nothing is written
// for an unsupported format.
base::Error exportComplianceToFile(std::ostream& out, const ComplianceExportData& data,
                                   const std::string& path, const std::string& format);

// A CSV field as RFC 4180 writes it: quoted, inner quotes doubled, when it
// holds a comma, a double quote or a line break.
std::string CSVField(std::string_view field);

}  // namespace quodra::cli::enterprise
