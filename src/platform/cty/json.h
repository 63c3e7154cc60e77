// JSON forms of typed values and types.
//
// Writing: strings as JSON strings with '<' '>' '&' U+2028 U+2029 escaped as
// \u003c \u003e \u0026 \u2028 \u2029, other control characters as \n \r \t
// or \u00XX, and bytes of invalid UTF-8 replaced by U+FFFD; numbers in their
// plain decimal text (Number::ToString), infinities refused ("cannot
// serialize infinity as JSON"); lists, sets and tuples as arrays; maps and
// objects as objects with their keys in ascending byte order; nulls as
// null. Output is compact (no blanks). A value containing an unknown value
// cannot be written ("value is not known").
//
// Reading: numbers keep every digit of their text (Number::Parse), strings
// become NFC text, and of two members with the same name the later one
// counts. Syntax errors read like those of Go's encoding/json ("invalid
// character 'x' looking for beginning of value", "unexpected EOF", ...), and
// text after the value fails with "extraneous data after JSON object".
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/cty/type.h"
#include "platform/cty/value.h"

namespace quodra::platform::cty {

// The JSON text of `v` as a value of type `type` (normally v.type()). Where
// `type` is the dynamic pseudo-type the value is written as an object
// {"value":<JSON of the value>,"type":<JSON of its type>} so that it can be
// read back with its exact type.
base::Result<std::string> MarshalJSON(const Value& v, const Type& type);
inline base::Result<std::string> MarshalJSON(const Value& v) { return MarshalJSON(v, v.type()); }

// The type a JSON text implies: objects become object types, arrays tuple
// types, null the dynamic pseudo-type.
base::Result<Type> ImpliedTypeOfJSON(std::string_view json);

// Reads a JSON text as a value of `type`. JSON numbers and bools are
// accepted where a string is wanted and JSON strings where a number or bool
// is (converted by the standard rules); object types take the members they
// name (absent members become nulls, unknown members are refused); the
// dynamic pseudo-type wants the {"value":...,"type":...} form. Errors:
// "string is required", "missing expected [", "unsupported attribute \"c\"",
// "too many tuple elements (need 2)", ...
base::Result<Value> UnmarshalJSON(std::string_view json, const Type& type);

// ImpliedTypeOfJSON and UnmarshalJSON in one pass.
base::Result<Value> ValueFromJSON(std::string_view json);

// Types as JSON: "string", "number", "bool", "dynamic", ["list",T],
// ["map",T], ["set",T], ["object",{"name":T,...}], ["tuple",[T,...]].
std::string MarshalTypeJSON(const Type& type);
base::Result<Type> UnmarshalTypeJSON(std::string_view json);

}  // namespace quodra::platform::cty
