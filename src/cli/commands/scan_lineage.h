// `scan lineage`: builds the data-lineage graph of the stored state
// (LineageAnalyzer) and stores it in the state's enrichment block, or writes
// it to a file and leaves the state untouched.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "base/error.h"
#include "cli/commands/lineage_analyzer.h"
#include "log/run_log.h"
#include "platform/cli/command.h"
#include "state/state.h"

namespace quodra::cli::commands {

class StateManager;

std::unique_ptr<platform::cli::Command> NewScanLineageCommand(log::RunLogger* logger);

// The whole scan: loads the state, builds the graph with `options`, then
// writes `outputPath` when it is not empty, else stores the graph as the
// state's "lineage_graph" block under the state lock. Confirmations go to
// `out`; `logger` also receives the analysis's Warn records.
base::Error runLineageScan(log::RunLogger& logger, const std::string& outputPath,
                           const LineageOptions& options, std::ostream& out);

// Writes `result` as JSON indented by two spaces to `path` (mode 0644) and
// confirms on `out`. Errors: "failed to write lineage results: ...".
base::Error outputLineageResults(const LineageAnalysisResult& result, const std::string& path,
                                 std::ostream& out);

// Replaces the stored state's "lineage_graph" block with the graph of
// `result` (its statistics are not stored) and adds the flag
// "lineage_mapped"; errors read "failed to save enriched state: ...".
// `loaded` is the document the scan read through `manager`, if it is to be
// handed on (storeEnrichment).
base::Error storeLineageResultsInState(StateManager& manager, LineageAnalysisResult result,
                                       std::ostream& out,
                                       std::optional<state::State> loaded = std::nullopt);

}  // namespace quodra::cli::commands
