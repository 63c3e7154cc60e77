#include "state/dependency_graph_analyzer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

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
// order), then every edge's ends; the targets of a resource in edge order.
// Ids are views of the graph's strings (the graph outlives the adjacency),
// found through an open-addressing table of positions, and the targets lie
// in one array sliced per resource, so a large graph costs a few flat
// arrays rather than a node and a list per resource.
//
// Ids are interned as a pipeline: an id's slot is asked of the memory
// kAhead ids before the slot is read, and the id the slot holds kAhead ids
// before it is compared. In a graph larger than the caches these misses
// overlap instead of following one another.
class Adjacency {
 public:
  explicit Adjacency(const ResourceGraph& graph) {
    std::size_t slots = 16;
    while (slots < 2 * (graph.Nodes.size() + 1)) slots *= 2;
    slots_.assign(slots, kEmpty);
    ids_.reserve(graph.Nodes.size() + 1);
    const auto& nodes = graph.Nodes;
    InternAll(nodes.size(), [&](std::size_t i) -> std::string_view { return nodes[i].ID; },
              [](std::size_t, std::uint32_t) {});
    // Both ends of each edge: end 2i is edge i's `from`, 2i + 1 its `to`.
    const auto& edgeList = graph.Edges;
    std::vector<std::uint32_t> ends(2 * edgeList.size());
    InternAll(
        ends.size(),
        [&](std::size_t i) -> std::string_view {
          const ResourceEdge& e = edgeList[i / 2];
          return i % 2 == 0 ? e.From : e.To;
        },
        [&](std::size_t i, std::uint32_t at) { ends[i] = at; });
    // Counting sort by source, stable, so each slice keeps edge order.
    offsets_.assign(ids_.size() + 2, 0);
    for (std::size_t e = 0; e < ends.size(); e += 2) ++offsets_[ends[e] + 2];
    for (std::size_t i = 2; i < offsets_.size(); ++i) offsets_[i] += offsets_[i - 1];
    targets_.resize(edgeList.size());
    for (std::size_t e = 0; e < ends.size(); e += 2) targets_[offsets_[ends[e] + 1]++] = ends[e + 1];
    offsets_.pop_back();  // offsets_[i] .. offsets_[i + 1] are i's targets
  }

  // The position of `id`, added when new (the view must outlive this).
  std::uint32_t Intern(std::string_view id) { return Intern(id, std::hash<std::string_view>{}(id)); }
  std::uint32_t Intern(std::string_view id, std::size_t hash) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      const std::uint32_t at = slots_[slot];
      if (at == kEmpty) {
        slots_[slot] = static_cast<std::uint32_t>(ids_.size());
        ids_.push_back(id);
        if (2 * ids_.size() > slots_.size()) Grow();
        return static_cast<std::uint32_t>(ids_.size() - 1);
      }
      if (ids_[at] == id) return at;
    }
  }
  std::size_t size() const { return ids_.size(); }
  std::string_view id(std::size_t i) const { return ids_[i]; }
  // Interns id(0) .. id(n - 1) in order, passing each position to
  // done(i, position).
  template <typename IdOf, typename Done>
  void InternAll(std::size_t n, IdOf id, Done done) {
    constexpr std::size_t kAhead = 8;
    std::array<std::size_t, 2 * kAhead> hashes;  // of ids i .. i + 2 * kAhead - 1
    // Step i interns id i - 2 * kAhead, reads the slot of id i - kAhead and
    // hashes id i, in that order: the hash of id i takes the place of id
    // i - 2 * kAhead's.
    for (std::size_t i = 0; i < n + 2 * kAhead; ++i) {
      if (i >= 2 * kAhead) {
        const std::size_t k = i - 2 * kAhead;
        done(k, Intern(id(k), hashes[k % hashes.size()]));
      }
      if (i >= kAhead && i - kAhead < n) {
        const std::uint32_t at =
            slots_[hashes[(i - kAhead) % hashes.size()] & (slots_.size() - 1)];
        if (at != kEmpty) __builtin_prefetch(ids_[at].data());
      }
      if (i < n) {
        hashes[i % hashes.size()] = std::hash<std::string_view>{}(id(i));
        __builtin_prefetch(&slots_[hashes[i % hashes.size()] & (slots_.size() - 1)]);
      }
    }
  }
  std::span<const std::uint32_t> targets(std::size_t i) const {
    if (i + 1 >= offsets_.size()) return {};  // interned after the edges were laid out
    return {targets_.data() + offsets_[i], offsets_[i + 1] - offsets_[i]};
  }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;

  void Grow() {
    std::vector<std::uint32_t> old(2 * slots_.size(), kEmpty);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint32_t at : old) {
      if (at == kEmpty) continue;
      std::size_t slot = std::hash<std::string_view>{}(ids_[at]) & mask;
      while (slots_[slot] != kEmpty) slot = (slot + 1) & mask;
      slots_[slot] = at;
    }
  }

  std::vector<std::uint32_t> slots_;
  std::vector<std::string_view> ids_;
  std::vector<std::uint32_t> offsets_;  // into targets_: far fewer than 2^32 edges fit in memory
  std::vector<std::uint32_t> targets_;
};

std::string_view ImpactType(std::int64_t depth) {
  if (depth == 0) return "direct";
  if (depth <= 2) return "indirect";
  return "cascading";
}

// Depth first from `start`, each resource expanded once; every edge out of
// an expanded resource gives an entry, appended before its target is
// walked. The walk records (target, depth) pairs in a flat array; the
// entries are made from it afterwards, with the lists sized exactly and
// the id of each entry asked of the memory a few entries ahead.
void FindImpactedResources(const Adjacency& adj, std::size_t start, ImpactAnalysis& out) {
  struct Frame {
    std::uint32_t node;
    std::uint32_t depth;
    std::size_t next = 0;
  };
  struct Reached {
    std::uint32_t target;
    std::uint32_t depth;  // of the resource whose edge reached it
  };
  std::vector<Reached> reached;
  std::vector<char> visited(adj.size(), 0);
  std::vector<Frame> stack;
  visited[start] = 1;
  stack.push_back({static_cast<std::uint32_t>(start), 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    const auto targets = adj.targets(f.node);
    if (f.next == targets.size()) {
      stack.pop_back();
      continue;
    }
    const std::uint32_t t = targets[f.next++];
    const std::uint32_t depth = f.depth;
    reached.push_back({t, depth});
    if (!visited[t]) {
      visited[t] = 1;
      stack.push_back({t, depth + 1});  // `f` is not used after this
    }
  }
  std::size_t direct = 0;
  for (const Reached& r : reached) direct += r.depth == 0;
  out.DirectImpacts.reserve(direct);
  out.IndirectImpacts.reserve(reached.size() - direct);
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < reached.size(); ++i) {
    if (i + kAhead < reached.size()) __builtin_prefetch(adj.id(reached[i + kAhead].target).data());
    const auto depth = static_cast<std::int64_t>(reached[i].depth);
    auto& list = depth == 0 ? out.DirectImpacts : out.IndirectImpacts;
    ImpactedResource& entry = list.emplace_back();
    entry.ResourceID = adj.id(reached[i].target);
    entry.ImpactType = ImpactType(depth);
    entry.Depth = depth + 1;
  }
}

// Every path from `start` that repeats no resource, each resource listed at
// its path's length, in depth-first order, up to kMaxChainEntries entries.
void BuildDependencyChain(const Adjacency& adj, std::size_t start, DependencyChain& out) {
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
    out.Levels[level].Resources.emplace_back(adj.id(node));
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
    const auto targets = adj.targets(f.node);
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
