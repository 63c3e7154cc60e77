// The cost rules of `scan costs`: estimates, suggestions, warnings and
// projections over small recorded resources, and the file the scan writes.
#include "cli/commands/cost_analysis.h"

#include <sys/stat.h>

#include <cmath>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "cli/commands/scan_costs.h"
#include "state/state.h"
#include "support/temp_dir.h"

namespace quodra::cli::commands {
namespace {

// A resource with one instance whose attributes are the JSON object
// `attrs`, or with no instance when `attrs` is null.
state::ResourceState Resource(std::string type, std::string provider, const char* attrs,
                              std::string name = "r") {
  state::ResourceState r;
  r.Type = std::move(type);
  r.Name = std::move(name);
  r.Provider = std::move(provider);
  if (attrs) {
    auto v = base::ParseJSON(attrs);
    EXPECT_TRUE(v.ok()) << attrs;
    state::ResourceInstance instance;
    instance.Attributes = v.ok() ? v->as_map() : base::Value::Map{};
    r.Instances.push_back(std::move(instance));
  }
  return r;
}

// A JSON list of `n` small objects.
std::string List(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? ",{\"n\":" : "{\"n\":") + std::to_string(i) + "}";
  return out + "]";
}

std::string Table(int columns, int indexes) {
  return "{\"columns\":" + List(columns) + ",\"indexes\":" + List(indexes) + "}";
}

TEST(CostRules, EstimatesAndSuggestionsFollowTheRuleTable) {
  const std::string table10x8 = Table(10, 8);
  const std::string bigMssql = Table(100, 10);
  struct Case {
    std::string label, type, provider;
    std::optional<std::string> attrs;  // no instance when absent
    double estimate;
    std::string suggestion;  // "" for none
    double savings = 0;
    double optimized = 0;
    double percent = 0;
    std::string description = "";
  } cases[] = {
      {"table 10 columns 8 indexes", "postgres_table", "postgres", table10x8, 65,
       "index_optimization", 15, 50, 15.0 / 65 * 100,
       "Remove 3 unused indexes to reduce maintenance cost"},
      {"sqlite factor", "postgres_table", "sqlite", table10x8, 6.5, "index_optimization", 15,
       6.5 - 15, 15 / 6.5 * 100},
      {"snowflake factor", "mysql_table", "snowflake", table10x8, 195, "index_optimization", 15,
       180, 15.0 / 195 * 100},
      {"mssql no index rule", "mssql_table", "postgres", table10x8, 65, ""},
      {"mssql rightsizing", "mssql_table", "postgres", bigMssql, 120, "rightsizing", 24, 96, 20,
       "Review resource configuration for potential rightsizing opportunities"},
      {"table without instance", "postgres_table", "sqlite", std::nullopt, 20, ""},
      {"table recorded by apply", "postgres_table", "postgres",
       R"({"name":"t","columns":{"id":{"data_type":"INTEGER"},"email":{},"created_at":{}},
           "constraints":{},"indexes":{}})",
       21.5, ""},
      {"kafka numbers", "kafka_topic", "kafka", R"({"partitions":24,"replication_factor":3})", 78,
       "partition_optimization", 24, 54, 24.0 / 78 * 100,
       "Reduce partition count from 24 to 12 for optimal throughput/cost ratio"},
      {"kafka texts", "kafka_topic", "kafka", R"({"partitions":"24","replication_factor":"3"})",
       78, "partition_optimization", 24, 54, 24.0 / 78 * 100},
      {"kafka replication 1", "kafka_topic", "kafka", R"({"partitions":4.9,"replication_factor":1})",
       23, ""},
      {"kafka without instance", "kafka_topic", "kafka", std::nullopt, 10, ""},
      {"s3 lifecycle configured", "s3_bucket", "aws",
       R"({"versioning":true,"lifecycle_rules":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59,60],"lifecycle_configured":true})",
       135, ""},
      {"s3 lifecycle missing", "s3_bucket", "aws", R"({"versioning":true,"lifecycle_rules":[1,2,3,4]})",
       23, "lifecycle_management", 0.3 * 23, 23 - 0.3 * 23, 30},
      {"s3 versioning not true", "s3_bucket", "aws", R"({"versioning":"true"})", 5, ""},
      {"snowflake x-large", "snowflake_table", "snowflake", R"({"warehouse_size":"X-LARGE"})",
       1200, "partitioning", 480, 720, 40,
       "Enable table partitioning to reduce query costs and improve performance"},
      {"snowflake partitioned", "snowflake_table", "snowflake",
       R"({"warehouse_size":"medium","partitioned":true})", 300, ""},
      {"bigquery", "bigquery_table", "gcp", R"({"partitioned":true,"clustered":true})", 36, ""},
      {"bigquery unpartitioned", "bigquery_table", "gcp", R"({"clustered":true})", 45, ""},
      {"airbyte hourly", "airbyte_connection", "airbyte",
       R"({"schedule":"every hour","tables":["a","b"]})", 56, ""},
      {"airbyte minutes", "airbyte_connection", "airbyte", R"({"schedule":"every 5 minutes"})",
       125, "rightsizing", 25, 100, 20},
      {"airbyte case-sensitive", "airbyte_connection", "airbyte", R"({"schedule":"HOURLY"})", 25,
       ""},
      {"dbt incremental", "dbt_model", "dbt", R"({"materialized":"incremental"})", 22.5, ""},
      {"dbt without instance", "dbt_model", "dbt", std::nullopt, 15, ""},
      {"view", "postgres_view", "postgres", R"({"query":"select 1"})", 0, ""},
      {"unknown type 6 attributes", "redis_cache", "redis",
       R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6})", 13, ""},
      {"unknown type without instance", "redis_cache", "redis", std::nullopt, 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = Resource(c.type, c.provider, c.attrs ? c.attrs->c_str() : nullptr, "res");
    double estimate = estimateResourceCost(r);
    EXPECT_DOUBLE_EQ(estimate, c.estimate);
    auto s = generateOptimization(estimate, r);
    if (c.suggestion.empty()) {
      EXPECT_FALSE(s.has_value()) << s->Type;
      continue;
    }
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Type, c.suggestion);
    EXPECT_EQ(s->Resource, "res");
    EXPECT_EQ(s->Provider, c.provider);
    EXPECT_DOUBLE_EQ(s->CurrentCost, c.estimate);
    EXPECT_DOUBLE_EQ(s->Savings, c.savings);
    EXPECT_DOUBLE_EQ(s->OptimizedCost, c.optimized);
    EXPECT_DOUBLE_EQ(s->SavingsPercent, c.percent);
    if (!c.description.empty()) {
      EXPECT_EQ(s->Description, c.description);
    }
  }
}

TEST(CostRules, GetAttributeIntReadsNumbersAndDecimalTexts) {
  auto attrs = base::ParseJSON(R"({"f":24.9,"neg":-2.7,"i":5,"s":"24","plus":"+7","minus":"-3",
      "frac":"2.5","space":" 4","empty":"","hex":"0x10","b":true,"n":null,"huge":1e30,
      "big":"99999999999999999999","u":18446744073709551615})");
  ASSERT_TRUE(attrs.ok());
  struct {
    const char* key;
    std::int64_t want;
  } cases[] = {{"f", 24},    {"neg", -2},  {"i", 5},     {"s", 24},
               {"plus", 7},  {"minus", -3}, {"frac", 0}, {"space", 0},
               {"empty", 0}, {"hex", 0},   {"b", 0},     {"n", 0},
               {"missing", 0}, {"huge", std::numeric_limits<std::int64_t>::max()},
               {"big", 0},   {"u", std::numeric_limits<std::int64_t>::max()}};
  for (const auto& c : cases) EXPECT_EQ(getAttributeInt(attrs->as_map(), c.key), c.want) << c.key;
}

TEST(CostRules, WarningsOnlyStrictlyAboveTheThreshold) {
  auto table = Resource("postgres_table", "postgres", Table(10, 8).c_str());
  EXPECT_FALSE(analyzeResourceCost(65, table).Warning.has_value());
  auto w = analyzeResourceCost(64.995, table).Warning;
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->Type, "high_cost");
  EXPECT_EQ(w->Severity, "medium");
  EXPECT_EQ(w->Message, "Resource cost $65.00/month exceeds threshold $65.00/month");
  EXPECT_DOUBLE_EQ(w->Threshold, 64.995);
  EXPECT_DOUBLE_EQ(w->Current, 65);
}

TEST(CostRules, ProjectionsFollowTheRate) {
  auto withResources = [](std::size_t n) {
    state::State s;
    s.Resources.resize(n);
    return s;
  };
  auto p = calculateProjectedCosts(withResources(10), 100);
  EXPECT_DOUBLE_EQ(p["3_months"], 322.5);
  EXPECT_DOUBLE_EQ(p["6_months"], 690);
  EXPECT_DOUBLE_EQ(p["12_months"], 1560);
  EXPECT_EQ(p.size(), 3u);
  // The rate's steps: 0.01 at 20, 0.0051875 at 21, 0.02 at 100, 0.05 at 101.
  struct {
    std::size_t n;
    double rate;
  } steps[] = {{20, 0.01}, {21, 0.0051875}, {100, 0.02}, {101, 0.05}};
  for (const auto& s : steps) {
    EXPECT_NEAR(calculateProjectedCosts(withResources(s.n), 1)["3_months"],
                3 * (1 + 3 * (s.rate + 0.02)), 1e-12)
        << s.n;
  }
  for (const auto& [k, v] : calculateProjectedCosts(withResources(0), 0)) EXPECT_EQ(v, 0) << k;
}

TEST(CostAnalysis, FileHoldsTheWholeResultAndWarnsAtThresholdZero) {
  state::State s;
  s.Resources = {Resource("postgres_table", "postgres", Table(10, 8).c_str(), "orders"),
                 Resource("postgres_view", "postgres", "{}", "v"),
                 Resource("kafka_topic", "", R"({"partitions":24,"replication_factor":3})", "t")};
  auto analyzedAt = base::Time::FromUnix(1700000000);
  auto r = AnalyzeCosts(s, {.IncludeProjected = false, .WarningThreshold = 0}, analyzedAt);
  EXPECT_DOUBLE_EQ(r.TotalMonthlyCost, 143);
  EXPECT_EQ(r.ResourceCount, 3);
  ASSERT_EQ(r.Warnings.size(), 2u);  // the view's 0 is not above 0
  EXPECT_EQ(r.Warnings[0].Resource, "orders");
  EXPECT_EQ(r.Warnings[1].Resource, "t");

  testing::TempDir dir;
  std::ostringstream out;
  ASSERT_FALSE(outputCostResults(r, dir / "costs.json", out));
  EXPECT_EQ(out.str(), "Cost analysis results written to " + (dir / "costs.json") + "\n");
  struct stat st {};
  ASSERT_EQ(stat((dir / "costs.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);
  auto text = base::ReadFile(dir / "costs.json");
  ASSERT_TRUE(text.ok());
  auto j = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("total_monthly_cost", "cost_by_provider",
                                           "cost_by_resource_type", "optimization_suggestions",
                                           "warnings", "analyzed_at", "projected_costs",
                                           "resource_count"));
  EXPECT_EQ(j["cost_by_provider"], nlohmann::ordered_json::parse(R"({"":78,"postgres":65})"));
  EXPECT_EQ(j["projected_costs"], nlohmann::ordered_json::object());
  EXPECT_EQ(j["analyzed_at"], "2023-11-14T22:13:20Z");
  EXPECT_FALSE(j["warnings"][0].contains("threshold"));
  EXPECT_EQ(j["warnings"][0]["current"], 65);
  EXPECT_EQ(j["optimization_suggestions"].size(), 2u);

  // Nothing to analyse: empty maps and lists, zero projections.
  auto empty = AnalyzeCosts(state::State{}, {.IncludeProjected = true}, analyzedAt);
  ASSERT_FALSE(outputCostResults(empty, dir / "empty.json", out));
  auto e = nlohmann::ordered_json::parse(*base::ReadFile(dir / "empty.json"));
  EXPECT_EQ(e["optimization_suggestions"], nlohmann::ordered_json::array());
  EXPECT_EQ(e["warnings"], nlohmann::ordered_json::array());
  EXPECT_EQ(e["cost_by_provider"], nlohmann::ordered_json::object());
  EXPECT_EQ(e["projected_costs"],
            nlohmann::ordered_json::parse(R"({"12_months":0,"3_months":0,"6_months":0})"));
  EXPECT_EQ(e["resource_count"], 0);

  EXPECT_THAT(outputCostResults(r, dir / "missing/costs.json", out).message(),
              ::testing::StartsWith("failed to write cost results: "));
}

}  // namespace
}  // namespace quodra::cli::commands
