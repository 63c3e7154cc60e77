// Unicode helpers of the HCL lexer and parser (over ICU).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quodra::platform::hcl {

// Identifier classes: a name starts with ID_Start or "_" and continues with
// ID_Continue or "-".
bool IsIdentStart(char32_t c);
bool IsIdentContinue(char32_t c);

// The number of grapheme clusters in `s` (how many columns it spans). Bytes
// of invalid UTF-8 count one each.
size_t CountGraphemes(std::string_view s);

// `s` in Unicode normalization form C. Pure ASCII is returned unchanged
// without calling into ICU.
std::string NormalizeNFC(std::string_view s);

// True when `s` holds only ASCII bytes.
bool IsASCII(std::string_view s);

}  // namespace quodra::platform::hcl
