// The JSON form of the enrichment block (used by state_json.cpp; the field
// tables stay in enrichment_json.cpp).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "state/enrichment.h"

namespace quodra::state {

class JsonReader;
class JsonStream;

nlohmann::ordered_json EncodeJSON(const StateEnrichment& e);
void StreamJSON(JsonStream& s, const StateEnrichment& e);
void DecodeJSON(JsonReader& r, StateEnrichment& e);

}  // namespace quodra::state
