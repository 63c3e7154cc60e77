#include "state/state_json.h"

#include "base/json.h"
#include "state/enrichment_json.h"
#include "state/json_fields.h"

namespace quodra::state {

QUODRA_JSON_FIELDS(ResourceInstance,
    Always("schema_version", &T::SchemaVersion), Always("attributes", &T::Attributes),
    Always("status", &T::Status), Always("created_at", &T::CreatedAt),
    Always("updated_at", &T::UpdatedAt), OmitEmpty("pattern", &T::Pattern),
    OmitEmpty("discovered_at", &T::DiscoveredAt),
    OmitEmpty("last_validated_at", &T::LastValidatedAt),
    OmitEmpty("validation_status", &T::ValidationStatus),
    OmitEmpty("health_status", &T::HealthStatus), OmitEmpty("access_level", &T::AccessLevel),
    OmitEmpty("private", &T::Private));

QUODRA_JSON_FIELDS(ResourceState,
    Always("type", &T::Type), Always("name", &T::Name), Always("provider", &T::Provider),
    Always("mode", &T::Mode), Always("pattern", &T::Pattern), Always("instances", &T::Instances),
    OmitEmpty("dependencies", &T::Dependencies), Always("quodra_managed", &T::QuodraManaged),
    OmitEmpty("lifecycle_policy", &T::LifecyclePolicy),
    OmitEmpty("discover_reference", &T::DiscoverReference),
    OmitEmpty("last_discovery_check", &T::LastDiscoveryCheck),
    OmitEmpty("discovery_status", &T::DiscoveryStatus), OmitEmpty("metadata", &T::Metadata));

QUODRA_JSON_FIELDS(Output,
    Always("value", &T::Value), Always("type", &T::Type), OmitEmpty("sensitive", &T::Sensitive),
    OmitEmpty("description", &T::Description));

QUODRA_JSON_FIELDS(BackendConfig,
    Always("type", &T::Type), Always("config", &T::Config));

QUODRA_JSON_FIELDS(LockInfo,
    Always("id", &T::ID), Always("operation", &T::Operation), Always("info", &T::Info),
    Always("who", &T::Who), Always("version", &T::Version), Always("created", &T::Created),
    Always("path", &T::Path));

// The document's members but its last one, "metadata", which is written by
// hand because it merges the free map with the typed enrichment record.
QUODRA_JSON_FIELDS(State,
    Always("version", &T::Version), Always("serial", &T::Serial), Always("lineage", &T::Lineage),
    OmitEmpty("terraform_version", &T::Terraform), Always("quodra_version", &T::Quodra),
    Always("resources", &T::Resources), OmitEmpty("outputs", &T::Outputs),
    Always("backend", &T::Backend), Always("created_at", &T::CreatedAt),
    Always("updated_at", &T::UpdatedAt));

void DecodeJSON(JsonReader& r, base::Time& out) {
  if (r.TryNull()) return;
  std::string text;
  r.ReadString(text);
  auto t = base::ParseRFC3339(text);
  if (!t.ok()) r.Fail(t.error().message());
  out = *t;
}

void DecodeJSON(JsonReader& r, base::Value::Map& out) {
  out.clear();
  if (r.TryNull()) return;
  r.BeginObject();
  std::string_view key;
  while (r.NextMember(key)) {
    std::string k(key);
    out.insert_or_assign(std::move(k), r.ReadValue());
  }
}

namespace {

constexpr std::string_view kMetadataKey = "metadata";

// Moves a generic "enrichment" object of `s.Metadata` into the typed record.
// An object that does not fit the record stays where it is.
void AdoptEnrichment(State& s) {
  auto it = s.Metadata.find(kEnrichmentKey);
  if (it == s.Metadata.end() || !it->second.is_map()) return;
  const std::string text = base::WriteJSON(it->second);
  StateEnrichment record;
  try {
    JsonReader r(text);
    DecodeJSON(r, record);
  } catch (const JsonDecodeError&) {
    return;
  }
  s.Metadata.erase(it);
  s.Enrichment = std::move(record);
}

}  // namespace

nlohmann::ordered_json StateToJSON(const State& s) {
  nlohmann::ordered_json out = EncodeJSON<State>(s);
  if (s.Metadata.empty() && !s.Enrichment) return out;
  auto meta = nlohmann::ordered_json::object();
  bool enrichmentWritten = false;
  auto writeEnrichment = [&] {
    meta[kEnrichmentKey] = EncodeJSON(*s.Enrichment);
    enrichmentWritten = true;
  };
  for (const auto& [key, value] : s.Metadata) {
    if (s.Enrichment) {
      if (key == kEnrichmentKey) continue;
      if (!enrichmentWritten && key > std::string_view(kEnrichmentKey)) writeEnrichment();
    }
    meta[key] = base::ToJSON(value);
  }
  if (s.Enrichment && !enrichmentWritten) writeEnrichment();
  out[std::string(kMetadataKey)] = std::move(meta);
  return out;
}

void DecodeJSON(JsonReader& r, State& s) {
  if (r.TryNull()) return;
  r.BeginObject();
  std::string_view key;
  while (r.NextMember(key)) {
    if (key == kMetadataKey) {
      DecodeJSON(r, s.Metadata);
      s.Enrichment.reset();
      AdoptEnrichment(s);
    } else if (!DecodeMember(r, key, s)) {
      r.Skip();
    }
  }
}

namespace {

template <typename T>
base::Result<T> DecodeDocument(std::string_view text) {
  T out{};
  try {
    JsonReader r(text);
    DecodeJSON(r, out);
    r.ExpectEnd();
  } catch (const JsonDecodeError& e) {
    return base::Error::New(e.what());
  }
  return out;
}

}  // namespace

std::string EncodeState(const State& state, int indent) {
  return base::WriteJSON(StateToJSON(state), indent);
}

base::Result<State> DecodeState(std::string_view text) { return DecodeDocument<State>(text); }

std::string EncodeLockInfo(const LockInfo& info, int indent) {
  return base::WriteJSON(EncodeJSON(info), indent);
}

base::Result<LockInfo> DecodeLockInfo(std::string_view text) {
  return DecodeDocument<LockInfo>(text);
}

}  // namespace quodra::state
