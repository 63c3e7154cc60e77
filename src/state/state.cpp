#include "state/state.h"

#include <algorithm>

namespace quodra::state {

void State::SetEnrichment(StateEnrichment record) {
  Metadata.erase(kEnrichmentKey);
  Enrichment = std::move(record);
  UpdatedAt = base::Time::Now();
}

StateEnrichment* State::GetEnrichment() { return Enrichment ? &*Enrichment : nullptr; }

const StateEnrichment* State::GetEnrichment() const { return Enrichment ? &*Enrichment : nullptr; }

void State::AddEnrichmentFlag(std::string_view flag) {
  if (!Enrichment) {
    Metadata.erase(kEnrichmentKey);
    Enrichment.emplace();
    Enrichment->LastEnrichedAt = base::Time::Now();
  }
  auto& flags = Enrichment->EnrichmentFlags;
  if (std::find(flags.begin(), flags.end(), flag) == flags.end()) flags.emplace_back(flag);
  Enrichment->LastEnrichedAt = base::Time::Now();
  UpdatedAt = base::Time::Now();
}

bool State::HasEnrichmentFlag(std::string_view flag) const {
  if (!Enrichment) return false;
  const auto& flags = Enrichment->EnrichmentFlags;
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

}  // namespace quodra::state
