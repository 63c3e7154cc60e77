// The JSON, text and CSV forms of the compliance reports.
#include <ostream>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "base/file.h"
#include "base/strings.h"
#include "base/tabwriter.h"
#include "cli/enterprise/compliance_reports.h"
#include "cli/enterprise/report_json.h"
#include "cli/enterprise/report_support.h"

namespace quodra::cli::enterprise {

// Each QUODRA_JSON_FIELDS binds a struct's members to snake_case JSON keys. Every field of the
// violation is bound Always.
QUODRA_JSON_FIELDS(DataAssetComplianceViolation, Always("violation_id", &T::ViolationID),
                   Always("framework", &T::Framework), Always("control_id", &T::ControlID),
                   Always("severity", &T::Severity), Always("description", &T::Description),
                   Always("impact", &T::Impact), Always("remediation", &T::Remediation),
                   Always("auto_fixable", &T::AutoFixable),
                   Always("estimated_effort", &T::EstimatedEffort));

// The encryption section is bound field by field with Always.
QUODRA_JSON_FIELDS(EncryptionCompliance, Always("required", &T::Required),
                   Always("implemented", &T::Implemented), Always("algorithm", &T::Algorithm),
                   Always("key_size", &T::KeySize), Always("fips_compliant", &T::FIPSCompliant),
                   Always("compliance_gaps", &T::ComplianceGaps));

QUODRA_JSON_FIELDS(AssetComplianceStatus, Always("asset_name", &T::AssetName),
                   Always("classification", &T::Classification),
                   Always("compliance_status", &T::ComplianceStatus),
                   Always("required_frameworks", &T::RequiredFrameworks),
                   Always("compliant_frameworks", &T::CompliantFrameworks),
                   Always("violations", &T::Violations),
                   Always("encryption_compliance", &T::Encryption),
                   Always("last_validated", &T::LastValidated));

// In a control result, only evidence is bound OmitEmpty.
QUODRA_JSON_FIELDS(ControlResult, Always("control_id", &T::ControlID),
                   Always("control_name", &T::ControlName), Always("status", &T::Status),
                   OmitEmpty("evidence", &T::Evidence), Always("last_tested", &T::LastTested));

QUODRA_JSON_FIELDS(FrameworkComplianceResult, Always("framework", &T::Framework),
                   Always("compliance_status", &T::ComplianceStatus),
                   Always("required_controls", &T::RequiredControls),
                   Always("compliant_controls", &T::CompliantControls),
                   Always("control_results", &T::ControlResults),
                   Always("compliance_score", &T::ComplianceScore));

QUODRA_JSON_FIELDS(DataAssetRiskFactor, Always("factor", &T::Factor), Always("impact", &T::Impact),
                   Always("likelihood", &T::Likelihood), Always("risk_level", &T::RiskLevel),
                   Always("mitigation", &T::Mitigation));

QUODRA_JSON_FIELDS(DataAssetRiskAssessment, Always("overall_risk", &T::OverallRisk),
                   Always("risk_score", &T::RiskScore),
                   Always("critical_findings", &T::CriticalFindings),
                   Always("high_findings", &T::HighFindings),
                   Always("medium_findings", &T::MediumFindings),
                   Always("low_findings", &T::LowFindings), Always("risk_factors", &T::RiskFactors),
                   Always("mitigation_priority", &T::MitigationPriority));

QUODRA_JSON_FIELDS(ComplianceRecommendation, Always("priority", &T::Priority),
                   Always("category", &T::Category), Always("title", &T::Title),
                   Always("description", &T::Description),
                   Always("estimated_effort", &T::EstimatedEffort),
                   Always("expected_benefit", &T::ExpectedBenefit),
                   Always("implementation", &T::Implementation));

QUODRA_JSON_FIELDS(DataAssetComplianceEvidence, Always("evidence_type", &T::EvidenceType),
                   Always("framework", &T::Framework), Always("control_id", &T::ControlID),
                   Always("description", &T::Description), Always("collected_at", &T::CollectedAt),
                   Always("validity_period", &T::ValidityPeriod),
                   Always("evidence_data", &T::EvidenceData));

// In the report, framework and evidence are the only fields bound OmitEmpty.
QUODRA_JSON_FIELDS(DataAssetComplianceReport, Always("generated_at", &T::GeneratedAt),
                   OmitEmpty("framework", &T::Framework),
                   Always("overall_compliance", &T::OverallCompliance),
                   Always("compliance_score", &T::ComplianceScore),
                   Always("asset_compliance", &T::AssetCompliance),
                   Always("framework_results", &T::FrameworkResults),
                   Always("risk_assessment", &T::RiskAssessment),
                   Always("recommendations", &T::Recommendations),
                   OmitEmpty("evidence", &T::Evidence));

// In the coverage, skipped_reason is the only field bound OmitEmpty.
QUODRA_JSON_FIELDS(ScanCoverage, Always("total_assets", &T::TotalAssets),
                   Always("scanned_assets", &T::ScannedAssets),
                   Always("coverage_percentage", &T::CoveragePercentage),
                   Always("unsupported_assets", &T::UnsupportedAssets),
                   OmitEmpty("skipped_reason", &T::SkippedReason));

// This is the shape the scan command's JSON output writes.
QUODRA_JSON_FIELDS(ComplianceScanResult, Always("scan_id", &T::ScanID),
                   Always("scan_timestamp", &T::ScanTimestamp), OmitEmpty("framework", &T::Framework),
                   Always("total_violations", &T::TotalViolations),
                   Always("critical_violations", &T::CriticalViolations),
                   Always("high_violations", &T::HighViolations),
                   Always("medium_violations", &T::MediumViolations),
                   Always("low_violations", &T::LowViolations),
                   Always("fixable_violations", &T::FixableViolations),
                   Always("violations", &T::Violations), Always("scan_coverage", &T::Coverage),
                   Always("next_scan_recommended", &T::NextScanRecommended));

// evidence and recommended_action are bound OmitEmpty; the status and details are always bound.
QUODRA_JSON_FIELDS(DataAssetValidationResult, Always("control_id", &T::ControlID),
                   Always("control_name", &T::ControlName), Always("status", &T::Status),
                   Always("details", &T::Details), OmitEmpty("evidence", &T::Evidence),
                   OmitEmpty("recommended_action", &T::RecommendedAction));

// error_message is bound OmitEmpty; the other auto-fix fields are always bound.
QUODRA_JSON_FIELDS(AutoFixResult, Always("control_id", &T::ControlID),
                   Always("fix_applied", &T::FixApplied),
                   Always("fix_description", &T::FixDescription), Always("dry_run", &T::DryRun),
                   Always("success", &T::Success), OmitEmpty("error_message", &T::ErrorMessage));

// In the validation result, framework, asset_name and auto_fix_results are bound OmitEmpty.
QUODRA_JSON_FIELDS(ComplianceValidationResult, Always("validation_id", &T::ValidationID),
                   Always("validated_at", &T::ValidatedAt), OmitEmpty("framework", &T::Framework),
                   OmitEmpty("asset_name", &T::AssetName),
                   Always("validation_status", &T::ValidationStatus),
                   Always("controls_validated", &T::ControlsValidated),
                   Always("controls_passed", &T::ControlsPassed),
                   Always("controls_failed", &T::ControlsFailed),
                   Always("validation_results", &T::ValidationResults),
                   OmitEmpty("auto_fix_results", &T::AutoFixResults),
                   Always("compliance_score", &T::ComplianceScore));

QUODRA_JSON_FIELDS(ExportMetadata, Always("exported_at", &T::ExportedAt),
                   Always("export_version", &T::ExportVersion),
                   Always("quodra_version", &T::QuodraVersion),
                   OmitEmpty("framework", &T::Framework),
                   Always("includes_evidence", &T::IncludesEvidence),
                   Always("includes_audit_trail", &T::IncludesAuditTrail),
                   Always("export_scope", &T::ExportScope));

QUODRA_JSON_FIELDS(AssetInventoryItem, Always("asset_name", &T::AssetName),
                   Always("classification", &T::Classification), Always("owner", &T::Owner),
                   Always("steward", &T::Steward),
                   Always("compliance_frameworks", &T::ComplianceFrameworks),
                   Always("encryption_status", &T::EncryptionStatus),
                   Always("access_controls", &T::AccessControls),
                   Always("data_residency", &T::DataResidency),
                   Always("retention_policy", &T::RetentionPolicy),
                   Always("last_reviewed", &T::LastReviewed));

QUODRA_JSON_FIELDS(AuditTrailItem, Always("timestamp", &T::Timestamp), Always("user", &T::User),
                   Always("action", &T::Action), OmitEmpty("asset_name", &T::AssetName),
                   Always("change_description", &T::ChangeDescription),
                   Always("compliance_impact", &T::ComplianceImpact),
                   Always("justification_required", &T::JustificationRequired),
                   OmitEmpty("justification", &T::Justification));

QUODRA_JSON_FIELDS(ComplianceMatrix, Always("frameworks", &T::Frameworks), Always("assets", &T::Assets),
                   Always("compliance_grid", &T::ComplianceGrid),
                   Always("control_mappings", &T::ControlMappings));

// Both JSON export paths, to stdout and to a file, encode this object; audit_trail is bound
// OmitEmpty.
QUODRA_JSON_FIELDS(ComplianceExportData, Always("export_metadata", &T::Metadata),
                   Always("compliance_report", &T::Report),
                   Always("asset_inventory", &T::AssetInventory),
                   OmitEmpty("audit_trail", &T::AuditTrail),
                   Always("compliance_matrix", &T::Matrix));

namespace {

// Multiplies the ratio by 100 and prints one decimal. Example: 0.6667 gives "66.7%". An absent
// ratio prints kNotCheckedText.
std::string Percent(const OptDouble& ratio) {
  return ratio ? fmt::format("{:.1f}%", *ratio * 100) : std::string(kNotCheckedText);
}

// Writes one row per asset inventory item; the report and the matrix are not part of the CSV. The
// frameworks are joined with ";" so they share one column. Example: {"GDPR","CCPA"} becomes
// GDPR;CCPA.
std::string ExportCSV(const ComplianceExportData& data) {
  std::string out = "Asset,Classification,Status,Frameworks\n";
  for (const auto& item : data.AssetInventory) {
    out += fmt::format("{},{},{},{}\n", CSVField(item.AssetName), CSVField(item.Classification),
                       CSVField(item.EncryptionStatus),
                       CSVField(base::Join(item.ComplianceFrameworks, ";")));
  }
  return out;
}

}  // namespace

// A field containing a comma, a double quote, CR or LF is wrapped in quotes, with each inner quote
// doubled; any other field, including an empty one, is returned as is. Example: a,b becomes "a,b",
// and 5" disk becomes "5"" disk".
std::string CSVField(std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(field);
  return "\"" + base::ReplaceAll(field, "\"", "\"\"") + "\"";
}

// Prints the header lines and then the no-scan line when `scanStored` is false. The asset,
// framework and recommendation sections each appear only when non-empty.
void outputComplianceReportTable(std::ostream& out, const DataAssetComplianceReport& r, bool scanStored) {
  fmt::print(out, "Compliance Report\n");
  fmt::print(out, "Generated: {}\n", r.GeneratedAt);
  if (!r.Framework.empty()) fmt::print(out, "Framework: {}\n", r.Framework);
  fmt::print(out, "Overall Compliance: {} ({})\n", r.OverallCompliance, Percent(r.ComplianceScore));
  fmt::print(out, "Risk Level: {} ({})\n", r.RiskAssessment.OverallRisk,
             OrNotChecked<double>(r.RiskAssessment.RiskScore, "{:.2f}"));
  if (!scanStored) fmt::print(out, "{}\n", kNoScanLine);
  fmt::print(out, "\n");

  if (!r.AssetCompliance.empty()) {
    fmt::print(out, "Asset Compliance Status:\n");
    // Each Flush writes the aligned rows before anything else goes to `out`, so each table stays
    // ahead of the text printed after it.
    base::TabWriter w(out, 0, 0, 2);
    w.Write("ASSET\tCLASSIFICATION\tSTATUS\tFRAMEWORKS\tENCRYPTION\tVIOLATIONS\n");
    for (const auto& a : r.AssetCompliance) {
      // The frameworks column lists the frameworks the asset complies with, not the ones it
      // requires, and shows "None" when there are none.
      const std::string frameworks =
          a.CompliantFrameworks.empty() ? "None" : base::Join(a.CompliantFrameworks, ",");
      w.Write(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", a.AssetName, a.Classification, a.ComplianceStatus,
                          frameworks, YesNo(a.Encryption.Implemented), a.Violations.size()));
    }
    w.Flush();
    fmt::print(out, "\n");
  }
  if (!r.FrameworkResults.empty()) {
    fmt::print(out, "Framework Results:\n");
    base::TabWriter w(out, 0, 0, 2);
    w.Write("FRAMEWORK\tSTATUS\tCONTROLS\tSCORE\n");
    for (const auto& f : r.FrameworkResults) {
      // The controls column prints compliant over required. Example: 2 of 4 controls prints "2/4".
      w.Write(fmt::format("{}\t{}\t{}/{}\t{}\n", f.Framework, f.ComplianceStatus, f.CompliantControls,
                          f.RequiredControls, Percent(f.ComplianceScore)));
    }
    w.Flush();
    fmt::print(out, "\n");
  }
  if (!r.Recommendations.empty()) {
    fmt::print(out, "Recommendations:\n");
    // The pre-increment numbers the recommendations from 1.
    int i = 0;
    for (const auto& rec : r.Recommendations) {
      fmt::print(out, "{}. [{}] {}\n", ++i, rec.Priority, rec.Title);
      fmt::print(out, "   {} (Effort: {})\n", rec.Description,
                 rec.EstimatedEffort.empty() ? "not estimated" : rec.EstimatedEffort);
    }
  }
}

base::Error outputComplianceReportJSON(std::ostream& out, const DataAssetComplianceReport& r) {
  return WriteReportJSON(out, r);
}

void outputComplianceScanTable(std::ostream& out, const ComplianceScanResult& r, bool scanStored) {
  // An absent count prints the not-checked text instead of a number.
  const auto count = [](const OptInt& n) { return OrNotChecked<std::int64_t>(n, "{}"); };
  fmt::print(out, "Compliance Scan Results\n");
  fmt::print(out, "Scan ID: {}\n", r.ScanID);
  fmt::print(out, "Timestamp: {}\n", r.ScanTimestamp);
  if (!r.Framework.empty()) fmt::print(out, "Framework: {}\n", r.Framework);
  fmt::print(out, "Total Violations: {}\n", count(r.TotalViolations));
  fmt::print(out, "  Critical: {}, High: {}, Medium: {}, Low: {}\n", count(r.CriticalViolations),
             count(r.HighViolations), count(r.MediumViolations), count(r.LowViolations));
  fmt::print(out, "Auto-Fixable: {}\n", count(r.FixableViolations));
  const auto& c = r.Coverage;
  // The coverage line uses the same not-checked fallback for the percentage and for both asset
  // counts.
  fmt::print(out, "Coverage: {} ({}/{} assets)\n",
             OrNotChecked<double>(c.CoveragePercentage, "{:.1f}%"), count(c.ScannedAssets),
             count(c.TotalAssets));
  if (!scanStored) fmt::print(out, "{}\n", kNoScanLine);
  fmt::print(out, "\n");

  if (!r.Violations.empty()) {
    fmt::print(out, "Violations Found:\n");
    base::TabWriter w(out, 0, 0, 2);
    w.Write("ID\tFRAMEWORK\tCONTROL\tSEVERITY\tDESCRIPTION\tFIXABLE\n");
    for (const auto& v : r.Violations) {
      w.Write(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", v.ViolationID, v.Framework, v.ControlID, v.Severity,
                          Truncate(v.Description, 50, 47), YesNo(v.AutoFixable)));
    }
    w.Flush();
  }
}

base::Error outputComplianceScanJSON(std::ostream& out, const ComplianceScanResult& r) {
  return WriteReportJSON(out, r);
}

// Prints the header, the counts and the score, and then the no-scan line when `scanStored` is
// false. The control table and the fix list follow only when non-empty.
void outputComplianceValidationTable(std::ostream& out, const ComplianceValidationResult& r,
                                     bool scanStored) {
  const auto count = [](const OptInt& n) { return OrNotChecked<std::int64_t>(n, "{}"); };
  fmt::print(out, "Compliance Validation Results\n");
  fmt::print(out, "Validation ID: {}\n", r.ValidationID);
  fmt::print(out, "Timestamp: {}\n", r.ValidatedAt);
  if (!r.Framework.empty()) fmt::print(out, "Framework: {}\n", r.Framework);
  if (!r.AssetName.empty()) fmt::print(out, "Asset: {}\n", r.AssetName);
  fmt::print(out, "Status: {}\n", r.ValidationStatus);
  fmt::print(out, "Controls: {} passed, {} failed ({} total)\n", count(r.ControlsPassed),
             count(r.ControlsFailed), count(r.ControlsValidated));
  fmt::print(out, "Compliance Score: {}\n", Percent(r.ComplianceScore));
  if (!scanStored) fmt::print(out, "{}\n", kNoScanLine);
  fmt::print(out, "\n");

  if (!r.ValidationResults.empty()) {
    fmt::print(out, "Control Results:\n");
    base::TabWriter w(out, 0, 0, 2);
    w.Write("CONTROL ID\tCONTROL NAME\tSTATUS\tDETAILS\n");
    for (const auto& v : r.ValidationResults) {
      w.Write(fmt::format("{}\t{}\t{}\t{}\n", v.ControlID, v.ControlName, v.Status,
                          Truncate(v.Details, 40, 37)));
    }
    w.Flush();
  }
  // The heading states that no fix was applied. Each line adds "[DRY RUN] " for dry runs and shows
  // the error message or a stock phrase. Example: a dry run of "Encrypt users.email" with no error
  // prints "Encrypt users.email: [DRY RUN] would not be applied automatically".
  if (!r.AutoFixResults.empty()) {
    fmt::print(out, "\nAutomatic fixes (none applied):\n");
    for (const auto& f : r.AutoFixResults) {
      fmt::print(out, "  {}: {}{}\n", f.FixDescription, f.DryRun ? "[DRY RUN] " : "",
                 f.ErrorMessage.empty() ? "would not be applied automatically" : f.ErrorMessage);
    }
  }
}

base::Error outputComplianceValidationJSON(std::ostream& out, const ComplianceValidationResult& r) {
  return WriteReportJSON(out, r);
}

// JSON goes through WriteReportJSON. CSV is written directly, then flushed, and the stream state
// is checked so that a failed write becomes an error. Any other format writes nothing and returns
// an error.
base::Error exportComplianceToStdout(std::ostream& out, const ComplianceExportData& data,
                                     const std::string& format) {
  if (format == "json") return WriteReportJSON(out, data);
  if (format == "csv") {
    out << ExportCSV(data);
    out.flush();
    return out ? base::Error() : base::Error::New("failed to write export");
  }
  return base::Error::Format("unsupported export format: {}", format);
}

// Builds the whole content in memory first, so an unsupported format fails before the file is
// touched. JSON is indented by 2.
base::Error exportComplianceToFile(std::ostream& out, const ComplianceExportData& data,
                                   const std::string& path, const std::string& format) {
  std::string bytes;
  if (format == "json") {
    bytes = base::WriteJSON(base::EncodeJSON(data), 2);
  } else if (format == "csv") {
    bytes = ExportCSV(data);
  } else {
    return base::Error::Format("unsupported export format: {}", format);
  }
  // The file is written atomically with mode 0644. The confirmation lines go to `out`, and the
  // reported size is the byte length of the content. Example: --format csv prints "Format: CSV".
  if (auto err = base::WriteFileAtomic(path, bytes, 0644)) {
    return base::Error::Wrap(err, "failed to write export file");
  }
  fmt::print(out, "✅ Compliance data exported to {}\n", path);
  fmt::print(out, "   Format: {}\n", base::ToUpperASCII(format));
  fmt::print(out, "   Size: {} bytes\n", bytes.size());
  return {};
}

}  // namespace quodra::cli::enterprise
