// The system's own collection functions of the expression function table:
// length, element, concat, slice, chunklist, setintersection, setsubtract,
// compact and zipmap. Their rules differ from the standard functions of
// similar purpose (element wraps around, slice clamps, concat decides
// between list and tuple by the element types) and must not be replaced by
// them.
#pragma once

#include "platform/cty/function.h"

namespace quodra::hcl::functions {

platform::cty::Function createLengthFunc();
platform::cty::Function createElementFunc();
platform::cty::Function createConcatFunc();
platform::cty::Function createSliceFunc();
platform::cty::Function createChunkListFunc();
platform::cty::Function createSetIntersectionFunc();
platform::cty::Function createSetSubtractFunc();
platform::cty::Function createCompactFunc();
platform::cty::Function createZipMapFunc();

}  // namespace quodra::hcl::functions
