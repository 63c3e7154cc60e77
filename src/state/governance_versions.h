// Versions of a governance document: the version record with its number,
// document hash, size and provenance, and the manager that makes it.
//
// Version numbers are not a sequence: "1.0." followed by the document's
// resource count plus the current Unix seconds modulo 10000. Where a version
// is kept, and how a repeated number is told apart, is the governance
// backend wrapper's business.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "state/governance_backend.h"
#include "state/governance_migrations.h"
#include "state/governance_state.h"
#include "state/resource_serializer.h"

namespace quodra::state {

struct StateVersion {
  std::string Version;  // the version number
  base::Time CreatedAt;
  std::string Description;
  std::string Hash;  // the document's state hash
  std::int64_t Size = 0;  // bytes of the document as two-space indented JSON
  std::string Author;  // left out of the JSON when empty
};

struct VersionedGovernanceState {
  StateVersion Version;
  // The document itself (its records shared with the document given).
  GovernanceState State;
  base::Time SerializedAt;
  std::optional<StateMetadata> Metadata;  // left out of the JSON when absent
};

// The record as JSON: two-space indented when indent is 2, compact when < 0.
std::string EncodeVersionedGovernanceState(const VersionedGovernanceState& v, int indent);
base::Result<VersionedGovernanceState> DecodeVersionedGovernanceState(std::string_view text);

class VersionManager {
 public:
  // A new version record of `state`. Fails with "failed to calculate state
  // hash: ..." or "failed to serialize state for size calculation: ...".
  base::Result<VersionedGovernanceState> CreateVersion(const base::Context& ctx,
                                                       const GovernanceState& state,
                                                       const std::string& description,
                                                       const std::string& author) const;
  // "1.0.<resource count + Unix seconds modulo 10000>".
  std::string generateVersionNumber(const GovernanceState& state) const;

  const MigrationRunner& migrationRunner() const { return migrationRunner_; }

 private:
  ResourceSerializer serializer_;
  MigrationRunner migrationRunner_ = NewMigrationRunner();
};

VersionManager NewVersionManager();

}  // namespace quodra::state
