// Text forms of values shared by every message and report:
// the default text form ("%v"), Go-style quoting ("%q") and number texts.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"

namespace quodra::base {

// The default text form of a value: null as "<nil>", booleans as true/false,
// integers in decimal, doubles as FormatFloatG, strings as they are, bytes as
// "[1 2 3]", lists as "[a b]" (elements in their default form, blank-separated),
// maps as "map[k1:v1 k2:v2]" with keys in ascending order.
std::string FormatValue(const Value& v);

// The default text form of an error: its message, or "<nil>" when empty.
std::string FormatValue(const Error& e);

// A double-quoted string with Go escapes: \a \b \f \n \r \t \v \\ \",
// printable Unicode kept, other runes as \xNN, \uNNNN or \UNNNNNNNN, and
// bytes of invalid UTF-8 as \xNN.
std::string Quote(std::string_view s);

// The shortest text that reads back as the same double, in the form of Go's
// "%v" (strconv 'g', shortest): exponent form with at least two exponent
// digits when the decimal exponent is < -4 or >= 21 is NOT used here; the
// rule is < -4 or >= 6 ("1e+06", "1.234567e+06", "123456", "1e-05",
// "0.0001"). Infinities read "+Inf" / "-Inf", NaN reads "NaN".
std::string FormatFloatG(double d);

// The number text JSON documents use (Go encoding/json): shortest round-trip
// digits in plain decimal form, whole values without ".0"; exponent form only
// below 1e-6 or from 1e21 in magnitude, as "1e-07" / "1e+21" with the
// exponent's leading zero dropped ("1e-7", "1e+21"). Non-finite values are
// not valid JSON: callers must not pass them (they are written as null).
std::string FormatFloatJSON(double d);

}  // namespace quodra::base
