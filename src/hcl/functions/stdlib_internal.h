// Pieces shared by the standard function files: the per-group tables of
// function builders and the small helpers several groups need (whole-number
// arguments, grapheme clusters, code points, rune quoting).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/cty/function.h"
#include "platform/cty/type.h"
#include "platform/cty/value.h"

namespace quodra::hcl::functions::stdlib_detail {

using platform::cty::Function;
using platform::cty::FunctionSpec;
using platform::cty::Outcome;
using platform::cty::Parameter;
using platform::cty::Type;
using platform::cty::Value;

// One standard function: its name and the builder of its definition.
struct NamedFunction {
  std::string_view name;
  Function (*make)();
};

// The builders of each implementation file.
const std::vector<NamedFunction>& StringFunctions();      // upper ... title, reverse
const std::vector<NamedFunction>& FormatFunctions();      // format
const std::vector<NamedFunction>& CollectionFunctions();  // contains ... flatten, setunion
const std::vector<NamedFunction>& NumericFunctions();     // abs ... parseint
const std::vector<NamedFunction>& EncodingFunctions();    // jsonencode, jsondecode, csvdecode
const std::vector<NamedFunction>& RegexFunctions();       // regex, regexall

// The largest count of padding characters "indent" inserts per line and the
// largest width or precision "format" accepts: larger ones would let one
// expression allocate without bound.
inline constexpr std::int64_t kMaxPadding = 10000;

// A function from its parts.
Function MakeFunction(std::vector<Parameter> params, platform::cty::TypeRule type,
                      platform::cty::Implementation impl, std::optional<Parameter> varParam = std::nullopt);

// A parameter with the given switches.
Parameter Param(std::string name, Type type, bool allowNull = false, bool allowUnknown = false,
                bool allowDynamicType = false);

// A whole number in the int64 range, or the error "value must be a whole
// number, between -9223372036854775808 and 9223372036854775807".
base::Result<std::int64_t> WholeNumber(const Value& v);

// The byte offsets where the grapheme clusters of `s` start, followed by
// s.size(). Each byte that is not part of valid UTF-8 is a cluster of its
// own.
std::vector<std::size_t> GraphemeBoundaries(std::string_view s);

// The length of the code point at the start of `s` in bytes: the valid
// UTF-8 sequence there, or 1 for a byte that starts none (0 for empty `s`).
std::size_t CodePointLength(std::string_view s) noexcept;

// The code point at the start of `s`, U+FFFD for a byte that starts no
// valid UTF-8 sequence.
char32_t DecodeCodePoint(std::string_view s) noexcept;

// Appends the UTF-8 form of `c`.
void AppendCodePoint(std::string& out, char32_t c);

// A rune in Go's %q form: 'a', '\'', '\n', '\x00', 'é'.
std::string QuoteRune(char32_t c);

}  // namespace quodra::hcl::functions::stdlib_detail
