// The governance resource types, the one list of them: the configuration
// language's type names of the objects the governance side of the state
// holds. The plan command's governance comparison counts eleven; apply
// refuses ten of them by name ("quodra_compliance" is not among those), and
// the apply gate over the project file looks only at the type's prefix.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quodra::plan {

// The create-block types that count as governance resources (eleven).
extern const std::vector<std::string> kGovernanceResourceTypes;

// The prefix every governance type name begins with.
inline constexpr std::string_view kGovernanceTypePrefix = "quodra_";

// True for the ten types apply refuses: those of kGovernanceResourceTypes
// but "quodra_compliance", compared exactly.
bool IsGovernanceResourceType(std::string_view resourceType);

// True for any type name beginning with kGovernanceTypePrefix.
inline bool HasGovernancePrefix(std::string_view type) {
  return type.starts_with(kGovernanceTypePrefix);
}

}  // namespace quodra::plan
