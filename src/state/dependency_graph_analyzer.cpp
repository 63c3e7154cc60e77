#include "state/dependency_graph_analyzer.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/json_fields.h"
#include "base/large_buffer.h"
#include "base/parallel.h"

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

// The ids copied, edge ends looked up or resources placed in one piece of
// work spread over threads: enough that handing a piece to another thread
// costs little beside it.
constexpr std::size_t kPiece = 16384;

// The graph's adjacency over interned ids: every node id first (in node
// order), then every edge's ends; the targets of a resource in edge order.
//
// The adjacency takes the graph and first copies every node id and edge end
// into one text of its own, in that order, so that the graph can go at once:
// a large graph is a great many small strings, and freeing them costs about
// as much as the rest of the analysis, so it is done on a thread of its own
// while the ids are interned and walked. Ids are views of that text, found
// through an open-addressing table whose slots hold each id's bytes and
// position, and the targets lie in one array sliced per resource, so a
// large graph costs a few flat arrays rather than a node and a list per
// resource.
//
// Ids are interned or looked up as a pipeline: an id's slot is asked of
// the memory kAhead ids before the slot is read, and the id the slot holds
// kAhead ids before it is compared. In a graph larger than the caches
// these misses overlap instead of following one another.
class Adjacency {
 public:
  explicit Adjacency(ResourceGraph graph) {
    const std::size_t nodeCount = graph.Nodes.size();
    const std::size_t edgeCount = graph.Edges.size();
    CopyIDs(graph);
    Release(std::move(graph));
    std::size_t slots = 16;
    while (slots < 2 * (nodeCount + 1)) slots *= 2;
    base::ReserveLarge(slots_, slots);
    slots_.assign(slots, Slot{nullptr, 0, kEmpty});
    ids_.reserve(nodeCount + 1);
    InPipeline(0, nodeCount, [&](std::size_t, std::string_view id, std::size_t hash) {
      Intern(id, hash);
    });
    // Both ends of each edge: end 2i is edge i's `from`, 2i + 1 its `to`.
    // Nearly every end is a node's id, interned by now, so the ends are
    // first only looked up, which leaves the table as it is and can thus
    // be done in pieces on several threads; the ends found nowhere are then
    // interned one by one in order, so each gets the position interning
    // every end in order would have given it.
    std::vector<std::uint32_t> ends(2 * edgeCount);
    base::ParallelFor(
        (ends.size() + kPiece - 1) / kPiece,
        [&](std::size_t piece) {
          const std::size_t from = piece * kPiece;
          InPipeline(nodeCount + from, std::min(kPiece, ends.size() - from),
                     [&](std::size_t i, std::string_view id, std::size_t hash) {
                       ends[from + i] = slots_[Probe(id, hash)].at;
                     });
        },
        1);
    for (std::size_t i = 0; i < ends.size(); ++i) {
      if (ends[i] == kEmpty) ends[i] = Intern(copied(nodeCount + i));
    }
    // Counting sort by source, stable, so each slice keeps edge order.
    offsets_.assign(ids_.size() + 2, 0);
    for (std::size_t e = 0; e < ends.size(); e += 2) ++offsets_[ends[e] + 2];
    for (std::size_t i = 2; i < offsets_.size(); ++i) offsets_[i] += offsets_[i - 1];
    targets_.resize(edgeCount);
    for (std::size_t e = 0; e < ends.size(); e += 2) targets_[offsets_[ends[e] + 1]++] = ends[e + 1];
    offsets_.pop_back();  // offsets_[i] .. offsets_[i + 1] are i's targets
  }
  Adjacency(const Adjacency&) = delete;
  Adjacency& operator=(const Adjacency&) = delete;

  // The position of `id`, added when new (the view must outlive this).
  std::uint32_t Intern(std::string_view id) { return Intern(id, std::hash<std::string_view>{}(id)); }
  std::uint32_t Intern(std::string_view id, std::size_t hash) {
    Slot& slot = slots_[Probe(id, hash)];
    if (slot.at != kEmpty) return slot.at;
    slot = {id.data(), static_cast<std::uint32_t>(std::min<std::size_t>(id.size(), kLongID)),
            static_cast<std::uint32_t>(ids_.size())};
    ids_.push_back(id);
    if (2 * ids_.size() > slots_.size()) Grow();
    return static_cast<std::uint32_t>(ids_.size() - 1);
  }
  std::size_t size() const { return ids_.size(); }
  std::string_view id(std::size_t i) const { return ids_[i]; }
  // Calls step(i, id, hash) for the copied ids first .. first + n - 1 in
  // order, with i counted from `first`.
  template <typename Step>
  void InPipeline(std::size_t first, std::size_t n, Step step) const {
    constexpr std::size_t kAhead = 8;
    std::array<std::size_t, 2 * kAhead> hashes;  // of ids i .. i + 2 * kAhead - 1
    auto id = [&](std::size_t i) { return copied(first + i); };
    // Step i takes id i - 2 * kAhead, reads the slot of id i - kAhead and
    // hashes id i, in that order: the hash of id i takes the place of id
    // i - 2 * kAhead's.
    for (std::size_t i = 0; i < n + 2 * kAhead; ++i) {
      if (i >= 2 * kAhead) {
        const std::size_t k = i - 2 * kAhead;
        step(k, id(k), hashes[k % hashes.size()]);
      }
      if (i >= kAhead && i - kAhead < n) {
        const Slot& slot = slots_[hashes[(i - kAhead) % hashes.size()] & (slots_.size() - 1)];
        if (slot.at != kEmpty) __builtin_prefetch(slot.data);
      }
      if (i < n) {
        hashes[i % hashes.size()] = std::hash<std::string_view>{}(id(i));
        __builtin_prefetch(&slots_[hashes[i % hashes.size()] & (slots_.size() - 1)]);
      }
    }
  }
  std::size_t edges() const { return targets_.size(); }
  std::span<const std::uint32_t> targets(std::size_t i) const {
    if (i + 1 >= offsets_.size()) return {};  // interned after the edges were laid out
    return {targets_.data() + offsets_[i], offsets_[i + 1] - offsets_[i]};
  }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  // An id's bytes, length and position, so that a lookup compares without
  // going through ids_; the length of an id of kLongID bytes or more does
  // not fit, and such an id is compared through ids_.
  static constexpr std::uint32_t kLongID = UINT32_MAX;
  struct Slot {
    const char* data;
    std::uint32_t size;
    std::uint32_t at;
  };

  // The slot that holds `id`, or the empty slot where it would go.
  std::size_t Probe(std::string_view id, std::size_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.at == kEmpty) return i;
      if (slot.size == kLongID ? ids_[slot.at] == id
                               : slot.size == id.size() &&
                                     std::memcmp(slot.data, id.data(), id.size()) == 0) {
        return i;
      }
    }
  }

  // Copies the node ids, then both ends of each edge (`from`, then `to`),
  // into text_: copied(i) is the i-th of them. The graph is read in pieces
  // of kPiece nodes or edges, on several threads: first each piece's
  // size, then each piece into its place.
  void CopyIDs(const ResourceGraph& graph) {
    const std::size_t nodeCount = graph.Nodes.size();
    const std::size_t items = nodeCount + graph.Edges.size();
    const std::size_t pieces = (items + kPiece - 1) / kPiece;
    // Calls each(i, id) for the ids of piece p, i being each one's index
    // among the copied ids.
    auto forEachID = [&](std::size_t p, auto each) {
      for (std::size_t j = p * kPiece; j < std::min(items, (p + 1) * kPiece); ++j) {
        if (j < nodeCount) {
          each(j, graph.Nodes[j].ID);
        } else {
          const ResourceEdge& edge = graph.Edges[j - nodeCount];
          const std::size_t i = nodeCount + 2 * (j - nodeCount);
          each(i, edge.From);
          each(i + 1, edge.To);
        }
      }
    };
    std::vector<std::size_t> pieceAt(pieces + 1, 0);  // where each piece starts in text_
    base::ParallelFor(
        pieces,
        [&](std::size_t p) {
          forEachID(p, [&](std::size_t, const std::string& id) { pieceAt[p + 1] += id.size(); });
        },
        1);
    for (std::size_t p = 1; p <= pieces; ++p) pieceAt[p] += pieceAt[p - 1];
    const std::size_t copies = nodeCount + 2 * graph.Edges.size();
    text_ = std::make_unique_for_overwrite<char[]>(pieceAt[pieces]);
    base::AdviseHugePages(text_.get(), pieceAt[pieces]);
    starts_ = std::make_unique_for_overwrite<std::size_t[]>(copies + 1);
    base::ParallelFor(
        pieces,
        [&](std::size_t p) {
          std::size_t at = pieceAt[p];
          forEachID(p, [&](std::size_t i, const std::string& id) {
            starts_[i] = at;
            std::memcpy(text_.get() + at, id.data(), id.size());
            at += id.size();
          });
        },
        1);
    starts_[copies] = pieceAt[pieces];
  }
  std::string_view copied(std::size_t i) const {
    return {text_.get() + starts_[i], starts_[i + 1] - starts_[i]};
  }

  // Frees the graph; a large one on a thread of its own, which the
  // adjacency joins when it goes (or here, when no thread can be started).
  void Release(ResourceGraph graph) {
    if (graph.Nodes.size() + graph.Edges.size() < kReleaseApart) return;
    try {
      releasing_ = std::jthread([dropped = std::move(graph)]() mutable {
        const ResourceGraph gone = std::move(dropped);
      });
    } catch (const std::system_error&) {
      // The graph is freed with the callable that held it.
    }
  }

  void Grow() {
    std::vector<Slot> old(2 * slots_.size(), Slot{nullptr, 0, kEmpty});
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.at == kEmpty) continue;
      std::size_t i = std::hash<std::string_view>{}(ids_[slot.at]) & mask;
      while (slots_[i].at != kEmpty) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  // From this many nodes and edges on, the graph is freed on a thread of
  // its own: below it, starting the thread costs more than it saves.
  static constexpr std::size_t kReleaseApart = 4096;

  std::unique_ptr<char[]> text_;  // every id copied, in node then end order
  // Where each copied id starts in text_, and where the last one ends.
  std::unique_ptr<std::size_t[]> starts_;
  std::vector<Slot> slots_;
  std::vector<std::string_view> ids_;  // views of text_
  std::vector<std::uint32_t> offsets_;  // into targets_: far fewer than 2^32 edges fit in memory
  std::vector<std::uint32_t> targets_;
  // Declared last, so the thread freeing the graph is joined before the
  // adjacency's own arrays go.
  std::jthread releasing_;
};

std::string_view ImpactType(std::int64_t depth) {
  if (depth == 0) return "direct";
  if (depth <= 2) return "indirect";
  return "cascading";
}

// Depth first from `start`, each resource expanded once; every edge out of
// an expanded resource gives an entry, appended before its target is
// walked. The walk records (target, depth) pairs in a flat array and gives
// each resource reached its place in the analysis's id text (in order of
// first reach); then each id is copied once into its place and the
// entries, in lists sized exactly, view it. A large graph thus costs one
// text and two lists of fixed-size entries, not an allocation per entry.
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
  reached.reserve(adj.edges());  // each edge is reached at most once
  std::vector<char> visited(adj.size(), 0);
  std::vector<Frame> stack;
  // Where each resource reached starts in the id text: the resources are
  // placed one after another in order of first reach, which is when the
  // walk first comes to them, but for `start`, first reached (if ever)
  // when an edge leads back to it.
  constexpr std::size_t kUnplaced = SIZE_MAX;
  std::vector<std::size_t> textAt(adj.size(), kUnplaced);
  std::vector<std::uint32_t> placed;  // in order of first reach
  std::size_t textSize = 0;
  std::size_t direct = 0;
  auto place = [&](std::uint32_t t) {
    textAt[t] = textSize;
    textSize += adj.id(t).size();
    placed.push_back(t);
  };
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
    direct += depth == 0;
    if (!visited[t]) {
      visited[t] = 1;
      place(t);
      stack.push_back({t, depth + 1});  // `f` is not used after this
    } else if (t == start && textAt[t] == kUnplaced) {
      place(t);
    }
  }

  // The ids are copied into their places in pieces, on several threads for
  // many resources.
  auto text = std::make_shared<std::string>();
  base::ReserveBuffer(*text, textSize);
  text->resize(textSize);
  base::ParallelFor(
      (placed.size() + kPiece - 1) / kPiece,
      [&](std::size_t piece) {
        const std::size_t end = std::min(placed.size(), (piece + 1) * kPiece);
        for (std::size_t i = piece * kPiece; i < end; ++i) {
          const std::string_view id = adj.id(placed[i]);
          std::memcpy(text->data() + textAt[placed[i]], id.data(), id.size());
        }
      },
      1);

  base::ReserveLarge(out.DirectImpacts, direct);
  base::ReserveLarge(out.IndirectImpacts, reached.size() - direct);
  for (const Reached& r : reached) {
    const auto depth = static_cast<std::int64_t>(r.depth);
    auto& list = depth == 0 ? out.DirectImpacts : out.IndirectImpacts;
    list.push_back({std::string_view(*text).substr(textAt[r.target], adj.id(r.target).size()),
                    ImpactType(depth), depth + 1});
  }
  out.IDText = std::move(text);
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
  Adjacency adj(std::move(*graph));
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
  Adjacency adj(std::move(*graph));
  const std::size_t start = adj.Intern(resourceID);
  BuildDependencyChain(adj, start, out);
  return out;
}

}  // namespace quodra::state
