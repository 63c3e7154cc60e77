// The system's own type conversion functions of the expression function
// table: tostring, tonumber, tobool, tolist, tomap, toset, type and can.
// Their rules are the system's, more lenient than the standard conversions
// ("yes" and "on" are true, a single value becomes a one-element list) and
// stricter in one place: elements of differing types are never unified.
#pragma once

#include <optional>
#include <string_view>

#include "platform/cty/function.h"
#include "platform/cty/number.h"

namespace quodra::hcl::functions {

platform::cty::Function createToStringFunc();
platform::cty::Function createToNumberFunc();
platform::cty::Function createToBoolFunc();
platform::cty::Function createToListFunc();
platform::cty::Function createToMapFunc();
platform::cty::Function createToSetFunc();
platform::cty::Function createTypeFunc();
platform::cty::Function createCanFunc();

// The number a text means to tonumber (after trimming): a signed 64-bit
// decimal integer, or else a double in Go's floating-point syntax (decimal
// or 0x-hexadecimal with a p exponent, underscores between digits, inf and
// infinity in any case). Nothing for other texts, NaN and values beyond the
// double range.
std::optional<platform::cty::Number> ParseNumberText(std::string_view text);

}  // namespace quodra::hcl::functions
