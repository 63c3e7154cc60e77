// The JSON form of the state document and of the lock record.
//
// Keys come in field order, map keys sorted, empty members left out where
// the record says so; strings escape <, > and & as \u003c, \u003e and
// \u0026; times are RFC 3339 with up to nine fractional digits. Decoding
// ignores unknown keys; a stored enrichment object under the metadata key
// "enrichment" reads back into State::Enrichment (an object that does not
// fit the record stays a generic metadata value, so nothing is lost).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/json_reader.h"
#include "base/json_stream.h"
#include "state/state.h"

namespace quodra::state {

// indent < 0: compact; otherwise one member per line, `indent` blanks per
// level. No final line break.
std::string EncodeState(const State& state, int indent = -1);
// The same text, handed to `sink` in pieces of about a megabyte as it is
// written, so that the whole text is never in memory at once. Returns the
// first error `sink` returns (nothing more reaches it after that).
base::Error EncodeState(const State& state, int indent, const base::JsonStream::Sink& sink);
// A long resource list is decoded on several threads; the result and the
// errors are those of reading in order.
base::Result<State> DecodeState(std::string_view text);
// Reads the document from `source` as it goes, never holding all its text.
base::Result<State> DecodeState(base::JsonReader::Source source);

// One resource as the document writes it in its "resources" list.
void StreamResource(base::JsonStream& out, const ResourceState& resource);

std::string EncodeLockInfo(const LockInfo& info, int indent = -1);
base::Result<LockInfo> DecodeLockInfo(std::string_view text);

// The document as a JSON value, for embedding it in a larger document.
nlohmann::ordered_json StateToJSON(const State& state);

}  // namespace quodra::state
