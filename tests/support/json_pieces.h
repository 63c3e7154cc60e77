// A JSON reader source that hands out a text a few bytes at a time, so that
// every token may be split between two reads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "base/json_reader.h"

namespace quodra::testing {

// Hands out `text` at most `piece` bytes at a time; `text` must outlive the
// source.
inline base::JsonReader::Source PiecesOf(const std::string& text, std::size_t piece) {
  return [&text, piece, pos = std::size_t{0}](char* buffer, std::size_t capacity) mutable {
    const std::size_t n = std::min({capacity, piece, text.size() - pos});
    std::memcpy(buffer, text.data() + pos, n);
    pos += n;
    return n;
  };
}

}  // namespace quodra::testing
