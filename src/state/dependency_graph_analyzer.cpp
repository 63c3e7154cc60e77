#include "state/dependency_graph_analyzer.h"

#include <string_view>
#include <unordered_map>

#include "base/json_fields.h"

namespace quodra::state {

QUODRA_JSON_FIELDS(ImpactedResource, Always("resource_id", &T::ResourceID),
                   Always("impact_type", &T::ImpactType), Always("depth", &T::Depth));
QUODRA_JSON_FIELDS(ImpactAnalysis, Always("resource_id", &T::ResourceID),
                   Always("change_type", &T::ChangeType),
                   Always("analysis_time", &T::AnalysisTime),
                   Always("direct_impacts", &T::DirectImpacts),
                   Always("indirect_impacts", &T::IndirectImpacts),
                   Always("critical_impacts", &T::CriticalImpacts));
QUODRA_JSON_FIELDS(ChainLevel, Always("level", &T::Level), Always("resources", &T::Resources));
QUODRA_JSON_FIELDS(DependencyChain, Always("resource_id", &T::ResourceID),
                   Always("levels", &T::Levels), Always("total_depth", &T::TotalDepth),
                   Always("generated_at", &T::GeneratedAt),
                   OmitEmpty("truncated", &T::Truncated));

namespace {

template <typename T>
std::string Encode(const T& v, int indent) {
  base::JsonStream stream(indent);
  base::StreamJSON(stream, v);
  return stream.Take();
}

// The graph's adjacency over interned ids: every node id first (in node
// order), then every edge's ends; an edge's `to` appended to its `from`'s
// list in edge order.
class Adjacency {
 public:
  explicit Adjacency(const ResourceGraph& graph) {
    index_.reserve(graph.Nodes.size() + 1);
    for (const auto& node : graph.Nodes) Intern(node.ID);
    for (const auto& edge : graph.Edges) {
      const std::size_t from = Intern(edge.From);
      const std::size_t to = Intern(edge.To);
      targets_[from].push_back(to);
    }
  }

  std::size_t Intern(const std::string& id) {
    auto [it, added] = index_.try_emplace(id, ids_.size());
    if (added) {
      ids_.push_back(&it->first);
      targets_.emplace_back();
    }
    return it->second;
  }
  std::size_t size() const { return ids_.size(); }
  const std::string& id(std::size_t i) const { return *ids_[i]; }
  const std::vector<std::size_t>& targets(std::size_t i) const { return targets_[i]; }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<const std::string*> ids_;  // into index_'s keys, which never move
  std::vector<std::vector<std::size_t>> targets_;
};

const char* ImpactType(std::int64_t depth) {
  if (depth == 0) return "direct";
  if (depth <= 2) return "indirect";
  return "cascading";
}

// Depth first from `start`, each resource expanded once; every edge out of
// an expanded resource gives an entry, appended before its target is
// walked.
void FindImpactedResources(Adjacency& adj, std::size_t start, ImpactAnalysis& out) {
  struct Frame {
    std::size_t node;
    std::int64_t depth;
    std::size_t next = 0;
  };
  std::vector<char> visited(adj.size(), 0);
  std::vector<Frame> stack;
  visited[start] = 1;
  stack.push_back({start, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    const auto& targets = adj.targets(f.node);
    if (f.next == targets.size()) {
      stack.pop_back();
      continue;
    }
    const std::size_t t = targets[f.next++];
    const std::int64_t depth = f.depth;
    auto& list = depth == 0 ? out.DirectImpacts : out.IndirectImpacts;
    list.push_back({adj.id(t), ImpactType(depth), depth + 1});
    if (!visited[t]) {
      visited[t] = 1;
      stack.push_back({t, depth + 1});  // `f` is not used after this
    }
  }
}

// Every path from `start` that repeats no resource, each resource listed at
// its path's length, in depth-first order, up to kMaxChainEntries entries.
void BuildDependencyChain(Adjacency& adj, std::size_t start, DependencyChain& out) {
  struct Frame {
    std::size_t node;
    std::size_t next = 0;
  };
  std::vector<char> onPath(adj.size(), 0);
  std::vector<Frame> stack;
  std::size_t entries = 0;
  // Lists `node` at the level of the current stack depth and makes it the
  // path's end; false once the chain is full.
  auto enter = [&](std::size_t node) {
    if (onPath[node]) return true;
    if (entries == kMaxChainEntries) {
      out.Truncated = true;
      return false;
    }
    const std::size_t level = stack.size();
    while (out.Levels.size() <= level) {
      out.Levels.push_back({static_cast<std::int64_t>(out.Levels.size()), {}});
    }
    out.Levels[level].Resources.push_back(adj.id(node));
    ++entries;
    if (static_cast<std::int64_t>(level) > out.TotalDepth) {
      out.TotalDepth = static_cast<std::int64_t>(level);
    }
    onPath[node] = 1;
    stack.push_back({node});
    return true;
  };
  if (!enter(start)) return;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const auto& targets = adj.targets(f.node);
    if (f.next == targets.size()) {
      onPath[f.node] = 0;
      stack.pop_back();
      continue;
    }
    if (!enter(targets[f.next++])) return;
  }
}

}  // namespace

std::string EncodeImpactAnalysis(const ImpactAnalysis& analysis, int indent) {
  return Encode(analysis, indent);
}
std::string EncodeDependencyChain(const DependencyChain& chain, int indent) {
  return Encode(chain, indent);
}

DependencyGraphAnalyzer NewDependencyGraphAnalyzer(EnhancedBackend* backend) {
  return DependencyGraphAnalyzer(backend);
}

base::Result<ImpactAnalysis> DependencyGraphAnalyzer::GetImpactAnalysis(
    const base::Context& ctx, const std::string& resourceID,
    const std::string& changeType) const {
  ImpactAnalysis out;
  out.ResourceID = resourceID;
  out.ChangeType = changeType;
  out.AnalysisTime = base::Time::Now();
  if (backend_ == nullptr) return out;
  auto graph = backend_->GetResourceGraph(ctx);
  if (!graph.ok()) return base::Error::Wrap(graph.error(), "failed to get resource graph");
  Adjacency adj(*graph);
  const std::size_t start = adj.Intern(resourceID);
  FindImpactedResources(adj, start, out);
  if (changeType == "delete" || changeType == "destroy" || changeType == "major_update") {
    out.CriticalImpacts = out.DirectImpacts;
  }
  return out;
}

base::Result<DependencyChain> DependencyGraphAnalyzer::GetDependencyChain(
    const base::Context& ctx, const std::string& resourceID) const {
  DependencyChain out;
  out.ResourceID = resourceID;
  out.GeneratedAt = base::Time::Now();
  if (backend_ == nullptr) return out;
  auto graph = backend_->GetResourceGraph(ctx);
  if (!graph.ok()) return base::Error::Wrap(graph.error(), "failed to get resource graph");
  Adjacency adj(*graph);
  const std::size_t start = adj.Intern(resourceID);
  BuildDependencyChain(adj, start, out);
  return out;
}

}  // namespace quodra::state
