#include "plan/plan.h"

namespace quodra::plan {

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
  auto& byRisk = s.ChangesByRisk.emplace();
  auto& byCategory = s.ChangesByCategory.emplace();
  for (const auto& c : changes) {
    ++s.ChangesByType[c.Type];
    ++byRisk[c.Risk];
    ++byCategory[c.Category];
    if (c.Risk == kRiskCritical) s.HasDestructive = true;
    if (c.Risk == kRiskHigh || c.Risk == kRiskCritical) s.RequiresApproval = true;
    s.EstimatedDuration += c.EstimatedDuration;
  }
  return s;
}

int RiskRank(const RiskLevel& risk) {
  if (risk == kRiskLow) return 1;
  if (risk == kRiskMedium) return 2;
  if (risk == kRiskHigh) return 3;
  if (risk == kRiskCritical) return 4;
  return 0;
}

}  // namespace quodra::plan
