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
  auto t = base::ParseRFC3339(r.ReadStringView());
  if (!t.ok()) r.Fail(t.error().message());
  out = *t;
}

void DecodeJSON(JsonReader& r, base::Value::Map& out) {
  if (r.TryNull()) {
    out.clear();
    return;
  }
  r.ReadMap(out);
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

// Whether the document has a "metadata" object to write.
bool HasMetadata(const State& s) { return !s.Metadata.empty() || s.Enrichment; }

// Visits the members of the "metadata" object in the order they are
// written: the free entries by key, with the enrichment record (while set)
// in its key's place instead of any free entry under that key.
template <typename Entry, typename Enrichment>
void VisitMetadata(const State& s, Entry entry, Enrichment enrichment) {
  bool enrichmentWritten = !s.Enrichment;
  for (const auto& [key, value] : s.Metadata) {
    if (s.Enrichment) {
      if (key == kEnrichmentKey) continue;
      if (!enrichmentWritten && key > std::string_view(kEnrichmentKey)) {
        enrichment(*s.Enrichment);
        enrichmentWritten = true;
      }
    }
    entry(key, value);
  }
  if (!enrichmentWritten) enrichment(*s.Enrichment);
}

void StreamState(JsonStream& out, const State& s) {
  base::JsonWriter& w = out.writer();
  w.BeginObject();
  StreamMembers(out, s);
  if (HasMetadata(s)) {
    w.Key(kMetadataKey);
    w.BeginObject();
    VisitMetadata(
        s,
        [&](const std::string& key, const base::Value& value) {
          w.Key(key);
          w.Write(value);
          out.Checkpoint();
        },
        [&](const StateEnrichment& e) {
          w.Key(kEnrichmentKey);
          StreamJSON(out, e);
          out.Checkpoint();
        });
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace

nlohmann::ordered_json StateToJSON(const State& s) {
  nlohmann::ordered_json out = EncodeJSON<State>(s);
  if (!HasMetadata(s)) return out;
  auto meta = nlohmann::ordered_json::object();
  VisitMetadata(
      s, [&](const std::string& key, const base::Value& value) { meta[key] = base::ToJSON(value); },
      [&](const StateEnrichment& e) { meta[kEnrichmentKey] = EncodeJSON(e); });
  out[std::string(kMetadataKey)] = std::move(meta);
  return out;
}

void DecodeJSON(JsonReader& r, State& s) {
  if (r.TryNull()) return;
  r.BeginObject();
  std::string_view key;
  std::size_t next = 0;
  while (r.NextMember(key)) {
    if (key == kMetadataKey) {
      DecodeJSON(r, s.Metadata);
      s.Enrichment.reset();
      AdoptEnrichment(s);
    } else if (!DecodeMember(r, key, s, next)) {
      r.Skip();
    }
  }
}

namespace {

template <typename T, typename Input>
base::Result<T> DecodeDocument(Input&& input) {
  T out{};
  try {
    JsonReader r(std::forward<Input>(input));
    DecodeJSON(r, out);
    r.ExpectEnd();
  } catch (const JsonDecodeError& e) {
    return base::Error::New(e.what());
  }
  return out;
}

}  // namespace

std::string EncodeState(const State& state, int indent) {
  JsonStream out(indent);
  StreamState(out, state);
  return out.Take();
}

base::Error EncodeState(const State& state, int indent, const JsonStream::Sink& sink) {
  JsonStream out(indent, sink);
  StreamState(out, state);
  return out.Finish();
}

base::Result<State> DecodeState(std::string_view text) { return DecodeDocument<State>(text); }

base::Result<State> DecodeState(JsonReader::Source source) {
  return DecodeDocument<State>(std::move(source));
}

std::string EncodeLockInfo(const LockInfo& info, int indent) {
  JsonStream out(indent);
  StreamJSON(out, info);
  return out.Take();
}

base::Result<LockInfo> DecodeLockInfo(std::string_view text) {
  return DecodeDocument<LockInfo>(text);
}

}  // namespace quodra::state
