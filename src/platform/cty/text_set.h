// TextSet: which texts have been seen, for finding duplicates in one pass.
//
// The texts themselves stay where the caller keeps them (a value's string,
// an entry's key); the set holds their positions in one flat table of
// slots, each with the text's hash, so there is no heap node per text and
// a probe reads another text only when the hashes agree. Growing rehashes
// from the stored hashes without reading any text again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/large_buffer.h"

namespace quodra::platform::cty {

class TextSet {
 public:
  // Room for `expected` texts before the table grows.
  explicit TextSet(std::size_t expected) { Resize(SlotsFor(expected)); }

  // Adds the text at `position` (below UINT32_MAX) unless an equal text
  // was added before. `textAt(p)` gives the text added at position p; every position added
  // must still give its text. Returns the position of the earlier equal
  // text, or `position` when the text is new.
  template <typename TextAt>
  std::size_t Insert(std::string_view text, std::size_t position, const TextAt& textAt) {
    return Insert(Hash(text), text, position, textAt);
  }

  // The same with the text's Hash() computed beforehand, for a caller that
  // prefetches: in a large set nearly every probe misses the cache, and
  // asking for the slots of the texts a few places ahead hides that wait.
  static std::uint32_t Hash(std::string_view text) noexcept {
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(text));
  }
  void Prefetch(std::uint32_t hash) const noexcept { __builtin_prefetch(&slots_[hash & mask_]); }
  template <typename TextAt>
  std::size_t Insert(std::uint32_t hash, std::string_view text, std::size_t position, const TextAt& textAt) {
    if ((count_ + 1) * 2 > slots_.size()) Resize(slots_.size() * 2);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.position == kEmpty) {
        slot = {hash, static_cast<std::uint32_t>(position)};
        ++count_;
        return position;
      }
      if (slot.hash == hash && textAt(slot.position) == text) return slot.position;
    }
  }

 private:
  // A slot's home is its hash's low bits; the table never has more slots
  // than 32 bits can number.
  struct Slot {
    std::uint32_t hash;
    std::uint32_t position;
  };
  static constexpr std::uint32_t kEmpty = UINT32_MAX;

  static std::size_t SlotsFor(std::size_t expected) {
    std::size_t slots = 16;
    while (slots < expected * 2) slots *= 2;
    return slots;
  }

  void Resize(std::size_t slots) {
    std::vector<Slot> old = std::move(slots_);
    slots_ = {};
    base::ReserveLarge(slots_, slots);
    slots_.resize(slots, Slot{0, kEmpty});
    mask_ = slots - 1;
    for (const Slot& moved : old) {
      if (moved.position == kEmpty) continue;
      std::size_t i = moved.hash & mask_;
      while (slots_[i].position != kEmpty) i = (i + 1) & mask_;
      slots_[i] = moved;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

}  // namespace quodra::platform::cty
