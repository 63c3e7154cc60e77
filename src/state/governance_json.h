// The JSON field tables of the governance document and its records, shared
// by the files that read or write them (the document itself, the resource
// serializer, the version records). Included only by .cpp files: it pulls
// in nlohmann/json.hpp.
#pragma once

#include <memory>

#include "base/json_fields.h"
#include "state/governance_backend.h"
#include "state/governance_state.h"

namespace quodra::state {

// Shared records: a null pointer is a JSON null, both ways.
template <typename T>
nlohmann::ordered_json EncodeJSON(const std::shared_ptr<T>& v) {
  // A null record becomes JSON null and a present one is encoded through its type's field table
  // below, for example a DataObjectState through the table with "name", "classification" and the
  // rest.
  return v ? base::EncodeJSON(*v) : nlohmann::ordered_json(nullptr);
}
template <typename T>
void StreamJSON(base::JsonStream& s, const std::shared_ptr<T>& v) {
  // This follows the same rule as EncodeJSON above but writes straight to the stream's writer
  // without building a JSON value first, so a null pointer produces a single null token.
  if (v) {
    base::StreamJSON(s, *v);
  } else {
    s.writer().Null();
  }
}
template <typename T>
void DecodeJSON(base::JsonReader& r, std::shared_ptr<T>& out) {
  // A JSON null clears `out` instead of leaving an earlier record in place, so a null written by
  // EncodeJSON or StreamJSON is still a null after reading.
  if (r.TryNull()) {
    out.reset();
    return;
  }
  // A new record is made for every non-null value instead of decoding into the one `out` already
  // points at, so another holder of the previous shared pointer never sees its record change.
  out = std::make_shared<T>();
  base::DecodeJSON(r, *out);
}
// Maps of records: a large one is read on several threads.
template <typename T>
void DecodeJSON(base::JsonReader& r, std::map<std::string, std::shared_ptr<T>>& out) {
  // For a map whose values are shared records this overload matches more closely than the
  // single-record one above, so such maps go to the parallel reader instead of being read entry by
  // entry here.
  base::DecodeMapInParallel(r, out);
}

// Each entry pairs a JSON key with a member of the listed type, named T inside the macro. The key
// is the name stored documents carry, so renaming one changes the stored format.
QUODRA_JSON_FIELDS(DataObjectColumn, Always("name", &T::Name), Always("type", &T::Type),
                   Always("description", &T::Description),
                   Always("primary_key", &T::PrimaryKey), Always("encrypted", &T::Encrypted),
                   Always("sensitivity", &T::Sensitivity), Always("default", &T::Default),
                   Always("nullable", &T::Nullable), Always("constraints", &T::Constraints));
// key_size and algorithm also appear in EncryptionRequirements below. The two types have separate
// tables, so a change to one table does not carry over to the other.
QUODRA_JSON_FIELDS(EncryptionConfig, Always("required", &T::Required),
                   Always("algorithm", &T::Algorithm), Always("key_size", &T::KeySize));
QUODRA_JSON_FIELDS(LifecycleConfig, Always("retention_period", &T::RetentionPeriod),
                   Always("archive_period", &T::ArchivePeriod),
                   Always("deletion_policy", &T::DeletionPolicy));
QUODRA_JSON_FIELDS(QualityRulesConfig, Always("rules", &T::Rules));
// business_owner and technical_owner are the fields Migration_1_0_to_1_1 fills from owner. status
// is one of the fields Migration_1_1_to_1_2 sets to "active" when it is empty.
QUODRA_JSON_FIELDS(DataObjectState, Always("name", &T::Name),
                   Always("classification", &T::Classification),
                   Always("description", &T::Description), Always("owner", &T::Owner),
                   Always("business_owner", &T::BusinessOwner),
                   Always("technical_owner", &T::TechnicalOwner),
                   Always("compliance", &T::Compliance), Always("tags", &T::Tags),
                   Always("columns", &T::Columns), Always("encryption", &T::Encryption),
                   Always("lifecycle", &T::Lifecycle), Always("quality_rules", &T::QualityRules),
                   Always("created_at", &T::CreatedAt), Always("updated_at", &T::UpdatedAt),
                   Always("status", &T::Status));
QUODRA_JSON_FIELDS(DeploymentInfo, Always("last_deployed", &T::LastDeployed),
                   Always("version", &T::Version), Always("provider", &T::Provider),
                   Always("region", &T::Region));
// As with data objects, Migration_1_1_to_1_2 fills an empty status with "active" and renews
// updated_at. The deployment_info key holds the implementation's DeploymentInfo member.
QUODRA_JSON_FIELDS(ImplementationState, Always("name", &T::Name),
                   Always("data_object", &T::DataObject),
                   Always("target_provider", &T::TargetProvider),
                   Always("resource_name", &T::ResourceName),
                   Always("schema_name", &T::SchemaName), Always("status", &T::Status),
                   Always("options", &T::Options), Always("created_at", &T::CreatedAt),
                   Always("updated_at", &T::UpdatedAt),
                   Always("deployment_info", &T::DeploymentInfo));
// Permission sets are the third kind whose empty status Migration_1_1_to_1_2 fills with "active".
QUODRA_JSON_FIELDS(PermissionSetState, Always("name", &T::Name),
                   Always("description", &T::Description),
                   Always("security_level", &T::SecurityLevel),
                   Always("approval_required", &T::ApprovalRequired),
                   Always("audit_level", &T::AuditLevel), Always("permissions", &T::Permissions),
                   Always("created_at", &T::CreatedAt), Always("updated_at", &T::UpdatedAt),
                   Always("status", &T::Status));
QUODRA_JSON_FIELDS(EncryptionRequirements, Always("algorithm", &T::Algorithm),
                   Always("key_size", &T::KeySize), Always("key_rotation", &T::KeyRotation),
                   Always("required", &T::Required));
// Encryption policies are the fourth and last kind whose status the migration fills.
// "requirements" is also a key of ClassificationState, where it names a different member.
QUODRA_JSON_FIELDS(EncryptionPolicyState, Always("name", &T::Name),
                   Always("description", &T::Description), Always("regulation", &T::Regulation),
                   Always("requirements", &T::Requirements), Always("applies_to", &T::AppliesTo),
                   Always("created_at", &T::CreatedAt), Always("updated_at", &T::UpdatedAt),
                   Always("status", &T::Status));
// Sync jobs, like views, functions, classifications, permissions, roles, service accounts and
// identity providers, are copied unchanged by both migration steps, so no migration fills their
// status or updated_at.
QUODRA_JSON_FIELDS(SyncJobState, Always("name", &T::Name), Always("description", &T::Description),
                   Always("source", &T::Source), Always("destination", &T::Destination),
                   Always("sync_mode", &T::SyncMode), Always("schedule", &T::Schedule),
                   Always("status", &T::Status), Always("last_run", &T::LastRun),
                   Always("next_run", &T::NextRun), Always("run_count", &T::RunCount),
                   Always("created_at", &T::CreatedAt), Always("updated_at", &T::UpdatedAt));
// Views and functions below share their keys except that a view has "type" where a function has
// "purpose"; code that reads one by key cannot assume the other's.
QUODRA_JSON_FIELDS(GovernanceViewState, Always("name", &T::Name),
                   Always("data_object", &T::DataObject), Always("provider", &T::Provider),
                   Always("type", &T::Type), Always("schema", &T::Schema),
                   Always("status", &T::Status), Always("generated_ddl", &T::GeneratedDDL),
                   Always("created_at", &T::CreatedAt), Always("updated_at", &T::UpdatedAt),
                   Always("deployment_time", &T::DeploymentTime));
QUODRA_JSON_FIELDS(GovernanceFunctionState, Always("name", &T::Name),
                   Always("data_object", &T::DataObject), Always("provider", &T::Provider),
                   Always("schema", &T::Schema), Always("purpose", &T::Purpose),
                   Always("status", &T::Status), Always("generated_ddl", &T::GeneratedDDL),
                   Always("created_at", &T::CreatedAt), Always("updated_at", &T::UpdatedAt),
                   Always("deployment_time", &T::DeploymentTime));
// A classification keeps its encryption settings under "encryption_config", while a data object
// uses "encryption", so the two are not interchangeable in stored JSON.
QUODRA_JSON_FIELDS(ClassificationState, Always("name", &T::Name),
                   Always("description", &T::Description),
                   Always("requirements", &T::Requirements),
                   Always("encryption_config", &T::EncryptionConfig),
                   Always("created_at", &T::CreatedAt), Always("updated_at", &T::UpdatedAt),
                   Always("status", &T::Status));
QUODRA_JSON_FIELDS(PermissionState, Always("name", &T::Name), Always("actions", &T::Actions),
                   Always("applies_to_classifications", &T::AppliesToClassifications),
                   Always("transformations", &T::Transformations),
                   Always("provider_configurations", &T::ProviderConfigurations),
                   Always("audit_requirements", &T::AuditRequirements),
                   Always("constraints", &T::Constraints), Always("created_at", &T::CreatedAt),
                   Always("updated_at", &T::UpdatedAt), Always("status", &T::Status));
// A role's "permissions" key sits inside each role record. The document-level "permissions" in
// GovernanceState below is a separate collection.
QUODRA_JSON_FIELDS(RoleState, Always("name", &T::Name), Always("permissions", &T::Permissions),
                   Always("capabilities", &T::Capabilities),
                   Always("provider_specific", &T::ProviderSpecific),
                   Always("constraints", &T::Constraints), Always("created_at", &T::CreatedAt),
                   Always("updated_at", &T::UpdatedAt), Always("status", &T::Status));
QUODRA_JSON_FIELDS(ServiceAccountState, Always("name", &T::Name),
                   Always("description", &T::Description), Always("roles", &T::Roles),
                   Always("credentials", &T::Credentials),
                   Always("restrictions", &T::Restrictions),
                   Always("emergency_access", &T::EmergencyAccess),
                   Always("created_at", &T::CreatedAt), Always("updated_at", &T::UpdatedAt),
                   Always("status", &T::Status));
QUODRA_JSON_FIELDS(IdentityProviderState, Always("name", &T::Name), Always("type", &T::Type),
                   Always("configuration", &T::Configuration),
                   Always("group_mappings", &T::GroupMappings),
                   Always("provider_configurations", &T::ProviderConfigurations),
                   Always("created_at", &T::CreatedAt), Always("updated_at", &T::UpdatedAt),
                   Always("status", &T::Status));
// version is compared as exact text by Migration_1_1_to_1_2, so "1.1" passes and "1.1.0" fails.
// dependencies is copied by the migrations, while resource_hashes is emptied, so a migrated
// document is written with no hashes.
QUODRA_JSON_FIELDS(GovernanceState, Always("version", &T::Version),
                   Always("created_at", &T::CreatedAt), Always("updated_at", &T::UpdatedAt),
                   Always("data_objects", &T::DataObjects),
                   Always("implementations", &T::Implementations),
                   Always("permission_sets", &T::PermissionSets),
                   Always("encryption_policies", &T::EncryptionPolicies),
                   Always("sync_jobs", &T::SyncJobs), Always("views", &T::Views),
                   Always("functions", &T::Functions),
                   Always("classifications", &T::Classifications),
                   Always("permissions", &T::Permissions), Always("roles", &T::Roles),
                   Always("service_accounts", &T::ServiceAccounts),
                   Always("identity_providers", &T::IdentityProviders),
                   Always("dependencies", &T::Dependencies),
                   Always("resource_hashes", &T::ResourceHashes));

// These are the keys of the provenance record that a combined record carries in its "metadata"
// part, with created_at and updated_at as RFC 3339 text.
QUODRA_JSON_FIELDS(StateMetadata, Always("created_at", &T::CreatedAt),
                   Always("updated_at", &T::UpdatedAt),
                   Always("quodra_version", &T::QuodraVersion), Always("backend", &T::Backend));

}  // namespace quodra::state
