// The facts the security and compliance reports stand on: the PII scan that
// `scan pii` stored in the state, and the governance document kept beside
// the state. Everything else those reports name is not checked by quodra.
//
// The one control quodra can check is that each PII column the scan found
// is encrypted. A finding touches GDPR and CCPA, HIPAA as well for ssn and
// date_of_birth, SOX as well for credit_card and ssn; an unencrypted column
// is a violation whose severity follows its PII type.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "state/enrichment.h"
#include "state/governance_state.h"
#include "state/state.h"

namespace quodra::cli::enterprise {

// The control id of the encryption check of one PII column.
inline constexpr char kPIIEncryptionControl[] = "PII-ENCRYPTION";

// The status of something quodra could not decide.
inline constexpr char kNotChecked[] = "NOT_CHECKED";

// The line the text forms print when no PII scan is stored.
inline constexpr char kNoScanLine[] =
    "No PII scan is stored in the state: run `quodra scan pii` first. Nothing was checked.";

// One PII column the stored scan found.
struct PIIFinding {
  state::PIIClassification column;
  std::vector<std::string> frameworks;  // GDPR, CCPA, then HIPAA, SOX as touched
  std::string severity;                 // CRITICAL, HIGH, MEDIUM or LOW (when unencrypted)

  bool encrypted() const { return column.IsEncrypted; }
  // "table.column".
  std::string Name() const;
  bool Touches(std::string_view framework) const;  // ignoring letter case
};

// The findings of one table, in the order the scan recorded them.
struct PIIAsset {
  std::string name;
  std::vector<const PIIFinding*> findings;

  bool AllEncrypted() const;
  bool NoneEncrypted() const;
  // Frameworks its findings touch, in the order of kFrameworkOrder.
  std::vector<std::string> Frameworks() const;
  // The encryption type every finding shares, or "" when they differ or
  // none is recorded.
  std::string CommonEncryptionType() const;
};

struct ComplianceFacts {
  // Absent when no PII scan is stored (or no state exists at all).
  std::optional<state::PIIScanResult> scan;
  state::GovernanceState governance;
  // The stored state the scan was read from; absent when none is stored.
  std::optional<state::State> state;
  // The stored scan's findings: table by table in the order of its
  // tables_with_pii, columns in the stored order.
  std::vector<PIIFinding> findings;

  bool HasScan() const { return scan.has_value(); }
  // One entry per table with findings, in finding order. Points into
  // `findings`, so valid while the facts are neither moved nor changed.
  std::vector<PIIAsset> Assets() const;
  // The frameworks the findings touch, in framework order.
  std::vector<std::string> Frameworks() const;
  // The data object that describes table `table`: the one an implementation
  // record maps to it, else the one of that name; null when neither exists.
  const state::DataObjectState* DataObjectFor(const std::string& table) const;
};

// Reads the facts from the scanners' state (read only, no lock) and the
// governance document beside it. No state file, or a state without a PII
// scan, gives facts without a scan; a state or document that cannot be read
// is an error.
base::Result<ComplianceFacts> LoadComplianceFacts(const base::Context& ctx);

// Builds the facts from a stored scan (absent: none) and governance document.
ComplianceFacts MakeComplianceFacts(std::optional<state::PIIScanResult> scan,
                                    state::GovernanceState governance);

// The frameworks a finding of `piiType` touches, and the severity of such a
// finding when its column is not encrypted.
std::vector<std::string> FrameworksForPIIType(std::string_view piiType);
std::string SeverityForPIIType(std::string_view piiType);

// "2006-01-02T15:04:05Z" of `t` in UTC, whole seconds.
std::string UTCText(const base::Time& t);

}  // namespace quodra::cli::enterprise
