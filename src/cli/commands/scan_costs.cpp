#include "cli/commands/scan_costs.h"

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "state/enrichment_json.h"

namespace quodra::cli::commands {

QUODRA_JSON_FIELDS(CostAnalysisResult,
    Always("total_monthly_cost", &T::TotalMonthlyCost),
    Always("cost_by_provider", &T::CostByProvider),
    Always("cost_by_resource_type", &T::CostByResourceType),
    Always("optimization_suggestions", &T::OptimizationSuggestions),
    Always("warnings", &T::Warnings), Always("analyzed_at", &T::AnalyzedAt),
    Always("projected_costs", &T::ProjectedCosts), Always("resource_count", &T::ResourceCount));

base::Error outputCostResults(const CostAnalysisResult& result, const std::string& path,
                              std::ostream& out) {
  if (auto err = base::WriteFileAtomic(path, base::WriteJSON(base::EncodeJSON(result), 2), 0644)) {
    return base::Error::Wrap(err, "failed to write cost results");
  }
  out << "Cost analysis results written to " << path << "\n";
  return {};
}

}  // namespace quodra::cli::commands
