/*
 * Gives each enhanced backend record a JSON form and compiles the generic encode and decode
 * functions for the record types used on their own. Each QUODRA_JSON_FIELDS table pairs a member
 * with its snake_case key. Always keys are written even when the member is empty, and OmitEmpty
 * keys are dropped when it is. EncodeEnhancedRecord streams a record through its table, and
 * DecodeEnhancedRecord reads one back; a key that was dropped leaves the member empty again, so
 * omitted members come back with the same value. Nested records are written through their own
 * tables, and ResourceInstance lists through resource_instance_json.h.
 */
#include "state/enhanced_backend.h"

#include "base/json_fields.h"
#include "state/resource_instance_json.h"

namespace quodra::state {

// Only metadata can be dropped here, so optional is written as false and an empty provider, type,
// name or relationship still appears as an empty string.
QUODRA_JSON_FIELDS(ResourceDependency, Always("provider", &T::Provider), Always("type", &T::Type),
                   Always("name", &T::Name), Always("relationship", &T::Relationship),
                   Always("optional", &T::Optional), OmitEmpty("metadata", &T::Metadata));
// Every key may be dropped, but ResourceMetadata always writes contact_info, so a record without
// contact data still carries contact_info as an object with no keys.
QUODRA_JSON_FIELDS(ContactInfo, OmitEmpty("primary_owner", &T::PrimaryOwner),
                   OmitEmpty("secondary_owner", &T::SecondaryOwner), OmitEmpty("team", &T::Team),
                   OmitEmpty("email", &T::Email), OmitEmpty("slack_channel", &T::SlackChannel),
                   OmitEmpty("oncall_rotation", &T::OncallRotation));
// All keys but contact_info are dropped when empty, so a default ResourceMetadata encodes with
// contact_info as its only key.
QUODRA_JSON_FIELDS(ResourceMetadata, OmitEmpty("tags", &T::Tags), OmitEmpty("labels", &T::Labels),
                   OmitEmpty("owner", &T::Owner), OmitEmpty("environment", &T::Environment),
                   OmitEmpty("provider_metadata", &T::ProviderMetadata),
                   OmitEmpty("cost_center", &T::CostCenter),
                   OmitEmpty("business_unit", &T::BusinessUnit),
                   OmitEmpty("created_by", &T::CreatedBy), OmitEmpty("purpose", &T::Purpose),
                   OmitEmpty("project", &T::Project),
                   OmitEmpty("data_classification", &T::DataClassification),
                   OmitEmpty("compliance_frameworks", &T::ComplianceFrameworks),
                   OmitEmpty("retention_policy", &T::RetentionPolicy),
                   Always("contact_info", &T::ContactInfo));
// drift_detected, last_drift_check, both attribute maps, sensitive_attributes, instances and mode
// are written even when false, default or empty. Only dependencies, collections and
// provider_config vanish when empty, and decoding a record without them gives empty members.
QUODRA_JSON_FIELDS(EnhancedResourceState, Always("type", &T::Type), Always("name", &T::Name),
                   Always("provider", &T::Provider), Always("category", &T::Category),
                   OmitEmpty("dependencies", &T::Dependencies),
                   OmitEmpty("collections", &T::Collections),
                   Always("lifecycle_state", &T::LifecycleState),
                   Always("desired_state", &T::DesiredState),
                   Always("drift_detected", &T::DriftDetected),
                   Always("last_drift_check", &T::LastDriftCheck),
                   Always("attributes", &T::Attributes),
                   Always("computed_attributes", &T::ComputedAttributes),
                   Always("sensitive_attributes", &T::SensitiveAttributes),
                   Always("metadata", &T::Metadata),
                   OmitEmpty("provider_config", &T::ProviderConfig),
                   Always("instances", &T::Instances), Always("mode", &T::Mode));
// config is the only key that may be missing, so a reference always names provider, type, name and
// role, even as empty strings.
QUODRA_JSON_FIELDS(ResourceReference, Always("provider", &T::Provider), Always("type", &T::Type),
                   Always("name", &T::Name), Always("role", &T::Role),
                   OmitEmpty("config", &T::Config));
// issues is dropped when there are none; the counts and both times are always written, zeros and
// default times included.
QUODRA_JSON_FIELDS(CollectionStatus, Always("state", &T::State), Always("healthy", &T::Healthy),
                   Always("resource_count", &T::ResourceCount),
                   Always("healthy_count", &T::HealthyCount),
                   Always("error_count", &T::ErrorCount), Always("last_updated", &T::LastUpdated),
                   OmitEmpty("issues", &T::Issues), Always("last_check", &T::LastCheck));
// No key is ever dropped. This type has no instantiation below and is written only inside
// ResourceCollection's dependencies.
QUODRA_JSON_FIELDS(CollectionDependency, Always("collection_id", &T::CollectionID),
                   Always("type", &T::Type), Always("optional", &T::Optional));
// metadata and status are nested records that are always written; dependencies is left out only
// when the list is empty.
QUODRA_JSON_FIELDS(ResourceCollection, Always("id", &T::ID), Always("name", &T::Name),
                   Always("type", &T::Type), Always("description", &T::Description),
                   Always("resources", &T::Resources), Always("metadata", &T::Metadata),
                   Always("desired_state", &T::DesiredState), Always("status", &T::Status),
                   OmitEmpty("dependencies", &T::Dependencies),
                   Always("created_at", &T::CreatedAt), Always("updated_at", &T::UpdatedAt));
// Nothing is dropped, so an empty count map appears as an empty object and a zero count as 0.
QUODRA_JSON_FIELDS(CategoryStats, Always("category", &T::Category),
                   Always("total_resources", &T::TotalResources),
                   Always("provider_count", &T::ProviderCount),
                   Always("resources_by_provider", &T::ResourcesByProvider),
                   Always("resources_by_type", &T::ResourcesByType),
                   Always("healthy_resources", &T::HealthyResources),
                   Always("drifted_resources", &T::DriftedResources),
                   Always("error_resources", &T::ErrorResources),
                   Always("last_activity", &T::LastActivity));
// Nothing is dropped. average_age holds a std::chrono::nanoseconds value, so its JSON form is the
// one the field library uses for durations.
QUODRA_JSON_FIELDS(ProviderStats, Always("provider", &T::Provider),
                   Always("category", &T::Category),
                   Always("total_resources", &T::TotalResources),
                   Always("resources_by_type", &T::ResourcesByType),
                   Always("resources_by_state", &T::ResourcesByState),
                   Always("healthy_resources", &T::HealthyResources),
                   Always("drifted_resources", &T::DriftedResources),
                   Always("error_resources", &T::ErrorResources),
                   Always("average_age", &T::AverageAge),
                   Always("last_activity", &T::LastActivity),
                   Always("dependency_count", &T::DependencyCount),
                   Always("dependent_count", &T::DependentCount));
QUODRA_JSON_FIELDS(ResourceStats, Always("total_resources", &T::TotalResources),
                   Always("resources_by_provider", &T::ResourcesByProvider),
                   Always("resources_by_category", &T::ResourcesByCategory),
                   Always("resources_by_type", &T::ResourcesByType),
                   Always("resources_by_state", &T::ResourcesByState),
                   Always("healthy_resources", &T::HealthyResources),
                   Always("drifted_resources", &T::DriftedResources),
                   Always("error_resources", &T::ErrorResources),
                   Always("last_updated", &T::LastUpdated));
// metadata is the only key that may be left out; from, to, action, actor and reason are written
// even when empty.
QUODRA_JSON_FIELDS(StateTransition, Always("from", &T::From), Always("to", &T::To),
                   Always("action", &T::Action), Always("timestamp", &T::Timestamp),
                   Always("actor", &T::Actor), Always("reason", &T::Reason),
                   OmitEmpty("metadata", &T::Metadata));
// provider_versions is always written, as an empty object when it holds no entries; only metadata
// may be dropped.
QUODRA_JSON_FIELDS(BackupInfo, Always("name", &T::Name), Always("description", &T::Description),
                   Always("created_at", &T::CreatedAt), Always("size", &T::Size),
                   Always("resource_count", &T::ResourceCount),
                   Always("collection_count", &T::CollectionCount),
                   Always("provider_versions", &T::ProviderVersions),
                   OmitEmpty("metadata", &T::Metadata));
// Every key is OmitEmpty, so a default query encodes as an empty object, and an empty object
// decodes back to a default query.
QUODRA_JSON_FIELDS(MetadataQuery, OmitEmpty("tags", &T::Tags), OmitEmpty("labels", &T::Labels),
                   OmitEmpty("owner", &T::Owner), OmitEmpty("environment", &T::Environment),
                   OmitEmpty("provider", &T::Provider), OmitEmpty("category", &T::Category),
                   OmitEmpty("project", &T::Project), OmitEmpty("team", &T::Team),
                   OmitEmpty("lifecycle_state", &T::LifecycleState),
                   OmitEmpty("drift_detected", &T::DriftDetected),
                   OmitEmpty("collections", &T::Collections),
                   OmitEmpty("created_after", &T::CreatedAfter),
                   OmitEmpty("created_before", &T::CreatedBefore),
                   OmitEmpty("updated_after", &T::UpdatedAfter),
                   OmitEmpty("updated_before", &T::UpdatedBefore));
// Unlike ResourceDependency, a node always writes its metadata, as an empty object when it has
// none.
QUODRA_JSON_FIELDS(ResourceNode, Always("id", &T::ID), Always("type", &T::Type),
                   Always("provider", &T::Provider), Always("category", &T::Category),
                   Always("name", &T::Name), Always("state", &T::State),
                   Always("metadata", &T::Metadata));
QUODRA_JSON_FIELDS(ResourceEdge, Always("from", &T::From), Always("to", &T::To),
                   Always("relationship", &T::Relationship), Always("optional", &T::Optional),
                   Always("weight", &T::Weight));
QUODRA_JSON_FIELDS(ResourceGraph, Always("nodes", &T::Nodes), Always("edges", &T::Edges));

// Opens a stream with the requested indent, writes the record through its field table and returns
// the finished text.
template <typename T>
std::string EncodeEnhancedRecord(const T& record, int indent) {
  base::JsonStream stream(indent);
  base::StreamJSON(stream, record);
  return stream.Take();
}

// Delegates wholly to DecodeText, so a failure there comes back as this Result's error.
template <typename T>
base::Result<T> DecodeEnhancedRecord(std::string_view text) {
  return base::DecodeText<T>(text);
}

// The templates are defined only in this file. Any record type that callers encode or decode on
// its own needs an explicit instantiation here; without one, the call compiles against the header
// but fails to link.
#define QUODRA_ENHANCED_RECORD(T)                                      \
  template std::string EncodeEnhancedRecord<T>(const T&, int);         \
  template base::Result<T> DecodeEnhancedRecord<T>(std::string_view)

// These thirteen types are the ones instantiated. A type absent from this list, such as
// ResourceNode, can reach JSON only nested inside a listed one.
QUODRA_ENHANCED_RECORD(ResourceDependency);
QUODRA_ENHANCED_RECORD(ResourceMetadata);
QUODRA_ENHANCED_RECORD(EnhancedResourceState);
QUODRA_ENHANCED_RECORD(ResourceReference);
QUODRA_ENHANCED_RECORD(CollectionStatus);
QUODRA_ENHANCED_RECORD(ResourceCollection);
QUODRA_ENHANCED_RECORD(CategoryStats);
QUODRA_ENHANCED_RECORD(ProviderStats);
QUODRA_ENHANCED_RECORD(ResourceStats);
QUODRA_ENHANCED_RECORD(StateTransition);
QUODRA_ENHANCED_RECORD(BackupInfo);
QUODRA_ENHANCED_RECORD(MetadataQuery);
QUODRA_ENHANCED_RECORD(ResourceGraph);

#undef QUODRA_ENHANCED_RECORD

}  // namespace quodra::state
