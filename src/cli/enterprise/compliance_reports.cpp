// Building the compliance reports from the facts.
#include "cli/enterprise/compliance_reports.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"

namespace quodra::cli::enterprise {

namespace {

// Length of a day in seconds, used to set the recommended next scan one day after the run.
constexpr std::int64_t kSecondsPerDay = 86400;

// An unencrypted PII column as a violation, with its place among them.
struct NumberedViolation {
  // Points into facts.findings, so a NumberedViolation stays valid only while the ComplianceFacts
  // it came from lives and its findings vector is not resized. The reports use it to match a
  // violation back to its column's table and name.
  const PIIFinding* finding;
  // The violation as reported; its ViolationID carries its position among the unencrypted
  // findings.
  DataAssetComplianceViolation record;
};

// Walks the findings in order and turns each unencrypted one into a violation. Encrypted findings
// take no number, so the IDs stay consecutive: findings [encrypted, plain, plain] give PII-001 and
// PII-002 to the second and third. Every report builder calls this, so the same facts always yield
// the same IDs.
std::vector<NumberedViolation> Violations(const ComplianceFacts& facts) {
  std::vector<NumberedViolation> out;
  for (const PIIFinding& f : facts.findings) {
    if (f.encrypted()) continue;
    DataAssetComplianceViolation v;
    // The number is the count of violations already emitted plus one, zero-padded to three digits:
    // the 12th becomes PII-012, and past 999 the width grows to PII-1000.
    v.ViolationID = fmt::format("PII-{:03}", out.size() + 1);
    // The violation is filed under the first framework of the finding only, even when the finding
    // touches several.
    v.Framework = f.frameworks.front();
    v.ControlID = kPIIEncryptionControl;
    v.Severity = f.severity;
    v.Description = fmt::format("Column {} holds {} data and is not encrypted", f.Name(), f.column.PIIType);
    v.Impact = fmt::format("{} data of table {} is stored unencrypted", f.column.PIIType, f.column.TableName);
    v.Remediation = fmt::format("Encrypt column {} of table {}", f.column.ColumnName, f.column.TableName);
    out.push_back({&f, std::move(v)});
  }
  return out;
}

// Counts only exact matches, so case matters: a severity of "high" is not counted under "HIGH".
std::int64_t CountSeverity(const std::vector<NumberedViolation>& vs, std::string_view severity) {
  std::int64_t n = 0;
  for (const auto& v : vs) n += v.record.Severity == severity ? 1 : 0;
  return n;
}

// Returns no value when whole is zero, so an empty set reports as absent instead of dividing by
// zero; 3 of 4 gives 0.75, a fraction and not a percentage.
OptDouble Ratio(std::int64_t part, std::int64_t whole) {
  if (whole == 0) return std::nullopt;
  return static_cast<double>(part) / static_cast<double>(whole);
}

std::string PassFail(const PIIFinding& f) { return f.encrypted() ? "PASSED" : "FAILED"; }

std::string ControlName(const PIIFinding& f) { return "Encryption of " + f.Name(); }

// What the scan recorded of an encrypted column, as evidence.
std::string EncryptedEvidence(const PIIFinding& f, const ComplianceFacts& facts) {
  // Dereferences facts.scan, so callers need a stored scan. The type is added in parentheses only
  // when the scan recorded one, giving "recorded encrypted (TYPE) by the PII scan of ..." or
  // "recorded encrypted by the PII scan of ...".
  std::string how = f.column.EncryptionType.empty() ? "" : " (" + f.column.EncryptionType + ")";
  return fmt::format("recorded encrypted{} by the PII scan of {}", how, UTCText(facts.scan->ScannedAt));
}

// Gives an empty string without a stored scan; otherwise the scan's UTC calendar date as
// zero-padded year-month-day.
std::string ScanDate(const ComplianceFacts& facts) {
  if (!facts.scan) return "";
  const base::CivilTime c = base::ToCivil(facts.scan->ScannedAt.UTC());
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

// AllEncrypted is checked before NoneEncrypted, and anything else counts as partial.
std::string EncryptionStatusOf(const PIIAsset& a) {
  if (a.AllEncrypted()) return "ENCRYPTED";
  if (a.NoneEncrypted()) return "NOT_ENCRYPTED";
  return "PARTIALLY_ENCRYPTED";
}

}  // namespace

// Builds the report in this order: an overall score over all findings, one status per asset, one
// result per framework, severity counts and one recommendation per violation. `framework` is only
// copied into the report and filters no section.
DataAssetComplianceReport generateComplianceReport(const ComplianceFacts& facts,
                                                   const std::string& framework,
                                                   const base::Time& now) {
  DataAssetComplianceReport r;
  r.GeneratedAt = UTCText(now);
  r.Framework = framework;
  const auto violations = Violations(facts);
  std::int64_t encrypted = 0;
  // The overall score counts columns, not assets: 3 encrypted findings out of 4 give 0.75 and
  // NON_COMPLIANT, while no findings give no score and kNotChecked.
  for (const PIIFinding& f : facts.findings) encrypted += f.encrypted() ? 1 : 0;
  const auto total = static_cast<std::int64_t>(facts.findings.size());
  r.ComplianceScore = Ratio(encrypted, total);
  r.OverallCompliance = total == 0 ? kNotChecked : encrypted == total ? "COMPLIANT" : "NON_COMPLIANT";

  for (const PIIAsset& a : facts.Assets()) {
    AssetComplianceStatus s;
    s.AssetName = a.name;
    s.Classification = "PII";
    // An asset is compliant only when every PII column in it is encrypted. In that case all its
    // required frameworks are listed as compliant; otherwise none are.
    const bool all = a.AllEncrypted();
    s.ComplianceStatus = all ? "COMPLIANT" : "NON_COMPLIANT";
    s.RequiredFrameworks = a.Frameworks();
    if (all) s.CompliantFrameworks = s.RequiredFrameworks;
    // A violation is attached to an asset when its finding's table name equals the asset name, so
    // the same violation ID also appears in the top-level counts and recommendations.
    for (const auto& v : violations) {
      if (v.finding->column.TableName == a.name) s.Violations.push_back(v.record);
    }
    s.Encryption.Implemented = all;
    s.Encryption.Algorithm = a.CommonEncryptionType();
    for (const PIIFinding* f : a.findings) {
      if (!f->encrypted()) {
        s.Encryption.ComplianceGaps.push_back(
            fmt::format("column {} ({}) is not encrypted", f->column.ColumnName, f->column.PIIType));
      }
    }
    // LastValidated is the stored scan's time, not the time of this run.
    s.LastValidated = UTCText(facts.scan->ScannedAt);
    r.AssetCompliance.push_back(std::move(s));
  }

  // Each framework gets one control per finding that touches it, all under the same PII-encryption
  // control ID, so RequiredControls counts columns. Five touching columns with four encrypted give
  // 4/5 = 0.8 and NON_COMPLIANT. A framework that no finding touches gives 0 == 0, so COMPLIANT
  // with no score.
  for (const std::string& fw : facts.Frameworks()) {
    FrameworkComplianceResult fr;
    fr.Framework = fw;
    for (const PIIFinding& f : facts.findings) {
      if (!f.Touches(fw)) continue;
      ++fr.RequiredControls;
      fr.CompliantControls += f.encrypted() ? 1 : 0;
      fr.ControlResults.push_back({kPIIEncryptionControl, ControlName(f), PassFail(f),
                                   f.encrypted() ? EncryptedEvidence(f, facts) : "",
                                   UTCText(facts.scan->ScannedAt)});
    }
    fr.ComplianceStatus = fr.CompliantControls == fr.RequiredControls ? "COMPLIANT" : "NON_COMPLIANT";
    fr.ComplianceScore = Ratio(fr.CompliantControls, fr.RequiredControls);
    r.FrameworkResults.push_back(std::move(fr));
  }

  auto& risk = r.RiskAssessment;
  // The risk level is the stored scan's level upper-cased; it is kNotChecked when there is no scan
  // or the scan left the level empty.
  risk.OverallRisk = facts.HasScan() && !facts.scan->RiskLevel.empty()
                         ? base::ToUpperASCII(facts.scan->RiskLevel)
                         : std::string(kNotChecked);
  // Without a scan the severity counts stay absent, which prints as null or "not checked" rather
  // than zero.
  if (facts.HasScan()) {
    risk.CriticalFindings = CountSeverity(violations, "CRITICAL");
    risk.HighFindings = CountSeverity(violations, "HIGH");
    risk.MediumFindings = CountSeverity(violations, "MEDIUM");
    risk.LowFindings = CountSeverity(violations, "LOW");
  }

  // One recommendation per violation, in violation order, with its priority taken from the
  // severity and its benefit naming the violation ID.
  for (const auto& v : violations) {
    ComplianceRecommendation rec;
    rec.Priority = v.record.Severity;
    rec.Category = "encryption";
    rec.Title = "Encrypt column " + v.finding->Name();
    rec.Description = fmt::format("The stored PII scan found {} data in {} without encryption",
                                  v.finding->column.PIIType, v.finding->Name());
    rec.ExpectedBenefit = "Resolves violation " + v.record.ViolationID;
    r.Recommendations.push_back(std::move(rec));
  }
  return r;
}

ComplianceScanResult performComplianceScan(const ComplianceFacts& facts, const std::string& framework,
                                           const std::string& severity, bool fixable,
                                           const base::Time& now) {
  ComplianceScanResult r;
  // The ID is the run's Unix second, so two runs within the same second share an ID.
  r.ScanID = fmt::format("scan_{}", now.unixSeconds);
  r.ScanTimestamp = UTCText(now);
  r.Framework = framework;
  // The next scan is set 86400 seconds after now and written as RFC 3339 in local time.
  base::Time next = now.Local();
  next.unixSeconds += kSecondsPerDay;
  r.NextScanRecommended = base::FormatRFC3339(next.Local());
  // Without a stored scan the result carries only IDs, times and the skip reason; every count
  // stays absent.
  if (!facts.HasScan()) {
    r.Coverage.SkippedReason = "no PII scan is stored in the state: run `quodra scan pii`";
    return r;
  }

  const auto violations = Violations(facts);
  r.CriticalViolations = CountSeverity(violations, "CRITICAL");
  r.HighViolations = CountSeverity(violations, "HIGH");
  r.MediumViolations = CountSeverity(violations, "MEDIUM");
  r.LowViolations = CountSeverity(violations, "LOW");
  // FixableViolations counts all violations before filtering, while TotalViolations counts only
  // the ones kept.
  r.FixableViolations = 0;
  for (const auto& v : violations) {
    if (v.record.AutoFixable) ++*r.FixableViolations;
    // Both sides are lowered before comparing, so "high" matches "HIGH". When both filters are
    // set, a violation must pass both.
    if (!severity.empty() && base::ToLowerASCII(v.record.Severity) != base::ToLowerASCII(severity)) continue;
    if (fixable && !v.record.AutoFixable) continue;
    r.Violations.push_back(v.record);
  }
  r.TotalViolations = static_cast<std::int64_t>(r.Violations.size());

  // Total and scanned both take the scan's table count, so coverage is 100% whenever that count is
  // positive and absent when it is zero.
  r.Coverage.TotalAssets = facts.scan->TotalTablesScanned;
  r.Coverage.ScannedAssets = facts.scan->TotalTablesScanned;
  if (facts.scan->TotalTablesScanned > 0) r.Coverage.CoveragePercentage = 100.0;
  return r;
}

ComplianceValidationResult validateCompliance(const ComplianceFacts& facts, const std::string& framework,
                                              const std::string& asset, bool autoFix, bool dryRun,
                                              const base::Time& now) {
  ComplianceValidationResult r;
  r.ValidationID = fmt::format("val_{}", now.unixSeconds);
  r.ValidatedAt = UTCText(now);
  r.Framework = framework;
  r.AssetName = asset;
  r.ValidationStatus = kNotChecked;
  // Without a stored scan the status stays kNotChecked and every count stays absent.
  if (!facts.HasScan()) return r;

  std::int64_t passed = 0;
  std::int64_t failed = 0;
  // An empty framework or asset applies no filter on that axis; the asset must match the table
  // name exactly.
  for (const PIIFinding& f : facts.findings) {
    if (!framework.empty() && !f.Touches(framework)) continue;
    if (!asset.empty() && f.column.TableName != asset) continue;
    DataAssetValidationResult v;
    v.ControlID = kPIIEncryptionControl;
    v.ControlName = ControlName(f);
    v.Status = PassFail(f);
    if (f.encrypted()) {
      ++passed;
      v.Details = f.column.EncryptionType.empty() ? "encrypted" : "encrypted (" + f.column.EncryptionType + ")";
      v.Evidence = EncryptedEvidence(f, facts);
    } else {
      ++failed;
      v.Details = f.column.PIIType + " column is not encrypted";
      v.RecommendedAction = fmt::format("Encrypt column {} of table {}", f.column.ColumnName, f.column.TableName);
      // A fix record reports success only on a dry run. A real run records failure with a message,
      // and FixApplied stays false in both cases.
      if (autoFix) {
        AutoFixResult fix;
        fix.ControlID = v.ControlID;
        fix.FixDescription = v.RecommendedAction;
        fix.DryRun = dryRun;
        fix.Success = dryRun;
        if (!dryRun) {
          fix.ErrorMessage = "automatic fixes are not performed: encrypt the column through the project";
        }
        r.AutoFixResults.push_back(std::move(fix));
      }
    }
    r.ValidationResults.push_back(std::move(v));
  }
  // Counts, score and status cover only the filtered controls. If nothing matched, the counts are
  // 0 but the score stays absent and the status stays kNotChecked.
  r.ControlsValidated = passed + failed;
  r.ControlsPassed = passed;
  r.ControlsFailed = failed;
  r.ComplianceScore = Ratio(passed, passed + failed);
  if (passed + failed > 0) r.ValidationStatus = failed > 0 ? "FAILED" : "PASSED";
  return r;
}

// Embeds the full report built with the same `now`, then adds one inventory item per asset and a
// framework-by-asset matrix. `evidence` and `audit` are only recorded in the metadata.
ComplianceExportData generateComplianceExport(const ComplianceFacts& facts, const std::string& framework,
                                              bool evidence, bool audit, const std::string& version,
                                              const base::Time& now) {
  ComplianceExportData d;
  d.Metadata.ExportedAt = UTCText(now);
  d.Metadata.QuodraVersion = version;
  d.Metadata.Framework = framework;
  d.Metadata.IncludesEvidence = evidence;
  d.Metadata.IncludesAuditTrail = audit;
  d.Report = generateComplianceReport(facts, framework, now);

  const auto assets = facts.Assets();
  for (const PIIAsset& a : assets) {
    AssetInventoryItem item;
    item.AssetName = a.name;
    item.Classification = "PII";
    // Owner and retention come from the matching data object when there is one. Without it, Owner
    // stays empty and retention is kNotChecked.
    const state::DataObjectState* object = facts.DataObjectFor(a.name);
    if (object != nullptr) item.Owner = object->Owner;
    item.ComplianceFrameworks = a.Frameworks();
    item.EncryptionStatus = EncryptionStatusOf(a);
    item.AccessControls = kNotChecked;
    item.DataResidency = kNotChecked;
    item.RetentionPolicy = object != nullptr && object->Lifecycle && !object->Lifecycle->RetentionPeriod.empty()
                               ? object->Lifecycle->RetentionPeriod
                               : std::string(kNotChecked);
    // Uses the scan date, which is empty when no scan is stored.
    item.LastReviewed = ScanDate(facts);
    d.AssetInventory.push_back(std::move(item));
  }

  auto& m = d.Matrix;
  m.Frameworks = facts.Frameworks();
  for (const PIIAsset& a : assets) m.Assets.push_back(a.name);
  // Rows follow m.Frameworks and cells follow m.Assets, so grid[i][j] is framework i on asset j. A
  // cell is NOT_APPLICABLE when the asset does not require that framework; otherwise it holds the
  // asset's all-encrypted status, as in the report.
  for (const std::string& fw : m.Frameworks) {
    std::vector<std::string> row;
    for (const PIIAsset& a : assets) {
      const auto required = a.Frameworks();
      const bool applies = std::find(required.begin(), required.end(), fw) != required.end();
      row.push_back(!applies ? "NOT_APPLICABLE" : a.AllEncrypted() ? "COMPLIANT" : "NON_COMPLIANT");
    }
    m.ComplianceGrid.push_back(std::move(row));
    // Every framework maps to the single PII-encryption control.
    m.ControlMappings[fw] = {kPIIEncryptionControl};
  }
  return d;
}

}  // namespace quodra::cli::enterprise
