// Text helpers of the typed value library: the NFC normalisation every
// string value goes through when it is made, and UTF-8 checks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quodra::platform::cty {

// `s` in Unicode Normalization Form C. Bytes that are not part of a valid
// UTF-8 sequence (stray continuation bytes, truncated or overlong sequences,
// encoded surrogates) are kept unchanged, and each maximal run of valid
// UTF-8 between them is normalised on its own, so binary data passes
// through byte for byte. Text that is already NFC (all ASCII text, for
// instance) is returned as it is.
std::string NormalizeNFC(std::string_view s);

// The length of the valid UTF-8 sequence at the start of `s`, or 0 when the
// first byte does not start one (or `s` is empty).
std::size_t ValidSequenceLength(std::string_view s) noexcept;

}  // namespace quodra::platform::cty
