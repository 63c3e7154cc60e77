/*
 * Tests the drift detector, which compares a current governance state with a stored one, both
 * directly and through the governance backend wrapper over a local file backend. Detect first
 * writes the stored state out and reads it back with the resource serializer, so the comparison
 * sees what storage returns. Stored builds a fixed state with four kinds of record, including a
 * null data object. Retimed deep-copies that state and changes only its timestamps. The tests
 * check that timestamps alone cause no drift, how each added, removed or changed record is typed
 * and rated, how summary ties are broken, how severities rank, and how the wrapper handles empty,
 * saved and unreadable documents.
 */
#include "state/drift_detector.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "state/backends/local_backend.h"
#include "state/governance_backend.h"
#include "support/temp_dir.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quodra::state {
namespace {

const base::Context kCtx = base::Context::Background();

template <typename T>
std::shared_ptr<T> Rec(T v) {
  return std::make_shared<T>(std::move(v));
}

// The stored copy as the wrapper sees it: written and read back.
DriftDetectionResult Detect(const GovernanceState& current, const GovernanceState& stored) {
  const ResourceSerializer s = NewResourceSerializer();
  auto back = s.DeserializeEnhanced(*s.SerializeWithOptions(stored, DefaultSerializationOptions()));
  EXPECT_TRUE(back.ok());
  auto result = NewDriftDetector().DetectDrift(kCtx, current, *back);
  EXPECT_TRUE(result.ok()) << result.error().message();
  return result.ok() ? *result : DriftDetectionResult{};
}

// The state holds seven entries: three data objects (one of them null), two implementations, one
// permission set and one encryption policy.
GovernanceState Stored() {
  GovernanceState s = NewGovernanceState();
  (*s.DataObjects)["customers"] =
      Rec(DataObjectState{.Name = "customers", .Classification = "PII", .Status = "active"});
  (*s.DataObjects)["orders"] = Rec(DataObjectState{.Name = "orders"});
  (*s.DataObjects)["nothing"] = nullptr;
  (*s.Implementations)["customers"] =
      Rec(ImplementationState{.Name = "customers", .DataObject = "customers"});
  (*s.Implementations)["orders_pg"] = Rec(ImplementationState{.Name = "orders_pg"});
  (*s.PermissionSets)["readers"] = Rec(PermissionSetState{.Name = "readers"});
  (*s.EncryptionPolicies)["gdpr"] = Rec(EncryptionPolicyState{.Name = "gdpr"});
  return s;
}

// A deep copy whose records differ from `s` only in their timestamps.
GovernanceState Retimed(const GovernanceState& s) {
  // The serialize and deserialize round trip gives records that are not shared with `s`. Without
  // it, the timestamp edits below would also change the original.
  auto back = DeserializeGovernanceState(*s.Serialize());
  GovernanceState out = *back;
  for (auto& [k, r] : *out.DataObjects) {
    // Null data objects are skipped here. The implementation loop has no such check.
    if (r) r->UpdatedAt = base::Time::FromUnix(99);
  }
  for (auto& [k, r] : *out.Implementations) r->CreatedAt = base::Time::FromUnix(98);
  return out;
}

TEST(DriftDetectorTest, NoDriftWhenOnlyTimesDiffer) {
  const GovernanceState stored = Stored();
  const DriftDetectionResult r = Detect(Retimed(stored), stored);
  EXPECT_FALSE(r.HasDrift);
  // The null "nothing" record still counts toward the seven resources.
  EXPECT_EQ(r.TotalResources, 7);
  EXPECT_EQ(r.DriftedResources, 0);
  EXPECT_TRUE(r.ResourceDrifts.empty());
  EXPECT_TRUE(r.Summary.DriftByType.empty());
  EXPECT_EQ(r.Summary.MostCommonDrift, "");
  EXPECT_EQ(r.Summary.HighestSeverity, "");
  // Even with nothing drifted, recommendations are written as an empty array.
  const std::string json = EncodeDriftDetectionResult(r, -1);
  EXPECT_NE(json.find(R"("recommendations":[])"), std::string::npos) << json;
}

TEST(DriftDetectorTest, DriftsByKindAndType) {
  const GovernanceState stored = Stored();
  GovernanceState current = Retimed(stored);
  // Modified, with the current classification deciding the severity.
  (*current.DataObjects)["customers"]->Classification = "internal";
  (*current.DataObjects)["orders"]->Classification = "PHI";
  (*current.DataObjects)["nothing"] = Rec(DataObjectState{.Name = "nothing"});
  // Removing orders_pg and gdpr makes them deleted drifts. Adding "fresh" makes an orphaned one.
  current.Implementations->erase("orders_pg");
  (*current.Implementations)["customers"]->Status = "broken";
  (*current.PermissionSets)["readers"]->ApprovalRequired = true;
  current.EncryptionPolicies->erase("gdpr");
  (*current.DataObjects)["fresh"] = Rec(DataObjectState{.Name = "fresh"});

  const DriftDetectionResult r = Detect(current, stored);
  struct Want {
    const char* key;
    const char* type;
    const char* severity;
    const char* priority;
    const char* action;
    const char* command;
    bool actualHash;
  };
  // The rows are in key order because the recommendations are checked in that same order. A
  // deletion is critical yet only high priority. Modified maps to update with "quodra plan",
  // deleted to recreate with "quodra apply", and orphaned to import with no command.
  const Want wants[] = {
      {"quodra_data_object.customers", "modified", "medium", "medium", "update", "quodra plan", true},
      {"quodra_data_object.fresh", "orphaned", "medium", "medium", "import", "", false},
      {"quodra_data_object.nothing", "modified", "medium", "medium", "update", "quodra plan", true},
      {"quodra_data_object.orders", "modified", "high", "high", "update", "quodra plan", true},
      {"quodra_data_object_implementation.customers", "modified", "high", "high", "update",
       "quodra plan", true},
      {"quodra_data_object_implementation.orders_pg", "deleted", "critical", "high", "recreate",
       "quodra apply", false},
      {"quodra_encryption_policy.gdpr", "deleted", "critical", "high", "recreate", "quodra apply",
       false},
      {"quodra_permission_set.readers", "modified", "high", "high", "update", "quodra plan", true},
  };
  ASSERT_EQ(r.ResourceDrifts.size(), std::size(wants));
  EXPECT_EQ(r.DriftedResources, 8);
  EXPECT_TRUE(r.HasDrift);
  ASSERT_EQ(r.Recommendations.size(), std::size(wants));
  std::size_t i = 0;
  for (const auto& w : wants) {
    SCOPED_TRACE(w.key);
    auto it = r.ResourceDrifts.find(w.key);
    ASSERT_NE(it, r.ResourceDrifts.end());
    const ResourceDrift& d = it->second;
    // A key is the resource type, a dot, then the name, and the name is taken from after the first
    // dot.
    const std::string name = std::string(w.key).substr(std::string(w.key).find('.') + 1);
    EXPECT_EQ(d.ResourceName, name);
    EXPECT_EQ(d.Type, w.type);
    EXPECT_EQ(d.Severity, w.severity);
    // Only orphaned drifts lack an expected hash and a last known good time. Deleted drifts have
    // no actual hash.
    EXPECT_EQ(d.ExpectedHash.empty(), std::string(w.type) == "orphaned");
    EXPECT_EQ(!d.ActualHash.empty(), w.actualHash);
    EXPECT_EQ(d.SuggestedActions.size(), 2u);
    EXPECT_EQ(d.LastKnownGood.IsZero(), std::string(w.type) == "orphaned");
    const DriftRecommendation& rec = r.Recommendations[i++];
    EXPECT_EQ(rec.Resource, name);
    EXPECT_EQ(rec.Priority, w.priority);
    EXPECT_EQ(rec.Action, w.action);
    EXPECT_EQ(rec.Command, w.command);
    EXPECT_EQ(rec.Reasoning, d.Description);
  }
  EXPECT_EQ(r.ResourceDrifts.at("quodra_data_object.fresh").Description,
            "Data object 'fresh' exists but is not tracked in state");
  EXPECT_EQ(r.ResourceDrifts.at("quodra_data_object_implementation.orders_pg").Description,
            "Implementation 'orders_pg' was deleted outside of Quodra");

  // The eight drifts split as 2 deleted, 5 modified and 1 orphaned. By severity they are 2
  // critical, 3 high (orders, the customers implementation, readers) and 3 medium (customers,
  // fresh, nothing).
  EXPECT_EQ(r.Summary.DriftByType, (std::map<std::string, std::int64_t>{
                                       {"deleted", 2}, {"modified", 5}, {"orphaned", 1}}));
  EXPECT_EQ(r.Summary.DriftBySeverity, (std::map<std::string, std::int64_t>{
                                           {"critical", 2}, {"high", 3}, {"medium", 3}}));
  EXPECT_EQ(r.Summary.MostCommonDrift, "modified");
  EXPECT_EQ(r.Summary.HighestSeverity, "critical");
}

TEST(DriftDetectorTest, TiesAndNullRecords) {
  GovernanceState stored = NewGovernanceState();
  (*stored.DataObjects)["a"] = nullptr;
  (*stored.DataObjects)["gone"] = Rec(DataObjectState{.Name = "gone"});
  GovernanceState current = NewGovernanceState();
  (*current.DataObjects)["a"] = nullptr;  // null on both sides: no drift
  (*current.DataObjects)["b"] = nullptr;  // a null current record is still orphaned
  const DriftDetectionResult r = Detect(current, stored);
  ASSERT_EQ(r.DriftedResources, 2);
  EXPECT_EQ(r.ResourceDrifts.at("quodra_data_object.b").Type, "orphaned");
  EXPECT_EQ(r.ResourceDrifts.at("quodra_data_object.gone").Type, "deleted");
  // One deleted and one orphaned: the first type in byte order wins the tie.
  EXPECT_EQ(r.Summary.MostCommonDrift, "deleted");
  // The deleted data object and the orphaned one top out at high. The critical level seen above
  // came from deleting an implementation and an encryption policy.
  EXPECT_EQ(r.Summary.HighestSeverity, "high");
}

TEST(DriftDetectorTest, SeverityRank) {
  const std::pair<const char*, int> cases[] = {
      {"low", 1}, {"medium", 2}, {"high", 3}, {"critical", 4}, {"", 0}, {"High", 0}};
  // Ranking needs an exact lowercase name. Empty and capitalised names rank 0.
  for (const auto& [s, rank] : cases) EXPECT_EQ(severityRank(s), rank) << s;
}

TEST(DriftDetectorTest, WrapperComparesWithTheStoredDocument) {
  quodra::testing::TempDir dir;
  auto local = std::make_shared<backends::LocalBackend>();
  // Configure and the save below return an error that tests as false on success.
  ASSERT_FALSE(local->Configure(kCtx, {{"path", base::Value(dir / "state.json")}}));
  governanceBackendWrapper wrapper(local, kGovernanceStateKey);

  // Nothing stored yet: every current data object is orphaned, the other
  // kinds give no drift.
  GovernanceState current = Stored();
  auto first = wrapper.DetectDrift(kCtx, current);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The three orphans are customers, orders and the null "nothing" record.
  EXPECT_EQ(first->DriftedResources, 3);
  for (const auto& [key, drift] : first->ResourceDrifts) {
    EXPECT_EQ(drift.Type, "orphaned") << key;
    EXPECT_EQ(drift.ResourceType, kDataObjectResourceType);
  }

  // After this save, the only difference is the audit level changed on readers.
  ASSERT_FALSE(wrapper.SaveGovernanceState(kCtx, current));
  (*current.PermissionSets)["readers"]->AuditLevel = "full";
  auto second = wrapper.DetectDrift(kCtx, current);
  ASSERT_TRUE(second.ok()) << second.error().message();
  ASSERT_EQ(second->ResourceDrifts.size(), 1u);
  EXPECT_EQ(second->ResourceDrifts.begin()->first, "quodra_permission_set.readers");

  // A stored document that cannot be read fails the check.
  dir.Write(kGovernanceStateKey, "{not json");
  // The garbage written under the state key makes loading fail. The error starts with the
  // drift-detection prefix.
  auto broken = wrapper.DetectDrift(kCtx, current);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message().rfind("failed to load stored state for drift detection: ", 0),
            0u)
      << broken.error().message();
}

}  // namespace
}  // namespace quodra::state
