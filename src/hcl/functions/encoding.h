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

// Query-component escaping: letters, digits and "-_.~" stay, a space becomes
// "+", every other byte "%XX" in upper-case hexadecimal.
std::string QueryEscape(std::string_view text);
// The reverse: "+" is a space, "%XX" (either case) a byte. A "%" without two
// hexadecimal digits fails with `invalid URL escape "%zz"`.
base::Result<std::string> QueryUnescape(std::string_view text);

}  // namespace quodra::hcl::functions
