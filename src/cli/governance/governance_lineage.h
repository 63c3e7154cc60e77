// The lineage report and what it asks of the lineage graph: which node a
// name means, what a node reads from (upstream) and what reads from it
// (downstream), directly and through other nodes, and the two file forms of
// the graph it writes (DOT for Graphviz, and the export document).
//
// Edges carry a direction: an "upstream" edge says its source depends on
// its target, a "downstream" edge that its source flows into its target.
// Edges with any other direction relate nothing here.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "cli/enterprise/compliance_facts.h"
#include "log/run_log.h"
#include "state/enrichment.h"

namespace quodra::cli::governance {

// Where the graph a report reads comes from.
enum class LineageOrigin {
  kStored,    // the graph `scan lineage` stored in the state
  kComputed,  // computed from the stored state's resources for this run only
  kNone,      // no state is stored
};

struct LineageSource {
  state::LineageGraph graph;
  LineageOrigin origin = LineageOrigin::kNone;
};

// The stored graph of `facts`' state, else one computed from its resources
// (not stored), else none. `logger` (may be null) receives the analyzer's
// warnings.
LineageSource LoadLineageSource(const enterprise::ComplianceFacts& facts, log::RunLogger* logger);

// The line saying where a graph that is not the stored one comes from;
// prints nothing for a stored graph.
void printLineageOrigin(std::ostream& out, LineageOrigin origin);

// One node reached from the node asked about.
struct LineageHop {
  std::string id;
  std::string via;    // the node it was reached through; empty when direct
  std::string label;  // the label (else the type) of the edge that reached it
};

// The graph's edges indexed by node, both ways. Holds pointers into the
// graph, which must outlive it.
class LineageIndex {
 public:
  explicit LineageIndex(const state::LineageGraph& graph);

  // The id of the node `name` means: a node's id, else the name of exactly
  // one node. Errors name it: "resource 'X' is not in the lineage graph",
  // or, when several nodes carry that name, lists their ids.
  base::Result<std::string> Resolve(const std::string& name) const;

  // What `id` reads from, and what reads from it: the direct hops in edge
  // order, then the indirect ones breadth first; each node once, never `id`.
  std::vector<LineageHop> Upstream(const std::string& id) const;
  std::vector<LineageHop> Downstream(const std::string& id) const;

  // The node of `id`; null when the graph has no node of that id (an edge
  // may point at one it does not hold).
  const state::LineageNode* Node(const std::string& id) const;

 private:
  using Adjacency = std::map<std::string, std::vector<std::pair<std::string, const state::LineageEdge*>>>;
  std::vector<LineageHop> Walk(const Adjacency& adjacency, const std::string& id) const;

  const state::LineageGraph& graph_;
  std::map<std::string, const state::LineageNode*> nodes_;
  Adjacency up_, down_;
};

// The graph in the DOT language: one statement per node, labelled with its
// name and type, and one per edge, labelled with the edge's label.
std::string LineageGraphDOT(const state::LineageGraph& graph);

// The export document: "edges" (from, to, type), "nodes" (classification,
// id, type; the classification "PII" when the stored PII scan has findings
// for the node's table, else empty) and "timestamp" (`now` in RFC 3339 with
// its fraction of a second), two-space indented, no final line break.
std::string LineageExportJSON(const state::LineageGraph& graph, const enterprise::ComplianceFacts& facts,
                              const base::Time& now);

// The stored PII findings of node `node`'s table, in finding order.
std::vector<const enterprise::PIIFinding*> FindingsOf(const enterprise::ComplianceFacts& facts,
                                                      const state::LineageNode& node);

// lineage: --trace, --graph, --upstream, --downstream, --impact and
// --export over `lineage`. --graph writes "./data-lineage-graph.FORMAT" for
// the formats json and graphviz and refuses any other; --export json
// writes "lineage-export-YYYYMMDD-HHMMSS.json" (`now`'s local time) and
// refuses any other value. A resource not in the graph, a refused format or
// a file that cannot be written fails the report.
base::Error runGovernanceLineage(log::RunLogger* logger, std::ostream& out,
                                 const enterprise::ComplianceFacts& facts, const LineageSource& lineage,
                                 const base::Time& now, const std::string& trace, const std::string& upstream,
                                 const std::string& downstream, const std::string& impact,
                                 const std::string& exportFormat, const std::string& format, bool graph);

}  // namespace quodra::cli::governance
