/*
 * Converts a DatabaseTarget to and from the map value kept under the "target" metadata key of
 * states and plans, and compares targets. RecordedTarget and PlanTarget both parse through
 * FromMetadata; CheckTarget compares the parsed result with SameDatabase. BindTarget writes only
 * when no target is recorded, while RecordPlanTarget always overwrites. A sensitive port is
 * written as the "(sensitive)" text so that parsing restores PortSensitive.
 */
#include "plan/target.h"

#include <fmt/format.h>

#include "base/format.h"

namespace quodra::plan {

namespace {

constexpr char kProviderType[] = "provider_type";
constexpr char kHost[] = "host";
constexpr char kPort[] = "port";
constexpr char kDatabase[] = "database";
constexpr char kUser[] = "user";
constexpr char kSSLMode[] = "sslmode";

std::string PortText(const DatabaseTarget& t) {
  return t.PortSensitive ? kSensitiveSetting : std::to_string(t.Port);
}

// Used only in CheckTarget's mismatch message; a sensitive port appears as the marker text, never
// as 0.
std::string Describe(const DatabaseTarget& t) {
  return fmt::format("provider {}, host {}, port {}, database {}", base::Quote(t.ProviderType),
                     base::Quote(t.Host), PortText(t), base::Quote(t.Database));
}

base::Result<std::optional<DatabaseTarget>> FromMetadata(const base::Value::Map& metadata,
                                                         std::string_view owner) {
  auto it = metadata.find(kTargetMetadataKey);
  // An absent entry is not an error: the result is success with no target.
  if (it == metadata.end()) return std::optional<DatabaseTarget>();
  const auto malformed = [&] {
    return base::Error::Format("invalid {} entry in the {}'s metadata", kTargetMetadataKey, owner);
  };
  const base::Value& v = it->second;
  if (!v.is_map()) return malformed();
  DatabaseTarget t;
  // Provider type, host and database must all be present as strings; any one missing fails the
  // whole entry.
  for (auto [key, out] : {std::pair{kProviderType, &t.ProviderType}, std::pair{kHost, &t.Host},
                          std::pair{kDatabase, &t.Database}}) {
    const base::Value* member = v.Find(key);
    if (member == nullptr || !member->is_string()) return malformed();
    *out = member->as_string();
  }
  // Recorded since plans carry their target; older states lack them.
  for (auto [key, out] : {std::pair{kUser, &t.User}, std::pair{kSSLMode, &t.SSLMode}}) {
    const base::Value* member = v.Find(key);
    if (member == nullptr) continue;
    if (!member->is_string()) return malformed();
    *out = member->as_string();
  }
  // The port must be the exact marker text or an integer; a missing port, or a string such as
  // "5432", is malformed.
  const base::Value* port = v.Find(kPort);
  if (port != nullptr && port->is_string() && port->as_string() == kSensitiveSetting) {
    t.PortSensitive = true;
  } else if (port != nullptr && port->is_int()) {
    t.Port = port->as_int();
  } else {
    return malformed();
  }
  return std::optional<DatabaseTarget>(std::move(t));
}

}  // namespace

bool DatabaseTarget::SameDatabase(const DatabaseTarget& o) const {
  // PortSensitive is compared as well, so a sensitive port never matches a literal one, while two
  // sensitive ports (both Port 0) match.
  return ProviderType == o.ProviderType && Host == o.Host && Port == o.Port &&
         PortSensitive == o.PortSensitive && Database == o.Database;
}

bool DatabaseTarget::SameLogin(const DatabaseTarget& o) const {
  return ProviderType == o.ProviderType && Host == o.Host && Port == o.Port &&
         PortSensitive == o.PortSensitive && User == o.User;
}

std::vector<std::string> DatabaseTarget::SensitiveSettings() const {
  std::vector<std::string> names;
  if (Host == kSensitiveSetting) names.emplace_back("host");
  if (PortSensitive) names.emplace_back("port");
  if (Database == kSensitiveSetting) names.emplace_back("database");
  if (User == kSensitiveSetting) names.emplace_back("username");
  if (SSLMode == kSensitiveSetting) names.emplace_back("sslmode");
  return names;
}

base::Value TargetToValue(const DatabaseTarget& t) {
  return base::Value(base::Value::Map{
      {kDatabase, base::Value(t.Database)},
      {kHost, base::Value(t.Host)},
      {kPort, t.PortSensitive ? base::Value(kSensitiveSetting) : base::Value(t.Port)},
      {kProviderType, base::Value(t.ProviderType)},
      {kSSLMode, base::Value(t.SSLMode)},
      {kUser, base::Value(t.User)}});
}

base::Result<std::optional<DatabaseTarget>> RecordedTarget(const state::State& state) {
  return FromMetadata(state.Metadata, "state");
}

void BindTarget(state::State& state, const DatabaseTarget& target) {
  // try_emplace leaves an already recorded target in place, so a later bind never replaces the
  // first one.
  state.Metadata.try_emplace(kTargetMetadataKey, TargetToValue(target));
}

base::Error CheckTarget(const state::State& state, const DatabaseTarget& target,
                        std::string_view namer) {
  auto recorded = RecordedTarget(state);
  if (!recorded.ok()) return recorded.error();
  // A state with no recorded target passes any target; a malformed entry fails before any
  // comparison.
  if (!recorded->has_value() || (*recorded)->SameDatabase(target)) return {};
  return base::Error::Format("the state belongs to another database: it records {}, but {} names {}",
                             Describe(**recorded), namer, Describe(target));
}

base::Result<std::optional<DatabaseTarget>> PlanTarget(const Plan& plan) {
  return FromMetadata(plan.Metadata, "plan");
}

void RecordPlanTarget(Plan& plan, const DatabaseTarget& target) {
  // Unlike BindTarget, this replaces a target already in the plan's metadata.
  plan.Metadata.insert_or_assign(kTargetMetadataKey, TargetToValue(target));
}

}  // namespace quodra::plan
