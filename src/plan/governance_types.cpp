/*
 * Keeps the one list of governance create-block type names and an exact-match lookup over it that
 * leaves out the compliance type.
 */
#include "plan/governance_types.h"

#include <algorithm>

namespace quodra::plan {

namespace {

// The one governance type the plan command counts but apply does not name.
constexpr std::string_view kComplianceType = "quodra_compliance";

}  // namespace

const std::vector<std::string> kGovernanceResourceTypes = {
    "quodra_classification",  "quodra_compliance",
    "quodra_permission",      "quodra_role",
    "quodra_service_account", "quodra_identity_provider",
    "quodra_data_object",     "quodra_data_object_implementation",
    "quodra_permission_set",  "quodra_encryption_policy",
    "quodra_sync_job"};

// The compliance type is rejected before the linear search. Example: "quodra_role" is true, while
// "QUODRA_ROLE" is false.
bool IsGovernanceResourceType(std::string_view resourceType) {
  return resourceType != kComplianceType &&
         std::find(kGovernanceResourceTypes.begin(), kGovernanceResourceTypes.end(),
                   resourceType) != kGovernanceResourceTypes.end();
}

}  // namespace quodra::plan
