// Text parsing shared by the flag kinds. Internal to the command-line parser.
//
// Numbers and booleans follow the forms users know from Go tools, and their
// errors read like Go's strconv messages:
//   strconv.ParseInt: parsing "abc": invalid syntax
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quodra::platform::cli {

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
base::Result<bool> ParseBool(std::string_view text);

// A signed integer of `bits` bits (at most 64): optional sign, then decimal,
// 0x/0X hexadecimal, 0o/0O or leading-0 octal, or 0b/0B binary.
base::Result<std::int64_t> ParseInt(std::string_view text, int bits);

// A decimal floating-point number, "inf"/"infinity"/"nan" in any case, with
// an optional sign. Underflow gives zero; overflow is an error.
base::Result<double> ParseFloat(std::string_view text);

// One comma-separated record with double-quote quoting ("" inside quotes is
// one quote). A quote inside an unquoted field, or text after a closing quote
// other than a comma, is an error. Reading stops at the first line end
// outside quotes.
base::Result<std::vector<std::string>> ReadCSVRecord(std::string_view text);

// The record as one line that ReadCSVRecord reads back (no line end): fields
// holding a comma, quote, line end or a leading blank are quoted.
std::string WriteCSVRecord(const std::vector<std::string>& fields);

// Edit distance between `a` and `b`, compared without regard to ASCII case.
int LevenshteinFold(std::string_view a, std::string_view b);

}  // namespace quodra::platform::cli
