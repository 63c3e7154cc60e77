// `quodra scan costs` and `quodra scan lineage` through the real binary: on
// a project applied with the SQLite plug-in, and on stored states where the
// scanners' blocks and flags must live side by side.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "state/backend.h"
#include "state/state.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/run_log_output.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;

constexpr char kStateFile[] = "work/.quodra/terraform.tfstate";

class ScanCostsLineageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_ = testing::PluginSandbox(root_);
    options_.cwd = (root_.path() / "work").string();
  }

  testing::RunResult Quodra(const std::vector<std::string>& args) {
    auto r = testing::RunQuodra(args, options_);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return r;
  }

  void Store(state::State s) {
    s.Version = 1;
    s.Lineage = "scan-costs-lineage";
    auto backend = state::CreateBackend("local");
    ASSERT_TRUE(backend.ok());
    ASSERT_FALSE((*backend)->Configure(base::Context::Background(), {{"path", root_ / kStateFile}}));
    ASSERT_FALSE((*backend)->Save(base::Context::Background(), s));
  }

  std::string StateText() const {
    auto text = base::ReadFile(root_ / kStateFile);
    EXPECT_TRUE(text.ok());
    return text.ok() ? *text : "";
  }
  json Enrichment() const { return json::parse(StateText())["metadata"]["enrichment"]; }

  testing::TempDir root_;
  testing::RunOptions options_;
};

TEST_F(ScanCostsLineageTest, AppliedViewReadsBothTablesItJoins) {
  fs::copy_file(fs::path(testing::SourceDir()) / "tests/fixtures/projects/scan_lineage/main.qd",
                root_ / "work/main.qd");
  Quodra({"apply", "-c", "main.qd", "--auto-approve"});
  auto r = Quodra({"scan", "lineage"});
  EXPECT_THAT(testing::WithoutRecords(r.out),
              HasSubstr("Lineage analysis results stored in state file\n"
                        "Nodes: 3, Edges: 2, Cross-provider: false\n"));
  json graph = Enrichment()["lineage_graph"];
  std::vector<std::string> edges;
  for (const auto& e : graph["edges"]) {
    edges.push_back(e["id"].get<std::string>() + " " + e["type"].get<std::string>());
  }
  EXPECT_THAT(edges,
              ElementsAre("sqlite.view.customer_orders->sqlite.table.customers query_dependency",
                          "sqlite.view.customer_orders->sqlite.table.orders query_dependency"));
  std::map<std::string, std::string> categories;
  for (const auto& n : graph["nodes"]) categories[n["id"]] = n["category"];
  EXPECT_EQ(categories, (std::map<std::string, std::string>{
                            {"sqlite.table.customers", "sink"},
                            {"sqlite.table.orders", "sink"},
                            {"sqlite.view.customer_orders", "source"}}));
  EXPECT_FALSE(graph.contains("critical_paths"));
  EXPECT_FALSE(graph.contains("analysis_stats"));

  // The applied tables' columns are counted from their column records:
  // (20 + 0.5 x 2) and (20 + 0.5 x 3), by 0.1 for sqlite; the view costs 0.
  Quodra({"scan", "costs"});
  EXPECT_DOUBLE_EQ(Enrichment()["cost_analysis"]["total_monthly_cost"].get<double>(), 4.25);
}

TEST_F(ScanCostsLineageTest, ScannersKeepEachOthersBlocksAndFlags) {
  state::State s;
  state::ResourceState t;
  t.Type = "postgres_table";
  t.Name = "orders";
  t.Provider = "postgres";
  t.Mode = "managed";
  state::ResourceInstance i;
  i.Attributes = state::ValueMap{
      {"columns", base::Value::List{base::Value::Map{{"name", "email"}, {"type", "text"}}}},
      {"foreign_keys", base::Value::List{base::Value::Map{{"references_table", "users"}}}}};
  t.Instances.push_back(i);
  s.Resources.push_back(t);
  Store(s);

  for (int round = 0; round < 2; ++round) {
    Quodra({"scan", "pii", "--skip-sampling"});
    Quodra({"scan", "costs"});
    Quodra({"scan", "lineage"});
  }
  json e = Enrichment();
  EXPECT_THAT(e["enrichment_flags"].get<std::vector<std::string>>(),
              ElementsAre("pii_scanned", "costs_analyzed", "lineage_mapped"));
  EXPECT_EQ(e["scan_results"]["pii"]["total_pii_columns"], 1);
  EXPECT_DOUBLE_EQ(e["cost_analysis"]["total_monthly_cost"].get<double>(), 20.5);
  EXPECT_EQ(e["lineage_graph"]["edges"][0]["id"], "postgres.table.orders->postgres.table.users");

  // With --output the state stays byte for byte as it was.
  const std::string before = StateText();
  auto costs = Quodra({"scan", "costs", "--output", "costs.json", "--include-projected"});
  EXPECT_THAT(testing::WithoutRecords(costs.out),
              HasSubstr("Cost analysis results written to costs.json\n"));
  auto lineage = Quodra({"scan", "lineage", "--output", "lineage.json"});
  EXPECT_THAT(testing::WithoutRecords(lineage.out),
              HasSubstr("Lineage analysis results written to lineage.json\n"));
  EXPECT_EQ(StateText(), before);
  auto costsFile = json::parse(*base::ReadFile(root_ / "work/costs.json"));
  EXPECT_EQ(costsFile["resource_count"], 1);
  EXPECT_EQ(costsFile["projected_costs"].size(), 3u);
  auto lineageFile = json::parse(*base::ReadFile(root_ / "work/lineage.json"));
  EXPECT_TRUE(lineageFile["critical_paths"].is_null());
  EXPECT_EQ(lineageFile["analysis_stats"]["source_nodes"], 1);
}

TEST_F(ScanCostsLineageTest, WithoutAStateBothFailWithTheLoadError) {
  for (const char* scanner : {"costs", "lineage"}) {
    auto r = testing::RunQuodra({"scan", scanner}, options_);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_THAT(testing::ApplicationError(r.out),
                HasSubstr("failed to load state: failed to load state: state not found"))
        << scanner;
  }
}

}  // namespace
}  // namespace quodra
