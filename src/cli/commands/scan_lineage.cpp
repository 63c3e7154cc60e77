/*
 * Implements `scan lineage`. The run closure copies the parsed LineageOptions and adds
 * --max-depth, which is bound to its own int. runLineageScan loads the state, builds the graph
 * with a LineageAnalyzer, and stamps the result with the wall-clock start and a steady-clock
 * duration. It then writes a JSON file or converts the graph with ToStoredGraph and stores it as
 * the "lineage_graph" block with the "lineage_mapped" flag. When storing, the document the scan
 * read is handed on, so that storeEnrichment can skip the reload if the state file is unchanged.
 */
#include "cli/commands/scan_lineage.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/duration.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "cli/commands/scan_common.h"
#include "state/enrichment_json.h"

namespace quodra::cli::commands {

// JSON names for the statistics nested under analysis_stats in the file output; none of them reach
// the stored state.
QUODRA_JSON_FIELDS(LineageStats,
    Always("source_nodes", &T::SourceNodes), Always("transform_nodes", &T::TransformNodes),
    Always("sink_nodes", &T::SinkNodes), Always("provider_counts", &T::ProviderCounts),
    Always("resource_counts", &T::ResourceCounts), Always("orphaned_nodes", &T::OrphanedNodes),
    Always("cyclic_edges", &T::CyclicEdges), Always("max_path_length", &T::MaxPathLength),
    Always("analysis_duration", &T::AnalysisDuration));

// JSON names for the file output; outputLineageResults overrides critical_paths to null when the
// list is empty.
QUODRA_JSON_FIELDS(LineageAnalysisResult,
    Always("nodes", &T::Nodes), Always("edges", &T::Edges),
    Always("cross_provider", &T::CrossProvider), Always("depth", &T::Depth),
    Always("total_nodes", &T::TotalNodes), Always("total_edges", &T::TotalEdges),
    Always("generated_at", &T::GeneratedAt), Always("critical_paths", &T::CriticalPaths),
    Always("analysis_stats", &T::AnalysisStats));

namespace {

constexpr char kLineageLong[] =
    "Build a data lineage graph across all providers of the current state file.\n\n"
    "The scanner detects:\n"
    "  - foreign key relationships between tables\n"
    "  - view dependencies (their queries and declared dependencies)\n"
    "  - ETL pipeline flows (Airbyte connections, dbt models)\n"
    "  - data movement across providers\n"
    "  - streaming topic relationships\n\n"
    "Every node is categorized as a source (feeds others only), a transform\n"
    "(reads and feeds) or a sink (only read from); nodes without edges are\n"
    "orphaned. Results are stored in the state file for visualization, or\n"
    "written to a file with --output.\n\n"
    "Examples:\n"
    "  quodra scan lineage\n"
    "  quodra scan lineage --include-views\n"
    "  quodra scan lineage --include-etl\n"
    "  quodra scan lineage --max-depth 5\n"
    "  quodra scan lineage --detect-cycles";

// maxDepth is not parsed into options directly; it is copied into options.MaxDepth at each run.
struct LineageFlags {
  std::string output;
  LineageOptions options;
  int maxDepth = 10;
};

}  // namespace

std::unique_ptr<platform::cli::Command> NewScanLineageCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<platform::cli::Command>("lineage");
  cmd->Short = "Build data lineage graph across all providers";
  cmd->Long = kLineageLong;
  // Shared so the structure the flag pointers write into outlives this function and lives as long
  // as the Run closure holding a copy.
  auto o = std::make_shared<LineageFlags>();
  auto& f = cmd->Flags();
  f.StringVar(&o->output, "output", "", "", "Output scan results to file (default: store in state)");
  // Views, ETL flows and cycle detection default to on; each is turned off with, for example,
  // --include-views=false.
  f.BoolVar(&o->options.IncludeViews, "include-views", "", true, "Include view dependencies in lineage");
  f.BoolVar(&o->options.IncludeETL, "include-etl", "", true, "Include ETL pipeline flows");
  f.IntVar(&o->maxDepth, "max-depth", "", 10, "Maximum traversal depth for lineage analysis");
  f.BoolVar(&o->options.DetectCycles, "detect-cycles", "", true, "Detect circular dependencies");
  f.BoolVar(&o->options.GeneratePositions, "generate-positions", "", false,
            "Generate layout positions for visualization");
  cmd->Run = [o, logger](platform::cli::Command& c, const std::vector<std::string>&) -> base::Error {
    log::RunLogger fallback;
    // A copy per run, so setting MaxDepth leaves the parsed flag values as they were.
    LineageOptions options = o->options;
    options.MaxDepth = o->maxDepth;
    return runLineageScan(logger ? *logger : fallback, o->output, options, c.OutOrStdout());
  };
  return cmd;
}

base::Error runLineageScan(log::RunLogger& logger, const std::string& outputPath,
                           const LineageOptions& options, std::ostream& out) {
  // Wall-clock start, used as GeneratedAt; the steady clock below measures the duration and is
  // unaffected by clock adjustments.
  const base::Time startedAt = base::Time::Now();
  // Started before the state manager is created, so the reported duration covers locating and
  // loading the state as well as the analysis, but not the store.
  const auto started = std::chrono::steady_clock::now();
  auto manager = createStateManager();
  if (!manager.ok()) return base::Error::Wrap(manager.error(), "failed to create state manager");
  auto loaded = (*manager)->GetState(base::Context::Background());
  if (!loaded.ok()) return base::Error::Wrap(loaded.error(), "failed to load state");
  const state::State& s = *loaded;

  logger.Info("Starting lineage analysis",
              {{"resources", static_cast<std::int64_t>(s.Resources.size())}});
  LineageAnalysisResult result;
  {
    LineageAnalyzer analyzer(options, &logger);
    result = analyzer.BuildLineageGraph(s);
  }
  // Overwrites whatever GeneratedAt the analyzer set with the time the run began.
  result.GeneratedAt = startedAt;
  result.AnalysisStats.AnalysisDuration = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - started);
  logger.Info("Lineage analysis completed",
              {{"nodes", result.TotalNodes},
               {"edges", result.TotalEdges},
               {"cross_provider", result.CrossProvider},
               {"duration", base::FormatDuration(result.AnalysisStats.AnalysisDuration)}});

  // With --output the state is neither locked nor written, and `loaded` is simply dropped.
  if (!outputPath.empty()) return outputLineageResults(result, outputPath, out);
  // The analysis is done with the document: the store may take it.
  return storeLineageResultsInState(**manager, std::move(result), out, std::move(*loaded));
}

base::Error outputLineageResults(const LineageAnalysisResult& result, const std::string& path,
                                 std::ostream& out) {
  auto doc = base::EncodeJSON(result);
  // No critical path is written as null, not as an empty list.
  if (result.CriticalPaths.empty()) doc["critical_paths"] = nullptr;
  if (auto err = writeScanResultFile(path, base::WriteJSON(doc, 2))) {
    return base::Error::Wrap(err, "failed to write lineage results");
  }
  out << "Lineage analysis results written to " << path << "\n" << std::flush;
  return {};
}

base::Error storeLineageResultsInState(StateManager& manager, LineageAnalysisResult result,
                                       std::ostream& out, std::optional<state::State> loaded) {
  // Copied before `result` is consumed by ToStoredGraph, since the confirmation below still needs
  // them.
  const auto totalNodes = result.TotalNodes;
  const auto totalEdges = result.TotalEdges;
  const bool crossProvider = result.CrossProvider;
  state::LineageGraph graph = ToStoredGraph(std::move(result));
  // "scan lineage" is the operation named in the lock. `loaded` lets the save reuse the scan's
  // document when the state file holds the same bytes as at load time; otherwise the state is
  // reloaded under the lock.
  QUODRA_RETURN_IF_ERROR(storeEnrichment(base::Context::Background(), manager, "scan lineage",
                                         kLineageMappedFlag, [&](state::StateEnrichment& e) {
                                           e.LineageGraph = std::move(graph);
                                         },
                                         std::move(loaded)));
  // Printed only after the store and lock release succeeded; fmt prints the bool as "true" or
  // "false", for example "Nodes: 12, Edges: 9, Cross-provider: true".
  out << "Lineage analysis results stored in state file\n"
      << fmt::format("Nodes: {}, Edges: {}, Cross-provider: {}\n", totalNodes, totalEdges,
                     crossProvider)
      << std::flush;
  return {};
}

}  // namespace quodra::cli::commands
