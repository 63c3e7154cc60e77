// `scan costs`: the rule-based cost analysis of the stored state
// (cost_analysis.h), stored in the state's enrichment block or written to a
// file that leaves the state untouched.
#pragma once

#include <ostream>
#include <string>

#include "base/error.h"
#include "cli/commands/cost_analysis.h"

namespace quodra::cli::commands {

// Writes `result` as JSON indented by two spaces to `path` (mode 0644) and
// confirms on `out`. Errors: "failed to write cost results: ...".
base::Error outputCostResults(const CostAnalysisResult& result, const std::string& path,
                              std::ostream& out);

}  // namespace quodra::cli::commands
