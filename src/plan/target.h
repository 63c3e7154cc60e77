// The database a stored state mirrors. The state records the target at its
// first save; planning and applying against a configuration that names a
// different database are refused, so that two projects sharing a directory
// (or a moved configuration) never plan drops against each other's objects.
// The password is never part of the target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/value.h"
#include "state/state.h"

namespace quodra::plan {

// The state metadata key holding the recorded target.
inline constexpr char kTargetMetadataKey[] = "target";

struct DatabaseTarget {
  std::string ProviderType;  // the provider block's type, the plug-in's discovery key
  std::string Host;          // empty: the plug-in's default
  std::int64_t Port = 0;     // 0: the plug-in's default
  std::string Database;      // for SQLite, the database file's path

  bool operator==(const DatabaseTarget&) const = default;
};

// {"database": ..., "host": ..., "port": ..., "provider_type": ...}.
base::Value TargetToValue(const DatabaseTarget& target);

// The target recorded in `state`, if any. Fails when the metadata entry is
// not an object of that form.
base::Result<std::optional<DatabaseTarget>> RecordedTarget(const state::State& state);

// Records `target` in `state` when it records none yet.
void BindTarget(state::State& state, const DatabaseTarget& target);

// Fails when `state` records a target other than `target`, naming both.
base::Error CheckTarget(const state::State& state, const DatabaseTarget& target);

}  // namespace quodra::plan
