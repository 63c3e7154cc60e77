// The resource serializer: a governance document in its enhanced serialized
// form, with a content hash per resource, the dependency lists, a
// dependency graph, a hash of the whole document and an integrity report,
// and the reading of that form back.
//
// The content hash of a record ignores the record's own timestamps, so two
// versions that differ only in their times hash alike; the drift detector
// compares these hashes. The hash is the SHA-256 of a canonical JSON text:
// keys sorted by bytes at every level, compact, every number written as the
// double it reads as, in the shortest form that reads back to that double.
//
// A serializer holds nothing between calls; any thread may use its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "base/value.h"
#include "state/governance_state.h"

namespace quodra::state {

inline constexpr char kDataObjectResourceType[] = "quodra_data_object";
inline constexpr char kImplementationResourceType[] = "quodra_data_object_implementation";
inline constexpr char kPermissionSetResourceType[] = "quodra_permission_set";
inline constexpr char kEncryptionPolicyResourceType[] = "quodra_encryption_policy";

struct SerializationOptions {
  bool IncludeMetadata = false;
  bool IncludeHashes = false;
  bool IncludeDependencies = false;
  // "compact" (exactly) writes compact JSON; any other text two-space
  // indented JSON.
  std::string Format;
  std::string Version;
};

// Metadata, hashes and dependencies included, format "json", version "1.0".
SerializationOptions DefaultSerializationOptions();

struct SerializationMetadata {
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::int64_t Version = 0;
  std::map<std::string, std::string> Tags;         // left out of the JSON when empty
  std::map<std::string, std::string> Annotations;  // left out of the JSON when empty
  std::string LastApplied;
  std::string Source;
};

// A snapshot's state as read back: its JSON text, read into a generic value
// only when asked (SnapshotStateValue), since drift detection never needs it.
struct RawState {
  std::string json;
};

// The `state` of a snapshot: the record itself when the snapshot is made
// (written in the record's own key order; a null record is JSON null), its
// JSON text once read back.
using SnapshotState = std::variant<AnyRecord, RawState>;

// The generic JSON form of a snapshot's state.
base::Result<base::Value> SnapshotStateValue(const SnapshotState& state);

struct ResourceSnapshot {
  std::string ResourceType;
  std::string ResourceName;
  std::string Hash;
  SnapshotState State;
  std::vector<std::string> Dependencies;  // left out of the JSON when empty
  std::optional<SerializationMetadata> Metadata;
  base::Time SnapshotTime;
};

struct DependencyNode {
  std::string ID;
  std::string ResourceType;
  std::string ResourceName;
  std::int64_t Level = 0;
};

struct DependencyEdge {
  std::string From;
  std::string To;
  std::string Relationship;
};

struct DependencyGraph {
  std::vector<DependencyNode> Nodes;
  std::vector<DependencyEdge> Edges;
};

struct IntegrityCheck {
  std::int64_t TotalResources = 0;
  std::string HashAlgorithm;
  base::Time CheckTime;
  std::vector<std::string> ValidationErrors;   // left out of the JSON when empty
  std::vector<std::string> ConsistencyIssues;  // left out of the JSON when empty
};

using SnapshotMap = std::map<std::string, ResourceSnapshot>;

struct SerializedGovernanceState {
  std::string Version;
  base::Time SerializationTime;
  std::int64_t ResourceCount = 0;
  SnapshotMap DataObjectSnapshots;
  SnapshotMap ImplementationSnapshots;
  SnapshotMap PermissionSnapshots;
  SnapshotMap EncryptionSnapshots;
  SnapshotMap SyncJobSnapshots;
  SnapshotMap ViewSnapshots;
  SnapshotMap FunctionSnapshots;
  // The document's dependency lists; absent when the document has none.
  std::optional<std::map<std::string, std::vector<std::string>>> ResourceDependencies;
  std::optional<state::DependencyGraph> DependencyGraph;
  std::string StateHash;
  std::optional<state::IntegrityCheck> IntegrityCheck;
};

// The record's JSON text: compact when indent < 0, else indented by that
// many blanks.
std::string EncodeSerializedGovernanceState(const SerializedGovernanceState& s, int indent);

class ResourceSerializer {
 public:
  // The document in the enhanced form, written as JSON. Fails with "failed
  // to create resource snapshots: ..." or "failed to calculate state hash:
  // ...". Snapshots are made for data objects, implementations, permission
  // sets and encryption policies only.
  base::Result<std::string> SerializeWithOptions(const GovernanceState& state,
                                                 const SerializationOptions& options) const;
  // Reads the enhanced form back; verifies nothing. A malformed text fails
  // with "failed to deserialize enhanced governance state: ...".
  base::Result<SerializedGovernanceState> DeserializeEnhanced(std::string_view data) const;

  // The record without its own top-level times, as canonical JSON, hashed
  // with SHA-256: 64 lower-case hexadecimal digits. A null record hashes as
  // the empty object.
  base::Result<std::string> calculateResourceHash(const AnyRecord& record) const;
  // The hashes of many records, in their order, computed on several threads.
  std::vector<base::Result<std::string>> calculateResourceHashes(
      const std::vector<AnyRecord>& records) const;
  // The same for a record in its generic JSON form.
  base::Result<std::string> calculateResourceHash(const base::Value& record) const;
  // Covers only the document's version, its data object names and the counts
  // of data objects, implementations, permission sets, encryption policies
  // and sync jobs.
  base::Result<std::string> calculateStateHash(const GovernanceState& state) const;

  // The enhanced form as a record (the steps SerializeWithOptions writes out).
  base::Result<SerializedGovernanceState> Build(const GovernanceState& state,
                                                const SerializationOptions& options) const;
};

ResourceSerializer NewResourceSerializer();

// The canonical text of a generic JSON value: object keys in ascending byte
// order at every level, compact, numbers as the double they read as in the
// shortest form that reads back (no exponent from 1e-6 up to below 1e21),
// strings escaped as the system's JSON writer does. A null value gives "{}".
std::string marshalSorted(const base::Value& object);

}  // namespace quodra::state
