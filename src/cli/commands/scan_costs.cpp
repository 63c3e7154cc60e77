/*
 * Implements `scan costs`. Flag values are parsed into a CostsFlags that the run closure shares.
 * runCostsScan loads the state once through a StateManager and passes it to AnalyzeCosts with the
 * options and a start time. It then either writes the result as a JSON file, leaving the state
 * untouched, or copies it into a state::CostAnalysis stored under the state lock as the
 * "cost_analysis" enrichment block with the "costs_analyzed" flag.
 */
#include "cli/commands/scan_costs.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "cli/commands/scan_common.h"
#include "state/enrichment_json.h"

namespace quodra::cli::commands {

// The JSON names EncodeJSON uses when outputCostResults writes the file; resource_count is written
// there, though storeCostResultsInState does not copy ResourceCount into the stored block.
QUODRA_JSON_FIELDS(CostAnalysisResult,
    Always("total_monthly_cost", &T::TotalMonthlyCost),
    Always("cost_by_provider", &T::CostByProvider),
    Always("cost_by_resource_type", &T::CostByResourceType),
    Always("optimization_suggestions", &T::OptimizationSuggestions),
    Always("warnings", &T::Warnings), Always("analyzed_at", &T::AnalyzedAt),
    Always("projected_costs", &T::ProjectedCosts), Always("resource_count", &T::ResourceCount));

namespace {

constexpr char kCostsLong[] =
    "Analyze the costs of the resources recorded in the current state file.\n\n"
    "The scanner estimates a monthly cost for every resource, totals it per\n"
    "provider and per resource type, suggests optimizations, warns about\n"
    "resources above a cost threshold and can project cost trends over 3, 6\n"
    "and 12 months. The figures are rule-based estimates from what the state\n"
    "records (table sizes, partitions, warehouse sizes, schedules); no billing\n"
    "data or price list is read and no provider is contacted.\n\n"
    "Results are stored in the state file for analytics, or written to a file\n"
    "with --output.\n\n"
    "Examples:\n"
    "  quodra scan costs\n"
    "  quodra scan costs --include-projected\n"
    "  quodra scan costs --warning-threshold 500";

// The flag parser writes into these fields through pointers taken in NewScanCostsCommand;
// warningThreshold's 1000 matches the flag's default.
struct CostsFlags {
  std::string output;
  bool includeProjected = false;
  double warningThreshold = 1000;
};

}  // namespace

std::unique_ptr<platform::cli::Command> NewScanCostsCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<platform::cli::Command>("costs");
  cmd->Short = "Analyze resource costs and optimization opportunities";
  cmd->Long = kCostsLong;
  // Shared so that the struct the flag pointers target lives as long as the Run closure holding a
  // copy, after this function returns.
  auto o = std::make_shared<CostsFlags>();
  auto& f = cmd->Flags();
  f.StringVar(&o->output, "output", "", "", "Output scan results to file (default: store in state)");
  f.BoolVar(&o->includeProjected, "include-projected", "", false,
            "Include projected costs for 3, 6, 12 months");
  f.DoubleVar(&o->warningThreshold, "warning-threshold", "", 1000,
              "Warn on resources exceeding this monthly cost");
  cmd->Run = [o, logger](platform::cli::Command& c, const std::vector<std::string>&) -> base::Error {
    // A logger made for this run only, used when the factory was given a null logger.
    log::RunLogger fallback;
    return runCostsScan(logger ? *logger : fallback, o->output, o->includeProjected,
                        o->warningThreshold, c.OutOrStdout());
  };
  return cmd;
}

base::Error runCostsScan(log::RunLogger& logger, const std::string& outputPath,
                         bool includeProjected, double warningThreshold, std::ostream& out) {
  // Taken before the state is located and loaded; this is the time handed to AnalyzeCosts.
  const base::Time started = base::Time::Now();
  auto manager = createStateManager();
  if (!manager.ok()) return base::Error::Wrap(manager.error(), "failed to create state manager");
  auto loaded = (*manager)->GetState(base::Context::Background());
  if (!loaded.ok()) return base::Error::Wrap(loaded.error(), "failed to load state");
  // A reference into `loaded`, valid only while `loaded` and the manager it came from stay in
  // scope, which they do to the end of the function.
  const state::State& s = *loaded;

  logger.Info("Starting cost analysis", {{"resources", static_cast<std::int64_t>(s.Resources.size())}});
  CostAnalysisResult result = AnalyzeCosts(
      s, {.IncludeProjected = includeProjected, .WarningThreshold = warningThreshold}, started);
  logger.Info("Cost analysis completed",
              {{"total_monthly_cost", result.TotalMonthlyCost},
               {"optimization_opportunities",
                static_cast<std::int64_t>(result.OptimizationSuggestions.size())},
               {"warnings", static_cast<std::int64_t>(result.Warnings.size())}});

  // With --output the state is neither locked nor written; only the file and a confirmation are
  // produced.
  if (!outputPath.empty()) return outputCostResults(result, outputPath, out);
  // No loaded document is passed on, so storeEnrichment always reloads the stored state under the
  // lock before placing the block.
  return storeCostResultsInState(**manager, result, out);
}

base::Error outputCostResults(const CostAnalysisResult& result, const std::string& path,
                              std::ostream& out) {
  // WriteJSON indents by two spaces; writeScanResultFile appends the line feed and uses mode 0644.
  if (auto err = writeScanResultFile(path, base::WriteJSON(base::EncodeJSON(result), 2))) {
    return base::Error::Wrap(err, "failed to write cost results");
  }
  out << "Cost analysis results written to " << path << "\n" << std::flush;
  return {};
}

base::Error storeCostResultsInState(StateManager& manager, const CostAnalysisResult& result,
                                    std::ostream& out) {
  // Only the seven fields below are carried into the stored block; ResourceCount stays in the file
  // output alone.
  state::CostAnalysis stored;
  stored.TotalMonthlyCost = result.TotalMonthlyCost;
  stored.CostByProvider = result.CostByProvider;
  stored.CostByResourceType = result.CostByResourceType;
  stored.OptimizationSuggestions = result.OptimizationSuggestions;
  stored.Warnings = result.Warnings;
  stored.AnalyzedAt = result.AnalyzedAt;
  stored.ProjectedCosts = result.ProjectedCosts;
  // "scan costs" is the operation the lock records, so a scan blocked by another holder names it.
  // The callback replaces only CostAnalysis in the stored record, keeping other blocks and flags.
  QUODRA_RETURN_IF_ERROR(storeEnrichment(base::Context::Background(), manager, "scan costs",
                                         kCostsAnalyzedFlag, [&](state::StateEnrichment& e) {
                                           e.CostAnalysis = std::move(stored);
                                         }));
  // Printed only once the save and lock release succeeded. The total shows two decimals, so 1234.5
  // prints as "$1234.50".
  out << "Cost analysis results stored in state file\n"
      << fmt::format("Total monthly cost: ${:.2f}, Optimization opportunities: {}\n",
                     result.TotalMonthlyCost, result.OptimizationSuggestions.size())
      << std::flush;
  return {};
}

}  // namespace quodra::cli::commands
