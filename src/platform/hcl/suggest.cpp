/*
 * Finds a near match for a misspelt name: both strings are decoded to code points and compared by
 * Levenshtein distance, kept in two rows.
 */
#include "platform/hcl/suggest.h"

#include <algorithm>
#include <string>

#include "base/strings.h"

namespace quodra::platform::hcl {

namespace {

std::u32string Runes(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    int size = 1;
    out += base::DecodeRune(s.substr(i), size);
    // A size of zero or less still advances one byte, so bad input cannot stall the loop.
    i += static_cast<size_t>(size > 0 ? size : 1);
  }
  return out;
}

size_t EditDistance(const std::u32string& a, const std::u32string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace

std::string_view NameSuggestion(std::string_view given, const std::vector<std::string_view>& candidates) {
  std::u32string g = Runes(given);
  for (std::string_view c : candidates) {
    // The first candidate within 2 wins, not the closest: "endfr" is 2 from "endif", which is
    // listed before "endfor" at 1.
    if (EditDistance(g, Runes(c)) < 3) return c;
  }
  return {};
}

std::string_view NameSuggestion(std::string_view given, std::initializer_list<std::string_view> candidates) {
  return NameSuggestion(given, std::vector<std::string_view>(candidates));
}

}  // namespace quodra::platform::hcl
