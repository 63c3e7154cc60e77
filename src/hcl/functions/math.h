// The system's own math functions of the expression function table: sqrt
// and round, both computed in double precision.
#pragma once

#include "platform/cty/function.h"

namespace quodra::hcl::functions {

platform::cty::Function createSqrtFunc();
// Rounds to a number of decimal places (negative places round to tens,
// hundreds, ...), halves away from zero.
platform::cty::Function createRoundFunc();

}  // namespace quodra::hcl::functions
