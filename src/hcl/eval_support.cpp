/*
 * Builds evaluation contexts for the stages of the project language and orders named declarations
 * by what they reference. NewTableContext makes a fresh variable table and function table.
 * NewStageContext copies the caller's roots, functions and run onto that via CopyContext, then
 * resets the stage root. ReferenceStrings and ReferencePath turn expressions into sorted reference
 * strings and their attribute steps. OrderByReferences uses those steps to find which declarations
 * each one reads, and StageValues::RootFor uses them to build the root object an expression sees.
 * StageStopped turns a finished run into the stage's error.
 */
#include "hcl/eval_support.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "hcl/functions/registry.h"
#include "platform/hcl/traversal.h"

namespace quodra::hcl {

using base::Error;
using base::Result;
namespace phcl = platform::hcl;

EvalContext NewTableContext() {
  EvalContext ctx;
  ctx.variables.emplace();
  auto registry = functions::NewRegistry();
  ctx.functions = registry.GetFunctions();
  return ctx;
}

void CopyContext(EvalContext& into, const EvalContext* from) {
  if (from == nullptr) return;
  if (from->variables) {
    for (const auto& [name, value] : *from->variables) into.SetVariable(name, value);
  }
  if (from->functions) {
    for (const auto& [name, fn] : *from->functions) into.SetFunction(name, fn);
  }
  // The run is replaced only when from carries one; otherwise into keeps its own run.
  if (from->run) into.run = from->run;
}

EvalContext NewStageContext(const EvalContext* caller, const std::string& root) {
  EvalContext ctx = NewTableContext();
  // The caller's tables are copied before root is set, so a caller variable named like root is
  // overwritten by the empty object.
  CopyContext(ctx, caller);
  ctx.SetVariable(root, platform::cty::Value::EmptyObject());
  return ctx;
}

std::vector<std::string> ReferenceStrings(const phcl::Expression& e) {
  std::set<std::string> refs;
  // The std::set drops repeats and sorts by byte order. Traversals that render as empty text are
  // skipped.
  for (const auto& traversal : phcl::Variables(e)) {
    std::string text = phcl::TraversalToString(traversal);
    if (!text.empty()) refs.insert(std::move(text));
  }
  return {refs.begin(), refs.end()};
}

std::vector<std::string_view> ReferencePath(std::string_view reference) {
  std::vector<std::string_view> path;
  // Trace for "local.a.b[0]": the first cut at index 5 gives "local". At '.' the loop takes "a" up
  // to the next '.', then "b" up to '['. It stops there because reference[end] is '['. For "local"
  // alone, end is npos and the whole string is taken.
  std::size_t end = reference.find_first_of(".[");
  path.push_back(reference.substr(0, end));
  while (end != std::string_view::npos && reference[end] == '.') {
    std::size_t start = end + 1;
    end = reference.find_first_of(".[", start);
    // A count of npos makes substr take the rest of the string; otherwise the length is end -
    // start.
    path.push_back(reference.substr(start, end == std::string_view::npos ? end : end - start));
  }
  return path;
}

Result<std::vector<std::string>> OrderByReferences(const std::map<std::string, std::vector<std::string>>& dependencies,
                                                   std::string_view root, std::size_t steps, bool nameHasRoot,
                                                   std::string_view kind) {
  // The declarations a declaration's references name.
  auto reads = [&](const std::string& name) {
    std::vector<std::string> names;
    for (const auto& ref : dependencies.at(name)) {
      auto path = ReferencePath(ref);
      // References shorter than the root plus `steps` names, or under another root, add no order.
      // Example with root "local" and steps 1: "local.a.b" gives target "a", or "local.a" when
      // nameHasRoot is set.
      if (path.size() < steps + 1 || path[0] != root) continue;
      std::string target = nameHasRoot ? std::string(root) : std::string();
      for (std::size_t i = 1; i <= steps; ++i) {
        if (!target.empty()) target += '.';
        target += path[i];
      }
      // Names that are not declarations, such as an undeclared local, add no edge here.
      if (dependencies.contains(target)) names.push_back(std::move(target));
    }
    return names;
  };

  // A depth-first walk with an explicit stack, so a long chain of
  // declarations cannot exhaust the thread's stack.
  struct Frame {
    std::string name;
    // next lists the declarations this one reads, in reference order; done counts how many of them
    // have been visited.
    std::vector<std::string> next;
    std::size_t done = 0;
  };
  std::vector<std::string> order;
  std::unordered_set<std::string> finished;
  std::unordered_set<std::string> onPath;
  std::vector<Frame> stack;
  auto enter = [&](const std::string& name) {
    // A name is marked finished on entry rather than on exit, so a second path that reaches it
    // skips it. Cycles are still caught, because the name stays in onPath until its frame is
    // popped.
    finished.insert(name);
    onPath.insert(name);
    stack.push_back(Frame{name, reads(name)});
  };
  // Starts are taken in map key order, so the same dependencies always give the same order.
  for (const auto& [start, _] : dependencies) {
    if (finished.contains(start)) continue;
    enter(start);
    while (!stack.empty()) {
      // top is fetched again on every turn because enter may push onto the stack and reallocate
      // it, which would leave an old reference dangling.
      Frame& top = stack.back();
      if (top.done < top.next.size()) {
        std::string next = top.next[top.done++];
        // A self-reference is caught here too: "a" reading "local.a" finds a on the path while a's
        // own frame runs.
        if (onPath.contains(next)) return Error::Format("circular dependency detected involving {} {}", kind, next);
        if (!finished.contains(next)) enter(next);
        continue;
      }
      onPath.erase(top.name);
      // A name is emitted only after everything it reads, so the post-order puts dependencies
      // first.
      order.push_back(std::move(top.name));
      stack.pop_back();
    }
  }
  return order;
}

void StageValues::Add(const std::string& name, platform::cty::Value value) {
  // insert_or_assign reports whether the name was new, and only new names are appended to order_.
  // Adding a name again replaces its value but keeps its first position.
  if (values_.insert_or_assign(name, std::move(value)).second) order_.push_back(name);
}

platform::cty::Value StageValues::RootFor(const std::vector<std::string>& references) {
  platform::cty::Value::Entries named;
  for (const auto& ref : references) {
    auto path = ReferencePath(ref);
    // References under other roots do not shape the object.
    if (path[0] != root_) continue;
    // A bare root reference, or a name not added yet, falls back to every value so far.
    if (path.size() < 2) return All();
    auto it = values_.find(std::string(path[1]));
    if (it == values_.end()) return All();
    named.emplace_back(it->first, it->second);
  }
  return platform::cty::Value::ObjectVal(std::move(named));
}

platform::cty::Value StageValues::All() {
  // The whole object is rebuilt only when names were added since the last build; otherwise the
  // cached all_ is returned.
  if (allCount_ != order_.size()) {
    platform::cty::Value::Entries entries;
    entries.reserve(order_.size());
    for (const auto& name : order_) entries.emplace_back(name, values_.at(name));
    all_ = platform::cty::Value::ObjectVal(std::move(entries));
    allCount_ = order_.size();
  }
  return all_;
}

Error StageStopped(const EvalContext& ctx, std::string_view what, const std::string& name) {
  const base::Context* run = ctx.FindRun();
  // With no run, or a run that is still going, the result is an empty Error.
  if (run == nullptr || !run->Done()) return Error();
  return Error::Wrapf(run->Err(), "failed to evaluate {} {}", what, name);
}

}  // namespace quodra::hcl
