/*
 * Builds lineage graphs from SQL files held in memory, passing them through the file processor,
 * the dependency builder and BuildLineageGraph. It then checks which relationship each edge gets,
 * how many nodes a filtered subgraph keeps, and how DOT output escapes names. Every test goes
 * through Build, which registers all files before the graph is built once.
 */
#include "sql/lineage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quodra::sql {
namespace {

using ::testing::HasSubstr;

// Each file is processed under the root "/p" and added to the builder in order. Both calls return
// an error that is falsy on success. The processed files are also passed to BuildLineageGraph next
// to the graph.
LineageGraph Build(const std::vector<std::pair<std::string, std::string>>& files) {
  SQLFileProcessor processor("/p");
  DependencyGraphBuilder builder;
  std::vector<ProcessedSQLFile> processed;
  for (const auto& [path, content] : files) {
    processed.push_back(processor.ProcessSQLContent(content, path));
    EXPECT_FALSE(builder.AddSQLResource(base::Context::Background(), processed.back()));
  }
  DependencyGraph graph;
  EXPECT_FALSE(builder.BuildGraph(base::Context::Background(), graph));
  return BuildLineageGraph(graph, processed);
}

std::string Relationships(const LineageGraph& g) {
  std::string out;
  for (const LineageEdge& e : g.Edges) out += e.From + ">" + e.To + ":" + e.Relationship + " ";
  return out;
}

TEST(LineageTest, RelationshipsByKind) {
  LineageGraph g = Build({
      {"/p/tables/t.sql", "---\nname: t\n---\nselect 1"},
      {"/p/views/v.sql", "---\nname: v\n---\nselect * from ${sql_object.t} join ${postgres_table.u}"},
      {"/p/views/w.sql", "---\nname: w\n---\nselect * from ${sql_view.v}"},
      {"/p/tests/x.sql", "---\nname: x\ntest_for: [w]\n---\nselect * from ${sql_view.w}"},
      {"/p/procedures/p.sql", "---\nname: p\n---\ncall ${sql_view.w}"},
  });
  // The relationship follows the kinds at both ends: a view read by a procedure gives depends_on,
  // by a test gives tests, by another view derives. A table or object read by a view gives
  // transforms. The string also fixes the order of the edges.
  EXPECT_EQ(Relationships(g),
            "sql_view.w>sql_procedure.p:depends_on sql_view.w>sql_test.x:tests "
            "sql_object.t>sql_view.v:transforms postgres_table.u>sql_view.v:transforms "
            "sql_view.v>sql_view.w:derives ");
}

// Layers of ten nodes each depending on every node of the layer below: a
// walk that does not remember what it visited takes 10^depth steps.
TEST(LineageTest, FilteringAWideGraphVisitsEachNodeOnce) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int layer = 0; layer < 12; ++layer) {
    for (int i = 0; i < 10; ++i) {
      std::string body = "select 1";
      // Layer 0 has no references. Every other node references all ten nodes of the layer below,
      // so there are 10 × 10 edges between each pair of layers.
      for (int j = 0; layer > 0 && j < 10; ++j) {
        body += " ${sql_view.n" + std::to_string(layer - 1) + "_" + std::to_string(j) + "}";
      }
      const std::string name = "n" + std::to_string(layer) + "_" + std::to_string(i);
      files.emplace_back("/p/views/" + name + ".sql", "---\nname: " + name + "\n---\n" + body);
    }
  }
  LineageGraph g = Build(files);
  // With depth 10 the walk up from layer 11 reaches layers 10 down to 1. n0_0 is eleven steps
  // away, so it stays out.
  LineageGraph up = FilterLineageGraph(g, "sql_view.n11_0", 10, "upstream");
  EXPECT_EQ(up.Nodes.size(), 1u + 10 * 10);  // layers 1 to 10 above the target's
  EXPECT_FALSE(up.Nodes.count("sql_view.n0_0"));
  // "N5_3" still finds sql_view.n5_3. Depth 2 each way gives layers 4 and 3 upstream and layers 6
  // and 7 downstream: 1 + 20 + 20 nodes.
  LineageGraph both = FilterLineageGraph(g, "N5_3", 2, "both");
  EXPECT_EQ(both.Nodes.size(), 1u + 20 + 20);
  // A direction other than upstream or both-ways keeps only the target. A target that matches
  // nothing returns the whole graph.
  EXPECT_EQ(FilterLineageGraph(g, "n5_3", 3, "sideways").Nodes.size(), 1u);
  EXPECT_EQ(FilterLineageGraph(g, "nothing", 3, "both").Nodes.size(), g.Nodes.size());
}

TEST(LineageTest, DotEscapesQuotesAndBackslashes) {
  // The single-quoted YAML name yields the text a"b\c. The DOT id and label must escape both the
  // quote and the backslash.
  LineageGraph g = Build({{"/p/views/v.sql", "---\nname: 'a\"b\\c'\n---\nselect 1"}});
  auto dot = GenerateLineageOutput(g, "dot", {});
  ASSERT_TRUE(dot.ok());
  EXPECT_THAT(*dot, HasSubstr(R"("sql_view.a\"b\\c" [label="a\"b\\c", shape=ellipse)"));
  EXPECT_EQ(GenerateLineageOutput(g, "yaml", {}).error().message(),
            "unsupported output format: yaml");
}

}  // namespace
}  // namespace quodra::sql
