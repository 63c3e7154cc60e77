// The lineage view of a project's SQL files: nodes and edges taken from the
// dependency graph, cut down to the neighbourhood of one resource when
// asked, and written as a tree, a DOT graph or JSON. Nodes are listed in id
// order and tree groups in type order.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "sql/dependency_graph.h"
#include "sql/processor.h"

namespace quodra::sql {

struct LineageNode {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Provider;
  std::string Schema;
  std::string FilePath;
  std::string Description;
  std::string Materialized;
  std::vector<std::string> Tags;
};

// From a dependency to the node that depends on it; `From` may name
// something that is not a node (a configuration resource).
struct LineageEdge {
  std::string From;
  std::string To;
  std::string Type;          // "depends_on"
  std::string Relationship;  // "transforms", "derives", "tests" or "depends_on"
};

struct LineageGraph {
  std::map<std::string, LineageNode> Nodes;
  std::vector<LineageEdge> Edges;
  std::map<std::string, ProcessedSQLFile> Resources;  // by resource name
};

LineageGraph BuildLineageGraph(const DependencyGraph& graph,
                               const std::vector<ProcessedSQLFile>& files);

// The graph around `target` (an id, a name, or a part of an id in any
// letter case): the target and the nodes up to `depth` edges upstream,
// downstream or both ("upstream", "downstream", "both"; any other direction
// adds nothing), with the edges between them. When nothing matches, logs a
// warning and returns the whole graph.
LineageGraph FilterLineageGraph(const LineageGraph& graph, const std::string& target, int depth,
                                const std::string& direction);

struct LineageOutputOptions {
  bool showSchemas = false;
  base::Time now;  // the run date of the JSON output (its UTC date)
};

// The text in `format` ("tree", "dot" or "json"); any other format is
// "unsupported output format: F".
base::Result<std::string> GenerateLineageOutput(const LineageGraph& graph,
                                                const std::string& format,
                                                const LineageOutputOptions& options);

}  // namespace quodra::sql
