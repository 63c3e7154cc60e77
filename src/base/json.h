// JSON writing with the conventions of every document quodra stores or
// prints: record fields in declaration order (nlohmann::ordered_json built in
// that order), map keys sorted (nlohmann::json, or Value maps), '<' '>' '&'
// and U+2028/U+2029 escaped as \u003c \u003e \u0026 \u2028 \u2029, invalid
// UTF-8 replaced by U+FFFD instead of failing, doubles in FormatFloatJSON
// form (whole values without ".0"). Reading uses nlohmann directly.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "base/value.h"

namespace quodra::base {

// Serialises `j`. indent < 0: compact, no blanks ({"a":1,"b":[1,2]});
// indent >= 0: one member per line, nested levels indented by `indent`
// blanks, ": " after keys, empty arrays and objects as [] and {}. No
// trailing newline.
std::string WriteJSON(const nlohmann::ordered_json& j, int indent = -1);
std::string WriteJSON(const nlohmann::json& j, int indent = -1);
std::string WriteJSON(const Value& v, int indent = -1);

// Conversions between Value and nlohmann JSON. Bytes (and nlohmann binary
// values when written) become standard base64 text. FromJSON turns every
// integer that fits in int64 into an Int, larger ones into a Uint, whichever
// form nlohmann parsed. Non-finite doubles have no JSON form and are written
// as null.
nlohmann::ordered_json ToJSON(const Value& v);
Value FromJSON(const nlohmann::json& j);
Value FromJSON(const nlohmann::ordered_json& j);

// Parses JSON text into a Value; a syntax error is returned as an Error
// whose message names the position.
Result<Value> ParseJSON(std::string_view text);

}  // namespace quodra::base
