// Attribute access and indexing of typed values, as traversal steps and
// index expressions perform them, with HCL's diagnostics.
#pragma once

#include <string_view>

#include "platform/cty/value.h"
#include "platform/hcl/ast.h"
#include "platform/hcl/diagnostic.h"

namespace quodra::platform::hcl {

// `value.name`: an object's attribute or a map's element. Unknown and
// dynamic inputs give unknown results of the type the step would produce.
// On failure ("Unsupported attribute", "Missing map element", "Attempt to
// get attribute from null value") a diagnostic with `range` as subject is
// appended and the unknown of the dynamic type returned.
cty::Value GetAttr(const cty::Value& value, std::string_view name, const Range& range, Diagnostics& diags);

// `collection[key]`: an element of a list, tuple or map, or an object's
// attribute by name. Failures ("Invalid index", "Attempt to index null
// value") append a diagnostic with `range` as subject and give the unknown
// of the dynamic type.
cty::Value Index(const cty::Value& collection, const cty::Value& key, const Range& range, Diagnostics& diags);

// Applies the attribute and index steps of `steps` (a relative traversal,
// or an absolute one without its root) to `value`. Stops at the first
// failing step and gives the unknown of the dynamic type.
cty::Value TraverseRelative(cty::Value value, Traversal steps, Diagnostics& diags);

// The typed value of a literal constant (the unknown of the dynamic type
// for the placeholder a syntax error leaves).
cty::Value LiteralToValue(const LiteralValue& literal);

}  // namespace quodra::platform::hcl
