/*
 * Builds the three `security encryption` reports from the compliance facts and writes each one as
 * JSON or as a text table. getEncryptionStatus and validateEncryption read only the per-column
 * encryption flags of the stored PII scan. testKeyDerivation returns a result that carries only a
 * timestamp. The QUODRA_JSON_FIELDS declarations tie each report struct to its JSON keys, which
 * WriteReportJSON uses for the JSON forms. The table writers take a scanStored flag from the
 * caller so they can add the no-scan line, and they print kNotCheckedText wherever an optional
 * value is absent.
 */
#include "cli/enterprise/encryption_reports.h"

#include <ostream>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "base/strings.h"
#include "base/tabwriter.h"
#include "cli/enterprise/report_json.h"
#include "cli/enterprise/report_support.h"

namespace quodra::cli::enterprise {

// getEncryptionStatus adds no provider statuses, so in its output this mapping only ever backs an
// empty provider_statuses array.
QUODRA_JSON_FIELDS(ProviderEncryptionStatus, Always("provider_type", &T::ProviderType),
                   Always("provider_name", &T::ProviderName),
                   Always("encryption_enabled", &T::EncryptionEnabled),
                   Always("native_support", &T::NativeSupport),
                   Always("key_derivation_health", &T::KeyDerivationHealth),
                   Always("capabilities", &T::Capabilities), Always("performance", &T::Performance),
                   Always("fips_compliant", &T::FIPSCompliant));

// getEncryptionStatus leaves key_derivation_ok as nullopt, so the key records that derivation was
// not examined rather than a false result.
QUODRA_JSON_FIELDS(ImplementationStatus, Always("provider_type", &T::ProviderType),
                   Always("provider_name", &T::ProviderName),
                   Always("resource_name", &T::ResourceName),
                   Always("encryption_enabled", &T::EncryptionEnabled),
                   Always("key_derivation_ok", &T::KeyDerivationOK),
                   Always("last_verified", &T::LastVerified));

QUODRA_JSON_FIELDS(AssetEncryptionStatus, Always("asset_name", &T::AssetName),
                   Always("classification", &T::Classification),
                   Always("encryption_required", &T::EncryptionRequired),
                   Always("encryption_level", &T::EncryptionLevel),
                   Always("implementation_statuses", &T::ImplementationStatuses),
                   Always("compliance_status", &T::ComplianceStatus),
                   Always("risk_level", &T::RiskLevel));

QUODRA_JSON_FIELDS(EncryptionStatus, Always("provider_statuses", &T::ProviderStatuses),
                   Always("asset_statuses", &T::AssetStatuses),
                   Always("overall_health", &T::OverallHealth),
                   Always("security_score", &T::SecurityScore),
                   Always("compliance_flags", &T::ComplianceFlags), Always("timestamp", &T::Timestamp));

QUODRA_JSON_FIELDS(EncryptionValidationIssue, Always("type", &T::Type), Always("severity", &T::Severity),
                   Always("provider", &T::Provider), Always("resource", &T::Resource),
                   Always("description", &T::Description), Always("remediation", &T::Remediation));

QUODRA_JSON_FIELDS(EncryptionFix, Always("type", &T::Type), Always("provider", &T::Provider),
                   Always("resource", &T::Resource), Always("description", &T::Description),
                   Always("commands", &T::Commands), Always("applied", &T::Applied),
                   Always("dry_run", &T::DryRun), Always("metadata", &T::Metadata));

QUODRA_JSON_FIELDS(EncryptionValidationResult, Always("asset_name", &T::AssetName),
                   Always("overall_status", &T::OverallStatus), Always("issues", &T::Issues),
                   Always("fixes", &T::Fixes), Always("security_score", &T::SecurityScore),
                   Always("performance_impact", &T::PerformanceImpact),
                   Always("timestamp", &T::Timestamp));

// ErrorMessage is the only OmitEmpty field here: a successful provider result carries no
// error_message key at all.
QUODRA_JSON_FIELDS(ProviderDerivationTest, Always("provider_type", &T::ProviderType),
                   Always("success", &T::Success), Always("key_derived", &T::KeyDerived),
                   Always("security_score", &T::SecurityScore),
                   Always("performance_ms", &T::PerformanceMs),
                   Always("memory_secure", &T::MemorySecure),
                   Always("fips_compliant", &T::FIPSCompliant),
                   OmitEmpty("error_message", &T::ErrorMessage));

// As with ProviderDerivationTest, error_message is dropped when empty instead of being written as
// an empty string.
QUODRA_JSON_FIELDS(SecurityTestResult, Always("test_name", &T::TestName), Always("passed", &T::Passed),
                   Always("description", &T::Description), Always("severity", &T::Severity),
                   OmitEmpty("error_message", &T::ErrorMessage));

QUODRA_JSON_FIELDS(PerformanceTestResult, Always("test_name", &T::TestName),
                   Always("operations_per_sec", &T::OperationsPerSec),
                   Always("avg_latency_ms", &T::AvgLatencyMs),
                   Always("memory_usage_mb", &T::MemoryUsageMB),
                   Always("percentile_95_ms", &T::Percentile95Ms));

QUODRA_JSON_FIELDS(DerivationTestResult, Always("provider_results", &T::ProviderResults),
                   Always("security_tests", &T::SecurityTests),
                   Always("performance_tests", &T::PerformanceTests),
                   Always("overall_score", &T::OverallScore),
                   Always("recommendations", &T::Recommendations), Always("timestamp", &T::Timestamp));

namespace {

// The risk of an asset: that of its worst unencrypted column, "low" when
// every column is encrypted.
std::string AssetRisk(const PIIAsset& a) {
  // The order is worst to best, so the first severity that has an unencrypted column wins. For
  // example, one unencrypted MEDIUM column and one unencrypted HIGH column give "high". An
  // unencrypted column whose severity matches none of these four strings does not change the
  // result.
  static constexpr std::string_view kWorstFirst[] = {"CRITICAL", "HIGH", "MEDIUM", "LOW"};
  for (std::string_view severity : kWorstFirst) {
    for (const PIIFinding* f : a.findings) {
      // Severities are matched in upper case and returned in lower case, to match the other
      // lower-case status words in the report.
      if (!f->encrypted() && f->severity == severity) return base::ToLowerASCII(severity);
    }
  }
  return "low";
}

}  // namespace

// Builds one asset row per scanned asset, and one implementation row per PII column of that asset.
// The report timestamp is `now`, while each column's last_verified is the scan time.
EncryptionStatus getEncryptionStatus(const ComplianceFacts& facts, const base::Time& now) {
  EncryptionStatus s;
  s.Timestamp = UTCText(now);
  bool allEncrypted = true;
  for (const PIIAsset& a : facts.Assets()) {
    AssetEncryptionStatus as;
    as.AssetName = a.name;
    as.Classification = "PII";
    as.EncryptionRequired = true;
    as.EncryptionLevel = "COLUMN";
    for (const PIIFinding* f : a.findings) {
      // The brace order follows ImplementationStatus. Provider fills both ProviderType and
      // ProviderName, Name() fills ResourceName, the encrypted flag fills EncryptionEnabled,
      // nullopt fills KeyDerivationOK and the scan time fills LastVerified.
      as.ImplementationStatuses.push_back({f->column.Provider, f->column.Provider, f->Name(), f->encrypted(),
                                           std::nullopt, UTCText(facts.scan->ScannedAt)});
    }
    const bool all = a.AllEncrypted();
    // Any single non-compliant asset clears the overall flag for the whole report.
    allEncrypted = allEncrypted && all;
    as.ComplianceStatus = all ? "compliant" : "non_compliant";
    as.RiskLevel = AssetRisk(a);
    s.AssetStatuses.push_back(std::move(as));
  }
  // With no findings at all, the report cannot say healthy. For example, two assets where only one
  // has an unencrypted column give "at_risk".
  s.OverallHealth = facts.findings.empty() ? "not_checked" : allEncrypted ? "healthy" : "at_risk";
  return s;
}

// Unlike getEncryptionStatus, this walks the raw findings and keeps those whose table name equals
// `asset` exactly. Each unencrypted column becomes one issue and, with `fix`, one matching fix.
base::Result<EncryptionValidationResult> validateEncryption(const ComplianceFacts& facts,
                                                            const std::string& asset, bool fix,
                                                            bool dryRun, const base::Time& now) {
  EncryptionValidationResult r;
  r.AssetName = asset;
  r.Timestamp = UTCText(now);
  r.OverallStatus = "not_checked";
  // With no stored scan, the result is returned as not_checked with no error. The unknown-table
  // error below only applies when a scan exists.
  if (!facts.HasScan()) return r;

  bool found = false;
  for (const PIIFinding& f : facts.findings) {
    if (f.column.TableName != asset) continue;
    found = true;
    // An encrypted column still counts as found, so a table whose columns are all encrypted is
    // reported as valid rather than as an error.
    if (f.encrypted()) continue;
    EncryptionValidationIssue issue;
    issue.Type = "unencrypted_pii_column";
    // The severity is lower-cased here, as it is in AssetRisk.
    issue.Severity = base::ToLowerASCII(f.severity);
    issue.Provider = f.column.Provider;
    issue.Resource = f.Name();
    issue.Description = fmt::format("{} column {} is not encrypted", f.column.PIIType, f.Name());
    issue.Remediation = fmt::format("Encrypt column {} of table {}", f.column.ColumnName, f.column.TableName);
    // The fix copies provider, resource and remediation text from the issue. It leaves Commands
    // empty and Applied false, and only records whether this was a dry run.
    if (fix) {
      EncryptionFix x;
      x.Type = "column_encryption";
      x.Provider = issue.Provider;
      x.Resource = issue.Resource;
      x.Description = issue.Remediation;
      x.DryRun = dryRun;
      r.Fixes.push_back(std::move(x));
    }
    r.Issues.push_back(std::move(issue));
  }
  if (!found) {
    return base::Error::Format(
        "the stored PII scan has no PII columns of table {:?}: check the name, or run `quodra scan pii` "
        "after changing the table",
        asset);
  }
  // For example, a table with three PII columns, one of them unencrypted, gives one issue and
  // "invalid".
  r.OverallStatus = r.Issues.empty() ? "valid" : "invalid";
  return r;
}

// Only the timestamp is set. The score stays nullopt and every list stays empty, so both output
// forms show that nothing was tested.
DerivationTestResult testKeyDerivation(const base::Time& now) {
  DerivationTestResult r;
  r.Timestamp = UTCText(now);
  return r;
}

// scanStored comes from the caller rather than from `s`, because the struct cannot tell an empty
// scan apart from a missing one.
void outputEncryptionStatusTable(std::ostream& out, const EncryptionStatus& s, bool scanStored) {
  fmt::print(out, "Encryption Status Overview\n");
  fmt::print(out, "Overall Health: {}\n", s.OverallHealth);
  fmt::print(out, "Security Score: {}\n", OrNotChecked<double>(s.SecurityScore, "{:.2f}"));
  // getEncryptionStatus never fills ComplianceFlags, so its reports print kNotCheckedText here.
  fmt::print(out, "Compliance: {}\n",
             s.ComplianceFlags.empty() ? std::string(kNotCheckedText) : base::Join(s.ComplianceFlags, ", "));
  fmt::print(out, "Last Updated: {}\n", s.Timestamp);
  if (!scanStored) fmt::print(out, "{}\n", kNoScanLine);
  fmt::print(out, "\n");

  // No provider's native encryption is examined, so there are never
  // provider statuses to list.
  if (!s.AssetStatuses.empty()) {
    fmt::print(out, "Asset Encryption Status:\n");
    base::TabWriter w(out, 0, 0, 2);
    // The columns are tab-separated, and TabWriter aligns them into padded columns.
    w.Write("ASSET\tCLASSIFICATION\tREQUIRED\tLEVEL\tCOMPLIANCE\tRISK\n");
    for (const auto& a : s.AssetStatuses) {
      // YesNo turns EncryptionRequired into text. The per-column implementation rows appear only
      // in the JSON form.
      w.Write(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", a.AssetName, a.Classification,
                          YesNo(a.EncryptionRequired), a.EncryptionLevel, a.ComplianceStatus, a.RiskLevel));
    }
    w.Flush();
  }
}

// Any error from WriteReportJSON is returned to the caller rather than printed.
base::Error outputEncryptionStatusJSON(std::ostream& out, const EncryptionStatus& s) {
  return WriteReportJSON(out, s);
}

void outputEncryptionValidationTable(std::ostream& out, const EncryptionValidationResult& r,
                                     bool scanStored) {
  fmt::print(out, "Encryption Validation: {}\n", r.AssetName);
  fmt::print(out, "Status: {}\n", r.OverallStatus);
  fmt::print(out, "Security Score: {}\n", OrNotChecked<double>(r.SecurityScore, "{:.2f}"));
  // PerformanceImpact is a fraction. For example, 0.125 prints as "12.50%".
  fmt::print(out, "Performance Impact: {}\n",
             r.PerformanceImpact ? fmt::format("{:.2f}%", *r.PerformanceImpact * 100)
                                 : std::string(kNotCheckedText));
  fmt::print(out, "Validated: {}\n", r.Timestamp);
  if (!scanStored) fmt::print(out, "{}\n", kNoScanLine);
  fmt::print(out, "\n");

  // The issues table is printed only when there is at least one issue, followed by a blank line to
  // separate it from the fixes list.
  if (!r.Issues.empty()) {
    fmt::print(out, "Issues Found:\n");
    base::TabWriter w(out, 0, 0, 2);
    w.Write("TYPE\tSEVERITY\tPROVIDER\tRESOURCE\tDESCRIPTION\n");
    for (const auto& i : r.Issues) {
      w.Write(fmt::format("{}\t{}\t{}\t{}\t{}\n", i.Type, i.Severity, i.Provider, i.Resource, i.Description));
    }
    w.Flush();
    fmt::print(out, "\n");
  }
  if (!r.Fixes.empty()) {
    fmt::print(out, "Available Fixes:\n");
    int n = 0;
    for (const auto& f : r.Fixes) {
      // The fixes are numbered from 1, because n is incremented before it is printed.
      fmt::print(out, "{}. {} ({}/{})\n", ++n, f.Description, f.Provider, f.Resource);
      // No fix carries commands: quodra runs none.
      fmt::print(out, "   {}Not applied: quodra runs no encryption fixes\n", f.DryRun ? "[DRY RUN] " : "");
    }
  }
}

base::Error outputEncryptionValidationJSON(std::ostream& out, const EncryptionValidationResult& r) {
  return WriteReportJSON(out, r);
}

// The result carries no provider or test rows to print, so only the header, the score and the time
// come from `r`.
void outputDerivationTestTable(std::ostream& out, const DerivationTestResult& r) {
  fmt::print(out, "Key Derivation Test Results\n");
  fmt::print(out, "Overall Score: {}\n", OrNotChecked<double>(r.OverallScore, "{:.2f}"));
  fmt::print(out, "Tested: {}\n", r.Timestamp);
  fmt::print(out, "\n");
  // No key derivation exists, so no test is ever run.
  fmt::print(out, "No key derivation is configured: nothing was tested.\n");
}

base::Error outputDerivationTestJSON(std::ostream& out, const DerivationTestResult& r) {
  return WriteReportJSON(out, r);
}

}  // namespace quodra::cli::enterprise
