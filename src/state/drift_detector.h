// Drift detection: compares a current governance document with the stored
// one, in its enhanced serialized form, and reports per resource whether it
// was changed ("modified"), removed ("deleted") or added ("orphaned")
// outside the tool, with a severity, suggested actions, a summary and one
// recommendation per drift.
//
// Data objects, implementations, permission sets and encryption policies
// take part; a resource counts as changed when the content hash of its
// current record differs from the hash of its stored snapshot.
//
// A detector keeps nothing between calls; each result is new.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "base/value.h"
#include "state/governance_state.h"
#include "state/resource_serializer.h"

namespace quodra::state {

// "modified", "deleted" or "orphaned".
using DriftType = std::string;
// "low", "medium", "high" or "critical".
using DriftSeverity = std::string;

// "low" 1, "medium" 2, "high" 3, "critical" 4, any other text 0.
int severityRank(const DriftSeverity& severity);

struct FieldDrift {
  std::string FieldName;
  base::Value ExpectedValue;
  base::Value ActualValue;
  DriftSeverity Severity;
  std::string Impact;
};

struct ResourceDrift {
  std::string ResourceType;
  std::string ResourceName;  // the record's key in its map
  DriftType Type;
  DriftSeverity Severity;
  std::string Description;
  std::string ExpectedHash;  // left out of the JSON when empty
  std::string ActualHash;    // left out of the JSON when empty
  std::vector<FieldDrift> FieldDrifts;  // left out of the JSON when empty; never filled
  base::Time LastKnownGood;
  base::Time DetectionTime;
  std::vector<std::string> SuggestedActions;
};

struct DriftSummary {
  std::map<std::string, std::int64_t> DriftByType;
  std::map<std::string, std::int64_t> DriftBySeverity;
  // The type with the highest count; the first in byte order on a tie.
  DriftType MostCommonDrift;
  DriftSeverity HighestSeverity;
};

struct DriftRecommendation {
  std::string Priority;
  std::string Action;
  std::string Resource;
  std::string Reasoning;
  std::string Command;
};

struct DriftDetectionResult {
  bool HasDrift = false;
  base::Time DetectionTime;
  std::int64_t TotalResources = 0;
  std::int64_t DriftedResources = 0;
  // Keyed by resource type and name ("quodra_data_object.customers"), so
  // drifts of two kinds with the same name are both kept.
  std::map<std::string, ResourceDrift> ResourceDrifts;
  DriftSummary Summary;
  std::vector<DriftRecommendation> Recommendations;  // in the order of ResourceDrifts
};

// The result as JSON, two-space indented when indent is 2, compact when < 0.
std::string EncodeDriftDetectionResult(const DriftDetectionResult& result, int indent);
// Reads a result written by EncodeDriftDetectionResult.
base::Result<DriftDetectionResult> DecodeDriftDetectionResult(std::string_view text);

class DriftDetector {
 public:
  // Compares `current` with the stored snapshots. Fails only when a current
  // record cannot be hashed ("failed to detect data object drift: ..." and
  // likewise for the other kinds), with no partial result.
  base::Result<DriftDetectionResult> DetectDrift(const base::Context& ctx,
                                                 const GovernanceState& current,
                                                 const SerializedGovernanceState& stored) const;

 private:
  ResourceSerializer serializer_;
};

DriftDetector NewDriftDetector();

}  // namespace quodra::state
