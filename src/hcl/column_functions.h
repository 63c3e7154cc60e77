// The column functions of the single-expression evaluator: sets of columns
// held as objects (or maps) merged, thinned or picked by name.
#pragma once

#include "platform/cty/function.h"

namespace quodra::hcl {

// merge_columns(columns...): an object of every attribute of the object
// arguments and every element of the map arguments, a later argument's
// entry replacing an earlier one of the same name; the empty object without
// arguments. Any other argument fails the call with "merge_columns: argument
// must be an object or map, got <type>".
platform::cty::Function MergeColumnsFunc();

// remove_columns(columns, remove_list): the attributes or elements of
// `columns` whose names are not in `remove_list`, as an object. A
// `columns` that is neither an object nor a map fails with "remove_columns:
// first argument must be an object or map, got <type>".
platform::cty::Function RemoveColumnsFunc();

// select_columns(columns, select_list): the attributes or elements of
// `columns` whose names are in `select_list`, as an object; names it lacks
// are ignored. Its first-argument failure reads "select_columns: ...".
platform::cty::Function SelectColumnsFunc();

}  // namespace quodra::hcl
