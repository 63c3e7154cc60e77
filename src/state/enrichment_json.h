// The JSON form of the enrichment block (used by state_json.cpp; the field
// tables stay in enrichment_json.cpp).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "state/enrichment.h"

namespace quodra::base {
class JsonReader;
class JsonStream;
}  // namespace quodra::base

namespace quodra::state {

nlohmann::ordered_json EncodeJSON(const StateEnrichment& e);
void StreamJSON(base::JsonStream& s, const StateEnrichment& e);
void DecodeJSON(base::JsonReader& r, StateEnrichment& e);

// Single records of the block, for documents that hold them outside it.
nlohmann::ordered_json EncodeJSON(const CostOptimization& v);
nlohmann::ordered_json EncodeJSON(const CostWarning& v);
nlohmann::ordered_json EncodeJSON(const LineageNode& v);
nlohmann::ordered_json EncodeJSON(const LineageEdge& v);
nlohmann::ordered_json EncodeJSON(const LineageGraph& v);

}  // namespace quodra::state
