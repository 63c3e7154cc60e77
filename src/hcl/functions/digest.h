// The digest functions of the expression function table: sha256, sha384 and
// sha512 in lower-case hexadecimal, and md5 and sha1, which stay in the
// table only to refuse every call with a security error (and a warning line
// on the component logger "functions.deprecated").
#pragma once

#include <string_view>

#include "platform/cty/function.h"

namespace quodra::hcl::functions {

platform::cty::Function createSHA256Func();
platform::cty::Function createSHA384Func();
platform::cty::Function createSHA512Func();
// `name` is the function's name ("md5", "sha1"), `warning` the advice
// appended to the warning and to the error.
platform::cty::Function createDeprecatedHashFunc(std::string_view name, std::string_view warning);

}  // namespace quodra::hcl::functions
