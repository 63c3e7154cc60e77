// The database a stored state mirrors, and the one a saved plan was made
// for. The state records the target at its first save; planning and
// applying against a configuration or a plan that names a different
// database are refused, so that two projects sharing a directory (or a
// moved configuration, or a plan made elsewhere) never run changes against
// each other's objects. A plan file records its target too, so that
// applying it connects to the database it was made for. The password is
// never part of the target, and a setting read from a sensitive variable is
// recorded as "(sensitive)", never in the clear.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/value.h"
#include "plan/plan.h"
#include "state/state.h"

namespace quodra::plan {

// The metadata key (of a state or a plan) holding the recorded target.
inline constexpr char kTargetMetadataKey[] = "target";

// How a setting read from a sensitive variable is recorded and compared.
inline constexpr char kSensitiveSetting[] = "(sensitive)";

struct DatabaseTarget {
  std::string ProviderType;  // the provider block's type, the plug-in's discovery key
  std::string Host;          // empty: the plug-in's default
  std::int64_t Port = 0;     // 0: the plug-in's default (or a sensitive port)
  std::string Database;      // for SQLite, the database file's path
  std::string User;          // empty: the plug-in's default
  std::string SSLMode;       // empty: the plug-in's default
  // The port was read from a sensitive variable: recorded as
  // "(sensitive)", with Port 0.
  bool PortSensitive = false;

  bool operator==(const DatabaseTarget&) const = default;

  // Whether both name the same database: the provider type, host, port and
  // database. The user and SSL mode only say how it is reached.
  bool SameDatabase(const DatabaseTarget& other) const;
  // Whether both reach the same server as the same user: the provider type,
  // host, port and user.
  bool SameLogin(const DatabaseTarget& other) const;
  // The names of the settings recorded as "(sensitive)" ("host", "port",
  // "database", "username", "sslmode"), in that order.
  std::vector<std::string> SensitiveSettings() const;
};

// {"database": ..., "host": ..., "port": ..., "provider_type": ...,
// "sslmode": ..., "user": ...}; a sensitive port is the text "(sensitive)".
base::Value TargetToValue(const DatabaseTarget& target);

// The target recorded in `state`, if any. Fails when the metadata entry is
// not an object of that form. A state written before the user and SSL mode
// were recorded reads with both empty.
base::Result<std::optional<DatabaseTarget>> RecordedTarget(const state::State& state);

// Records `target` in `state` when it records none yet.
void BindTarget(state::State& state, const DatabaseTarget& target);

// Fails when `state` records a target whose database is not the one of
// `target` (SameDatabase), naming both; `namer` says what names `target`
// ("the configuration", "the plan").
base::Error CheckTarget(const state::State& state, const DatabaseTarget& target,
                        std::string_view namer = "the configuration");

// The target recorded in a saved plan's metadata; nullopt for a plan that
// records none (made before plans recorded their target). Fails when the
// entry is not an object of TargetToValue's form.
base::Result<std::optional<DatabaseTarget>> PlanTarget(const Plan& plan);

// Records `target` in the plan's metadata.
void RecordPlanTarget(Plan& plan, const DatabaseTarget& target);

}  // namespace quodra::plan
