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
#include <cstdint>
#include <memory>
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

// Decodes a document while its text is still arriving (from the network,
// or from an inflater): the text is added piece by piece, and as soon as
// whole runs of a long resource list have come they are decoded on helper
// threads. Decode then reads the document, taking those runs where they fit
// it, and gives exactly what DecodeState gives for the same text: the same
// state, or the same error. Any guess that turns out wrong only costs time.
class IncrementalStateDecoder {
 public:
  // `depth`: the objects and arrays the document lies in within the text
  // (0: the text is the document), which count towards the nesting limit.
  explicit IncrementalStateDecoder(std::size_t depth = 0);
  ~IncrementalStateDecoder();
  IncrementalStateDecoder(const IncrementalStateDecoder&) = delete;
  IncrementalStateDecoder& operator=(const IncrementalStateDecoder&) = delete;

  // Room for a text of `bytes` in all (up to 256 MiB: a hint, not a
  // limit), taken at once.
  void Reserve(std::uint64_t bytes);
  void Append(std::string_view piece);
  // A place for up to `bytes` more bytes after the text, for a writer that
  // fills it in place and then adds what it wrote with Grow.
  char* Room(std::size_t bytes);
  void Grow(std::size_t bytes);
  // The text so far.
  std::string_view Text() const;

  // Decodes `document`, a part of Text() (or all of it) that is complete,
  // as DecodeState would, with the nesting limit counted from `depth`. The
  // text takes no more pieces afterwards.
  base::Result<State> Decode(std::string_view document);

 private:
  struct Arrival;
  std::unique_ptr<Arrival> arrival_;
};

// One resource as the document writes it in its "resources" list.
void StreamResource(base::JsonStream& out, const ResourceState& resource);

std::string EncodeLockInfo(const LockInfo& info, int indent = -1);
base::Result<LockInfo> DecodeLockInfo(std::string_view text);

// The document as a JSON value, for embedding it in a larger document.
nlohmann::ordered_json StateToJSON(const State& state);

}  // namespace quodra::state
