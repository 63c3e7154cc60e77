// Variable references of expressions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/hcl/ast.h"

namespace quodra::platform::hcl {

// The variable references `e` reads, in the order a walk of the tree meets
// them (repeats kept). Names bound inside the expression are not
// references: the key and value names of a for expression within its body,
// the current element of a splat. A bare object key (`name = ...`) is a
// name, not a reference. The traversals point into the expression's File.
std::vector<Traversal> Variables(const Expression& e);

// The function calls in `e`, in the order a walk of the tree meets them
// (an outer call before the calls in its arguments).
std::vector<const FunctionCallExpr*> FunctionCalls(const Expression& e);

// The text form of a reference: the root name, ".name" for each attribute
// step, `["key"]` (Go-quoted) for a string index and `[n]` (shortest double
// form, exponent from 1e+06 and below 1e-04) for a number index. Other steps
// (bool or null keys) are left out.
std::string TraversalToString(Traversal t);

// The range from the first step to the last.
Range TraversalRange(Traversal t);

}  // namespace quodra::platform::hcl
