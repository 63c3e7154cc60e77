// The enhanced backend contract: the storage contract extended with
// enhanced resource records, collections, drift marks and history, the
// resource graph, statistics, state transitions and backups.
//
// No backend of the tool implements it; callers ask for it with a run-time
// test (dynamic_cast) and fall back when it is missing. The dependency
// analyzer relies only on GetResourceGraph.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "base/value.h"
#include "state/backend.h"
#include "state/drift_detector.h"
#include "state/state.h"

namespace quodra::state {

// In the records below, a member commented "omitted when empty" is left out
// of the JSON form when empty; nested records are always written.

struct ResourceDependency {
  std::string Provider;
  std::string Type;
  std::string Name;
  std::string Relationship;
  // Defaults to false and is always written, so decoding a dependency without the key gives false.
  bool Optional = false;
  base::Value::Map Metadata;  // omitted when empty
};

// Every member omitted when empty.
struct ContactInfo {
  std::string PrimaryOwner;
  std::string SecondaryOwner;
  std::string Team;
  std::string Email;
  std::string SlackChannel;
  std::string OncallRotation;
};

// Every member but ContactInfo omitted when empty.
struct ResourceMetadata {
  std::map<std::string, std::string> Tags;
  std::map<std::string, std::string> Labels;
  std::string Owner;
  std::string Environment;
  base::Value::Map ProviderMetadata;
  std::string CostCenter;
  std::string BusinessUnit;
  std::string CreatedBy;
  std::string Purpose;
  std::string Project;
  std::string DataClassification;
  std::vector<std::string> ComplianceFrameworks;
  std::string RetentionPolicy;
  // Qualified with state:: because the member has the same name as its type. An unqualified type
  // name here would change what ContactInfo means inside the struct, which C++ does not allow.
  state::ContactInfo ContactInfo;
};

struct EnhancedResourceState {
  std::string Type;
  std::string Name;
  std::string Provider;
  std::string Category;
  std::vector<ResourceDependency> Dependencies;  // omitted when empty
  std::vector<std::string> Collections;          // omitted when empty
  std::string LifecycleState;
  std::string DesiredState;
  // Defaults to false. Together with LastDriftCheck it is always written, so a resource that was
  // never checked still carries drift_detected false and a default time.
  bool DriftDetected = false;
  base::Time LastDriftCheck;
  base::Value::Map Attributes;
  base::Value::Map ComputedAttributes;
  std::vector<std::string> SensitiveAttributes;
  ResourceMetadata Metadata;
  base::Value::Map ProviderConfig;  // omitted when empty
  // Always written, as an empty array when there are none; each instance uses the JSON form from
  // resource_instance_json.h.
  std::vector<ResourceInstance> Instances;
  std::string Mode;
};

struct ResourceReference {
  std::string Provider;
  std::string Type;
  std::string Name;
  std::string Role;
  base::Value::Map Config;  // omitted when empty
};

struct CollectionStatus {
  std::string State;
  bool Healthy = false;
  std::int64_t ResourceCount = 0;
  std::int64_t HealthyCount = 0;
  std::int64_t ErrorCount = 0;
  base::Time LastUpdated;
  std::vector<std::string> Issues;  // omitted when empty
  base::Time LastCheck;
};

struct CollectionDependency {
  std::string CollectionID;
  std::string Type;
  bool Optional = false;
};

struct ResourceCollection {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Description;
  // Holds references (provider, type, name, role and config), not full EnhancedResourceState
  // records.
  std::vector<ResourceReference> Resources;
  ResourceMetadata Metadata;
  std::string DesiredState;
  CollectionStatus Status;
  std::vector<CollectionDependency> Dependencies;  // omitted when empty
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

using CountMap = std::map<std::string, std::int64_t>;

struct CategoryStats {
  std::string Category;
  std::int64_t TotalResources = 0;
  std::int64_t ProviderCount = 0;
  CountMap ResourcesByProvider;
  CountMap ResourcesByType;
  std::int64_t HealthyResources = 0;
  std::int64_t DriftedResources = 0;
  std::int64_t ErrorResources = 0;
  base::Time LastActivity;
};

struct ProviderStats {
  std::string Provider;
  std::string Category;
  std::int64_t TotalResources = 0;
  CountMap ResourcesByType;
  CountMap ResourcesByState;
  std::int64_t HealthyResources = 0;
  std::int64_t DriftedResources = 0;
  std::int64_t ErrorResources = 0;
  // A std::chrono::nanoseconds duration, zero by default, unlike the time point in LastActivity.
  std::chrono::nanoseconds AverageAge{0};
  base::Time LastActivity;
  std::int64_t DependencyCount = 0;
  std::int64_t DependentCount = 0;
};

struct ResourceStats {
  std::int64_t TotalResources = 0;
  CountMap ResourcesByProvider;
  CountMap ResourcesByCategory;
  CountMap ResourcesByType;
  CountMap ResourcesByState;
  std::int64_t HealthyResources = 0;
  std::int64_t DriftedResources = 0;
  std::int64_t ErrorResources = 0;
  base::Time LastUpdated;
};

struct StateTransition {
  std::string From;
  std::string To;
  std::string Action;
  base::Time Timestamp;
  std::string Actor;
  std::string Reason;
  base::Value::Map Metadata;  // omitted when empty
};

struct BackupInfo {
  std::string Name;
  std::string Description;
  base::Time CreatedAt;
  // Signed 64-bit and zero by default; its unit is the backend's.
  std::int64_t Size = 0;
  std::int64_t ResourceCount = 0;
  std::int64_t CollectionCount = 0;
  std::map<std::string, std::string> ProviderVersions;
  base::Value::Map Metadata;  // omitted when empty
};

// Every member omitted when empty.
struct MetadataQuery {
  std::map<std::string, std::string> Tags;
  std::map<std::string, std::string> Labels;
  std::string Owner;
  std::string Environment;
  std::string Provider;
  std::string Category;
  std::string Project;
  std::string Team;
  // A list, unlike the single LifecycleState text of EnhancedResourceState; how several entries
  // combine is up to the backend.
  std::vector<std::string> LifecycleState;
  // std::optional keeps an unset flag apart from an explicit false.
  std::optional<bool> DriftDetected;
  std::vector<std::string> Collections;
  // Each bound is optional on its own, so a query may set none, one or both ends of either range;
  // whether a bound is inclusive is the backend's.
  std::optional<base::Time> CreatedAfter;
  std::optional<base::Time> CreatedBefore;
  std::optional<base::Time> UpdatedAfter;
  std::optional<base::Time> UpdatedBefore;
};

struct ResourceNode {
  std::string ID;
  std::string Type;
  std::string Provider;
  std::string Category;
  std::string Name;
  std::string State;
  base::Value::Map Metadata;
};

// Leads from the node `From` to the node `To`.
struct ResourceEdge {
  std::string From;
  std::string To;
  std::string Relationship;
  bool Optional = false;
  // Signed and zero by default; it is written even when zero.
  std::int64_t Weight = 0;
};

struct ResourceGraph {
  std::vector<ResourceNode> Nodes;
  std::vector<ResourceEdge> Edges;
};

// The JSON form of any record above but ContactInfo and
// CollectionDependency (written only inside others): compact when
// indent < 0. Decoding ignores unknown keys; missing keys leave members
// empty.
template <typename T>
std::string EncodeEnhancedRecord(const T& record, int indent = -1);
template <typename T>
base::Result<T> DecodeEnhancedRecord(std::string_view text);

// The operations in the contract's slot order. Configure, Delete, Exists,
// Load, Lock, Save, Type, Unlock and Validate are those of Backend. The
// meaning and order of the text arguments beyond their names is the
// implementing backend's.
class EnhancedBackend : public Backend {
 public:
  // Operations that only change state report through base::Error, while those that return data use
  // base::Result, so a value and a failure travel together.
  virtual base::Error ClearDriftStatus(const base::Context& ctx, const std::string& resourceID) = 0;
  // The resources and collections to store arrive as arguments next to the name; RestoreBackup and
  // DeleteBackup then take only the name.
  virtual base::Error CreateBackup(const base::Context& ctx, const std::string& name,
                                   const std::vector<EnhancedResourceState>& resources,
                                   const std::vector<ResourceCollection>& collections) = 0;
  virtual base::Error DeleteBackup(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Error DeleteCollection(const base::Context& ctx, const std::string& id) = 0;
  // Identifies a resource by provider, type and name, the same three texts LoadEnhancedResource
  // takes, while the drift, dependency and history operations take a single resourceID.
  virtual base::Error DeleteEnhancedResource(const base::Context& ctx, const std::string& provider,
                                             const std::string& type, const std::string& name) = 0;
  virtual base::Result<CategoryStats> GetCategoryStats(const base::Context& ctx,
                                                       const std::string& category) = 0;
  // The result is a list of texts; whether a missing path gives an empty list or an error is the
  // backend's choice.
  virtual base::Result<std::vector<std::string>> GetDependencyPath(const base::Context& ctx,
                                                                   const std::string& from,
                                                                   const std::string& to) = 0;
  // Returns the same DriftDetectionResult type that MarkDriftDetected receives.
  virtual base::Result<std::vector<DriftDetectionResult>> GetDriftHistory(
      const base::Context& ctx, const std::string& resourceID, const base::Time& since) = 0;
  virtual base::Result<ProviderStats> GetProviderStats(const base::Context& ctx,
                                                       const std::string& provider) = 0;
  virtual base::Result<ResourceGraph> GetResourceGraph(const base::Context& ctx) = 0;
  virtual base::Result<ResourceStats> GetResourceStats(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<EnhancedResourceState>> GetResourcesWithDrift(
      const base::Context& ctx) = 0;
  // limit is a plain int; what zero or a negative value means is the backend's.
  virtual base::Result<std::vector<StateTransition>> GetStateTransitionHistory(
      const base::Context& ctx, const std::string& resourceID, int limit) = 0;
  virtual base::Result<std::vector<BackupInfo>> ListBackups(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<ResourceCollection>> ListCollections(
      const base::Context& ctx) = 0;
  virtual base::Result<std::vector<EnhancedResourceState>> ListEnhancedResources(
      const base::Context& ctx) = 0;
  virtual base::Result<ResourceCollection> LoadCollection(const base::Context& ctx,
                                                          const std::string& id) = 0;
  virtual base::Result<std::vector<ResourceCollection>> LoadCollectionsByType(
      const base::Context& ctx, const std::string& type) = 0;
  virtual base::Result<EnhancedResourceState> LoadEnhancedResource(const base::Context& ctx,
                                                                   const std::string& provider,
                                                                   const std::string& type,
                                                                   const std::string& name) = 0;
  virtual base::Result<std::vector<ResourceDependency>> LoadResourceDependencies(
      const base::Context& ctx, const std::string& resourceID) = 0;
  virtual base::Result<std::vector<EnhancedResourceState>> LoadResourcesByCategory(
      const base::Context& ctx, const std::string& category) = 0;
  virtual base::Result<std::vector<EnhancedResourceState>> LoadResourcesByProvider(
      const base::Context& ctx, const std::string& provider) = 0;
  virtual base::Result<std::vector<EnhancedResourceState>> LoadResourcesByType(
      const base::Context& ctx, const std::string& type) = 0;
  // The flag and the full DriftDetectionResult arrive together in one call, whereas
  // ClearDriftStatus takes only the resourceID.
  virtual base::Error MarkDriftDetected(const base::Context& ctx, const std::string& resourceID,
                                        bool detected, const DriftDetectionResult& result) = 0;
  // attributes has the same type as EnhancedResourceState::Attributes, so a query can be built
  // from part of a stored record's attribute map.
  virtual base::Result<std::vector<EnhancedResourceState>> QueryResourcesByAttributes(
      const base::Context& ctx, const std::string& provider, const std::string& type,
      const base::Value::Map& attributes) = 0;
  // Takes the whole MetadataQuery; its empty members are left out of its JSON form.
  virtual base::Result<std::vector<EnhancedResourceState>> QueryResourcesByMetadata(
      const base::Context& ctx, const MetadataQuery& query) = 0;
  virtual base::Error RecordStateTransition(const base::Context& ctx,
                                            const std::string& resourceID,
                                            const StateTransition& transition) = 0;
  virtual base::Error RestoreBackup(const base::Context& ctx, const std::string& name) = 0;
  // Receives the whole collection, while LoadCollection and DeleteCollection take only an id text.
  virtual base::Error SaveCollection(const base::Context& ctx,
                                     const ResourceCollection& collection) = 0;
  virtual base::Error SaveEnhancedResource(const base::Context& ctx,
                                           const EnhancedResourceState& resource) = 0;
};

}  // namespace quodra::state
