/*
 * Turns the PII scan stored in the state and the governance document into the facts the compliance
 * reports use. LoadComplianceFacts creates a state manager and reads the state, treating a missing
 * state as "no scan". It takes the PII scan from the state's enrichment and loads the governance
 * document through the same backend. MakeComplianceFacts then orders the findings and grades each
 * one with FrameworksForPIIType and SeverityForPIIType. PIIAsset and ComplianceFacts::Frameworks
 * are views built from `findings`. The assets hold raw pointers into that vector, so the facts
 * must stay in place and unchanged while any asset is in use.
 */
#include "cli/enterprise/compliance_facts.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "cli/commands/scan_common.h"
#include "state/errors.h"
#include "state/governance_backend.h"

namespace quodra::cli::enterprise {

namespace {

// Every framework a finding can touch, in the order reports list them.
constexpr std::string_view kFrameworkOrder[] = {"GDPR", "CCPA", "HIPAA", "SOX"};

// Returns the position in kFrameworkOrder. Any unknown name ranks one past the last known one, so
// it sorts after all of them. Example: "HIPAA" gives 2 and "NIST" gives 4.
std::size_t FrameworkRank(std::string_view f) {
  for (std::size_t i = 0; i < std::size(kFrameworkOrder); ++i) {
    if (kFrameworkOrder[i] == f) return i;
  }
  return std::size(kFrameworkOrder);
}

// The set yields names in alphabetical order. The stable sort then reorders them by rank, so
// unknown names keep their alphabetical order among themselves at the end. Example:
// {"SOX","CCPA","GDPR"} comes out of the set as CCPA, GDPR, SOX and is sorted to GDPR, CCPA, SOX.
std::vector<std::string> InFrameworkOrder(const std::set<std::string>& names) {
  std::vector<std::string> out(names.begin(), names.end());
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return FrameworkRank(a) < FrameworkRank(b);
  });
  return out;
}

}  // namespace

// Compares the type exactly and with case. Every type, including an unknown or empty one, touches
// GDPR and CCPA. ssn passes both tests, so it gives GDPR, CCPA, HIPAA, SOX, while credit_card
// gives GDPR, CCPA, SOX.
std::vector<std::string> FrameworksForPIIType(std::string_view piiType) {
  std::vector<std::string> out = {"GDPR", "CCPA"};
  if (piiType == "ssn" || piiType == "date_of_birth") out.push_back("HIPAA");
  if (piiType == "credit_card" || piiType == "ssn") out.push_back("SOX");
  return out;
}

// The first matching group wins. Any type not listed, including an empty one, grades LOW.
std::string SeverityForPIIType(std::string_view piiType) {
  if (piiType == "ssn" || piiType == "credit_card" || piiType == "date_of_birth") return "CRITICAL";
  if (piiType == "email" || piiType == "phone") return "HIGH";
  if (piiType == "name" || piiType == "address") return "MEDIUM";
  return "LOW";
}

std::string UTCText(const base::Time& t) { return base::FormatRFC3339(t.UTC()); }

std::string PIIFinding::Name() const { return column.TableName + "." + column.ColumnName; }

bool PIIFinding::Touches(std::string_view framework) const {
  // The stored framework names are upper case, so upcasing the argument makes "gdpr" match "GDPR";
  // the stored names themselves are not folded.
  const std::string wanted = base::ToUpperASCII(framework);
  return std::find(frameworks.begin(), frameworks.end(), wanted) != frameworks.end();
}

// An asset with no findings is both all-encrypted and none-encrypted. Assets() never builds such
// an asset.
bool PIIAsset::AllEncrypted() const {
  return std::all_of(findings.begin(), findings.end(), [](const PIIFinding* f) { return f->encrypted(); });
}

bool PIIAsset::NoneEncrypted() const {
  return std::none_of(findings.begin(), findings.end(), [](const PIIFinding* f) { return f->encrypted(); });
}

std::vector<std::string> PIIAsset::Frameworks() const {
  std::set<std::string> names;
  for (const PIIFinding* f : findings) names.insert(f->frameworks.begin(), f->frameworks.end());
  return InFrameworkOrder(names);
}

// Returns "" when there are no findings, when the types differ, and also when every finding shares
// an empty type.
std::string PIIAsset::CommonEncryptionType() const {
  if (findings.empty()) return "";
  const std::string& first = findings.front()->column.EncryptionType;
  for (const PIIFinding* f : findings) {
    if (f->column.EncryptionType != first) return "";
  }
  return first;
}

// The linear search keeps the tables in the order they are first seen. `it` is reassigned from
// insert, so it stays valid even if assets reallocates. The stored pointers refer to `findings`,
// not to `assets`.
std::vector<PIIAsset> ComplianceFacts::Assets() const {
  std::vector<PIIAsset> assets;
  for (const PIIFinding& f : findings) {
    auto it = std::find_if(assets.begin(), assets.end(),
                           [&f](const PIIAsset& a) { return a.name == f.column.TableName; });
    if (it == assets.end()) it = assets.insert(assets.end(), PIIAsset{f.column.TableName, {}});
    it->findings.push_back(&f);
  }
  return assets;
}

std::vector<std::string> ComplianceFacts::Frameworks() const {
  std::set<std::string> names;
  for (const PIIFinding& f : findings) names.insert(f.frameworks.begin(), f.frameworks.end());
  return InFrameworkOrder(names);
}

// Implementation records are tried first, in the map's iteration order. The first one whose
// ResourceName equals the table and whose DataObject exists wins; a record naming a missing object
// is skipped. Without DataObjects the result is null even when implementations exist.
const state::DataObjectState* ComplianceFacts::DataObjectFor(const std::string& table) const {
  if (!governance.DataObjects) return nullptr;
  const auto& objects = *governance.DataObjects;
  auto find = [&objects](const std::string& name) -> const state::DataObjectState* {
    auto it = objects.find(name);
    return it == objects.end() ? nullptr : it->second.get();
  };
  if (governance.Implementations) {
    for (const auto& [name, impl] : *governance.Implementations) {
      if (impl != nullptr && impl->ResourceName == table) {
        if (const auto* object = find(impl->DataObject)) return object;
      }
    }
  }
  return find(table);
}

ComplianceFacts MakeComplianceFacts(std::optional<state::PIIScanResult> scan,
                                    state::GovernanceState governance) {
  ComplianceFacts facts;
  facts.scan = std::move(scan);
  facts.governance = std::move(governance);
  // With no stored scan the facts carry only the governance document and an empty findings list.
  if (!facts.scan) return facts;

  // The stored classifications are keyed "table.column"; the scan's list of
  // tables keeps the state order, so the findings follow it table by table.
  const auto& stored = facts.scan->ColumnClassifications;
  // `placed` holds the keys already added. A table listed twice in TablesWithPII therefore adds no
  // duplicate findings. The second pass appends, in map order, only the classifications whose
  // table is not listed.
  std::set<std::string> placed;
  auto add = [&facts, &placed](const std::string& key, const state::PIIClassification& c) {
    if (!placed.insert(key).second) return;
    facts.findings.push_back({c, FrameworksForPIIType(c.PIIType), SeverityForPIIType(c.PIIType)});
  };
  for (const std::string& table : facts.scan->TablesWithPII) {
    for (const auto& [key, c] : stored) {
      if (c.TableName == table) add(key, c);
    }
  }
  for (const auto& [key, c] : stored) add(key, c);
  return facts;
}

base::Result<ComplianceFacts> LoadComplianceFacts(const base::Context& ctx) {
  auto manager = commands::createStateManager();
  if (!manager.ok()) return base::Error::Wrap(manager.error(), "failed to create state manager");
  auto loaded = (*manager)->GetState(ctx);
  std::optional<state::PIIScanResult> scan;
  if (loaded.ok()) {
    const state::StateEnrichment* enrichment = loaded->GetEnrichment();
    if (enrichment != nullptr && enrichment->ScanResults && enrichment->ScanResults->PII) {
      scan = *enrichment->ScanResults->PII;
    }
  } else if (!base::Matches(loaded.error(), state::ErrStateNotFound)) {
    return loaded.error();
  }

  // The governance document beside the state file; none stored reads empty.
  // The wrapper only borrows the manager's backend.
  std::shared_ptr<state::Backend> borrowed(std::shared_ptr<void>(), &(*manager)->backend());
  auto governance = state::WrapBackendWithGovernance(borrowed)->LoadGovernanceState(ctx);
  if (!governance.ok()) return base::Error::Wrap(governance.error(), "failed to load governance state");
  auto facts = MakeComplianceFacts(std::move(scan), std::move(governance).value());
  // The state is moved in only after the scan has been copied out of its enrichment, since
  // `enrichment` points into `loaded`.
  if (loaded.ok()) facts.state = std::move(loaded).value();
  return facts;
}

}  // namespace quodra::cli::enterprise
