// The system's own encoding functions of the expression function table:
// base64encode, base64decode, urlencode and urldecode.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/cty/function.h"

namespace quodra::hcl::functions {

platform::cty::Function createBase64EncodeFunc();
platform::cty::Function createBase64DecodeFunc();
platform::cty::Function createURLEncodeFunc();
platform::cty::Function createURLDecodeFunc();

// Standard base64 (RFC 4648 alphabet, "=" padding).
std::string Base64Encode(std::string_view bytes);
// Decodes standard base64 with required padding; carriage returns and line
// feeds are skipped and bits past the last whole byte ignored. Errors read
// "illegal base64 data at input byte N".
base::Result<std::string> Base64Decode(std::string_view text);

// Query-component escaping: letters, digits and "-_.~" stay, a space becomes
// "+", every other byte "%XX" in upper-case hexadecimal.
std::string QueryEscape(std::string_view text);
// The reverse: "+" is a space, "%XX" (either case) a byte. A "%" without two
// hexadecimal digits fails with `invalid URL escape "%zz"`.
base::Result<std::string> QueryUnescape(std::string_view text);

}  // namespace quodra::hcl::functions
