// The system's own logic functions of the expression function table:
// coalesce, try, conditional, alltrue, anytrue, not and nonsensitive.
//
// "try" does not catch failures: its arguments are evaluated before it runs,
// so a failing argument fails the whole call. It differs from "coalesce"
// only in what it gives when no argument is known and non-null.
#pragma once

#include "platform/cty/function.h"

namespace quodra::hcl::functions {

platform::cty::Function createCoalesceFunc();
platform::cty::Function createTryFunc();
platform::cty::Function createConditionalFunc();
platform::cty::Function createAllTrueFunc();
platform::cty::Function createAnyTrueFunc();
platform::cty::Function createNotFunc();
platform::cty::Function createNonSensitiveFunc();

}  // namespace quodra::hcl::functions
