// "Did you mean" suggestions for misspelt names.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

namespace quodra::platform::hcl {

// The first candidate within an edit distance of 2 of `given` (counting
// characters), or an empty view when none is that close.
std::string_view NameSuggestion(std::string_view given, std::initializer_list<std::string_view> candidates);
std::string_view NameSuggestion(std::string_view given, const std::vector<std::string_view>& candidates);

}  // namespace quodra::platform::hcl
