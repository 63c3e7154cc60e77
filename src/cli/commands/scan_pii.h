// `scan pii`: finds columns of the stored tables and views whose names
// suggest personal data, checks a sample of their values on the database
// the state records as its target, grades the risk and the regulations
// touched, and keeps the result in the state's enrichment block (or writes
// it to a file).
//
// Sample values are only ever kept masked; the unmasked values read from
// the database are compared against the type's form and dropped, never
// logged, stored or printed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "log/run_log.h"
#include "platform/cli/command.h"
#include "state/enrichment.h"
#include "state/state.h"

namespace quodra::cli::commands {

class PIISampler;
class StateManager;

// One column found in a resource's stored attributes.
struct ColumnInfo {
  std::string Name;
  std::string Type;
  bool IsEncrypted = false;
  std::string EncryptionType;
};

// One finding: the record the state keeps, listed by the command and keyed
// "table.column" in the state (EncryptionType and SampleValues, masked, are
// left out of the JSON when empty).
using PIIClassification = state::PIIClassification;

// The whole scan.
struct PIIScanResult {
  std::int64_t TotalTablesScanned = 0;
  std::vector<std::string> TablesWithPII;
  std::int64_t TotalPIIColumns = 0;
  std::vector<PIIClassification> ColumnClassifications;
  std::string RiskLevel;
  std::map<std::string, bool> ComplianceImpact;
  base::Time ScannedAt;
  std::chrono::nanoseconds ScanDuration{0};
  std::vector<std::string> CoveredProviders;  // sorted
};

std::unique_ptr<platform::cli::Command> NewScanPIICommand(log::RunLogger* logger);

// The whole scan. `sampleSize` must be at least 1 unless `skipSampling`
// ("--sample-size must be at least 1"). Prints the confirmation lines on
// `out`.
base::Error runPIIScan(log::RunLogger& logger, std::int64_t sampleSize, bool skipSampling,
                       const std::string& outputPath, std::ostream& out);

// Whether the scanner looks at resources of `type`.
bool isScannedType(std::string_view type);

// The name-only findings of one resource, in column order.
std::vector<PIIClassification> findPIIByName(const state::ResourceState& resource);

// Samples the finding columns of each of `resources` with findings
// (`findings[i]` are those of `resources[i]`), all of one table in one
// read, and adjusts their confidences and masked samples. A failed read is
// logged as a Warn record "Failed to get sample values" per finding of the
// table, in the order of `resources`; those findings keep their name-only
// confidences.
void sampleFindings(std::int64_t sampleSize, PIISampler& sampler, log::RunLogger& logger,
                    const std::vector<const state::ResourceState*>& resources,
                    std::vector<std::vector<PIIClassification>>& findings);

// The columns of the resource's first instance: a "columns" list of column
// objects (name, type, encrypted, encryption_type), or the object of column
// records keyed by name that `apply` records (type under "data_type", in
// "position" order). Columns without a non-empty text name are skipped.
std::vector<ColumnInfo> extractColumnsFromResource(const state::ResourceState& resource);

struct PIIMatch {
  std::string Type;  // empty when the name matches no pattern
  double Confidence = 0;
};
// The PII type the column name suggests (substring matches on the
// lower-cased name, first row of the pattern table wins); the data type is
// not consulted.
PIIMatch detectPIIByPattern(std::string_view columnName, std::string_view dataType);

// 0.7 x confidence + 0.3 x the share of `values` of the type's form;
// `confidence` unchanged without values.
double adjustConfidenceFromSamples(const std::vector<std::string>& values,
                                   std::string_view piiType, double confidence);
// Whether the whole of `value` has the form of `piiType` ("email", "phone",
// "credit_card", "ssn"); values of other types never do.
bool verifyPIIPattern(std::string_view value, std::string_view piiType);
// A value of more than 6 characters as its first two characters, "****"
// and its last two; a shorter one as "****". Counts characters, not bytes;
// an invalid UTF-8 byte counts as one character and is kept as U+FFFD.
std::string maskSampleValue(std::string_view value);

// "critical", "high", "medium" or "low".
std::string calculateRiskLevel(const std::vector<PIIClassification>& findings);
// The regulations the findings touch (true entries only).
std::map<std::string, bool> complianceImpact(const std::vector<PIIClassification>& findings);

// The state-side findings keyed "table.column"; a later finding replaces
// an earlier one with the same key.
std::map<std::string, state::PIIClassification> convertPIIClassifications(
    const std::vector<PIIClassification>& findings);

// Two-space JSON of the command's result, without a final line feed.
// Keeps the result as the state's "pii" scan result (storeEnrichment) and
// prints the two confirmation lines on `out`. `loaded` is the document the
// scan read through `manager`, if it is to be handed on (storeEnrichment).
base::Error storePIIResultsInState(StateManager& manager, const PIIScanResult& result,
                                   std::ostream& out,
                                   std::optional<state::State> loaded = std::nullopt);

std::string piiResultJSON(const PIIScanResult& result);
base::Error outputPIIResults(const PIIScanResult& result, const std::string& path,
                             std::ostream& out);

}  // namespace quodra::cli::commands
