// `scan lineage`: builds the data-lineage graph of the stored state
// (LineageAnalyzer) and stores it in the state's enrichment block, or writes
// it to a file and leaves the state untouched.
#pragma once

#include <ostream>
#include <string>

#include "base/error.h"
#include "cli/commands/lineage_analyzer.h"

namespace quodra::cli::commands {

// Writes `result` as JSON indented by two spaces to `path` (mode 0644) and
// confirms on `out`. Errors: "failed to write lineage results: ...".
base::Error outputLineageResults(const LineageAnalysisResult& result, const std::string& path,
                                 std::ostream& out);

}  // namespace quodra::cli::commands
