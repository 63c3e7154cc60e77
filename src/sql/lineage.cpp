/*
 * Builds a lineage graph from a dependency graph and the processed SQL files, narrows it to one
 * resource's neighbourhood, and renders it as a text tree, Graphviz DOT or JSON. BuildLineageGraph
 * creates one node per dependency-graph node. It joins file metadata by resource name and adds an
 * edge from each direct dependency to its dependent, labelled by the kinds of both ends.
 * FilterLineageGraph finds a target and walks the edges breadth-first, upstream, downstream or
 * both, keeping only edges between the nodes it reached. GenerateLineageOutput picks the renderer
 * by format name; the renderers read the graph and never change it.
 */
#include "sql/lineage.h"

#include <fmt/format.h>

#include <deque>
#include <nlohmann/json.hpp>
#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "log/logger.h"

namespace quodra::sql {

namespace {

using base::Error;

// Unknown types map to an empty kind, which gets the plain box style in DOT and a "depends_on"
// relationship unless the target is a test.
std::string_view KindOf(std::string_view type) {
  if (type == "sql_object") return "table";
  if (type == "sql_view") return "view";
  if (type == "sql_procedure") return "procedure";
  if (type == "sql_function") return "function";
  if (type == "sql_test") return "test";
  return "";
}

std::string ResourceName(const ProcessedSQLFile& file) {
  if (file.Metadata && !file.Metadata->Name.empty()) return file.Metadata->Name;
  std::string base = file.FileName;
  // Only the last extension is stripped: "orders.sql" becomes "orders", "a.b.sql" becomes "a.b",
  // and a name with no dot is kept whole.
  const std::size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  return base;
}

std::string Relationship(const LineageNode* from, const LineageNode* to) {
  // A dependency that is not itself a node in the graph arrives here as null.
  if (from == nullptr || to == nullptr) return "transforms";
  const std::string_view a = KindOf(from->Type);
  const std::string_view b = KindOf(to->Type);
  // The order of the checks decides overlaps: a view feeding a test is "tests", but a view feeding
  // a view is "derives" before the test check is reached.
  if (a == "table" && b == "view") return "transforms";
  if (a == "view" && b == "view") return "derives";
  if (b == "test") return "tests";
  return "depends_on";
}

// A DOT string's content: quotes and backslashes escaped.
std::string DotEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string Label(const LineageNode& n, const LineageOutputOptions& o) {
  if (o.showSchemas && !n.Schema.empty()) return n.Schema + "." + n.Name;
  return n.Name;
}

std::string TreeOutput(const LineageGraph& g, const LineageOutputOptions& o) {
  std::string out = "📊 SQL Resource Lineage\n" + std::string(30, '=') + "\n\n";
  out += fmt::format("Total resources: {}\n", g.Nodes.size());
  out += fmt::format("Dependencies: {}\n\n", g.Edges.size());
  std::map<std::string, std::vector<const LineageNode*>> groups;
  // std::map orders the groups alphabetically by raw type, and the nodes within a group follow the
  // node map's key order.
  for (const auto& [id, node] : g.Nodes) groups[node.Type].push_back(&node);
  std::map<std::string, std::vector<const LineageNode*>> upstream;
  std::map<std::string, std::vector<const LineageNode*>> downstream;
  for (const LineageEdge& e : g.Edges) {
    auto from = g.Nodes.find(e.From);
    auto to = g.Nodes.find(e.To);
    // Edges whose endpoint is not a node are left out of the Dependencies and Used by lists.
    if (from == g.Nodes.end() || to == g.Nodes.end()) continue;
    upstream[e.To].push_back(&from->second);
    downstream[e.From].push_back(&to->second);
  }
  for (const auto& [type, nodes] : groups) {
    std::string title = type;
    // Only the first character is raised, so "sql_view" is titled "Sql_view".
    if (!title.empty()) title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
    out += fmt::format("🔹 {} ({}):\n", title, nodes.size());
    for (const LineageNode* n : nodes) {
      out += "  • " + n->Name;
      if (o.showSchemas && !n->Schema.empty()) out += " [" + n->Schema + "]";
      if (!n->Description.empty()) out += " - " + n->Description;
      out += "\n";
      if (auto it = upstream.find(n->ID); it != upstream.end()) {
        out += "    Dependencies:\n";
        for (const LineageNode* d : it->second) out += "      ← " + d->Name + "\n";
      }
      if (auto it = downstream.find(n->ID); it != downstream.end()) {
        out += "    Used by:\n";
        for (const LineageNode* d : it->second) out += "      → " + d->Name + "\n";
      }
    }
    out += "\n";
  }
  return out;
}

std::string DotOutput(const LineageGraph& g, const LineageOutputOptions& o) {
  std::string out = "digraph sql_lineage {\n  rankdir=LR;\n  node [shape=box, style=rounded];\n\n";
  for (const auto& [id, n] : g.Nodes) {
    const std::string_view kind = KindOf(n.Type);
    std::string_view style = "shape=box";
    if (kind == "table") style = R"(shape=box, style="rounded,filled", fillcolor=lightblue)";
    if (kind == "view") style = R"(shape=ellipse, style="rounded,filled", fillcolor=lightgreen)";
    if (kind == "procedure") style = R"(shape=diamond, style="rounded,filled", fillcolor=lightyellow)";
    if (kind == "function") style = R"(shape=hexagon, style="rounded,filled", fillcolor=lightpink)";
    if (kind == "test") style = R"(shape=octagon, style="rounded,filled", fillcolor=lightgray)";
    // Identifiers and labels are escaped because they are written inside DOT double quotes.
    out += fmt::format("  \"{}\" [label=\"{}\", {}];\n", DotEscape(id), DotEscape(Label(n, o)),
                       style);
  }
  out += "\n";
  for (const LineageEdge& e : g.Edges) {
    out += fmt::format("  \"{}\" -> \"{}\" [{}];\n", DotEscape(e.From), DotEscape(e.To),
                       e.Relationship == "tests" ? "color=gray, style=dashed" : "color=black");
  }
  out += "}\n";
  return out;
}

std::string JSONOutput(const LineageGraph& g, const LineageOutputOptions& o) {
  // ordered_json keeps the keys in insertion order, so id, name, type and provider always lead
  // each node; empty optional fields are left out.
  nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
  for (const auto& [id, n] : g.Nodes) {
    nlohmann::ordered_json j;
    j["id"] = n.ID;
    j["name"] = n.Name;
    j["type"] = n.Type;
    j["provider"] = n.Provider;
    if (!n.Schema.empty()) j["schema"] = n.Schema;
    if (!n.Description.empty()) j["description"] = n.Description;
    if (!n.FilePath.empty()) j["file_path"] = n.FilePath;
    if (!n.Materialized.empty()) j["materialized"] = n.Materialized;
    if (!n.Tags.empty()) j["tags"] = n.Tags;
    nodes.push_back(std::move(j));
  }
  nlohmann::ordered_json edges = nlohmann::ordered_json::array();
  for (const LineageEdge& e : g.Edges) {
    nlohmann::ordered_json j;
    j["from"] = e.From;
    j["to"] = e.To;
    j["type"] = e.Type;
    j["relationship"] = e.Relationship;
    edges.push_back(std::move(j));
  }
  // Only the UTC calendar date of options.now is written, e.g. "2024-03-09" with zero padding,
  // with no time of day.
  const base::CivilTime day = base::ToCivil(o.now.UTC());
  std::string out = "{\n";
  out += "  \"nodes\": " + base::WriteJSON(nodes) + ",\n";
  out += "  \"edges\": " + base::WriteJSON(edges) + ",\n";
  out += "  \"meta\": {\n";
  out += fmt::format("    \"generated_at\": \"{:04d}-{:02d}-{:02d}\",\n", day.year, day.month,
                     day.day);
  out += fmt::format("    \"node_count\": {},\n", g.Nodes.size());
  out += fmt::format("    \"edge_count\": {}\n", g.Edges.size());
  out += "  }\n}\n";
  return out;
}

// Breadth-first from `start` along `next`, each node at its smallest depth,
// not beyond `maxDepth` edges; adds the nodes reached to `selected`.
void Walk(const std::string& start, int maxDepth,
          const std::map<std::string, std::vector<std::string>>& next,
          std::set<std::string>& selected) {
  // The depth map doubles as the visited set, so a node reached by two paths keeps the depth of
  // the first, which in breadth-first order is the shorter path.
  std::map<std::string, int> depth{{start, 0}};
  std::deque<std::string> queue{start};
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    const int d = depth.at(id);
    // Nodes at maxDepth are kept but not expanded; with a maxDepth of 1 only direct neighbours are
    // added, and 0 or less adds nothing.
    if (d >= maxDepth) continue;
    auto it = next.find(id);
    if (it == next.end()) continue;
    for (const std::string& n : it->second) {
      if (depth.emplace(n, d + 1).second) {
        selected.insert(n);
        queue.push_back(n);
      }
    }
  }
}

}  // namespace

LineageGraph BuildLineageGraph(const DependencyGraph& graph,
                               const std::vector<ProcessedSQLFile>& files) {
  LineageGraph g;
  // insert_or_assign lets a later file with the same resource name replace an earlier one.
  for (const ProcessedSQLFile& f : files) g.Resources.insert_or_assign(ResourceName(f), f);
  for (const auto& [id, node] : graph.Nodes) {
    LineageNode n;
    n.ID = node->ID;
    n.Name = node->ResourceName;
    n.Type = node->ResourceType;
    n.Provider = node->Provider;
    n.Schema = node->Schema;
    n.FilePath = node->FilePath;
    // Metadata is joined on the node's resource name, the same key ResourceName gives each file.
    auto file = g.Resources.find(n.Name);
    if (file != g.Resources.end() && file->second.Metadata) {
      const SQLFileMetadata& m = *file->second.Metadata;
      n.Description = m.Description;
      n.Tags = m.Tags;
      if (!m.Materialized.empty()) n.Materialized = m.Materialized;
    }
    g.Nodes.emplace(id, std::move(n));
  }
  // Edges are built in a second pass so that g.Nodes.at(id) and the lookup of the dependency find
  // every node already emplaced.
  for (const auto& [id, node] : graph.Nodes) {
    for (const std::string& dep : node->DirectDependencies) {
      auto from = g.Nodes.find(dep);
      const LineageNode* fromNode = from == g.Nodes.end() ? nullptr : &from->second;
      g.Edges.push_back(
          LineageEdge{dep, id, "depends_on", Relationship(fromNode, &g.Nodes.at(id))});
    }
  }
  return g;
}

LineageGraph FilterLineageGraph(const LineageGraph& graph, const std::string& target, int depth,
                                const std::string& direction) {
  const std::string lowered = base::ToLowerASCII(target);
  const LineageNode* found = nullptr;
  for (const auto& [id, n] : graph.Nodes) {
    // The first node in key order wins among an exact ID, an exact name, or an ID containing the
    // target case-insensitively.
    if (id == target || n.Name == target ||
        base::ToLowerASCII(id).find(lowered) != std::string::npos) {
      found = &n;
      break;
    }
  }
  if (found == nullptr) {
    log::Warn("Target resource not found", "resource", target);
    // An unknown target returns the whole graph unchanged, with only a warning logged.
    return graph;
  }
  std::map<std::string, std::vector<std::string>> up;
  std::map<std::string, std::vector<std::string>> down;
  for (const LineageEdge& e : graph.Edges) {
    // Edges with an endpoint outside the graph are not walked.
    if (!graph.Nodes.count(e.From) || !graph.Nodes.count(e.To)) continue;
    up[e.To].push_back(e.From);
    down[e.From].push_back(e.To);
  }
  std::set<std::string> selected{found->ID};
  // A direction other than "upstream", "downstream" or "both" runs no walk, leaving only the
  // target node.
  if (direction == "upstream" || direction == "both") Walk(found->ID, depth, up, selected);
  if (direction == "downstream" || direction == "both") Walk(found->ID, depth, down, selected);

  LineageGraph out;
  // Resources are copied whole, including those of nodes that were not selected.
  out.Resources = graph.Resources;
  for (const std::string& id : selected) out.Nodes.emplace(id, graph.Nodes.at(id));
  for (const LineageEdge& e : graph.Edges) {
    if (selected.count(e.From) && selected.count(e.To)) out.Edges.push_back(e);
  }
  return out;
}

base::Result<std::string> GenerateLineageOutput(const LineageGraph& graph,
                                                const std::string& format,
                                                const LineageOutputOptions& options) {
  if (format == "tree") return TreeOutput(graph, options);
  if (format == "dot") return DotOutput(graph, options);
  if (format == "json") return JSONOutput(graph, options);
  // Any other format name, including a different letter case, is an error.
  return Error::Format("unsupported output format: {}", format);
}

}  // namespace quodra::sql
