// The governance document: the governance objects of a project (data
// objects and their implementations, permission sets, encryption policies,
// sync jobs, views, functions, classifications, permissions, roles, service
// accounts and identity providers), each kept by name, with a dependency
// list per object and a table of resource hashes.
//
// Record maps hold their records through shared pointers, so results
// computed from a document can share its records. An absent map (nullopt)
// is written as null and read as empty. Inner lists and maps of records
// follow the same rule: nullopt is written as null, an empty one as [] / {}.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "base/value.h"

namespace quodra::state {

inline constexpr char kGovernanceVersion[] = "1.0";

using OptStrings = std::optional<std::vector<std::string>>;
using OptTextMap = std::optional<std::map<std::string, std::string>>;
using OptBoolMap = std::optional<std::map<std::string, bool>>;
using OptAnyMap = std::optional<base::Value::Map>;

struct DataObjectColumn {
  std::string Name;
  std::string Type;
  std::string Description;
  bool PrimaryKey = false;
  bool Encrypted = false;
  std::string Sensitivity;
  std::optional<std::string> Default;
  bool Nullable = false;
  OptStrings Constraints;
};

struct EncryptionConfig {
  bool Required = false;
  std::string Algorithm;
  std::int64_t KeySize = 0;
};

struct LifecycleConfig {
  std::string RetentionPeriod;
  std::string ArchivePeriod;
  std::string DeletionPolicy;
};

struct QualityRulesConfig {
  OptStrings Rules;
};

struct DataObjectState {
  std::string Name;
  std::string Classification;
  std::string Description;
  std::string Owner;
  std::string BusinessOwner;
  std::string TechnicalOwner;
  OptStrings Compliance;
  OptTextMap Tags;
  std::optional<std::vector<DataObjectColumn>> Columns;
  std::optional<EncryptionConfig> Encryption;
  std::optional<LifecycleConfig> Lifecycle;
  std::optional<QualityRulesConfig> QualityRules;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::string Status;
};

struct DeploymentInfo {
  base::Time LastDeployed;
  std::string Version;
  std::string Provider;
  std::string Region;
};

struct ImplementationState {
  std::string Name;
  std::string DataObject;  // the name of the data object it implements
  std::string TargetProvider;
  std::string ResourceName;
  std::string SchemaName;
  std::string Status;
  OptAnyMap Options;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<state::DeploymentInfo> DeploymentInfo;
};

struct PermissionSetState {
  std::string Name;
  std::string Description;
  std::string SecurityLevel;
  bool ApprovalRequired = false;
  std::string AuditLevel;
  OptBoolMap Permissions;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::string Status;
};

struct EncryptionRequirements {
  std::string Algorithm;
  std::int64_t KeySize = 0;
  std::string KeyRotation;
  bool Required = false;
};

struct EncryptionPolicyState {
  std::string Name;
  std::string Description;
  std::string Regulation;
  std::optional<EncryptionRequirements> Requirements;
  OptStrings AppliesTo;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::string Status;
};

struct SyncJobState {
  std::string Name;
  std::string Description;
  std::string Source;
  std::string Destination;
  std::string SyncMode;
  std::string Schedule;
  std::string Status;
  std::optional<base::Time> LastRun;
  std::optional<base::Time> NextRun;
  std::int64_t RunCount = 0;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

// The governance view record (the planner has its own, unrelated ViewState).
struct GovernanceViewState {
  std::string Name;
  std::string DataObject;
  std::string Provider;
  std::string Type;
  std::string Schema;
  std::string Status;
  std::string GeneratedDDL;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<base::Time> DeploymentTime;
};

// The governance function record (distinct from the planner's FunctionState).
struct GovernanceFunctionState {
  std::string Name;
  std::string DataObject;
  std::string Provider;
  std::string Schema;
  std::string Purpose;
  std::string Status;
  std::string GeneratedDDL;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<base::Time> DeploymentTime;
};

struct ClassificationState {
  std::string Name;
  std::string Description;
  OptAnyMap Requirements;
  OptAnyMap EncryptionConfig;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::string Status;
};

struct PermissionState {
  std::string Name;
  OptBoolMap Actions;
  OptStrings AppliesToClassifications;
  OptAnyMap Transformations;
  OptAnyMap ProviderConfigurations;
  OptAnyMap AuditRequirements;
  OptAnyMap Constraints;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::string Status;
};

struct RoleState {
  std::string Name;
  OptStrings Permissions;
  OptAnyMap Capabilities;
  OptAnyMap ProviderSpecific;
  OptAnyMap Constraints;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::string Status;
};

struct ServiceAccountState {
  std::string Name;
  std::string Description;
  OptStrings Roles;
  // Written to the document as given: callers keep secrets out of it.
  OptTextMap Credentials;
  OptAnyMap Restrictions;
  OptAnyMap EmergencyAccess;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::string Status;
};

struct IdentityProviderState {
  std::string Name;
  std::string Type;
  OptAnyMap Configuration;
  OptTextMap GroupMappings;
  OptAnyMap ProviderConfigurations;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::string Status;
};

// A map from object name to a shared record; a null pointer stands for a
// JSON null entry of a decoded document.
template <typename T>
using RecordMap = std::map<std::string, std::shared_ptr<T>>;
template <typename T>
using OptRecordMap = std::optional<RecordMap<T>>;

// One record of any kind, as GetResourcesByType hands them out.
using AnyRecord = std::variant<
    std::shared_ptr<DataObjectState>, std::shared_ptr<ImplementationState>,
    std::shared_ptr<PermissionSetState>, std::shared_ptr<EncryptionPolicyState>,
    std::shared_ptr<SyncJobState>, std::shared_ptr<GovernanceViewState>,
    std::shared_ptr<GovernanceFunctionState>, std::shared_ptr<ClassificationState>,
    std::shared_ptr<PermissionState>, std::shared_ptr<RoleState>,
    std::shared_ptr<ServiceAccountState>, std::shared_ptr<IdentityProviderState>>;

struct GovernanceState {
  std::string Version;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  OptRecordMap<DataObjectState> DataObjects;
  OptRecordMap<ImplementationState> Implementations;
  OptRecordMap<PermissionSetState> PermissionSets;
  OptRecordMap<EncryptionPolicyState> EncryptionPolicies;
  OptRecordMap<SyncJobState> SyncJobs;
  OptRecordMap<GovernanceViewState> Views;
  OptRecordMap<GovernanceFunctionState> Functions;
  OptRecordMap<ClassificationState> Classifications;
  OptRecordMap<PermissionState> Permissions;
  OptRecordMap<RoleState> Roles;
  OptRecordMap<ServiceAccountState> ServiceAccounts;
  OptRecordMap<IdentityProviderState> IdentityProviders;
  std::optional<std::map<std::string, std::vector<std::string>>> Dependencies;
  OptTextMap ResourceHashes;

  // The document as JSON indented by two spaces (keys in field order, map
  // keys sorted).
  base::Result<std::string> Serialize() const;
  // The number of records in the twelve record maps (absent maps count 0).
  std::int64_t GetResourceCount() const;
  // A new map of the records of one kind ("data_objects", ..., exact
  // text); the same record objects. Any other kind gives an empty map.
  std::map<std::string, AnyRecord> GetResourcesByType(const std::string& kind) const;
  // Implementations naming a missing data object, then sync jobs whose
  // non-empty source or destination names neither a data object nor an
  // implementation. Each kind is visited in name order; null entries are
  // skipped.
  std::vector<std::string> ValidateConsistency() const;
  // True when `name` is a data object or an implementation.
  bool resourceExists(const std::string& name) const;
};

// Version "1.0", both timestamps one reading of the clock, all fourteen
// maps present and empty.
GovernanceState NewGovernanceState();

// Decodes a document; unknown keys are ignored, absent keys leave fields
// empty. A malformed document fails with the decoder's message.
base::Result<GovernanceState> DeserializeGovernanceState(std::string_view data);

}  // namespace quodra::state
