// `scan costs`: the rule-based cost analysis of the stored state
// (cost_analysis.h), stored in the state's enrichment block or written to a
// file that leaves the state untouched.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "base/error.h"
#include "cli/commands/cost_analysis.h"
#include "log/run_log.h"
#include "platform/cli/command.h"

namespace quodra::cli::commands {

class StateManager;

std::unique_ptr<platform::cli::Command> NewScanCostsCommand(log::RunLogger* logger);

// The whole scan: loads the state, analyses it, then writes `outputPath`
// when it is not empty, else stores the analysis as the state's
// "cost_analysis" block under the state lock. Confirmations go to `out`.
base::Error runCostsScan(log::RunLogger& logger, const std::string& outputPath,
                         bool includeProjected, double warningThreshold, std::ostream& out);

// Writes `result` as JSON indented by two spaces to `path` (mode 0644) and
// confirms on `out`. Errors: "failed to write cost results: ...".
base::Error outputCostResults(const CostAnalysisResult& result, const std::string& path,
                              std::ostream& out);

// Replaces the stored state's "cost_analysis" block with `result` and adds
// the flag "costs_analyzed"; errors read "failed to save enriched state: ...".
base::Error storeCostResultsInState(StateManager& manager, const CostAnalysisResult& result,
                                    std::ostream& out);

}  // namespace quodra::cli::commands
