// The provider dependency resolver over the built-in table of the 31 known
// providers (also the provider catalogue): what each requires, what it is
// commonly used with, its category and its installation priority.
//
// A resolver serves one caller at a time: ResolveDependencies keeps its
// walk state in the resolver.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "log/logger.h"

namespace quodra::providers {

// One row of the table.
struct ProviderDependency {
  std::string Provider;
  std::vector<std::string> DependsOn;
  std::vector<std::string> OptionalDeps;
  std::string Category;
  int Priority = 0;  // installation rank; lower installs earlier
  std::string Reason;
};

// The built-in table, in its order.
const std::vector<ProviderDependency>& KnownProviderDependencies();

struct DependencyTree {
  std::string Provider;
  std::vector<DependencyTree> Children;

  // One line per node, depth-first, children after their parent: two
  // spaces per level of depth, the name, a line break.
  std::string String() const;
  // {"provider": NAME, "children": [...]} with "children" left out when
  // empty, indented by two spaces, no trailing newline.
  std::string JSON() const;

 private:
  std::string stringWithIndent(int depth) const;
};

class DependencyResolver {
 public:
  // `logger` may be null.
  explicit DependencyResolver(std::shared_ptr<log::Logger> logger);

  // The installation order for `requested`: each name preceded by what it
  // requires (depth-first, each name once at its first appearance), then
  // sorted stably: known providers by priority, lower first, then unknown
  // ones (kept as themselves, with a warning) by name. A cycle fails with
  // "failed to resolve dependencies for NAME: circular dependency detected
  // involving provider NAME".
  base::Result<std::vector<std::string>> ResolveDependencies(const std::vector<std::string>& requested);

  // Fails with "dependency validation failed:\n  PROBLEM..." listing every
  // "provider NAME requires DEP but it is not installed" among the known
  // providers of `installed`.
  base::Error ValidateDependencies(const std::vector<std::string>& installed) const;

  // Installed known provider → its optional dependencies not installed,
  // holding only providers that miss at least one.
  std::map<std::string, std::vector<std::string>> FindOptionalDependencies(
      const std::vector<std::string>& installed) const;

  // The tree of `name` over DependsOn; an unknown name is a leaf.
  DependencyTree GetDependencyTree(const std::string& name) const;

  // The providers of a use case, matched in lower case against
  // basic/starter, webapp/web, analytics/data, streaming/realtime,
  // enterprise/full, cloud/aws and data-lake/lakehouse. Anything else:
  // "unknown use case: USECASE. Available: basic, webapp, analytics,
  // streaming, enterprise, cloud, data-lake".
  base::Result<std::vector<std::string>> GetRecommendedProviders(const std::string& useCase) const;

  // The table row of `name`, if any.
  std::optional<ProviderDependency> GetProviderInfo(const std::string& name) const;

 private:
  base::Result<std::vector<std::string>> resolveProviderDependencies(const std::string& name);

  std::map<std::string, const ProviderDependency*> dependencies;
  std::set<std::string> resolved;
  std::set<std::string> visiting;
  std::shared_ptr<log::Logger> logger;
};

std::unique_ptr<DependencyResolver> NewDependencyResolver(std::shared_ptr<log::Logger> logger);

}  // namespace quodra::providers
