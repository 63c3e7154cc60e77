// The lineage analysis of `scan lineage` over small recorded states, checked
// on the file the scan writes; the path search against an exhaustive search
// over simple paths; long chains and dense cycles.
#include "cli/commands/lineage_analyzer.h"

#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "cli/commands/scan_lineage.h"
#include "log/run_log.h"
#include "state/state.h"
#include "support/temp_dir.h"

namespace quodra::cli::commands {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using json = nlohmann::ordered_json;

// One resource to put in a recorded state. MakeState turns each into a ResourceState and adds an
// instance only when attrs is set. Because attrs is a raw pointer, any text built at run time must
// be held by a Texts that outlives the call.
struct Res {
  std::string type, name, provider;
  const char* attrs;  // JSON object; null for a resource without an instance
};

// Resources keep the order of `resources`. Every instance gets the status "created", which later
// shows up in the node metadata.
state::State MakeState(const std::vector<Res>& resources) {
  state::State s;
  for (const auto& r : resources) {
    state::ResourceState rs;
    rs.Type = r.type;
    rs.Name = r.name;
    rs.Provider = r.provider;
    // A null attrs leaves the resource with no instance. Such a resource still becomes a node, as
    // "users.events" does in the kafka case, but it has no metadata.
    if (r.attrs) {
      auto v = base::ParseJSON(r.attrs);
      // A text that fails to parse records a test failure but still yields an instance with an
      // empty attribute map, so the remaining checks still run.
      EXPECT_TRUE(v.ok()) << r.attrs;
      state::ResourceInstance instance;
      instance.Status = "created";
      instance.Attributes = v.ok() ? v->as_map() : base::Value::Map{};
      rs.Instances.push_back(std::move(instance));
    }
    s.Resources.push_back(std::move(rs));
  }
  return s;
}

// The output file of the analysis of `resources`.
json Analyze(const std::vector<Res>& resources, LineageOptions options = {},
             log::RunLogger* logger = nullptr) {
  // Builds the graph and writes it with outputLineageResults to lineage.json in a fresh temporary
  // directory. It then parses that file back, so every check goes through the written format
  // rather than the in-memory result.
  LineageAnalyzer analyzer(options, logger);
  auto result = analyzer.BuildLineageGraph(MakeState(resources));
  testing::TempDir dir;
  std::ostringstream out;
  // The test expects a false return here. The stream `out` is handed over but never read.
  EXPECT_FALSE(outputLineageResults(result, dir / "lineage.json", out));
  auto text = base::ReadFile(dir / "lineage.json");
  EXPECT_TRUE(text.ok());
  // A failed read parses the text "null" rather than an empty string, which json::parse would
  // reject with an exception. The failure itself is reported by the check above.
  return json::parse(text.ok() ? *text : "null");
}

// "source->target type" of every edge, in file order.
std::vector<std::string> Edges(const json& j) {
  // Each entry is the edge's id, of the form "source->target", then a space and its type, e.g.
  // "pg.table.a->pg.table.b foreign_key".
  std::vector<std::string> out;
  for (const auto& e : j["edges"]) {
    out.push_back(e["id"].get<std::string>() + " " + e["type"].get<std::string>());
  }
  return out;
}

// The std::map orders entries by node id, so the order of nodes in the file does not affect the
// comparison.
std::map<std::string, std::string> Categories(const json& j) {
  std::map<std::string, std::string> out;
  for (const auto& n : j["nodes"]) out[n["id"]] = n["category"];
  return out;
}

// Attributes with one foreign key from column a_id to column id of `table`. FK("users") gives
// {"foreign_keys":[{"references_table":"users","columns":"a_id","references_columns":"id"}]}, and
// its two column fields reappear as edge metadata.
std::string FK(const std::string& table) {
  return R"({"foreign_keys":[{"references_table":")" + table +
         R"(","columns":"a_id","references_columns":"id"}]})";
}

// Keeps the texts alive for Res::attrs.
struct Texts {
  // Each text sits behind its own unique_ptr so the pointer from c_str stays valid when the vector
  // grows. Moving a short std::string can move its characters into a new buffer.
  std::vector<std::unique_ptr<std::string>> held;
  const char* operator()(std::string s) {
    held.push_back(std::make_unique<std::string>(std::move(s)));
    return held.back()->c_str();
  }
};

// Each case gives the expected edges, the category of every node, the depth and the critical
// paths. Across the cases, a node with only outgoing edges is a source, only incoming a sink, both
// a transform, and none orphaned. An edge whose target names no resource, such as "y" or
// "missing", adds no node, so total_nodes counts only the category map.
TEST(LineageGraph, EdgeCasesOfTheRules) {
  Texts t;
  // In the query cases, names after FROM and JOIN become query_dependency targets, in either
  // letter case and inside parentheses. A name resolves to a node of the view's own provider, with
  // a prefix such as public. dropped, and a name two such nodes share stays as text. The apply
  // case takes keys only from FOREIGN KEY constraints, via referenced_table or ref_table, and
  // reads a view's query from definition.
  struct Case {
    std::string label;
    std::vector<Res> resources;
    LineageOptions options;
    // In every case the edges are listed in byte order of their ids, not in query order; for
    // example, customers comes before sales.orders.
    std::vector<std::string> edges;
    std::map<std::string, std::string> categories;
    // In every case, depth is the edge count of the longest path starting at a source node. It is
    // 3 for the chain of four, 1 when edges only reach names outside the graph, and 0 for the
    // two-node cycle, which has no source.
    int depth = 0;
    // Left empty, the file must hold null. Only the chain of four reports a path, since a path
    // counts only with more than three nodes; the chain of three, at depth 2, reports none.
    std::vector<std::vector<std::string>> critical = {};
  } cases[] = {
      {"foreign key",
       {{"postgres_table", "orders", "postgres", t(FK("users"))},
        {"postgres_table", "users", "postgres", "{}"}},
       {},
       {"postgres.table.orders->postgres.table.users foreign_key"},
       {{"postgres.table.orders", "source"}, {"postgres.table.users", "sink"}},
       1},
      {"chain of four",
       {{"postgres_table", "a", "pg", t(FK("b"))},
        {"postgres_table", "b", "pg", t(FK("c"))},
        {"postgres_table", "c", "pg", t(FK("d"))},
        {"postgres_table", "d", "pg", "{}"}},
       {},
       {"pg.table.a->pg.table.b foreign_key", "pg.table.b->pg.table.c foreign_key",
        "pg.table.c->pg.table.d foreign_key"},
       {{"pg.table.a", "source"}, {"pg.table.b", "transform"}, {"pg.table.c", "transform"},
        {"pg.table.d", "sink"}},
       3,
       {{"pg.table.a", "pg.table.b", "pg.table.c", "pg.table.d"}}},
      {"chain of three",
       {{"postgres_table", "a", "pg", t(FK("b"))},
        {"postgres_table", "b", "pg", t(FK("c"))},
        {"postgres_table", "c", "pg", "{}"}},
       {},
       {"pg.table.a->pg.table.b foreign_key", "pg.table.b->pg.table.c foreign_key"},
       {{"pg.table.a", "source"}, {"pg.table.b", "transform"}, {"pg.table.c", "sink"}},
       2},
      {"column references",
       {{"mysql_table", "orders", "my",
         R"({"columns":[{"name":"user_id","references":"users.id"},{"name":"x","references":"users"},
                        {"name":"y","references":7},"not an object"]})"}},
       {},
       {"my.table.orders->my.table.id column_reference"},
       {{"my.table.orders", "source"}},
       1},
      {"views excluded",
       {{"postgres_view", "v", "pg", R"({"depends_on":["pg.table.t", 5],"query":"select * from y"})"},
        {"postgres_table", "t", "pg", "{}"}},
       {.IncludeViews = false},
       {"pg.view.v->pg.table.t dependency", "pg.view.v->y query_dependency"},
       {{"pg.table.t", "sink"}},
       0},
      {"query parsing",
       {{"postgres_view", "a", "pg",
         R"({"query":"SELECT * FROM sales.orders o JOIN customers c ON o.id = c.id"})"},
        {"postgres_view", "b", "pg", R"({"query":"SELECT 1"})"},
        {"postgres_view", "c", "pg", R"({"query":"select x from (t1), u inner join t2 on a"})"}},
       {},
       {"pg.view.a->customers query_dependency", "pg.view.a->sales.orders query_dependency",
        "pg.view.c->t1 query_dependency", "pg.view.c->t2 query_dependency"},
       {{"pg.view.a", "source"}, {"pg.view.b", "orphaned"}, {"pg.view.c", "source"}},
       1},
      {"dbt",
       {{"dbt_model", "m", "dbt", R"({"sql":"select * from {{ ref('x') }}","depends_on":["n"]})"},
        {"dbt_model", "plain", "dbt", R"({"sql":"select 1"})"}},
       {},
       {"dbt.dbt_model.m->dbt_dependency dbt_source", "dbt.dbt_model.m->n dbt_dependency"},
       {{"dbt.dbt_model.m", "source"}, {"dbt.dbt_model.plain", "orphaned"}},
       1},
      {"dbt excluded",
       {{"dbt_model", "m", "dbt", R"({"sql":"ref("})"}},
       {.IncludeETL = false},
       {"dbt.dbt_model.m->dbt_dependency dbt_source"},
       {}},
      {"kafka",
       {{"kafka_topic", "orders.events.raw.events", "kafka", "{}"},
        {"kafka_topic", "users.events", "kafka", nullptr},
        {"pulsar_topic", "p.events", "pulsar", "{}"}},
       {},
       {"kafka.topic.orders.events.raw.events->orders.analytics.raw.events topic_flow"},
       {{"kafka.topic.orders.events.raw.events", "source"},
        {"kafka.topic.users.events", "orphaned"},
        {"pulsar.topic.p.events", "orphaned"}},
       1},
      {"airbyte",
       {{"airbyte_connection", "c", "airbyte", R"({"source_id":"src","destination_id":""})"}},
       {},
       {"airbyte.etl_connection.c-> data_flow", "airbyte.etl_connection.c->src data_flow"},
       {{"airbyte.etl_connection.c", "source"}},
       1},
      {"two-node cycle",
       {{"postgres_table", "a", "pg", t(FK("b"))}, {"postgres_table", "b", "pg", t(FK("a"))}},
       {},
       {"pg.table.a->pg.table.b foreign_key", "pg.table.b->pg.table.a foreign_key"},
       {{"pg.table.a", "transform"}, {"pg.table.b", "transform"}},
       0},
      {"view reads the tables of its provider",
       {{"postgres_table", "customers", "pg", "{}"},
        {"postgres_table", "orders", "pg", "{}"},
        {"postgres_table", "orders", "other", "{}"},
        {"postgres_view", "report", "pg",
         R"({"query":"select * from public.orders join customers on true","depends_on":["missing"]})"}},
       {},
       {"pg.view.report->missing dependency", "pg.view.report->pg.table.customers query_dependency",
        "pg.view.report->pg.table.orders query_dependency"},
       {{"pg.table.customers", "sink"}, {"pg.table.orders", "sink"},
        {"other.table.orders", "orphaned"}, {"pg.view.report", "source"}},
       1},
      {"a name two nodes share stays text",
       {{"postgres_table", "x", "pg", "{}"},
        {"postgres_view", "x", "pg", "{}"},
        {"postgres_view", "v", "pg", R"({"query":"select * from x"})"}},
       {},
       {"pg.view.v->x query_dependency"},
       {{"pg.table.x", "orphaned"}, {"pg.view.x", "orphaned"}, {"pg.view.v", "source"}},
       1},
      {"recorded by apply",
       {{"postgres_table", "orders", "sqlite",
         R"({"columns":{"id":{}},"constraints":{"fk1":{"type":"FOREIGN KEY","columns":["cid"],"referenced_table":"customers"},
             "fk2":{"type":"FOREIGN KEY","ref_table":"items"},"pk":{"type":"PRIMARY KEY","referenced_table":"nope"}}})"},
        {"postgres_table", "customers", "sqlite", "{}"},
        {"postgres_view", "open", "sqlite", R"({"definition":"SELECT id FROM orders"})"}},
       {},
       {"sqlite.table.orders->sqlite.table.customers foreign_key",
        "sqlite.table.orders->sqlite.table.items foreign_key",
        "sqlite.view.open->sqlite.table.orders query_dependency"},
       {{"sqlite.table.customers", "sink"}, {"sqlite.table.orders", "transform"},
        {"sqlite.view.open", "source"}},
       2},
      {"empty state", {}, {}, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    json j = Analyze(c.resources, c.options);
    EXPECT_THAT(Edges(j), ElementsAreArray(c.edges));
    EXPECT_EQ(Categories(j), c.categories);
    EXPECT_EQ(j["depth"], c.depth);
    // The totals must equal the number of categories and the number of edges listed.
    EXPECT_EQ(j["total_nodes"], c.categories.size());
    EXPECT_EQ(j["total_edges"], c.edges.size());
    // A missing list is written as null, unlike nodes and edges, which an empty state writes as
    // empty arrays.
    if (c.critical.empty()) {
      EXPECT_TRUE(j["critical_paths"].is_null()) << j["critical_paths"];
    } else {
      EXPECT_EQ(j["critical_paths"], json(c.critical));
    }
    // max_path_length counts the nodes of the longest critical path and is 0 when there is none.
    // So the chain of three has depth 2 but max_path_length 0.
    std::size_t longest = 0;
    for (const auto& p : c.critical) longest = std::max(longest, p.size());
    EXPECT_EQ(j["analysis_stats"]["max_path_length"], longest);
  }
}

// The s3_bucket resource appears in no node and no count. The snowflake table without an instance
// is still a node and is counted. The duplicate users resource counts twice in provider_counts and
// resource_counts but yields one node.
TEST(LineageGraph, RecordsAndStatistics) {
  Texts t;
  json j = Analyze({{"postgres_table", "orders", "postgres", t(FK("users"))},
                    {"postgres_table", "users", "postgres", R"({"description":"d","tags":["a"]})"},
                    {"postgres_table", "users", "postgres", R"({"description":"again"})"},
                    {"snowflake_table", "facts", "snowflake", nullptr},
                    {"s3_bucket", "b", "aws", "{}"}});
  // The nodes come from two providers, postgres and snowflake.
  EXPECT_TRUE(j["cross_provider"]);
  const json& edge = j["edges"][0];
  EXPECT_EQ(edge, json::parse(R"({"id":"postgres.table.orders->postgres.table.users",
      "source":"postgres.table.orders","target":"postgres.table.users","type":"foreign_key",
      "label":"references","direction":"upstream",
      "metadata":{"columns":"a_id","references_columns":"id"},"weight":1})"));
  // Nodes by name; the later resource of an id replaces the node.
  ASSERT_EQ(j["nodes"].size(), 3u);
  EXPECT_EQ(j["nodes"][0]["name"], "facts");
  // facts has no instance, so its record has neither metadata nor position.
  EXPECT_FALSE(j["nodes"][0].contains("metadata"));
  EXPECT_FALSE(j["nodes"][0].contains("position"));
  const json& users = j["nodes"][2];
  // The metadata comes from the later users resource alone: its description, and no tags from the
  // earlier one.
  EXPECT_EQ(users["metadata"]["description"], "again");
  EXPECT_FALSE(users["metadata"].contains("tags"));
  // The status is the one MakeState sets. created_at holds the zero time, since MakeState sets no
  // time.
  EXPECT_EQ(users["metadata"]["status"], "created");
  EXPECT_EQ(users["metadata"]["created_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(users["type"], "table");
  EXPECT_EQ(users["resource_type"], "postgres_table");
  const json& stats = j["analysis_stats"];
  EXPECT_EQ(stats["provider_counts"], json::parse(R"({"postgres":3,"snowflake":1})"));
  EXPECT_EQ(stats["resource_counts"], json::parse(R"({"postgres_table":3,"snowflake_table":1})"));
  // Only orders is a source and only users a sink. Orphans are listed by id rather than counted.
  EXPECT_EQ(stats["source_nodes"], 1);
  EXPECT_EQ(stats["sink_nodes"], 1);
  EXPECT_EQ(stats["transform_nodes"], 0);
  EXPECT_EQ(stats["orphaned_nodes"], json::parse(R"(["snowflake.table.facts"])"));
  // No cycle yields an empty array, not null.
  EXPECT_EQ(stats["cyclic_edges"], json::array());

  // Both resources share the provider "pg", so differing resource types alone do not make the
  // graph cross-provider.
  json same = Analyze({{"postgres_table", "a", "pg", "{}"}, {"mysql_table", "b", "pg", "{}"}});
  EXPECT_FALSE(same["cross_provider"]);
  json none = Analyze({});
  EXPECT_EQ(none["nodes"], json::array());
  EXPECT_EQ(none["edges"], json::array());
  EXPECT_FALSE(none["cross_provider"]);
}

// Default options detect cycles. The reported edges are those that close a cycle: of a->b and b->a
// only b->a, the second in id order, plus the self-reference.
TEST(LineageGraph, CyclesReportedOnlyWithDetection) {
  Texts t;
  std::vector<Res> cycle = {{"postgres_table", "a", "pg", t(FK("b"))},
                            {"postgres_table", "b", "pg", t(FK("a"))},
                            {"postgres_table", "self", "pg", t(FK("self"))}};
  json on = Analyze(cycle);
  EXPECT_THAT(on["analysis_stats"]["cyclic_edges"].get<std::vector<std::string>>(),
              ElementsAre("pg.table.b->pg.table.a", "pg.table.self->pg.table.self"));
  // With detection turned off the field is still written, as an empty array.
  json off = Analyze(cycle, {.DetectCycles = false});
  EXPECT_EQ(off["analysis_stats"]["cyclic_edges"], json::array());
}

// Seven sources point into t, t points into u, and one table stands alone. Nodes are placed in the
// order s1..s7, t, u, lone (sources, then the transform, the sink and the orphan, not by name),
// five to a column, 150 apart. The k-th node from 0 lands at x = 150*(k/5), y = 150*(k%5), so t (k
// = 7) sits at (150, 300).
TEST(LineageGraph, PositionsFillColumnsOfFive) {
  Texts t;
  std::vector<Res> resources;
  for (int i = 1; i <= 7; ++i) {
    resources.push_back({"postgres_table", "s" + std::to_string(i), "pg", t(FK("t"))});
  }
  resources.push_back({"postgres_table", "t", "pg", t(FK("u"))});
  resources.push_back({"postgres_table", "u", "pg", "{}"});
  resources.push_back({"postgres_table", "lone", "pg", "{}"});
  json j = Analyze(resources, {.GeneratePositions = true});
  std::map<std::string, std::pair<int, int>> at;
  for (const auto& n : j["nodes"]) at[n["name"]] = {n["position"]["x"], n["position"]["y"]};
  std::map<std::string, std::pair<int, int>> want = {
      {"s1", {0, 0}},     {"s2", {0, 150}},   {"s3", {0, 300}},   {"s4", {0, 450}},
      {"s5", {0, 600}},   {"s6", {150, 0}},   {"s7", {150, 150}}, {"t", {150, 300}},
      {"u", {150, 450}},  {"lone", {150, 600}}};
  EXPECT_EQ(at, want);
}

// The longest path from `v` as the definition reads: every simple path,
// edges in byte order of their targets, the first of equal length wins.
std::vector<std::string> ExhaustiveLongest(const std::map<std::string, std::set<std::string>>& out,
                                           const std::string& v, std::set<std::string>& visited) {
  // A node already on the current path returns an empty path. The caller's check p.size() + 1 >
  // best.size() then fails (1 > 1 when best is {v}), so cycles are never followed.
  if (visited.count(v)) return {};
  visited.insert(v);
  std::vector<std::string> best = {v};
  auto it = out.find(v);
  if (it != out.end()) {
    // std::set visits targets in byte order. With the strict > below, the first path of the
    // greatest length is the one kept.
    for (const auto& w : it->second) {
      auto p = ExhaustiveLongest(out, w, visited);
      if (p.size() + 1 > best.size()) {
        best = {v};
        best.insert(best.end(), p.begin(), p.end());
      }
    }
  }
  // Removing v on the way back lets other branches pass through it, so every simple path is tried.
  // The cost grows exponentially, which stays bearable for the 3 to 9 tables used below.
  visited.erase(v);
  return best;
}

TEST(LineageGraph, CriticalPathsMatchTheExhaustiveSearch) {
  // A fixed seed gives the same 1000 graphs on every run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 1000; ++round) {
    int n = 3 + static_cast<int>(rng() % 7);
    // Even rounds allow keys only to later tables, so their graphs are acyclic. Odd rounds allow
    // both directions, so cycles can form.
    bool acyclic = round % 2 == 0;
    std::map<std::string, std::set<std::string>> out;
    std::vector<Res> resources;
    Texts t;
    for (int i = 0; i < n; ++i) {
      std::string keys;
      for (int j = 0; j < n; ++j) {
        // Self-references are skipped, and each other key is kept when rng() % 3 == 0, about one
        // time in three.
        if (i == j || (acyclic && j < i) || rng() % 3 != 0) continue;
        if (!keys.empty()) keys += ",";
        keys += R"({"references_table":"t)" + std::to_string(j) + R"("})";
        // `out` mirrors the keys as edges between node ids, so the exhaustive search sees the same
        // graph the analyzer builds.
        out["p.table.t" + std::to_string(i)].insert("p.table.t" + std::to_string(j));
      }
      resources.push_back({"postgres_table", "t" + std::to_string(i), "p",
                           t(R"({"foreign_keys":[)" + keys + "]}")});
    }
    LineageAnalyzer analyzer({}, nullptr);
    auto result = analyzer.BuildLineageGraph(MakeState(resources));
    std::vector<std::vector<std::string>> want;
    // Sources are taken from the analyzer's own categories, so this check covers the paths, not
    // the categorisation.
    for (const auto& node : result.Nodes) {
      if (node.Category != "source") continue;
      std::set<std::string> visited;
      auto path = ExhaustiveLongest(out, node.ID, visited);
      // Only paths of more than three nodes are expected, matching the threshold the EdgeCases
      // table shows.
      if (path.size() > 3) want.push_back(path);
    }
    // Sorted by start node. With single-digit names, the byte order of ids matches numeric order.
    std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
    EXPECT_EQ(result.CriticalPaths, want) << round;
  }
}

// Records at level WARN written to `out`.
std::vector<json> Warnings(const std::string& out) {
  // Each line of `out` must be a JSON record. A line that is not makes json::parse throw and the
  // test fail.
  std::vector<json> records;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto r = json::parse(line);
    if (r["level"] == "WARN") records.push_back(r);
  }
  return records;
}

// A source with a foreign key into a group of 12 tables, each linked to
// every other (both ways) or only to those after it.
std::vector<Res> SourceIntoGroup(Texts& t, bool bothWays) {
  // The source's single key points into the group at g00. Names are padded to two digits so that
  // the byte order of ids follows the numbers.
  std::vector<Res> resources = {{"postgres_table", "source", "pg", t(FK("g00"))}};
  for (int i = 0; i < 12; ++i) {
    std::string keys;
    // Both ways, each table starts at 0 and gets keys to all 11 others. Otherwise each table has
    // keys only to later tables, so the group is acyclic and its longest path runs from g00
    // through g11.
    for (int j = bothWays ? 0 : i + 1; j < 12; ++j) {
      if (i == j) continue;
      if (!keys.empty()) keys += ",";
      keys += fmt::format(R"({{"references_table":"g{:02}"}})", j);
    }
    resources.push_back(
        {"postgres_table", fmt::format("g{:02}", i), "pg", t(R"({"foreign_keys":[)" + keys + "]}")});
  }
  return resources;
}

// From g00 alone, the dense group has 11! = 39,916,800 paths through all twelve tables. The test
// expects exactly one warning, naming the source, and still one reported path.
TEST(LineageGraph, DenseCyclesAreSearchedWithinABudget) {
  Texts t;
  std::ostringstream logs;
  log::RunLogger logger(&logs);
  json dense = Analyze(SourceIntoGroup(t, true), {}, &logger);
  auto warnings = Warnings(logs.str());
  ASSERT_EQ(warnings.size(), 1u) << logs.str();
  EXPECT_EQ(warnings[0]["source"], "pg.table.source");
  ASSERT_EQ(dense["critical_paths"].size(), 1u);
  // Some path was found, through the group and never twice through a node.
  auto path = dense["critical_paths"][0].get<std::vector<std::string>>();
  EXPECT_GT(path.size(), 3u);
  EXPECT_EQ(path[0], "pg.table.source");
  EXPECT_EQ(std::set<std::string>(path.begin(), path.end()).size(), path.size());

  std::ostringstream quiet;
  log::RunLogger quietLogger(&quiet);
  // The forward-only group raises no warning and gives the exact longest path: the source, then
  // g00 to g11, 13 nodes in all.
  json acyclic = Analyze(SourceIntoGroup(t, false), {}, &quietLogger);
  EXPECT_THAT(Warnings(quiet.str()), IsEmpty());
  std::vector<std::string> want = {"pg.table.source"};
  for (int i = 0; i < 12; ++i) want.push_back(fmt::format("pg.table.g{:02}", i));
  EXPECT_EQ(acyclic["critical_paths"], json({want}));
  EXPECT_EQ(acyclic["analysis_stats"]["max_path_length"], 13);
}

// Builds 50000 tables directly as attribute maps, with no JSON text, each keyed to the next. A
// search recursing once per node would nest 50000 calls here. The test expects one path over all
// tables, depth 49999, and every table but the first and last counted as a transform.
TEST(LineageGraph, LongChainNeedsNoRecursion) {
  constexpr int kTables = 50000;
  state::State s;
  for (int i = 0; i < kTables; ++i) {
    state::ResourceState r;
    r.Type = "postgres_table";
    r.Provider = "pg";
    r.Name = fmt::format("t{:05}", i);
    state::ResourceInstance instance;
    instance.Attributes = base::Value::Map{};
    // The last table gets no key, which makes it the only sink.
    if (i + 1 < kTables) {
      (*instance.Attributes)["foreign_keys"] = base::Value::List{
          base::Value::Map{{"references_table", fmt::format("t{:05}", i + 1)}}};
    }
    r.Instances.push_back(std::move(instance));
    s.Resources.push_back(std::move(r));
  }
  LineageAnalyzer analyzer({}, nullptr);
  auto result = analyzer.BuildLineageGraph(s);
  ASSERT_EQ(result.CriticalPaths.size(), 1u);
  EXPECT_EQ(result.CriticalPaths[0].size(), static_cast<std::size_t>(kTables));
  EXPECT_EQ(result.CriticalPaths[0].back(), "pg.table.t49999");
  EXPECT_EQ(result.Depth, kTables - 1);
  EXPECT_EQ(result.AnalysisStats.MaxPathLength, kTables);
  EXPECT_EQ(result.AnalysisStats.TransformNodes, kTables - 2);
}

}  // namespace
}  // namespace quodra::cli::commands
