/*
 * Defines the plan layer's shared error values and two helpers over changes. ChangesOf returns a
 * plan's change list, or a static empty one when the plan records none. BuildSummary counts the
 * changes by type, risk and category in one pass and sets the destructive and approval flags from
 * each change's risk kind.
 */
#include "plan/plan.h"

namespace quodra::plan {

const std::vector<Change>& ChangesOf(const Plan& plan) {
  static const std::vector<Change> none;
  // The function-local static lives for the whole program, so the returned reference never dangles
  // and callers never meet a null list.
  return plan.Changes ? *plan.Changes : none;
}

const base::Error ErrLegacyProviderRequired =
    base::Error::New("legacy provider is required for this planner type");
const base::Error ErrProviderOperationsRequired =
    base::Error::New("provider operations interface is required for this planner type");
const base::Error ErrStateManagerRequired =
    base::Error::New("state manager is required for this planner type");
const base::Error ErrUnknownPlannerType = base::Error::New("unknown planner type");
const base::Error ErrNoMigrationPath =
    base::Error::New("no migration path available from current planner type");
const base::Error ErrUnsafeMigrationPath = base::Error::New("unsafe migration path");

PlanSummary BuildSummary(const std::vector<Change>& changes) {
  PlanSummary s;
  s.TotalChanges = static_cast<std::int64_t>(changes.size());
  // emplace makes both maps present even when there are no changes, which is why BuildSummary
  // never leaves them null.
  auto& byRisk = s.ChangesByRisk.emplace();
  auto& byCategory = s.ChangesByCategory.emplace();
  for (const auto& c : changes) {
    ++s.ChangesByType[c.Type.str()];
    ++byRisk[c.Risk.str()];
    ++byCategory[c.Category.str()];
    // For example, one HIGH and one CRITICAL change both set RequiresApproval, but only the
    // CRITICAL one sets HasDestructive.
    const RiskKind risk = c.Risk.kind();
    if (risk == RiskKind::Critical) s.HasDestructive = true;
    if (risk == RiskKind::High || risk == RiskKind::Critical) s.RequiresApproval = true;
    // The summary's duration is the plain sum of every change's estimate, with no overlap assumed.
    s.EstimatedDuration += c.EstimatedDuration;
  }
  return s;
}

int RiskRank(const RiskLevel& risk) {
  // Other (any unknown text) is the enum's lowest value.
  return static_cast<int>(risk.kind());
}

}  // namespace quodra::plan
