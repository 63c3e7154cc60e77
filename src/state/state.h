// The state document: the one record per workspace that says which
// resources the tool manages, with outputs, the backend that keeps it and
// free metadata. Plain values the callers fill; their JSON form (field
// order, omitted keys) is in state_json.h.
//
// Free-form maps are base::Value maps. A map whose key is always written
// (instance attributes, backend settings) is std::optional so that an absent
// map (JSON null) stays distinct from an empty one ({}). Lists are vectors;
// an empty list is written as [] and a stored null reads as empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "base/value.h"
#include "state/enrichment.h"

namespace quodra::state {

// The metadata key under which the enrichment block is kept.
inline constexpr char kEnrichmentKey[] = "enrichment";

struct ResourceInstance {
  std::int64_t SchemaVersion = 0;
  std::optional<ValueMap> Attributes;
  std::string Status;  // "created", "discovered" or "updated"
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::string Pattern;  // omitted when empty
  std::optional<base::Time> DiscoveredAt;
  std::optional<base::Time> LastValidatedAt;
  std::string ValidationStatus;  // omitted when empty
  std::string HealthStatus;      // omitted when empty
  std::string AccessLevel;       // omitted when empty
  ValueMap Private;              // omitted when empty
};

struct ResourceState {
  std::string Type;
  std::string Name;
  std::string Provider;
  std::string Mode;     // "managed" or "data"
  std::string Pattern;  // "create" or "discover"
  std::vector<ResourceInstance> Instances;
  Strings Dependencies;  // omitted when empty
  bool QuodraManaged = false;
  ValueMap LifecyclePolicy;    // omitted when empty
  ValueMap DiscoverReference;  // omitted when empty
  std::optional<base::Time> LastDiscoveryCheck;
  std::string DiscoveryStatus;  // omitted when empty
  ValueMap Metadata;            // omitted when empty

  // "type.name", the resource's address.
  std::string Address() const { return Type + "." + Name; }
};

struct Output {
  base::Value Value;
  std::string Type;
  bool Sensitive = false;   // omitted when false
  std::string Description;  // omitted when empty
};

struct BackendConfig {
  std::string Type;
  std::optional<ValueMap> Config;
};

struct State {
  std::int64_t Version = 0;
  std::int64_t Serial = 0;
  std::string Lineage;
  std::string Terraform;  // "terraform_version", omitted when empty
  std::string Quodra;     // "quodra_version"
  std::vector<ResourceState> Resources;
  std::map<std::string, Output> Outputs;  // omitted when empty
  BackendConfig Backend;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  // Free metadata (omitted when empty together with Enrichment).
  ValueMap Metadata;
  // The record kept under the metadata key "enrichment". While set it is what
  // that key holds; a generic value under the key in Metadata is then ignored
  // on writing. A stored enrichment object reads back into this record.
  std::optional<StateEnrichment> Enrichment;

  // Stores `record` under "enrichment", replacing what was there, and stamps
  // UpdatedAt with the current local time of `clock`.
  void SetEnrichment(StateEnrichment record, const base::Clock& clock = base::SystemClock());
  // The record under "enrichment", or nullptr when there is none (or the key
  // holds something that is not the record).
  StateEnrichment* GetEnrichment();
  const StateEnrichment* GetEnrichment() const;
  // Adds `flag` once to the record's flags, creating the record when absent;
  // stamps LastEnrichedAt and UpdatedAt with the current local time of
  // `clock`.
  void AddEnrichmentFlag(std::string_view flag, const base::Clock& clock = base::SystemClock());
  // True when the record exists and holds `flag` (exact comparison).
  bool HasEnrichmentFlag(std::string_view flag) const;
};

// The record a backend holds while the state is locked.
struct LockInfo {
  std::string ID;
  std::string Operation;
  std::string Info;
  std::string Who;
  std::string Version;
  base::Time Created;
  std::string Path;
};

}  // namespace quodra::state
