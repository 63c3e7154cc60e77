// Pieces the managers of the project language share: evaluation contexts
// built over a fresh expression function table, the reference strings of
// expressions, and the dependency ordering of named declarations.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/hcl/ast.h"
#include "platform/hcl/eval_context.h"

namespace quodra::hcl {

using EvalContext = platform::hcl::EvalContext;

// A context with an empty variable table and a newly built expression
// function table.
EvalContext NewTableContext();

// The context a stage of evaluation starts from: a new function table, the
// roots and functions of `caller` (when given), and `root` set to an empty
// object in place of any the caller has.
EvalContext NewStageContext(const EvalContext* caller, const std::string& root);

// Copies every root and then every function of `from` (when given) into
// `into`, replacing entries of the same name. Only `from`'s own tables are
// copied, not those of its parents.
void CopyContext(EvalContext& into, const EvalContext* from);

// The variable references of `e` as reference strings, empty ones and
// repeats dropped, in ascending byte order.
std::vector<std::string> ReferenceStrings(const platform::hcl::Expression& e);

// The leading attribute names of a reference string after its root, as far
// as they go: "local.a.b[0]" gives {"local", "a", "b"}; a step that is not an
// attribute ends the list ("local[\"a\"]" gives {"local"}).
std::vector<std::string_view> ReferencePath(std::string_view reference);

// Orders the declarations whose reference strings `dependencies` holds
// (keyed by declaration name) so that each comes after the declarations it
// reads: a reference "<root>.<s1>...<sN>" (N = `steps`) reads the
// declaration named "<s1>...<sN>" joined with dots, or, with `nameHasRoot`,
// "<root>.<s1>...<sN>". Further steps do not matter; other references add no
// order. A depth-first walk in name order; a declaration met again on the
// current path fails with "circular dependency detected involving <kind>
// <name>".
base::Result<std::vector<std::string>> OrderByReferences(
    const std::map<std::string, std::vector<std::string>>& dependencies, std::string_view root, std::size_t steps,
    bool nameHasRoot, std::string_view kind);

}  // namespace quodra::hcl
