/*
 * Checks how DependencyGraphBuilder turns processed SQL files into a DependencyGraph. The Stages
 * helper runs each file's text through one SQLFileProcessor rooted at "/p", adds each result to
 * one builder, builds, and flattens the execution plan into a single string so each case compares
 * one value. Stages are joined by " | " and the ids inside a stage by spaces, so an expected
 * string fixes both the stage order and the order within a stage. A build error replaces that text
 * with its message, which is how the cycle cases are compared. The later tests also pass a graph
 * out to inspect nodes, counts and derived fields.
 */
#include "sql/dependency_graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quodra::sql {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One background context is shared by every builder call here, since none of these calls needs a
// deadline or a cancellation.
const base::Context kCtx = base::Context::Background();

// A path and its raw text. In these cases the id is a type prefix plus the front matter's name:
// for example, /p/views/v.sql with name v becomes sql_view.v.
struct File {
  const char* path;
  const char* content;
};

// Adds the files and builds; the stages as "id id | id", or the error.
std::string Stages(const std::vector<File>& files, DependencyGraph* out = nullptr) {
  DependencyGraphBuilder builder;
  SQLFileProcessor processor("/p");
  for (const File& f : files) {
    // Each add is expected to succeed, but a failure does not stop the loop, so the build still
    // runs on the files that were accepted.
    EXPECT_FALSE(builder.AddSQLResource(kCtx, processor.ProcessSQLContent(f.content, f.path)));
  }
  DependencyGraph graph;
  const base::Error err = builder.BuildGraph(kCtx, graph);
  // The graph is copied out before the error check, so a caller can inspect what was built even
  // when the build reports an error.
  if (out != nullptr) *out = graph;
  if (err) return err.message();
  std::string text;
  for (const ExecutionStage& stage : graph.ExecutionPlan) {
    if (!text.empty()) text += " | ";
    for (std::size_t i = 0; i < stage.Nodes.size(); ++i) {
      // Only the first id of a stage gets no leading space: stages {a, b} and {c} give "a b | c".
      text += (i ? " " : "") + stage.Nodes[i]->ID;
    }
  }
  return text;
}

TEST(DependencyGraphTest, StagesAndCycles) {
  struct Case {
    const char* name;
    std::vector<File> files;
    const char* stages;
  };
  // A ${postgres_table...} reference adds no ordering. With no edges, all files share one stage in
  // the order the expected string gives. Ids of equal rank sort by id. A cycle's message lists its
  // path back to the node it started from.
  const Case cases[] = {
      {"a table reference orders nothing",
       {{"/p/views/v.sql", "---\nname: v\n---\nselect * from ${postgres_table.users}"}},
       "sql_view.v"},
      {"one stage by priority",
       {{"/p/procedures/p.sql", "---\nname: p\n---\nselect 1"},
        {"/p/views/v.sql", "---\nname: v\n---\nselect 1"},
        {"/p/tables/t.sql", "---\nname: t\n---\nselect 1"},
        {"/p/macros/m.sql", "---\nname: m\n---\nselect 1"},
        {"/p/tests/x.sql", "---\nname: x\n---\nselect 1"}},
       "sql_object.t sql_view.v sql_procedure.p sql_macro.m sql_test.x"},
      {"depends_on a table file",
       {{"/p/views/v.sql", "---\nname: v\ndepends_on: [sql_object.t]\n---\nselect 1"},
        {"/p/tables/t.sql", "---\nname: t\n---\nselect 1"}},
       "sql_object.t | sql_view.v"},
      {"equal priorities in id order",
       {{"/p/views/b.sql", "---\nname: b\n---\nselect 1"},
        {"/p/views/a.sql", "---\nname: a\n---\nselect 1"},
        {"/p/views/c.sql", "---\nname: c\n---\nselect ${sql_view.a} ${sql_view.b}"},
        {"/p/tests/t.sql", "---\nname: t\ntest_for: [c]\ndepends_on: [sql_view.c]\n---\nselect 1"}},
       "sql_view.a sql_view.b | sql_view.c | sql_test.t"},
      {"self cycle",
       {{"/p/views/a.sql", "---\nname: a\n---\nselect ${sql_view.a}"}},
       "dependency graph contains cycles: [sql_view.a -> sql_view.a]"},
      {"two views on each other",
       {{"/p/views/b.sql", "---\nname: b\n---\nselect ${sql_view.a}"},
        {"/p/views/a.sql", "---\nname: a\n---\nselect ${sql_view.b}"},
        {"/p/views/c.sql", "---\nname: c\n---\nselect ${sql_view.b}"}},
       "dependency graph contains cycles: [sql_view.a -> sql_view.b -> sql_view.a]"},
      {"empty builder", {}, ""},
  };
  // The case name goes into the failure message, so a failing row can be found among the others.
  for (const Case& c : cases) EXPECT_EQ(Stages(c.files), c.stages) << c.name;
}

TEST(DependencyGraphTest, NodesAndDerivedFields) {
  DependencyGraph graph;
  // Two files share the path and name a, so they make one id. The file under /p/x has no name and
  // gets the id "sql_test.". It only has test_for and no depends_on, so it lands in the first
  // stage.
  EXPECT_EQ(Stages({{"/p/views/a.sql", "---\nname: a\nschedule: daily\n---\nselect 1"},
                    {"/p/views/a.sql", "---\nname: a\n---\nselect ${postgres_table.u}"},
                    {"/p/views/b.sql", "---\nname: b\n---\nselect ${sql_view.a}"},
                    {"/p/tests/c.sql", "---\nname: c\ndepends_on: [sql_view.b]\n---\nselect 1"},
                    {"/p/x/t.sql", "---\ntest_for: [a]\n---\nselect 1"}},
                   &graph),
            "sql_view.a sql_test. | sql_view.b | sql_test.c");
  // Four nodes rather than five, because the repeated a counts once; the depth of 3 matches the
  // three stages.
  EXPECT_EQ(graph.TotalNodes, 4);
  EXPECT_EQ(graph.MaxDepth, 3);
  // at() throws on a missing id, which fails the test instead of dereferencing nothing.
  const DependencyNode& a = *graph.Nodes.at("sql_view.a");
  EXPECT_THAT(a.DirectDependencies, ElementsAre("postgres_table.u"));
  // a depends only on an external table and is expected to be "ready". b waits on a and is
  // "pending".
  EXPECT_EQ(a.Status, "ready");
  EXPECT_EQ(a.Priority, 50);
  EXPECT_FALSE(a.Metadata.count("schedule"));  // the later file replaced the node
  EXPECT_EQ(graph.Nodes.at("sql_view.b")->Status, "pending");
  const DependencyNode& test = *graph.Nodes.at("sql_test.");
  EXPECT_EQ(test.Priority, 10);
  EXPECT_FALSE(test.Parallel);
  EXPECT_TRUE(graph.Nodes.at("sql_test.c")->Parallel);
  // TransitiveDependencies of a lists what sits downstream of a, first b and then c through b, not
  // what a itself depends on.
  EXPECT_THAT(graph.TransitiveDependencies("sql_view.a"), ElementsAre("sql_view.b", "sql_test.c"));
  EXPECT_THAT(graph.TransitiveDependencies("sql_test.c"), IsEmpty());
  EXPECT_THAT(graph.CrossProviderDeps, IsEmpty());

  DependencyGraphBuilder builder;
  // Text whose front matter does not parse gives a processed file that AddSQLResource refuses with
  // this message.
  ProcessedSQLFile broken = SQLFileProcessor("/p").ProcessSQLContent("---\n[\n---\n", "/p/a.sql");
  EXPECT_EQ(builder.AddSQLResource(kCtx, broken).message(), "invalid processed SQL file");
}

// The same dependency added by two files under one id is one edge: the
// union of both files' dependencies.
TEST(DependencyGraphTest, DuplicateIdsMergeDependencies) {
  DependencyGraph graph;
  // v is added twice: once depending on the table t and once referencing w. Both edges survive, so
  // v waits for both t and w in the first stage.
  EXPECT_EQ(Stages({{"/p/tables/t.sql", "---\nname: t\n---\nselect 1"},
                    {"/p/views/v.sql", "---\nname: v\ndepends_on: [sql_object.t]\n---\nselect 1"},
                    {"/p/views/v.sql", "---\nname: v\n---\nselect ${sql_view.w}"},
                    {"/p/views/w.sql", "---\nname: w\n---\nselect 1"}},
                   &graph),
            "sql_object.t sql_view.w | sql_view.v");
  // On v, Dependents holds the union of both files' dependencies: sql_object.t from the first file
  // and sql_view.w from the second.
  EXPECT_THAT(graph.Nodes.at("sql_view.v")->Dependents, ElementsAre("sql_object.t", "sql_view.w"));
}

}  // namespace
}  // namespace quodra::sql
