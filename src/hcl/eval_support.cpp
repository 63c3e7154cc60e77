#include "hcl/eval_support.h"

#include <algorithm>
#include <functional>
#include <set>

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
}

EvalContext NewStageContext(const EvalContext* caller, const std::string& root) {
  EvalContext ctx = NewTableContext();
  CopyContext(ctx, caller);
  ctx.SetVariable(root, platform::cty::Value::EmptyObject());
  return ctx;
}

std::vector<std::string> ReferenceStrings(const phcl::Expression& e) {
  std::set<std::string> refs;
  for (const auto& traversal : phcl::Variables(e)) {
    std::string text = phcl::TraversalToString(traversal);
    if (!text.empty()) refs.insert(std::move(text));
  }
  return {refs.begin(), refs.end()};
}

std::vector<std::string_view> ReferencePath(std::string_view reference) {
  std::vector<std::string_view> path;
  std::size_t end = reference.find_first_of(".[");
  path.push_back(reference.substr(0, end));
  while (end != std::string_view::npos && reference[end] == '.') {
    std::size_t start = end + 1;
    end = reference.find_first_of(".[", start);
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
      if (path.size() < steps + 1 || path[0] != root) continue;
      std::string target = nameHasRoot ? std::string(root) : std::string();
      for (std::size_t i = 1; i <= steps; ++i) {
        if (!target.empty()) target += '.';
        target += path[i];
      }
      if (dependencies.contains(target)) names.push_back(std::move(target));
    }
    return names;
  };

  std::vector<std::string> order;
  std::set<std::string> finished;
  std::set<std::string> onPath;
  std::function<Error(const std::string&)> walk = [&](const std::string& name) -> Error {
    if (onPath.contains(name)) return Error::Format("circular dependency detected involving {} {}", kind, name);
    if (finished.contains(name)) return Error();
    finished.insert(name);
    onPath.insert(name);
    for (const auto& next : reads(name)) {
      if (auto err = walk(next)) return err;
    }
    onPath.erase(name);
    order.push_back(name);
    return Error();
  };
  for (const auto& [name, _] : dependencies) {
    if (auto err = walk(name)) return err;
  }
  return order;
}

}  // namespace quodra::hcl
