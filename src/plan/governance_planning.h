// Governance-aware planning: the plan of the command's state road, made of
// the state-aware planner's infrastructure plan and a governance plan that
// compares a desired with a current governance document.
//
// Governance resources of a project file are recognised and counted here;
// turning them into governance records is left to the apply phase, so the
// desired document handed to the comparison is empty today. The comparison
// itself works on any pair of documents. Nothing here stores anything.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "config/hcl_config_file.h"
#include "log/run_log.h"
#include "plan/plan.h"
#include "plan/governance_types.h"
#include "plan/state_aware_planner.h"
#include "state/governance_state.h"
#include "state/manager.h"

namespace quodra::plan {

// The infrastructure plan of `planner` joined with the governance plan of
// the project file at `configPath`, with the metadata "governance_resources",
// "infrastructure_resources" and "plan_type". Failures: "failed to generate
// infrastructure plan: <cause>", "failed to extract governance resources:
// <cause>".
base::Result<Plan> generateGovernanceAwarePlan(const base::Context& ctx,
                                               StateAwarePlanner& planner,
                                               const std::string& configPath,
                                               const PlanOptions& options,
                                               log::RunLogger& logger);

// The desired governance document of the project file at `configPath`.
// Failure: "failed to parse HCL config: <cause>".
base::Result<state::GovernanceState> extractGovernanceResourcesFromConfig(
    const std::string& configPath, log::RunLogger& logger);

// Counts the governance create blocks of `cfg` and returns a new, empty
// document (their conversion happens at apply time).
state::GovernanceState processGovernanceResourcesThroughQuodraProvider(
    const config::HCLConfig& cfg, log::RunLogger& logger);

// The changes that bring `current` (a fresh empty document when null) to
// `desired`, as a plan for the database and provider "governance".
Plan generateGovernancePlan(const state::GovernanceState& desired,
                            const state::GovernanceState* current, log::RunLogger& logger);

// One plan of both: infrastructure changes and warnings first, governance
// metadata under "governance_"-prefixed keys, summaries added up. The
// infrastructure plan is taken by value so that a caller done with it can
// move it in and its changes are not copied.
Plan mergeInfrastructureAndGovernancePlans(Plan infrastructure, const Plan& governance,
                                           log::RunLogger& logger);

// Creates, then deletes, then updates, each walk in name order. Absent maps
// are empty.
std::vector<Change> compareDataObjects(const state::OptRecordMap<state::DataObjectState>& desired,
                                       const state::OptRecordMap<state::DataObjectState>& current);
std::vector<Change> compareImplementations(
    const state::OptRecordMap<state::ImplementationState>& desired,
    const state::OptRecordMap<state::ImplementationState>& current);
std::vector<Change> comparePermissionSets(
    const state::OptRecordMap<state::PermissionSetState>& desired,
    const state::OptRecordMap<state::PermissionSetState>& current);
std::vector<Change> compareEncryptionPolicies(
    const state::OptRecordMap<state::EncryptionPolicyState>& desired,
    const state::OptRecordMap<state::EncryptionPolicyState>& current);

std::string getDataObjectChangeReason(const state::DataObjectState& desired,
                                      const state::DataObjectState& current);
std::string getImplementationChangeReason(const state::ImplementationState& desired,
                                          const state::ImplementationState& current);

}  // namespace quodra::plan
