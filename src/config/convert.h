// Conversions of configuration values to the types of the Config fields.
//
// Values come from three places: the defaults, a parsed file (typed values of
// JSON, TOML or YAML, or texts of a dotenv file) and environment variables
// (texts). Each converter accepts the value's own type and the text forms of
// it, so "5433" and 5433 both give the integer 5433.
//
// Failures carry a short reason without the setting's name; the caller adds
// where the value came from. A reason quotes the offending text only for
// integer, boolean and list settings, never for text settings or map members,
// so a misplaced secret does not end up in an error message.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/value.h"

namespace quodra::config {

// A 64-bit signed integer from text: an optional sign, then decimal digits,
// or 0x / 0o / 0b (either letter case) followed by hexadecimal, octal or
// binary digits. A leading zero alone keeps the text decimal ("05432" is
// 5432). No blanks, no digit separators; out-of-range values fail.
std::optional<std::int64_t> ParseIntText(std::string_view text);

// true/True/TRUE/1 and false/False/FALSE/0.
std::optional<bool> ParseBoolText(std::string_view text);

// A text split at every comma; the empty text gives the empty list. Items are
// kept as they are (no trimming).
std::vector<std::string> SplitList(std::string_view text);

base::Result<bool> ToBool(const base::Value& v);
base::Result<std::int64_t> ToInt(const base::Value& v);
// Scalars only: numbers in decimal, booleans as true/false.
base::Result<std::string> ToText(const base::Value& v);
// A list of scalars, or a text split at commas.
base::Result<std::vector<std::string>> ToTextList(const base::Value& v);
// A map whose members are scalars, each turned to text.
base::Result<std::map<std::string, std::string>> ToTextMap(const base::Value& v);
// A map kept as it is.
base::Result<base::Value::Map> ToAnyMap(const base::Value& v);
// A map whose members are maps.
base::Result<std::map<std::string, base::Value::Map>> ToMapOfMaps(const base::Value& v);

}  // namespace quodra::config
