#include "plan/target.h"

#include <fmt/format.h>

#include "base/format.h"

namespace quodra::plan {

namespace {

constexpr char kProviderType[] = "provider_type";
constexpr char kHost[] = "host";
constexpr char kPort[] = "port";
constexpr char kDatabase[] = "database";

std::string Describe(const DatabaseTarget& t) {
  return fmt::format("provider {}, host {}, port {}, database {}", base::Quote(t.ProviderType),
                     base::Quote(t.Host), t.Port, base::Quote(t.Database));
}

base::Error Malformed() {
  return base::Error::Format("invalid {} entry in the state's metadata", kTargetMetadataKey);
}

}  // namespace

base::Value TargetToValue(const DatabaseTarget& t) {
  return base::Value(base::Value::Map{{kDatabase, base::Value(t.Database)},
                                      {kHost, base::Value(t.Host)},
                                      {kPort, base::Value(t.Port)},
                                      {kProviderType, base::Value(t.ProviderType)}});
}

base::Result<std::optional<DatabaseTarget>> RecordedTarget(const state::State& state) {
  auto it = state.Metadata.find(kTargetMetadataKey);
  if (it == state.Metadata.end()) return std::optional<DatabaseTarget>();
  const base::Value& v = it->second;
  if (!v.is_map()) return Malformed();
  DatabaseTarget t;
  for (auto [key, out] : {std::pair{kProviderType, &t.ProviderType}, std::pair{kHost, &t.Host},
                          std::pair{kDatabase, &t.Database}}) {
    const base::Value* member = v.Find(key);
    if (member == nullptr || !member->is_string()) return Malformed();
    *out = member->as_string();
  }
  const base::Value* port = v.Find(kPort);
  if (port == nullptr || !port->is_int()) return Malformed();
  t.Port = port->as_int();
  return std::optional<DatabaseTarget>(std::move(t));
}

void BindTarget(state::State& state, const DatabaseTarget& target) {
  state.Metadata.try_emplace(kTargetMetadataKey, TargetToValue(target));
}

base::Error CheckTarget(const state::State& state, const DatabaseTarget& target) {
  auto recorded = RecordedTarget(state);
  if (!recorded.ok()) return recorded.error();
  if (!recorded->has_value() || **recorded == target) return {};
  return base::Error::Format(
      "the state belongs to another database: it records {}, but the configuration names {}",
      Describe(**recorded), Describe(target));
}

}  // namespace quodra::plan
