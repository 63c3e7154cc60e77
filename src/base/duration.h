// Durations as text, in the form users already know from Go tools:
// "1m30s", "10m0s", "1.5s", "300ms", "2h0m0s".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quodra::base {

// The text of `d`: "0s" for zero; below one second a single unit with a
// fraction ("1.5µs", "300ms", "12ns"); otherwise hours, minutes and seconds
// with the seconds' fraction ("1h2m3.5s", "10m0s"). Negative durations get a
// leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses a sequence of decimal numbers, each with an optional fraction and a
// unit ("300ms", "-1.5h", "2h45m"). Units: ns, us, µs (U+00B5 or U+03BC), ms,
// s, m, h. "0" alone is allowed without a unit. Errors:
//   time: invalid duration "TEXT"
//   time: missing unit in duration "TEXT"
//   time: unknown unit "UNIT" in duration "TEXT"
// (TEXT and UNIT in double quotes; control and non-ASCII bytes as \xNN).
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace quodra::base
