// The policies report: the recorded encryption policies and permission
// sets, and the evaluation of the one policy quodra checks, that every PII
// column the stored scan found is encrypted. Nothing is remediated.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>

#include "cli/governance/governance_records.h"
#include "cli/governance/governance_reports.h"

namespace quodra::cli::governance {

namespace {

// The single policy this report evaluates. Its name appears in the built-in list and in every
// violation line.
constexpr char kBuiltinPolicy[] = "pii_encryption_required";

// Empty descriptions and statuses print as "not recorded", so a line never ends in a bare colon.
std::string orNotRecorded(const std::string& s) { return s.empty() ? kNotRecorded : s; }

// `builtin` and `custom` select sections. With neither set, the function prints one combined list
// of encryption policies and permission sets with their statuses instead.
void printPolicyList(std::ostream& out, const state::GovernanceState& doc, bool builtin, bool custom) {
  fmt::print(out, "📋 ACTIVE POLICIES\n");
  const auto policies = records(doc.EncryptionPolicies);
  if (builtin) fmt::print(out, "\n🏭 BUILT-IN POLICIES\n• {}: All PII data must be encrypted\n", kBuiltinPolicy);
  if (custom) {
    fmt::print(out, "\n🔧 CUSTOM POLICIES\n");
    if (policies.empty()) printNoneRecorded(out, "encryption policies");
    for (const auto* p : policies) fmt::print(out, "• {}: {}\n", p->Name, orNotRecorded(p->Description));
  }
  // The combined listing is the fallback for when no section was asked for. With either flag set,
  // the sections above are the whole output.
  if (builtin || custom) return;
  const auto sets = records(doc.PermissionSets);
  // When neither kind holds a record, this single "No policies recorded" line replaces the list.
  if (policies.empty() && sets.empty()) return printNoneRecorded(out, "policies");
  for (const auto* p : policies) {
    fmt::print(out, "• {} (encryption policy): {}\n", p->Name, orNotRecorded(p->Status));
  }
  for (const auto* s : sets) fmt::print(out, "• {} (permission set): {}\n", s->Name, orNotRecorded(s->Status));
}

// Outcomes: with no stored scan, or with unencrypted findings, the report fails. A dry run prints
// the same lines but succeeds in both cases. With no violations, both modes succeed.
base::Error enforce(std::ostream& out, const enterprise::ComplianceFacts& facts, bool dryRun) {
  fmt::print(out, "🚀 {} GOVERNANCE POLICIES\n", dryRun ? "DRY RUN - Testing" : "ENFORCING");
  fmt::print(out, "• Evaluating {} over the stored PII scan\n", kBuiltinPolicy);
  if (!facts.HasScan()) {
    fmt::print(out, "{}\n", enterprise::kNoScanLine);
    if (dryRun) return {};
    return base::Error::New("no PII scan is stored: the policy could not be evaluated");
  }
  std::size_t violations = 0;
  for (const auto& f : facts.findings) {
    // A finding is a violation only when its column is not encrypted. Encrypted findings are
    // skipped silently.
    if (f.encrypted()) continue;
    // The post-increment prints the header once, before the first violation. For example, three
    // unencrypted findings print it once and leave `violations` at 3.
    if (violations++ == 0) fmt::print(out, "\n🚨 POLICY VIOLATIONS FOUND\n");
    fmt::print(out, "• [{}] {}: {}\n", f.severity, kBuiltinPolicy, f.Name());
  }
  if (violations == 0) {
    fmt::print(out, "✅ No policy violations found\n");
    return {};
  }
  // A dry run stops after listing violations, so it skips the remediation note and the failure.
  if (dryRun) return {};
  fmt::print(out, "\n🔧 REMEDIATION\nNo remediation was performed: quodra only reports; encrypt the columns listed above\n");
  // For example, two unencrypted findings end the report with "2 policy violation(s) remain".
  return base::Error::Format("{} policy violation(s) remain", violations);
}

base::Error validatePolicy(std::ostream& out, const state::GovernanceState& doc, const std::string& name) {
  fmt::print(out, "✅ VALIDATING POLICY: {}\n", name);
  const auto* policy = findRecord(doc.EncryptionPolicies, name);
  // The name may match either an encryption policy or a permission set. Only a name matching
  // neither is an error.
  if (policy == nullptr && findRecord(doc.PermissionSets, name) == nullptr) {
    return base::Error::Format("policy '{}' is not recorded", name);
  }
  // Permission sets, and policies whose AppliesTo is absent or empty, leave `checked` false. The
  // mapping then prints "not checked", and validation passes.
  const bool checked = policy != nullptr && policy->AppliesTo && !policy->AppliesTo->empty();
  bool mapped = true;
  if (checked) {
    for (const auto& target : *policy->AppliesTo) {
      // Each target must name a recorded classification or data object. A single unknown target
      // fails the whole mapping.
      if (findRecord(doc.Classifications, target) == nullptr && findRecord(doc.DataObjects, target) == nullptr) {
        mapped = false;
      }
    }
  }
  fmt::print(out, "• Syntax validation: ➖ not checked\n• Logic validation: ➖ not checked\n");
  fmt::print(out, "• Performance impact: ➖ not checked\n");
  fmt::print(out, "• Compliance mapping: {}\n", !checked ? "➖ not checked" : mapped ? "✅ PASS" : "❌ FAIL");
  if (checked && !mapped) return base::Error::Format("policy '{}' failed validation", name);
  fmt::print(out, "Policy '{}' is valid and ready for deployment\n", name);
  return {};
}

}  // namespace

base::Error runGovernancePolicies(log::RunLogger* /*logger*/, std::ostream& out,
                                  const enterprise::ComplianceFacts& facts, bool list, const std::string& create,
                                  const std::string& validate, const std::string& test, bool enforceFlag,
                                  bool builtin, bool custom, bool dryRun) {
  printReportTitle(out, "📋 QUODRA GOVERNANCE POLICIES", 29);
  // Refused actions are checked right after the title. A --create or --test request therefore
  // fails before anything is listed, enforced or validated.
  if (auto err = refuseActions("policies", {{"create", create}, {"test", test}})) return err;
  if (list) printPolicyList(out, facts.governance, builtin, custom);
  // Enforcement runs before validation. An enforcement failure returns here, so a requested
  // validation is never reached.
  if (enforceFlag) {
    if (auto err = enforce(out, facts, dryRun)) return err;
  }
  if (!validate.empty()) return validatePolicy(out, facts.governance, validate);
  return {};
}

}  // namespace quodra::cli::governance
