/*
 * Keeps a state document's typed enrichment record and its flags, stamping times from the given
 * clock; creating or replacing the record drops any generic "enrichment" entry from Metadata, so
 * the typed record alone stands for that key.
 */
#include "state/state.h"

#include <algorithm>

namespace quodra::state {

void State::SetEnrichment(StateEnrichment record, const base::Clock& clock) {
  Metadata.erase(kEnrichmentKey);
  Enrichment = std::move(record);
  UpdatedAt = clock.Now();
}

StateEnrichment* State::GetEnrichment() { return Enrichment ? &*Enrichment : nullptr; }

const StateEnrichment* State::GetEnrichment() const { return Enrichment ? &*Enrichment : nullptr; }

void State::AddEnrichmentFlag(std::string_view flag, const base::Clock& clock) {
  if (!Enrichment) {
    Metadata.erase(kEnrichmentKey);
    Enrichment.emplace();
  }
  auto& flags = Enrichment->EnrichmentFlags;
  // A flag already present is not added twice, yet the times below are still restamped.
  if (std::find(flags.begin(), flags.end(), flag) == flags.end()) flags.emplace_back(flag);
  Enrichment->LastEnrichedAt = clock.Now();
  // Reuses the one clock reading so both stamps match exactly.
  UpdatedAt = Enrichment->LastEnrichedAt;
}

bool State::HasEnrichmentFlag(std::string_view flag) const {
  if (!Enrichment) return false;
  const auto& flags = Enrichment->EnrichmentFlags;
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

}  // namespace quodra::state
