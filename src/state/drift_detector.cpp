/*
 * Compares the current governance records with stored snapshots, one kind at a time, and reports
 * each difference as a resource drift keyed "<type>.<name>". DetectDrift runs DetectKind for data
 * objects, implementations, permission sets and encryption policies in that order, and checks for
 * orphaned data objects right after the data object pass. Every pass appends to one shared result.
 * The summary and recommendations are built only after every pass, because both read the finished
 * drift map. A hash failure in any pass returns an error at once, and the drifts gathered so far
 * are lost with the discarded result.
 */
#include "state/drift_detector.h"

#include <fmt/format.h>

#include "base/json_fields.h"
#include "log/logger.h"

namespace quodra::state {

QUODRA_JSON_FIELDS(FieldDrift, Always("field_name", &T::FieldName),
                   Always("expected_value", &T::ExpectedValue),
                   Always("actual_value", &T::ActualValue),
                   Always("drift_severity", &T::Severity), Always("impact", &T::Impact));
// expected_hash, actual_hash and field_drifts are left out when empty: a deleted drift has no
// actual hash, and an orphaned one has neither hash.
QUODRA_JSON_FIELDS(ResourceDrift, Always("resource_type", &T::ResourceType),
                   Always("resource_name", &T::ResourceName), Always("drift_type", &T::Type),
                   Always("severity", &T::Severity), Always("description", &T::Description),
                   OmitEmpty("expected_hash", &T::ExpectedHash),
                   OmitEmpty("actual_hash", &T::ActualHash),
                   OmitEmpty("field_drifts", &T::FieldDrifts),
                   Always("last_known_good", &T::LastKnownGood),
                   Always("detection_time", &T::DetectionTime),
                   Always("suggested_actions", &T::SuggestedActions));
QUODRA_JSON_FIELDS(DriftSummary, Always("drift_by_type", &T::DriftByType),
                   Always("drift_by_severity", &T::DriftBySeverity),
                   Always("most_common_drift", &T::MostCommonDrift),
                   Always("highest_severity", &T::HighestSeverity));
QUODRA_JSON_FIELDS(DriftRecommendation, Always("priority", &T::Priority),
                   Always("action", &T::Action), Always("resource", &T::Resource),
                   Always("reasoning", &T::Reasoning), Always("command", &T::Command));
QUODRA_JSON_FIELDS(DriftDetectionResult, Always("has_drift", &T::HasDrift),
                   Always("detection_time", &T::DetectionTime),
                   Always("total_resources", &T::TotalResources),
                   Always("drifted_resources", &T::DriftedResources),
                   Always("resource_drifts", &T::ResourceDrifts), Always("summary", &T::Summary),
                   Always("recommendations", &T::Recommendations));

std::string EncodeDriftDetectionResult(const DriftDetectionResult& result, int indent) {
  return base::WriteJSON(base::EncodeJSON(result), indent);
}

base::Result<DriftDetectionResult> DecodeDriftDetectionResult(std::string_view text) {
  return base::DecodeText<DriftDetectionResult>(text);
}

// Ranks the four known severities from 1 (low) to 4 (critical). Any other text, the empty string
// included, ranks 0, so an empty HighestSeverity is beaten by any known severity, and an unknown
// severity never wins.
int severityRank(const DriftSeverity& severity) {
  if (severity == "low") return 1;
  if (severity == "medium") return 2;
  if (severity == "high") return 3;
  if (severity == "critical") return 4;
  return 0;
}

namespace {

// What one kind reports: severity, description and actions per drift type.
struct DriftRule {
  const char* severity;
  // A format pattern whose single {} receives the resource name.
  const char* description;  // filled with the name
  // Both actions become the drift's suggested actions, in this order.
  const char* actions[2];
};

struct KindRules {
  const char* resourceType;
  const char* current;      // "failed to calculate hash for <current> K"
  const char* failure;      // the prefix of a failure of the kind
  DriftRule modified;
  DriftRule deleted;
};

const KindRules kDataObjectRules{
    kDataObjectResourceType,
    "current data object",
    "failed to detect data object drift",
    {"medium", "Data object '{}' was modified outside of Quodra",
     {"Update configuration to match", "Revert external changes"}},
    {"high", "Data object '{}' was deleted outside of Quodra",
     {"Import existing resource", "Recreate from configuration"}}};
// Only data objects are checked for records missing from state, so only they have an orphaned
// rule, kept apart from their modified and deleted rules.
const DriftRule kDataObjectOrphaned{"medium",
                                    "Data object '{}' exists but is not tracked in state",
                                    {"Import into configuration", "Remove if not needed"}};
const KindRules kImplementationRules{
    kImplementationResourceType,
    "current implementation",
    "failed to detect implementation drift",
    {"high", "Implementation '{}' was modified outside of Quodra",
     {"Update configuration", "Revert changes"}},
    {"critical", "Implementation '{}' was deleted outside of Quodra",
     {"Recreate implementation", "Update configuration"}}};
const KindRules kPermissionSetRules{
    kPermissionSetResourceType,
    "current permission set",
    "failed to detect permission set drift",
    {"high", "Permission set '{}' was modified outside of Quodra",
     {"Review security implications", "Update configuration"}},
    {"high", "Permission set '{}' was deleted outside of Quodra",
     {"Recreate permission set", "Review access controls"}}};
const KindRules kEncryptionPolicyRules{
    kEncryptionPolicyResourceType,
    "current encryption policy",
    "failed to detect encryption policy drift",
    {"critical", "Encryption policy '{}' was modified outside of Quodra",
     {"Review compliance implications", "Update policy configuration"}},
    {"critical", "Encryption policy '{}' was deleted outside of Quodra",
     {"Recreate encryption policy", "Review compliance status"}}};

// A data object's change is graver when its current record holds personal,
// card or health data.
std::string ModifiedSeverity(const std::shared_ptr<DataObjectState>& record) {
  // The non-template overload is preferred for data object records, so only they can rise to high.
  // A null record or any other classification gives medium, the same as the modified severity in
  // kDataObjectRules.
  if (record && (record->Classification == "PII" || record->Classification == "PCI" ||
                 record->Classification == "PHI")) {
    return "high";
  }
  return "medium";
}
template <typename T>
std::string ModifiedSeverity(const std::shared_ptr<T>&) {
  return {};  // the kind's rule decides
}

void AddDrift(DriftDetectionResult& result, const char* resourceType, const std::string& name,
              const char* driftType, const DriftRule& rule, std::string severity,
              std::string expectedHash, std::string actualHash, base::Time lastKnownGood) {
  ResourceDrift drift;
  drift.ResourceType = resourceType;
  drift.ResourceName = name;
  drift.Type = driftType;
  // An empty severity falls back to the rule's, so callers pass {} to keep the kind's default.
  drift.Severity = severity.empty() ? rule.severity : std::move(severity);
  // The pattern is a runtime char pointer, hence fmt::runtime. For example, the name orders gives
  // "Data object 'orders' was modified outside of Quodra".
  drift.Description = fmt::format(fmt::runtime(rule.description), name);
  drift.ExpectedHash = std::move(expectedHash);
  drift.ActualHash = std::move(actualHash);
  drift.LastKnownGood = lastKnownGood;
  drift.DetectionTime = base::Time::Now();
  drift.SuggestedActions = {rule.actions[0], rule.actions[1]};
  // The key joins type and name with a dot; a second drift with the same key replaces the first in
  // the map.
  result.ResourceDrifts.insert_or_assign(fmt::format("{}.{}", resourceType, name),
                                         std::move(drift));
  ++result.DriftedResources;
}

template <typename T>
base::Error DetectKind(const ResourceSerializer& serializer, const OptRecordMap<T>& current,
                       const SnapshotMap& stored, const KindRules& rules,
                       DriftDetectionResult& result) {
  // The current records of the stored names, hashed together.
  std::vector<AnyRecord> records;
  // found[i] points into current for the i-th stored entry, or stays null when that name is
  // absent. records holds only the found ones, in the same order, so it can be shorter than
  // stored.
  std::vector<const std::shared_ptr<T>*> found(stored.size(), nullptr);
  std::size_t i = 0;
  for (const auto& [key, snapshot] : stored) {
    // With no current map of this kind, every stored name is reported deleted.
    if (current) {
      if (auto it = current->find(key); it != current->end()) {
        found[i] = &it->second;
        records.emplace_back(it->second);
      }
    }
    ++i;
  }
  // All found records are hashed in one call, before any result is checked.
  auto hashes = serializer.calculateResourceHashes(records);
  // next walks hashes in step with records: the second loop visits stored in the same order and
  // advances next only for names that were found, so hashes[next] belongs to the record at
  // found[i].
  std::size_t next = 0;
  i = 0;
  for (const auto& [key, snapshot] : stored) {
    const std::shared_ptr<T>* record = found[i++];
    if (record == nullptr) {
      // A deleted drift keeps the snapshot hash as expected, has no actual hash, and takes the
      // rule's severity.
      AddDrift(result, rules.resourceType, key, "deleted", rules.deleted, {}, snapshot.Hash, {},
               snapshot.SnapshotTime);
      continue;
    }
    auto& hash = hashes[next++];
    if (!hash.ok()) {
      // The first failure stops this kind and the whole detection. The message names the kind
      // twice, e.g. "failed to detect data object drift: failed to calculate hash for current data
      // object orders: ...".
      return base::Error::Wrap(
          base::Error::Wrapf(hash.error(), "failed to calculate hash for {} {}", rules.current,
                             key),
          rules.failure);
    }
    // Equal hashes mean no drift, and nothing is recorded.
    if (*hash != snapshot.Hash) {
      AddDrift(result, rules.resourceType, key, "modified", rules.modified,
               ModifiedSeverity(*record), snapshot.Hash, std::move(*hash), snapshot.SnapshotTime);
    }
  }
  return {};
}

// Counts drifts by type and by severity and keeps the highest-ranked severity. With no drifts,
// HighestSeverity and MostCommonDrift stay empty.
void CalculateDriftSummary(DriftDetectionResult& result) {
  DriftSummary& summary = result.Summary;
  for (const auto& [key, drift] : result.ResourceDrifts) {
    ++summary.DriftByType[drift.Type];
    ++summary.DriftBySeverity[drift.Severity];
    if (severityRank(drift.Severity) > severityRank(summary.HighestSeverity)) {
      summary.HighestSeverity = drift.Severity;
    }
  }
  std::int64_t best = 0;
  for (const auto& [type, count] : summary.DriftByType) {  // byte order: the first wins a tie
    // The comparison is strictly greater, so with deleted at 2 and modified at 2, deleted, met
    // first, stays.
    if (count > best) {
      best = count;
      summary.MostCommonDrift = type;
    }
  }
}

// Makes one recommendation per drift, in the drift map's order. Priority follows severity: high
// and critical both map to high, and anything but low, high or critical maps to medium.
void GenerateRecommendations(DriftDetectionResult& result) {
  for (const auto& [key, drift] : result.ResourceDrifts) {
    DriftRecommendation rec;
    if (drift.Severity == "low") {
      rec.Priority = "low";
    } else if (drift.Severity == "high" || drift.Severity == "critical") {
      rec.Priority = "high";
    } else {
      rec.Priority = "medium";
    }
    // Only commands that exist: no command imports a governance record.
    if (drift.Type == "deleted") {
      rec.Action = "recreate";
      rec.Command = "quodra apply";
    } else if (drift.Type == "modified") {
      rec.Action = "update";
      rec.Command = "quodra plan";
    } else if (drift.Type == "orphaned") {
      // An orphaned drift gets the import action but an empty command.
      rec.Action = "import";
    } else {
      // Any other drift type falls back to update through quodra apply.
      rec.Action = "update";
      rec.Command = "quodra apply";
    }
    rec.Resource = drift.ResourceName;
    rec.Reasoning = drift.Description;
    result.Recommendations.push_back(std::move(rec));
  }
}

}  // namespace

DriftDetector NewDriftDetector() { return DriftDetector(); }

base::Result<DriftDetectionResult> DriftDetector::DetectDrift(
    const base::Context&, const GovernanceState& current,
    const SerializedGovernanceState& stored) const {
  log::Debug("Starting drift detection for governance resources");
  DriftDetectionResult result;
  result.DetectionTime = base::Time::Now();
  // TotalResources counts the current records, not the stored snapshots.
  result.TotalResources = current.GetResourceCount();

  QUODRA_RETURN_IF_ERROR(DetectKind(serializer_, current.DataObjects, stored.DataObjectSnapshots,
                                    kDataObjectRules, result));
  // An orphaned drift is a current data object with no stored snapshot; it has no hashes and a
  // default last-known-good time.
  if (current.DataObjects) {
    for (const auto& [key, record] : *current.DataObjects) {
      if (stored.DataObjectSnapshots.contains(key)) continue;
      AddDrift(result, kDataObjectResourceType, key, "orphaned", kDataObjectOrphaned, {}, {}, {},
               base::Time());
    }
  }
  QUODRA_RETURN_IF_ERROR(DetectKind(serializer_, current.Implementations,
                                    stored.ImplementationSnapshots, kImplementationRules, result));
  QUODRA_RETURN_IF_ERROR(DetectKind(serializer_, current.PermissionSets,
                                    stored.PermissionSnapshots, kPermissionSetRules, result));
  QUODRA_RETURN_IF_ERROR(DetectKind(serializer_, current.EncryptionPolicies,
                                    stored.EncryptionSnapshots, kEncryptionPolicyRules, result));

  // The summary and recommendations run after every kind, since both iterate the complete drift
  // map.
  CalculateDriftSummary(result);
  GenerateRecommendations(result);
  // HasDrift comes from the counter that AddDrift raises, not from the map's size.
  result.HasDrift = result.DriftedResources > 0;
  log::Info("Drift detection completed: %d/%d drifted resources (has drift: %t)",
            result.DriftedResources, result.TotalResources, result.HasDrift);
  return result;
}

}  // namespace quodra::state
