/*
 * Tests the dependency graph analyzer by feeding it in-memory resource graphs through a test
 * backend and checking the impact analyses and dependency chains it builds. The helpers build a
 * graph from node ids and edge pairs, flatten impact entries to "id:type:depth" strings, and
 * flatten chain levels to id lists while checking each level's number. Graph edges may name ids
 * that no node has, and several cases rely on that. The cases cover a missing backend, lines,
 * cycles, diamonds, unknown and empty ids, destructive change types, id lifetime after the graph
 * is freed, backend failure, the chain entry limit and very long chains. The last test pins the
 * JSON form of the contract records.
 */
#include "state/dependency_graph_analyzer.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "support/graph_backend.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quodra::state {
namespace {

// One background context is shared by every analyzer call in these tests.
const base::Context kCtx = base::Context::Background();
using quodra::testing::GraphBackend;

// Nodes get only an ID. Ids are moved out of the by-value vectors, so callers keep their own
// lists.
ResourceGraph Graph(std::vector<std::string> nodes,
                    std::vector<std::pair<std::string, std::string>> edges) {
  ResourceGraph g;
  for (auto& id : nodes) g.Nodes.push_back(ResourceNode{.ID = std::move(id)});
  for (auto& [from, to] : edges) g.Edges.push_back(ResourceEdge{.From = from, .To = to});
  return g;
}

// "id:type:depth" per entry.
std::vector<std::string> Entries(const std::vector<ImpactedResource>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(fmt::format("{}:{}:{}", r.ResourceID, r.ImpactType, r.Depth));
  return out;
}

// Each level's Level field must equal its index. A matching LevelList therefore also proves the
// levels are numbered 0, 1, 2 and so on.
std::vector<std::vector<std::string>> Levels(const DependencyChain& c) {
  std::vector<std::vector<std::string>> out;
  for (std::size_t i = 0; i < c.Levels.size(); ++i) {
    EXPECT_EQ(c.Levels[i].Level, static_cast<std::int64_t>(i));
    out.push_back(c.Levels[i].Resources);
  }
  return out;
}

using Strings = std::vector<std::string>;
using LevelList = std::vector<Strings>;

// With a null backend both calls still succeed. The analysis echoes the id and change type and has
// empty arrays, and the chain has no levels and zero depth. The compared prefix stops inside the
// generated_at key, before its time value.
TEST(DependencyGraphAnalyzerTest, WithoutBackendEverythingIsEmpty) {
  const DependencyGraphAnalyzer a = NewDependencyGraphAnalyzer(nullptr);
  auto impact = a.GetImpactAnalysis(kCtx, "p.t.n", "delete");
  ASSERT_TRUE(impact.ok());
  EXPECT_EQ(impact->ResourceID, "p.t.n");
  EXPECT_EQ(impact->ChangeType, "delete");
  const auto j = nlohmann::json::parse(EncodeImpactAnalysis(*impact));
  EXPECT_EQ(j["direct_impacts"], nlohmann::json::array());
  EXPECT_EQ(j["critical_impacts"], nlohmann::json::array());
  auto chain = a.GetDependencyChain(kCtx, "p.t.n");
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ(EncodeDependencyChain(*chain).substr(0, 54),
            R"({"resource_id":"p.t.n","levels":[],"total_depth":0,"ge)");
}

// In the line case, depth 1 is direct, depths 2 and 3 are indirect and depth 4 is cascading. In
// the cycle, the impact walk reports A again at depth 2, but the chain stops after B with depth 1.
// In the diamond, D is listed once per path in both the impacts and the chain levels. An unknown
// start still yields a one-level chain of itself. An empty string is a real id, shown as
// ":direct:1".
TEST(DependencyGraphAnalyzerTest, ImpactsAndChains) {
  struct Case {
    const char* what;
    ResourceGraph graph;
    std::string start;
    Strings direct;
    Strings indirect;
    LevelList levels;
    std::int64_t depth;
  };
  const Case cases[] = {
      {"line",
       Graph({"A", "B", "C", "D", "E"}, {{"A", "B"}, {"B", "C"}, {"C", "D"}, {"D", "E"}}),
       "A",
       {"B:direct:1"},
       {"C:indirect:2", "D:indirect:3", "E:cascading:4"},
       {{"A"}, {"B"}, {"C"}, {"D"}, {"E"}},
       4},
      {"cycle", Graph({"A", "B"}, {{"A", "B"}, {"B", "A"}}), "A", {"B:direct:1"},
       {"A:indirect:2"}, {{"A"}, {"B"}}, 1},
      {"diamond", Graph({"A", "B", "C", "D"}, {{"A", "B"}, {"A", "C"}, {"B", "D"}, {"C", "D"}}),
       "A",
       {"B:direct:1", "C:direct:1"},
       {"D:indirect:2", "D:indirect:2"},
       {{"A"}, {"B", "C"}, {"D", "D"}},
       2},
      {"unknown resource", Graph({"A"}, {}), "X", {}, {}, {{"X"}}, 0},
      {"edge from a non-node", Graph({"B"}, {{"X", "B"}}), "X", {"B:direct:1"}, {}, {{"X"}, {"B"}},
       1},
      {"empty id", Graph({"A", "", "B"}, {{"A", ""}, {"", "B"}, {"A", "B"}}), "A",
       {":direct:1", "B:direct:1"},
       {"B:indirect:2"},
       {{"A"}, {"", "B"}, {"B"}},
       2},
  };
  // Each case gets a fresh backend and analyzer, and SCOPED_TRACE names the failing case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GraphBackend backend(c.graph);
    const DependencyGraphAnalyzer a = NewDependencyGraphAnalyzer(&backend);
    auto impact = a.GetImpactAnalysis(kCtx, c.start, "update");
    ASSERT_TRUE(impact.ok());
    EXPECT_EQ(Entries(impact->DirectImpacts), c.direct);
    EXPECT_EQ(Entries(impact->IndirectImpacts), c.indirect);
    // "update" is not a destructive change, so no case here has critical impacts.
    EXPECT_TRUE(impact->CriticalImpacts.empty());
    auto chain = a.GetDependencyChain(kCtx, c.start);
    ASSERT_TRUE(chain.ok());
    EXPECT_EQ(Levels(*chain), c.levels);
    EXPECT_EQ(chain->TotalDepth, c.depth);
    // None of these graphs reaches the chain entry limit, so Truncated stays false and the key is
    // left out of the JSON.
    EXPECT_FALSE(chain->Truncated);
    EXPECT_EQ(EncodeDependencyChain(*chain).find("truncated"), std::string::npos);
  }
}

// The change types delete, destroy and major_update mark the direct impacts critical, and the
// match is case sensitive, so "Delete" does not count. Only B, the depth-1 impact, becomes
// critical; C at depth 2 never does.
TEST(DependencyGraphAnalyzerTest, DestructiveChangesMarkDirectImpactsCritical) {
  GraphBackend backend(Graph({"A", "B", "C"}, {{"A", "B"}, {"B", "C"}}));
  const DependencyGraphAnalyzer a = NewDependencyGraphAnalyzer(&backend);
  for (const char* change : {"delete", "destroy", "major_update", "Delete", "update"}) {
    auto impact = a.GetImpactAnalysis(kCtx, "A", change);
    ASSERT_TRUE(impact.ok());
    const bool critical = std::string(change) != "Delete" && std::string(change) != "update";
    EXPECT_EQ(Entries(impact->CriticalImpacts), critical ? Strings{"B:direct:1"} : Strings{})
        << change;
  }
}

// Entries view the id text their analysis holds, not the fetched graph
// (gone when the call returns), and a copy shares that text.
TEST(DependencyGraphAnalyzerTest, ImpactEntriesOutliveTheGraphAndTheirAnalysis) {
  // The copy is taken inside the inner scope. By the checks, the backend, its graph and the
  // original analysis are all gone.
  std::optional<ImpactAnalysis> copy;
  {
    GraphBackend backend(Graph({"node_a", "node_b", "node_c"},
                               {{"node_a", "node_b"}, {"node_b", "node_c"}, {"node_a", "node_c"},
                                {"node_c", "node_a"}}));
    auto impact = NewDependencyGraphAnalyzer(&backend).GetImpactAnalysis(kCtx, "node_a", "delete");
    ASSERT_TRUE(impact.ok());
    copy = *impact;
  }
  // Each ResourceID's bytes must lie inside IDText, the text the copy shares with the analysis it
  // came from.
  ASSERT_NE(copy->IDText, nullptr);
  const std::string_view text = *copy->IDText;
  for (const auto* list : {&copy->DirectImpacts, &copy->IndirectImpacts, &copy->CriticalImpacts}) {
    for (const ImpactedResource& r : *list) {
      EXPECT_TRUE(r.ResourceID.data() >= text.data() &&
                  r.ResourceID.data() + r.ResourceID.size() <= text.data() + text.size())
          << r.ResourceID;
    }
  }
  // Edges are followed in insertion order, so node_b comes before node_c. node_a shows up once, at
  // depth 3 through node_b and node_c.
  EXPECT_EQ(Entries(copy->DirectImpacts), (Strings{"node_b:direct:1", "node_c:direct:1"}));
  EXPECT_EQ(Entries(copy->IndirectImpacts), (Strings{"node_c:indirect:2", "node_a:indirect:3"}));
  EXPECT_EQ(Entries(copy->CriticalImpacts), (Strings{"node_b:direct:1", "node_c:direct:1"}));
  // The impact lists appear in the order direct, indirect, critical, and each entry keeps the
  // field order resource_id, impact_type, depth.
  const std::string json = EncodeImpactAnalysis(*copy);
  EXPECT_EQ(json.substr(json.find(R"("direct_impacts")")),
            R"("direct_impacts":[{"resource_id":"node_b","impact_type":"direct","depth":1},)"
            R"({"resource_id":"node_c","impact_type":"direct","depth":1}],)"
            R"("indirect_impacts":[{"resource_id":"node_c","impact_type":"indirect","depth":2},)"
            R"({"resource_id":"node_a","impact_type":"indirect","depth":3}],)"
            R"("critical_impacts":[{"resource_id":"node_b","impact_type":"direct","depth":1},)"
            R"({"resource_id":"node_c","impact_type":"direct","depth":1}]})");
}

// A graph this large is freed while it is analysed, so every id in the
// result must come from the analysis's own copy: ids long enough to live on
// the heap, ends that are no node's id and repeated nodes among them. Its
// ends are looked up in several pieces, and an end that is no node's id
// must get one position however many pieces it appears in.
TEST(DependencyGraphAnalyzerTest, LargeGraphsKeepTheirIdsOnceFreed) {
  // Both id forms are long enough to be kept on the heap rather than inline in the string.
  auto node = [](int i) { return fmt::format("provider.type.a_rather_long_node_id_{}", i); };
  auto ghost = [](int k) { return fmt::format("provider.type.an_edge_end_but_no_node_{}", k); };
  constexpr int kNodes = 20000;
  ResourceGraph g;
  std::set<std::string> ids;
  for (int i = 0; i < kNodes; ++i) g.Nodes.push_back({.ID = node(i)});
  // node(0) is listed twice, so the graph has a repeated node.
  g.Nodes.push_back({.ID = node(0)});
  for (int k = 0; k < 3; ++k) {
    // Ghost ids are reached from node 0, node 1000 and node 2000. Only the first of these is a
    // direct impact.
    g.Edges.push_back({.From = node(1000 * k), .To = ghost(k)});
    ids.insert(ghost(k));
  }
  for (int i = 1; i < kNodes; ++i) {
    g.Edges.push_back({.From = node(i - 1), .To = node(i)});
    ids.insert(node(i));
  }
  // Each ghost gets a self-loop, an edge whose start is no node's id.
  for (int k = 0; k < 3; ++k) g.Edges.push_back({.From = ghost(k), .To = ghost(k)});
  GraphBackend backend(std::move(g));
  auto impact = NewDependencyGraphAnalyzer(&backend).GetImpactAnalysis(kCtx, node(0), "delete");
  ASSERT_TRUE(impact.ok());
  // The ghost edge was added before the chain edges, so ghost(0) is listed first.
  EXPECT_EQ(Entries(impact->DirectImpacts),
            (Strings{ghost(0) + ":direct:1", node(1) + ":direct:1"}));
  // kNodes - 2 counts node(2) through the last node. The five extra entries match the ghosts:
  // ghost(1) and ghost(2) reached from node(1000) and node(2000), plus one more arrival at each of
  // the three ghosts through its self-loop.
  ASSERT_EQ(impact->IndirectImpacts.size(), static_cast<std::size_t>(kNodes - 2 + 5));
  std::set<std::string> seen;
  for (const auto* list : {&impact->DirectImpacts, &impact->IndirectImpacts}) {
    for (const ImpactedResource& r : *list) {
      EXPECT_TRUE(ids.contains(std::string(r.ResourceID))) << r.ResourceID;
      seen.emplace(r.ResourceID);
    }
  }
  // ids holds every ghost and node(1) onward but not node(0). The equality shows that every id is
  // reported and that the start is never reported back.
  EXPECT_EQ(seen, ids);
}

// A backend error fails both calls, and the message carries the fixed prefix.
TEST(DependencyGraphAnalyzerTest, GraphFailureEndsTheCall) {
  GraphBackend backend(base::Error::New("boom"));
  const DependencyGraphAnalyzer a = NewDependencyGraphAnalyzer(&backend);
  auto impact = a.GetImpactAnalysis(kCtx, "A", "delete");
  ASSERT_FALSE(impact.ok());
  EXPECT_EQ(impact.error().message(), "failed to get resource graph: boom");
  auto chain = a.GetDependencyChain(kCtx, "A");
  ASSERT_FALSE(chain.ok());
  EXPECT_EQ(chain.error().message(), "failed to get resource graph: boom");
}

// Each layer has two nodes, and every node links to both nodes of the next layer.
TEST(DependencyGraphAnalyzerTest, ChainStopsAtItsLimit) {
  // 20 layers of two nodes, each node leading to both of the next layer:
  // 2^20 paths, far more entries than the limit.
  ResourceGraph g;
  g.Nodes.push_back({.ID = "root"});
  std::vector<std::string> prev{"root"};
  for (int layer = 0; layer < 20; ++layer) {
    std::vector<std::string> cur{fmt::format("a{}", layer), fmt::format("b{}", layer)};
    for (const auto& id : cur) g.Nodes.push_back({.ID = id});
    for (const auto& from : prev) {
      for (const auto& to : cur) g.Edges.push_back({.From = from, .To = to});
    }
    prev = cur;
  }
  GraphBackend backend(g);
  auto chain = NewDependencyGraphAnalyzer(&backend).GetDependencyChain(kCtx, "root");
  ASSERT_TRUE(chain.ok());
  EXPECT_TRUE(chain->Truncated);
  std::size_t entries = 0;
  for (const auto& level : chain->Levels) entries += level.Resources.size();
  // Entries summed over all levels equal the limit exactly, and TotalDepth still reports all 20
  // layers below the root.
  EXPECT_EQ(entries, kMaxChainEntries);
  EXPECT_EQ(chain->TotalDepth, 20);
  const std::string json = EncodeDependencyChain(*chain);
  // When set, truncated is written last, after generated_at, and closes the object.
  EXPECT_NE(json.find(R"(","truncated":true})"), std::string::npos);
  EXPECT_LT(json.find("generated_at"), json.find("truncated"));
}

// A line of 100000 nodes is walked to its end by the impact analysis. The last node sits at depth
// 99999 and is cascading.
TEST(DependencyGraphAnalyzerTest, LongChainsNeedNoDeepStack) {
  constexpr int kNodes = 100000;
  ResourceGraph g;
  for (int i = 0; i < kNodes; ++i) {
    g.Nodes.push_back({.ID = fmt::format("n{}", i)});
    if (i > 0) g.Edges.push_back({.From = fmt::format("n{}", i - 1), .To = fmt::format("n{}", i)});
  }
  GraphBackend backend(std::move(g));
  const DependencyGraphAnalyzer a = NewDependencyGraphAnalyzer(&backend);
  auto impact = a.GetImpactAnalysis(kCtx, "n0", "delete");
  ASSERT_TRUE(impact.ok());
  EXPECT_EQ(impact->DirectImpacts.size(), 1u);
  ASSERT_EQ(impact->IndirectImpacts.size(), static_cast<std::size_t>(kNodes - 2));
  EXPECT_EQ(impact->IndirectImpacts.back().ResourceID, "n99999");
  EXPECT_EQ(impact->IndirectImpacts.back().Depth, kNodes - 1);
  EXPECT_EQ(impact->IndirectImpacts.back().ImpactType, "cascading");
  auto chain = a.GetDependencyChain(kCtx, "n0");
  ASSERT_TRUE(chain.ok());
  // Each level of a line holds one id, so the level count equals the entry limit and TotalDepth is
  // one less.
  EXPECT_EQ(chain->Levels.size(), kMaxChainEntries);
  EXPECT_EQ(chain->TotalDepth, static_cast<std::int64_t>(kMaxChainEntries) - 1);
  EXPECT_TRUE(chain->Truncated);
}

// A zero time encodes as "0001-01-01T00:00:00Z". The encoded MetadataQuery carries only owner and
// drift_detected. A graph decoded without a nodes key gets an empty Nodes list.
TEST(DependencyGraphAnalyzerTest, ContractRecordsKeepTheirJsonForm) {
  EnhancedResourceState r{.Type = "table", .Name = "users"};
  const std::string json = EncodeEnhancedRecord(r);
  // Empty dependencies, collections and provider_config are left out; the
  // metadata record is always written, with only its contact_info.
  EXPECT_EQ(json,
            R"({"type":"table","name":"users","provider":"","category":"","lifecycle_state":"",)"
            R"("desired_state":"","drift_detected":false,"last_drift_check":"0001-01-01T00:00:00Z",)"
            R"("attributes":{},"computed_attributes":{},"sensitive_attributes":[],)"
            R"("metadata":{"contact_info":{}},"instances":[],"mode":""})");
  MetadataQuery q{.Owner = "ops", .DriftDetected = false};
  EXPECT_EQ(EncodeEnhancedRecord(q), R"({"owner":"ops","drift_detected":false})");
  auto graph = DecodeEnhancedRecord<ResourceGraph>(R"({"edges":[{"from":"a","to":"b"}]})");
  ASSERT_TRUE(graph.ok());
  EXPECT_TRUE(graph->Nodes.empty());
  ASSERT_EQ(graph->Edges.size(), 1u);
  EXPECT_EQ(graph->Edges[0].To, "b");
}

}  // namespace
}  // namespace quodra::state
