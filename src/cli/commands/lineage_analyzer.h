// The lineage analysis behind `scan lineage`: a graph of the tables, views,
// topics and pipeline resources a stored state records, with edges read from
// their attributes, a category per node, cycle detection, critical paths,
// depth and optional grid positions. Pure computation over a loaded state:
// no file, provider or database is touched.
//
// Graph searches run over an index of the edges built once (vertex numbers
// in byte order of the ids, adjacency sorted by target), without recursion,
// so long chains cost linear time and no stack. The longest path from a
// source is exact and linear wherever the part of the graph it reaches has
// no cycle; only where it reaches a cycle is the (exponential) search over
// simple paths bounded by kPathSearchBudget expansions, with one Warn record.
// Ties are broken by taking edges in byte order of their targets, so the
// same state always gives the same output.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "state/enrichment.h"

namespace quodra::log {
class RunLogger;
}

namespace quodra::state {
struct State;
struct ResourceState;
}  // namespace quodra::state

namespace quodra::cli::commands {

using Strings = std::vector<std::string>;

// Counters filled while the graph is analysed (not stored in the state).
struct LineageStats {
  std::int64_t SourceNodes = 0;
  std::int64_t TransformNodes = 0;
  std::int64_t SinkNodes = 0;
  std::map<std::string, std::int64_t> ProviderCounts;  // selected resources per provider
  std::map<std::string, std::int64_t> ResourceCounts;  // selected resources per type
  Strings OrphanedNodes;                               // ids, in byte order
  Strings CyclicEdges;                                 // edge ids, in the order found
  std::int64_t MaxPathLength = 0;
  std::chrono::nanoseconds AnalysisDuration{0};
};

// What the output file holds. Nodes and edges have the same fields as the
// state's records, so the state's types serve for both.
struct LineageAnalysisResult {
  std::vector<state::LineageNode> Nodes;  // by name, then id
  std::vector<state::LineageEdge> Edges;  // by source, then target
  bool CrossProvider = false;
  std::int64_t Depth = 0;
  std::int64_t TotalNodes = 0;
  std::int64_t TotalEdges = 0;
  base::Time GeneratedAt;
  std::vector<Strings> CriticalPaths;  // JSON null when empty
  LineageStats AnalysisStats;
};

struct LineageOptions {
  bool IncludeViews = true;
  bool IncludeETL = true;
  std::int64_t MaxDepth = 10;  // kept with the analysis; no search is bounded by it
  bool DetectCycles = true;
  bool GeneratePositions = false;
};

// The id of a resource's node: provider, node type and name joined by dots.
std::string generateNodeID(const state::ResourceState& resource);
// Whether `word` (any case) is one of the SQL words a query's table position
// can hold instead of a table name.
bool isKeyword(std::string_view word);

// One analysis; made for a run and used once. `logger` (may be null)
// receives the Warn record of a bounded path search.
class LineageAnalyzer {
 public:
  // Expansions of the path search from one source that reaches a cycle.
  static constexpr std::int64_t kPathSearchBudget = 200000;

  LineageAnalyzer(LineageOptions options, log::RunLogger* logger);
  ~LineageAnalyzer();
  LineageAnalyzer(const LineageAnalyzer&) = delete;
  LineageAnalyzer& operator=(const LineageAnalyzer&) = delete;

  // The whole analysis: the steps below, in their order. Never fails.
  LineageAnalysisResult BuildLineageGraph(const state::State& state);

  // The steps, public so that each can be measured on its own; each expects
  // the ones before it to have run, once, on the same state.
  void AddNodes(const state::State& state);
  void AddEdges(const state::State& state);
  void categorizeNodes();
  void detectCyclicDependencies();
  void findCriticalPaths();
  void calculateStatistics();
  std::int64_t calculateMaxDepth();
  void generatePositions();
  // Fills the result's lists, totals and statistics from the analysis.
  LineageAnalysisResult TakeResult(std::int64_t depth);

 private:
  struct Graph;  // the edge index; built by categorizeNodes

  bool shouldIncludeResource(const state::ResourceState& resource) const;
  void analyzeResourceRelationships(const state::ResourceState& resource,
                                    const std::string& sourceID);
  void analyzeDatabaseTableRelationships(const state::ResourceState& resource,
                                         const std::string& sourceID);
  void analyzeDatabaseViewRelationships(const state::ResourceState& resource,
                                        const std::string& sourceID);
  void analyzeDBTModelRelationships(const state::ResourceState& resource,
                                    const std::string& sourceID);
  void analyzeAirbyteConnectionRelationships(const state::ResourceState& resource,
                                             const std::string& sourceID);
  void analyzeTopicNamingPatterns(const state::ResourceState& resource,
                                  const std::string& sourceID);
  // The id a view's dependency on `target` points at: the node of the one
  // selected resource of `provider` that `target` names, else `target`.
  std::string resolveViewTarget(const std::string& provider, const std::string& target);

  LineageOptions options_;
  log::RunLogger* logger_;
  struct Records;  // the nodes and edges by id
  std::unique_ptr<Records> records_;
  LineageStats stats_;
  std::vector<Strings> criticalPaths_;
  std::unique_ptr<Graph> graph_;
};

// The analysis as the state stores it: the graph without the run's statistics.
state::LineageGraph ToStoredGraph(LineageAnalysisResult result);

}  // namespace quodra::cli::commands
