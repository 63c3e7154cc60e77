// The lineage report over the stored (or computed) lineage graph.
#include "cli/governance/governance_lineage.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <nlohmann/json.hpp>

#include <deque>
#include <set>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/commands/lineage_analyzer.h"
#include "cli/governance/governance_records.h"
#include "cli/governance/governance_reports.h"
#include "state/enrichment_json.h"

namespace quodra::cli::governance {

namespace {

// The only Direction values the index follows; edges with any other direction appear in the DOT
// output and the export, but not in walks.
constexpr char kUpstream[] = "upstream";
constexpr char kDownstream[] = "downstream";

// Falls back to the edge's type when the edge has no label.
const std::string& edgeLabel(const state::LineageEdge& e) { return e.Label.empty() ? e.Type : e.Label; }

// "\"text\"" with the DOT language's escapes.
std::string dotQuoted(const std::string& s) {
  // Quote and backslash get a backslash before them, and a newline becomes the two characters \n.
  // For example, a"b becomes "a\"b".
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

void printHops(std::ostream& out, const std::vector<LineageHop>& hops, bool direct) {
  std::size_t printed = 0;
  for (const auto& hop : hops) {
    // Direct hops are the ones with an empty `via` (the start's own neighbours), printed with
    // their edge label; indirect hops are printed with the node they were reached through.
    if (hop.via.empty() != direct) continue;
    if (direct) {
      fmt::print(out, "• {} → {}\n", hop.id, hop.label);
    } else {
      fmt::print(out, "• {} → via {}\n", hop.id, hop.via);
    }
    ++printed;
  }
  if (printed == 0) fmt::print(out, "None in the lineage graph\n");
}

base::Error dependencies(std::ostream& out, const LineageIndex& index, const std::string& resource, bool upstream) {
  if (upstream) {
    fmt::print(out, "⬆️ UPSTREAM DEPENDENCIES: {}\n", resource);
  } else {
    fmt::print(out, "⬇️ DOWNSTREAM DEPENDENCIES: {}\n", resource);
  }
  // The heading is printed before resolving, so a resolve error follows the heading.
  auto id = index.Resolve(resource);
  if (!id.ok()) return id.error();
  // One walk yields both the direct and the indirect hops, which printHops then splits.
  const auto hops = upstream ? index.Upstream(*id) : index.Downstream(*id);
  fmt::print(out, "{}\n", upstream ? "Direct dependencies:" : "Direct consumers:");
  printHops(out, hops, true);
  fmt::print(out, "\n{}\n", upstream ? "Indirect dependencies:" : "Indirect consumers:");
  printHops(out, hops, false);
  return {};
}

void printClassificationFlow(std::ostream& out, const enterprise::ComplianceFacts& facts,
                             const state::LineageNode* node, const std::string& resource) {
  fmt::print(out, "\n🏷️ CLASSIFICATION FLOW\n");
  if (!facts.HasScan()) {
    fmt::print(out, "No PII scan stored: run 'quodra scan pii'\n");
    return;
  }
  // A null node yields no findings, so the resource reports no PII.
  const auto findings = node ? FindingsOf(facts, *node) : std::vector<const enterprise::PIIFinding*>{};
  if (findings.empty()) {
    fmt::print(out, "• {} has no PII findings in the stored scan\n", resource);
    return;
  }
  fmt::print(out, "• {} is classified as: PII\n", resource);
  for (const auto* f : findings) {
    std::string encryption = "❌ not encrypted";
    // An encrypted column shows its encryption type when one is recorded.
    if (f->encrypted()) {
      encryption = f->column.EncryptionType.empty() ? "🔐 encrypted"
                                                    : fmt::format("🔐 encrypted ({})", f->column.EncryptionType);
    }
    fmt::print(out, "• {}: {}, {}\n", f->Name(), f->column.PIIType, encryption);
  }
}

// The traced node with everything upstream of it (farthest first) and
// everything downstream (nearest first), each followed by its edges to the
// others as a tree.
base::Error traceLineage(std::ostream& out, const enterprise::ComplianceFacts& facts,
                         const state::LineageGraph& graph, const LineageIndex& index, const std::string& resource) {
  fmt::print(out, "🔍 TRACING LINEAGE: {}\n", resource);
  auto id = index.Resolve(resource);
  if (!id.ok()) return id.error();
  std::vector<std::string> chain;
  const auto up = index.Upstream(*id);
  // Upstream hops come in breadth-first order (nearest first), so reversing them puts the farthest
  // first. For A → B → C traced at B, the chain is A, B, C.
  for (auto it = up.rbegin(); it != up.rend(); ++it) chain.push_back(it->id);
  chain.push_back(*id);
  for (const auto& hop : index.Downstream(*id)) chain.push_back(hop.id);
  const std::set<std::string> traced(chain.begin(), chain.end());

  fmt::print(out, "\n📊 LINEAGE GRAPH\nSource Systems:\n");
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const bool lastNode = i + 1 == chain.size();
    fmt::print(out, "{}{}\n", lastNode ? "└── " : "├── ", chain[i]);
    std::vector<const state::LineageEdge*> edges;
    // Each node lists only the edges it is the Source of whose Target was also traced, whatever
    // the edge's Direction.
    for (const auto& e : graph.Edges) {
      if (e.Source == chain[i] && traced.count(e.Target) != 0) edges.push_back(&e);
    }
    for (std::size_t j = 0; j < edges.size(); ++j) {
      // Under the last node the vertical bar is replaced by spaces, so the tree closes cleanly.
      fmt::print(out, "{}{}{}: {}\n", lastNode ? "    " : "│   ", j + 1 == edges.size() ? "└── " : "├── ",
                 edgeLabel(*edges[j]), edges[j]->Target);
    }
  }
  printClassificationFlow(out, facts, index.Node(*id), resource);
  return {};
}

base::Error impactOf(std::ostream& out, const LineageIndex& index, const std::string& resource) {
  fmt::print(out, "💥 IMPACT ANALYSIS: {}\n", resource);
  auto id = index.Resolve(resource);
  if (!id.ok()) return id.error();
  // Counts every downstream hop, direct and indirect.
  const auto hops = index.Downstream(*id);
  if (hops.empty()) {
    fmt::print(out, "No downstream nodes: nothing in the lineage graph reads from it\n");
    return {};
  }
  std::map<std::string, std::vector<std::string>> byType;
  for (const auto& hop : hops) {
    const auto* node = index.Node(hop.id);
    // Nodes that are missing or have no type are grouped under the not-recorded label, and the map
    // prints types in sorted order.
    byType[node && !node->Type.empty() ? node->Type : kNotRecorded].push_back(hop.id);
  }
  fmt::print(out, "Downstream nodes a change would affect: {}\n", hops.size());
  for (const auto& [type, ids] : byType) fmt::print(out, "• {}: {} ({})\n", type, ids.size(), base::Join(ids, ", "));
  return {};
}

base::Error writeGraph(std::ostream& out, const state::LineageGraph& graph, const std::string& format) {
  fmt::print(out, "📈 GENERATING LINEAGE GRAPH\n");
  // An empty format is shown as svg. Only json and graphviz produce a file; any other value, svg
  // included, returns an error before anything is written.
  const std::string used = format.empty() ? "svg" : format;
  fmt::print(out, "Format: {}\n", used);
  std::string text;
  if (used == "json") {
    text = base::WriteJSON(state::EncodeJSON(graph), 2) + "\n";
  } else if (used == "graphviz") {
    text = LineageGraphDOT(graph);
  } else {
    return base::Error::Format(
        "unsupported graph format: {} (json and graphviz are written; no renderer is available for other formats)",
        used);
  }
  // Relative to the working directory, with the format name as the extension (for example
  // ./data-lineage-graph.graphviz). It is written with mode 0644 and replaces any earlier file.
  const std::string path = fmt::format("./data-lineage-graph.{}", used);
  fmt::print(out, "Output: {}\n", path);
  if (auto err = base::WriteFileAtomic(path, text, 0644)) return err;
  fmt::print(out, "• {} nodes, {} edges\n", graph.Nodes.size(), graph.Edges.size());
  fmt::print(out, "✅ Graph generated: {}\n", path);
  return {};
}

base::Error exportLineage(std::ostream& out, const enterprise::ComplianceFacts& facts,
                          const state::LineageGraph& graph, const base::Time& now, const std::string& format) {
  fmt::print(out, "📤 EXPORTING LINEAGE: {} format\n", format);
  // Only json is exported; the format is checked after the heading is printed.
  if (format != "json") return base::Error::Format("unsupported export format: {}", format);
  const auto c = base::ToCivil(now);
  // Each time field is zero-padded, giving a name like lineage-export-YYYYMMDD-HHMMSS.json, so
  // exports made in different seconds do not share a file.
  const std::string path = fmt::format("lineage-export-{:04}{:02}{:02}-{:02}{:02}{:02}.{}", c.year, c.month, c.day,
                                       c.hour, c.minute, c.second, format);
  fmt::print(out, "Output: {}\n", path);
  if (auto err = base::WriteFileAtomic(path, LineageExportJSON(graph, facts, now), 0644)) return err;
  fmt::print(out, "✅ Lineage data exported to {}\n", path);
  return {};
}

}  // namespace

// With no state, the source is returned default-constructed. Otherwise a graph stored in the
// state's enrichment is preferred, and if there is none, one is computed from the state's
// resources with default options; the computed graph is not written back.
LineageSource LoadLineageSource(const enterprise::ComplianceFacts& facts, log::RunLogger* logger) {
  LineageSource source;
  if (!facts.state) return source;
  const auto* enrichment = facts.state->GetEnrichment();
  if (enrichment != nullptr && enrichment->LineageGraph) {
    source.graph = *enrichment->LineageGraph;
    source.origin = LineageOrigin::kStored;
    return source;
  }
  commands::LineageAnalyzer analyzer(commands::LineageOptions{}, logger);
  source.graph = commands::ToStoredGraph(analyzer.BuildLineageGraph(*facts.state));
  source.origin = LineageOrigin::kComputed;
  return source;
}

// A stored graph prints nothing; only the computed and missing cases are explained.
void printLineageOrigin(std::ostream& out, LineageOrigin origin) {
  if (origin == LineageOrigin::kComputed) {
    fmt::print(out,
               "No lineage graph stored: computed from the state's resources for this report (not stored); "
               "run 'quodra scan lineage' to store it\n");
  } else if (origin == LineageOrigin::kNone) {
    fmt::print(out, "No lineage graph stored: run 'quodra scan lineage'\n");
  }
}

// nodes_ and the adjacency lists keep pointers into `graph`, so the graph must outlive the index.
// When two nodes share an ID, emplace keeps the first.
LineageIndex::LineageIndex(const state::LineageGraph& graph) : graph_(graph) {
  for (const auto& n : graph.Nodes) nodes_.emplace(n.ID, &n);
  for (const auto& e : graph.Edges) {
    // An "upstream" edge means its Target is upstream of its Source, and a "downstream" edge the
    // reverse. Each edge is entered in both adjacency maps, so either walk can follow it.
    if (e.Direction == kUpstream) {
      up_[e.Source].emplace_back(e.Target, &e);
      down_[e.Target].emplace_back(e.Source, &e);
    } else if (e.Direction == kDownstream) {
      down_[e.Source].emplace_back(e.Target, &e);
      up_[e.Target].emplace_back(e.Source, &e);
    }
  }
}

// An exact ID wins. Otherwise the name must match exactly one node; no match or several matches is
// an error, and the error lists the clashing IDs so the caller can pick one.
base::Result<std::string> LineageIndex::Resolve(const std::string& name) const {
  if (nodes_.count(name) != 0) return name;
  std::vector<std::string> carriers;
  for (const auto& n : graph_.Nodes) {
    if (n.Name == name) carriers.push_back(n.ID);
  }
  if (carriers.empty()) return base::Error::Format("resource '{}' is not in the lineage graph", name);
  if (carriers.size() > 1) {
    return base::Error::Format("resource '{}' names several lineage nodes ({}): name one by its id", name,
                               base::Join(carriers, ", "));
  }
  return carriers.front();
}

// Breadth-first walk over one adjacency map, so nearer nodes come first. Each node is reported
// once, at its first reach; the start is marked seen up front and so is never a hop, and the seen
// set also ends cycles.
std::vector<LineageHop> LineageIndex::Walk(const Adjacency& adjacency, const std::string& id) const {
  std::vector<LineageHop> hops;
  std::set<std::string> seen = {id};
  std::deque<std::string> queue = {id};
  while (!queue.empty()) {
    const std::string from = std::move(queue.front());
    queue.pop_front();
    auto it = adjacency.find(from);
    if (it == adjacency.end()) continue;
    for (const auto& [to, edge] : it->second) {
      if (!seen.insert(to).second) continue;
      // `via` is empty for neighbours of the start and otherwise names the node reached from. For
      // up edges B→A and A→X walked from B, the hops are (A, "", …) and then (X, "A", …).
      hops.push_back({to, from == id ? "" : from, edgeLabel(*edge)});
      queue.push_back(to);
    }
  }
  return hops;
}

std::vector<LineageHop> LineageIndex::Upstream(const std::string& id) const { return Walk(up_, id); }
std::vector<LineageHop> LineageIndex::Downstream(const std::string& id) const { return Walk(down_, id); }

const state::LineageNode* LineageIndex::Node(const std::string& id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second;
}

// Laid out left to right. Each node is labelled "Name (Type)" and each edge carries its label or,
// failing that, its type.
std::string LineageGraphDOT(const state::LineageGraph& graph) {
  std::string text = "digraph lineage {\n  rankdir=LR;\n";
  for (const auto& n : graph.Nodes) {
    text += fmt::format("  {} [label={}];\n", dotQuoted(n.ID), dotQuoted(n.Name + " (" + n.Type + ")"));
  }
  for (const auto& e : graph.Edges) {
    text += fmt::format("  {} -> {} [label={}];\n", dotQuoted(e.Source), dotQuoted(e.Target), dotQuoted(edgeLabel(e)));
  }
  return text + "}\n";
}

// A finding belongs to a node when its table name equals the node's Name; providers are compared
// only when both are non-empty.
std::vector<const enterprise::PIIFinding*> FindingsOf(const enterprise::ComplianceFacts& facts,
                                                      const state::LineageNode& node) {
  std::vector<const enterprise::PIIFinding*> out;
  for (const auto& f : facts.findings) {
    if (f.column.TableName != node.Name) continue;
    if (!f.column.Provider.empty() && !node.Provider.empty() && f.column.Provider != node.Provider) continue;
    out.push_back(&f);
  }
  return out;
}

std::string LineageExportJSON(const state::LineageGraph& graph, const enterprise::ComplianceFacts& facts,
                              const base::Time& now) {
  // ordered_json keeps insertion order, so the output is edges, nodes and then timestamp. An empty
  // graph still writes both arrays.
  nlohmann::ordered_json doc;
  doc["edges"] = nlohmann::ordered_json::array();
  for (const auto& e : graph.Edges) {
    nlohmann::ordered_json edge;
    edge["from"] = e.Source;
    edge["to"] = e.Target;
    edge["type"] = e.Type;
    doc["edges"].push_back(std::move(edge));
  }
  doc["nodes"] = nlohmann::ordered_json::array();
  for (const auto& n : graph.Nodes) {
    nlohmann::ordered_json node;
    // A node with no findings gets an empty classification, and a node with any finding gets
    // "PII".
    node["classification"] = FindingsOf(facts, n).empty() ? "" : "PII";
    node["id"] = n.ID;
    node["type"] = n.Type;
    doc["nodes"].push_back(std::move(node));
  }
  doc["timestamp"] = base::FormatRFC3339Nano(now);
  return base::WriteJSON(doc, 2);
}

base::Error runGovernanceLineage(log::RunLogger* /*logger*/, std::ostream& out,
                                 const enterprise::ComplianceFacts& facts, const LineageSource& lineage,
                                 const base::Time& now, const std::string& trace, const std::string& upstream,
                                 const std::string& downstream, const std::string& impact,
                                 const std::string& exportFormat, const std::string& format, bool graph) {
  printReportTitle(out, "🌐 QUODRA DATA LINEAGE", 21);
  // With no option given, only the title is printed.
  if ((trace + upstream + downstream + impact + exportFormat).empty() && !graph) return {};
  printLineageOrigin(out, lineage.origin);
  // The origin is none only when no state was loaded, since LoadLineageSource computes a graph
  // whenever a state exists.
  if (lineage.origin == LineageOrigin::kNone) return base::Error::New("no lineage graph: no state is stored");
  const LineageIndex index(lineage.graph);
  // Actions run in a fixed order (trace, graph, upstream, downstream, impact, export), and the
  // first error stops the rest.
  if (!trace.empty()) {
    if (auto err = traceLineage(out, facts, lineage.graph, index, trace)) return err;
  }
  if (graph) {
    if (auto err = writeGraph(out, lineage.graph, format)) return err;
  }
  if (!upstream.empty()) {
    if (auto err = dependencies(out, index, upstream, true)) return err;
  }
  if (!downstream.empty()) {
    if (auto err = dependencies(out, index, downstream, false)) return err;
  }
  if (!impact.empty()) {
    if (auto err = impactOf(out, index, impact)) return err;
  }
  if (!exportFormat.empty()) return exportLineage(out, facts, lineage.graph, now, exportFormat);
  return {};
}

}  // namespace quodra::cli::governance
