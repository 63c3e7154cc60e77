// Pieces the managers of the project language share: evaluation contexts
// built over a fresh expression function table, the reference strings of
// expressions, and the dependency ordering of named declarations.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/cty/value.h"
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
// `into`, replacing entries of the same name, and `from`'s run when it has
// one. Only `from`'s own tables are copied, not those of its parents.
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

// The values of one stage of named declarations (locals, outputs) as they
// are evaluated, and the object each declaration's expression sees under the
// stage's root. Rebuilding the whole root object after every declaration
// would make a stage quadratic; instead a declaration whose references name
// only declarations evaluated before it ("local.a", "local.b.x") sees an
// object of just those, and only one that reads the root some other way
// (the whole object, an index by expression, an undeclared name, which must
// fail with the usual message and suggestion) sees every value so far.
class StageValues {
 public:
  explicit StageValues(std::string root) : root_(std::move(root)) {}

  void Add(const std::string& name, platform::cty::Value value);

  // The root object for an expression with these reference strings.
  platform::cty::Value RootFor(const std::vector<std::string>& references);

  // Every value added so far, as one object.
  platform::cty::Value All();

 private:
  std::string root_;
  std::unordered_map<std::string, platform::cty::Value> values_;
  std::vector<std::string> order_;
  platform::cty::Value all_ = platform::cty::Value::EmptyObject();
  std::size_t allCount_ = 0;  // how many of order_ all_ holds
};

// The error a stage gives when the run ended before `name` was evaluated,
// or an empty error while the run goes on. `what` is "local" or "output".
base::Error StageStopped(const EvalContext& ctx, std::string_view what, const std::string& name);

}  // namespace quodra::hcl
