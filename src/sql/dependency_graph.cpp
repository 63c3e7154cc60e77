/*
 * Turns processed SQL files into a dependency graph. AddSQLResource records each file as a node
 * keyed "type.name" and indexes its distinct dependencies in both directions. BuildGraph then
 * copies the nodes and the reverse index into a DependencyGraph, rejects cycles, layers the nodes
 * into execution stages, and marks the nodes whose node dependencies are completed as ready. The
 * builder and the graph share the same node objects, so status changes made by BuildGraph show
 * through both. TransitiveDependencies later walks the copied reverse index and caches its answer
 * per id.
 */
#include "sql/dependency_graph.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"

namespace quodra::sql {

namespace {

using base::Error;

bool Contains(std::string_view path, std::string_view part) {
  return path.find(part) != std::string_view::npos;
}

// The checks run in this order, so a path containing both "/tables/" and "/tests/" gets 100. A
// path with none of the listed parts gets 10, and only a path whose sole match is "/tests/" gets
// 0, which places tests last within a stage.
int CalculatePriority(std::string_view path) {
  if (Contains(path, "/tables/")) return 100;
  if (Contains(path, "/views/")) return 50;
  if (Contains(path, "/procedures/") || Contains(path, "/functions/")) return 25;
  if (!Contains(path, "/tests/")) return 10;
  return 0;
}

// Returns the text up to the first underscore, or the whole type when it has none; for every type
// DetermineResourceType returns, this is "sql".
std::string ExtractProvider(std::string_view type) {
  return std::string(type.substr(0, type.find('_')));
}

base::Value Texts(const std::vector<std::string>& texts) {
  base::Value::List list;
  for (const std::string& t : texts) list.emplace_back(t);
  return base::Value(std::move(list));
}

}  // namespace

std::string DetermineResourceType(const ProcessedSQLFile& file) {
  const std::string& path = file.FilePath;
  // test_for outranks the directory, so a file under /views/ with test_for set is a test.
  if (file.Metadata && !file.Metadata->TestFor.empty()) return "sql_test";
  if (Contains(path, "/tables/")) return "sql_object";
  if (Contains(path, "/views/")) return "sql_view";
  if (Contains(path, "/procedures/")) return "sql_procedure";
  if (Contains(path, "/functions/")) return "sql_function";
  if (Contains(path, "/tests/")) return "sql_test";
  if (Contains(path, "/macros/")) return "sql_macro";
  // Reached only when no known directory appears in the path: "view" and "incremental" become
  // views, any other materialization an object.
  if (file.Metadata &&
      (file.Metadata->Materialized == "view" || file.Metadata->Materialized == "incremental")) {
    return "sql_view";
  }
  return "sql_object";
}

const std::vector<std::string>& DependencyGraph::TransitiveDependencies(const std::string& id) {
  // A static empty list lets an unknown id be answered by reference without creating a node.
  static const std::vector<std::string> kNone;
  auto node = Nodes.find(id);
  if (node == Nodes.end()) return kNone;
  std::vector<std::string>& out = node->second->TransitiveDependencies;
  // The cache flag lives in the graph, and BuildGraph's reset clears it. On a miss the node's list
  // is rebuilt from empty.
  if (closureDone_[id]) return out;
  out.clear();
  // Depth-first in the order of the dependents lists: children are pushed
  // in reverse so that the first is taken first.
  std::unordered_set<std::string> visited{id};
  // Pointers into the dependents_ vectors stay valid because the map is not changed during the
  // walk.
  std::vector<const std::string*> stack;
  auto pushChildren = [&](const std::string& from) {
    auto it = dependents_.find(from);
    if (it == dependents_.end()) return;
    for (auto child = it->second.rbegin(); child != it->second.rend(); ++child) {
      stack.push_back(&*child);
    }
  };
  pushChildren(id);
  while (!stack.empty()) {
    const std::string& next = *stack.back();
    stack.pop_back();
    // Seeding visited with id keeps id out of its own closure even when a cycle leads back to it.
    // Example: if a's dependents are [v, w] and v's are [x], w then v are pushed; v is taken, then
    // x, then w, giving [v, x, w].
    if (!visited.insert(next).second) continue;
    out.push_back(next);
    pushChildren(next);
  }
  closureDone_[id] = true;
  return out;
}

Error DependencyGraphBuilder::AddSQLResource(const base::Context&, const ProcessedSQLFile& file) {
  if (!file.Metadata) return Error::New("invalid processed SQL file");
  const SQLFileMetadata& m = *file.Metadata;
  auto node = std::make_shared<DependencyNode>();
  node->ResourceType = DetermineResourceType(file);
  node->ResourceName = m.Name;
  // A second file with the same type and name gets the same id. Its node replaces the first in
  // nodes_, while dependencies_ below keeps accumulating.
  node->ID = node->ResourceType + "." + m.Name;
  node->Provider = ExtractProvider(node->ResourceType);
  // DirectDependencies holds only this file's list, duplicates included, unlike dependencies_[id].
  node->DirectDependencies = file.Dependencies;
  node->FilePath = file.FilePath;
  node->Schema = m.Schema;
  node->Priority = CalculatePriority(file.FilePath);
  node->Parallel = Contains(file.FilePath, "/tests/");
  node->Metadata = {{"materialized", base::Value(m.Materialized)},
                    {"table_type", base::Value(m.TableType)},
                    {"tags", Texts(m.Tags)},
                    {"category", base::Value(m.Category)},
                    {"language", base::Value(m.Language)},
                    {"hash", base::Value(file.Hash)}};
  // schedule is added only when non-empty; the other keys are always present, possibly with empty
  // values.
  if (!m.Schedule.empty()) node->Metadata.emplace("schedule", base::Value(m.Schedule));
  node->Status = "pending";
  node->LastUpdated = base::Time::Now();
  const std::string id = node->ID;
  nodes_[id] = std::move(node);

  std::vector<std::string>& own = dependencies_[id];
  for (const std::string& dep : file.Dependencies) {
    // Because of this skip, BuildGraph's in-degree count and its decrements each see one edge per
    // distinct dependency.
    if (std::find(own.begin(), own.end(), dep) != own.end()) continue;
    // The node's dependencies are distinct, so its id is listed under `dep`
    // exactly when `dep` is among them.
    dependents_[dep].push_back(id);
    own.push_back(dep);
  }
  return {};
}

Error DependencyGraphBuilder::BuildGraph(const base::Context&, DependencyGraph& graph) {
  // Resetting first clears the results and closure cache of any earlier build into the same
  // object.
  graph = DependencyGraph();
  graph.Nodes = nodes_;
  graph.TotalNodes = static_cast<int>(nodes_.size());
  graph.BuildTime = base::Time::Now();
  // Only the reverse index is copied; the node pointers in Nodes are shared with the builder.
  graph.dependents_ = dependents_;

  auto childrenOf = [&](const std::string& id) -> const std::vector<std::string>* {
    auto it = dependents_.find(id);
    return it == dependents_.end() ? nullptr : &it->second;
  };

  // Cycles: a depth-first walk along the dependents from each node not yet
  // walked, in id order, with an explicit stack. A walk stops at the first
  // cycle it closes; the nodes it went through are not walked again, so a
  // cycle is reported once.
  std::unordered_set<std::string> done;
  for (const auto& [start, unused] : nodes_) {
    if (done.count(start)) continue;
    struct Frame {
      const std::string* id;
      std::size_t next = 0;
    };
    // Frames point at keys of nodes_ and at strings inside dependents_, which stay unchanged for
    // the rest of the build. onPath maps each id on the path to its index.
    std::vector<Frame> path{{&start}};
    std::unordered_map<std::string, std::size_t> onPath{{start, 0}};
    bool cycle = false;
    while (!path.empty() && !cycle) {
      Frame& top = path.back();
      const std::vector<std::string>* children = childrenOf(*top.id);
      if (children == nullptr || top.next >= children->size()) {
        done.insert(*top.id);
        onPath.erase(*top.id);
        path.pop_back();
        continue;
      }
      const std::string& child = (*children)[top.next++];
      auto loop = onPath.find(child);
      if (loop != onPath.end()) {
        std::string text;
        // onPath gives the position where the cycle starts. Example: path [a, b] meeting child a
        // yields "a -> b -> a".
        for (std::size_t i = loop->second; i < path.size(); ++i) text += *path[i].id + " -> ";
        graph.CycleDetails.push_back(text + child);
        for (const Frame& f : path) done.insert(*f.id);
        cycle = true;
      } else if (!done.count(child)) {
        onPath.emplace(child, path.size());
        path.push_back(Frame{&child});
      }
    }
  }
  if (!graph.CycleDetails.empty()) {
    graph.HasCycles = true;
    // On this return the graph holds Nodes, HasCycles and CycleDetails but no stages.
    return Error::Format("dependency graph contains cycles: [{}]",
                         base::Join(graph.CycleDetails, " "));
  }

  // Stages: layers by in-degree (the number of a node's distinct
  // dependencies that are nodes).
  std::map<std::string, int> inDegree;
  for (const auto& [id, unused] : nodes_) {
    int degree = 0;
    // Dependencies that name no node are not counted, so they never hold a node back.
    for (const std::string& dep : dependencies_[id]) degree += nodes_.count(dep) ? 1 : 0;
    inDegree[id] = degree;
  }
  std::vector<std::string> frontier;
  for (const auto& [id, degree] : inDegree) {
    if (degree == 0) frontier.push_back(id);
  }
  std::size_t placed = 0;
  // Each round places the whole frontier as one stage. A node joins the next frontier once all its
  // node dependencies are placed.
  while (placed < nodes_.size()) {
    // Nodes remain but none is free; ExecutionPlan may already hold earlier stages.
    if (frontier.empty()) {
      return Error::Wrap(Error::New("circular dependency detected - no nodes with in-degree 0"),
                         "failed to build execution plan");
    }
    ExecutionStage stage;
    stage.StageNumber = static_cast<int>(graph.ExecutionPlan.size());
    // Higher priority comes first, with ties broken by id. Example: a table (100) and a view (50)
    // with no node dependencies both fall in stage 0, the table first.
    std::sort(frontier.begin(), frontier.end(), [&](const std::string& a, const std::string& b) {
      const int pa = nodes_.at(a)->Priority;
      const int pb = nodes_.at(b)->Priority;
      return pa != pb ? pa > pb : a < b;
    });
    std::vector<std::string> next;
    for (const std::string& id : frontier) {
      stage.Nodes.push_back(nodes_.at(id));
      if (const auto* children = childrenOf(id)) {
        for (const std::string& child : *children) {
          auto it = inDegree.find(child);
          // Each child is decremented once per distinct edge, reaching 0 in the round after its
          // last node dependency is placed.
          if (it != inDegree.end() && --it->second == 0) next.push_back(child);
        }
      }
    }
    placed += frontier.size();
    graph.ExecutionPlan.push_back(std::move(stage));
    frontier = std::move(next);
  }
  graph.MaxDepth = static_cast<int>(graph.ExecutionPlan.size());

  for (const auto& [id, node] : nodes_) {
    bool ready = true;
    // Readiness checks only the last added file's dependencies and skips those that are not nodes.
    // A node left with none becomes ready as long as it is pending.
    for (const std::string& dep : node->DirectDependencies) {
      auto other = nodes_.find(dep);
      if (other == nodes_.end()) continue;
      if (other->second->Provider != node->Provider) {
        graph.CrossProviderDeps[node->Provider + "->" + other->second->Provider].push_back(
            id + " depends on " + dep);
      }
      ready = ready && other->second->Status == "completed";
    }
    // Only pending nodes change; a completed node keeps its status.
    if (ready && node->Status == "pending") node->Status = "ready";
    node->Dependents = dependencies_[id];
  }
  return {};
}

}  // namespace quodra::sql
