#include "cli/commands/scan_lineage.h"

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "state/enrichment_json.h"

namespace quodra::cli::commands {

QUODRA_JSON_FIELDS(LineageStats,
    Always("source_nodes", &T::SourceNodes), Always("transform_nodes", &T::TransformNodes),
    Always("sink_nodes", &T::SinkNodes), Always("provider_counts", &T::ProviderCounts),
    Always("resource_counts", &T::ResourceCounts), Always("orphaned_nodes", &T::OrphanedNodes),
    Always("cyclic_edges", &T::CyclicEdges), Always("max_path_length", &T::MaxPathLength),
    Always("analysis_duration", &T::AnalysisDuration));

QUODRA_JSON_FIELDS(LineageAnalysisResult,
    Always("nodes", &T::Nodes), Always("edges", &T::Edges),
    Always("cross_provider", &T::CrossProvider), Always("depth", &T::Depth),
    Always("total_nodes", &T::TotalNodes), Always("total_edges", &T::TotalEdges),
    Always("generated_at", &T::GeneratedAt), Always("critical_paths", &T::CriticalPaths),
    Always("analysis_stats", &T::AnalysisStats));

base::Error outputLineageResults(const LineageAnalysisResult& result, const std::string& path,
                                 std::ostream& out) {
  auto doc = base::EncodeJSON(result);
  // No critical path is written as null, not as an empty list.
  if (result.CriticalPaths.empty()) doc["critical_paths"] = nullptr;
  if (auto err = base::WriteFileAtomic(path, base::WriteJSON(doc, 2), 0644)) {
    return base::Error::Wrap(err, "failed to write lineage results");
  }
  out << "Lineage analysis results written to " << path << "\n";
  return {};
}

}  // namespace quodra::cli::commands
