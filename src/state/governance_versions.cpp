/*
 * Writes, reads and builds version records of governance documents. CreateVersion first hashes the
 * document with the resource serializer, then numbers it, then serializes it once only to measure
 * its size. The record, its metadata and its serialization time are all stamped from one clock
 * reading.
 */
#include "state/governance_versions.h"

#include <fmt/format.h>

#include "log/logger.h"
#include "state/governance_json.h"

namespace quodra::state {

// StateVersion uses the JSON keys version, created_at, description, hash, size and author, with
// author written only when non-empty.
QUODRA_JSON_FIELDS(StateVersion, Always("version", &T::Version),
                   Always("created_at", &T::CreatedAt), Always("description", &T::Description),
                   Always("hash", &T::Hash), Always("size", &T::Size),
                   OmitEmpty("author", &T::Author));
QUODRA_JSON_FIELDS(VersionedGovernanceState, Always("version", &T::Version),
                   Always("state", &T::State), Always("serialized_at", &T::SerializedAt),
                   OmitEmpty("metadata", &T::Metadata));

std::string EncodeVersionedGovernanceState(const VersionedGovernanceState& v, int indent) {
  base::JsonStream stream(indent);
  base::StreamJSON(stream, v);
  return stream.Take();
}

base::Result<VersionedGovernanceState> DecodeVersionedGovernanceState(std::string_view text) {
  return base::DecodeText<VersionedGovernanceState>(text);
}

VersionManager NewVersionManager() { return VersionManager(); }

std::string VersionManager::generateVersionNumber(const GovernanceState& state) const {
  const std::int64_t seconds = base::Time::Now().unixSeconds;
  // Example: 5 resources at Unix second 1700000123 give 5 + 123 = 128, so the number is "1.0.128".
  // Because the count is added after the modulo, the suffix can exceed 9999.
  return fmt::format("1.0.{}", state.GetResourceCount() + seconds % 10000);
}

base::Result<VersionedGovernanceState> VersionManager::CreateVersion(
    const base::Context&, const GovernanceState& state, const std::string& description,
    const std::string& author) const {
  log::Debug("Creating new state version: %s", description);
  // The hash comes first, so a hashing failure returns before the document is serialized or
  // numbered.
  auto hash = serializer_.calculateStateHash(state);
  if (!hash.ok()) return base::Error::Wrap(hash.error(), "failed to calculate state hash");
  std::string number = generateVersionNumber(state);
  auto json = state.Serialize();
  if (!json.ok()) {
    return base::Error::Wrap(json.error(), "failed to serialize state for size calculation");
  }

  // One clock reading serves CreatedAt, SerializedAt and both metadata stamps, so all four agree
  // exactly.
  const base::Time now = base::Time::Now();
  VersionedGovernanceState out;
  out.Version = StateVersion{.Version = std::move(number),
                             .CreatedAt = now,
                             .Description = description,
                             .Hash = std::move(*hash),
                             .Size = static_cast<std::int64_t>(json->size()),
                             .Author = author};
  out.State = state;
  out.SerializedAt = now;
  const std::string stamp = base::FormatRFC3339(now);
  out.Metadata = StateMetadata{.CreatedAt = stamp,
                               .UpdatedAt = stamp,
                               .QuodraVersion = "0.5.0",
                               .Backend = "governance"};
  log::Info("Created new state version %s (hash: %s)", out.Version.Version,
            out.Version.Hash.substr(0, 8));
  return out;
}

}  // namespace quodra::state
