/*
 * Estimates a monthly cost for each resource of a stored state from fixed per-type rules, proposes
 * at most one saving per resource, flags estimates above a threshold and can project totals
 * forward. AnalyzeCosts walks the resources in order and calls analyzeResourceCost for each, which
 * combines estimateResourceCost and generateOptimization with the threshold check. Both of those
 * dispatch on the resource type to per-type helpers that read the attributes FirstAttributes
 * returns, with getAttributeInt reading the numeric ones. No state is shared between resources;
 * the clock only stamps warnings.
 */
#include "cli/commands/cost_analysis.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/commands/resource_attributes.h"
#include "state/state.h"

namespace quodra::cli::commands {

namespace {

using base::Value;

// The number of elements of a list attribute; 0 for anything else.
double ListCount(const Value::Map& attrs, std::string_view key) {
  const Value* v = Attr(attrs, key);
  // A missing key, or a value that is not a list, counts as 0.
  return v && v->is_list() ? static_cast<double>(v->as_list().size()) : 0;
}

// Set only when the value is the boolean true.
bool BoolSet(const Value::Map& attrs, std::string_view key) {
  const Value* v = Attr(attrs, key);
  // Only a boolean true counts; the text "true" or the number 1 does not.
  return v && v->is_bool() && v->as_bool();
}

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> options) {
  for (auto o : options) {
    if (s == o) return true;
  }
  return false;
}

double estimateDatabaseTableCost(const state::ResourceState& r, const Value::Map& attrs) {
  // Tables recorded by apply keep their columns as an object keyed by name.
  double columns = ListCount(attrs, "columns");
  if (const Value* c = Attr(attrs, "columns"); c && c->is_map()) {
    columns = static_cast<double>(c->as_map().size());
  }
  // 10 columns and 2 indexes give 20 + 5 + 10 = 35, which becomes 3.5 with provider "sqlite" and
  // 105 with "snowflake".
  double cost = 20 + 0.5 * columns + 5 * ListCount(attrs, "indexes");
  double factor = 1;
  // The factor depends on the resource's provider, not its type, so a postgres_table recorded
  // under "bigquery" is tripled.
  if (r.Provider == "sqlite") {
    factor = 0.1;
  } else if (IsOneOf(r.Provider, {"bigquery", "redshift", "snowflake"})) {
    factor = 3;
  }
  return cost * factor;
}

double estimateKafkaTopicCost(const Value::Map& attrs) {
  double cost = 15;
  std::int64_t partitions = getAttributeInt(attrs, "partitions");
  // A missing or non-positive partition count adds nothing, and a replication factor of 1 adds
  // nothing either. For example, 6 partitions with replication 3 give 15 + 12 + 15 = 42.
  if (partitions > 0) cost += 2 * static_cast<double>(partitions);
  std::int64_t replication = getAttributeInt(attrs, "replication_factor");
  if (replication >= 2) cost += 5 * static_cast<double>(replication);
  return cost;
}

double estimateS3BucketCost(const Value::Map& attrs) {
  double cost = BoolSet(attrs, "versioning") ? 15 : 5;
  // Versioning with 2 lifecycle rules gives 15 + 4 = 19.
  return cost + 2 * ListCount(attrs, "lifecycle_rules");
}

double estimateBigQueryTableCost(const Value::Map& attrs) {
  double cost = BoolSet(attrs, "partitioned") ? 40 : 50;
  // Partitioned and clustered gives 40 × 0.9 = 36.
  if (BoolSet(attrs, "clustered")) cost *= 0.9;
  return cost;
}

double estimateSnowflakeTableCost(const Value::Map& attrs) {
  // The size is lowered (ASCII) before comparing, so "Medium" costs 300.
  std::string size = base::ToLowerASCII(TextAttr(attrs, "warehouse_size"));
  if (size == "small") return 150;
  if (size == "medium") return 300;
  if (size == "large") return 600;
  if (size == "x-large") return 1200;
  return 75;  // "x-small" and anything else
}

double estimateAirbyteConnectionCost(const Value::Map& attrs) {
  std::string schedule = TextAttr(attrs, "schedule");
  double cost = 25;
  // "hour" is tested first, so a schedule naming both words costs 50; matching is a case-sensitive
  // substring test, and "every 6 hours" with 4 tables gives 50 + 12 = 62.
  if (schedule.find("hour") != std::string::npos) {
    cost = 50;
  } else if (schedule.find("minute") != std::string::npos) {
    cost = 125;
  }
  return cost + 3 * ListCount(attrs, "tables");
}

double estimateDBTModelCost(const Value::Map& attrs) {
  // An exact, case-sensitive match; any other value, "View" included, costs 15.
  std::string materialized = TextAttr(attrs, "materialized");
  if (materialized == "view") return 7.5;
  if (materialized == "table") return 30;
  if (materialized == "incremental") return 22.5;
  return 15;
}

state::CostOptimization Suggestion(const state::ResourceState& r, double estimate,
                                   std::string type, double savings, double percent,
                                   std::string effort, std::string risk, std::string description,
                                   std::string implementation) {
  state::CostOptimization o;
  o.Type = std::move(type);
  o.Resource = r.Name;
  o.Provider = r.Provider;
  o.CurrentCost = estimate;
  // The saving is taken off the current estimate, not off a separate price.
  o.OptimizedCost = estimate - savings;
  o.Savings = savings;
  o.SavingsPercent = percent;
  o.Effort = std::move(effort);
  o.Risk = std::move(risk);
  o.Description = std::move(description);
  o.Implementation = std::move(implementation);
  return o;
}

std::optional<state::CostOptimization> generateDatabaseOptimization(
    double estimate, const state::ResourceState& r, const Value::Map& attrs) {
  const Value* indexes = Attr(attrs, "indexes");
  // Only a list of more than five indexes qualifies, at 5 per extra index: 8 indexes on a postgres
  // table with no columns give an estimate of 60, k = 3, a saving of 15 and 25 percent.
  if (!indexes || !indexes->is_list() || indexes->as_list().size() <= 5) return std::nullopt;
  auto k = static_cast<std::int64_t>(indexes->as_list().size()) - 5;
  double savings = 5 * static_cast<double>(k);
  return Suggestion(r, estimate, "index_optimization", savings, savings / estimate * 100, "low",
                    "low", fmt::format("Remove {} unused indexes to reduce maintenance cost", k),
                    "Analyze index usage statistics and drop unused indexes");
}

std::optional<state::CostOptimization> generateKafkaOptimization(
    double estimate, const state::ResourceState& r, const Value::Map& attrs) {
  std::int64_t partitions = getAttributeInt(attrs, "partitions");
  // Each partition above 12 saves 2: 20 partitions at replication 1 estimate 55 and save 16, about
  // 29 percent.
  if (partitions <= 12) return std::nullopt;
  double savings = 2 * (static_cast<double>(partitions) - 12);
  return Suggestion(
      r, estimate, "partition_optimization", savings, savings / estimate * 100, "medium", "medium",
      fmt::format("Reduce partition count from {} to 12 for optimal throughput/cost ratio",
                  partitions),
      "Create new topic with optimal partition count and migrate data");
}

std::optional<state::CostOptimization> generateS3Optimization(
    double estimate, const state::ResourceState& r, const Value::Map& attrs) {
  // The negated comparison also rejects a NaN estimate. Versioning with 3 rules estimates 21, so
  // it qualifies with a saving of 6.3.
  if (BoolSet(attrs, "lifecycle_configured") || !(estimate > 20)) return std::nullopt;
  return Suggestion(
      r, estimate, "lifecycle_management", 0.3 * estimate, 30, "low", "low",
      "Configure lifecycle policies to transition objects to cheaper storage classes",
      "Add lifecycle rules for IA (30 days) and Glacier (90 days) transitions");
}

std::optional<state::CostOptimization> generateDataWarehouseOptimization(
    double estimate, const state::ResourceState& r, const Value::Map& attrs) {
  // A small, unpartitioned snowflake_table (150) qualifies with a saving of 60; the estimate must
  // be strictly above 50.
  if (BoolSet(attrs, "partitioned") || !(estimate > 50)) return std::nullopt;
  return Suggestion(
      r, estimate, "partitioning", 0.4 * estimate, 40, "medium", "low",
      "Enable table partitioning to reduce query costs and improve performance",
      "Create partitioned table and migrate data with appropriate partition keys");
}

std::optional<state::CostOptimization> generateRightsizing(double estimate,
                                                           const state::ResourceState& r) {
  // Strictly above 100 only; a 200 estimate yields a saving of 40.
  if (!(estimate > 100)) return std::nullopt;
  return Suggestion(r, estimate, "rightsizing", 0.2 * estimate, 20, "medium", "low",
                    "Review resource configuration for potential rightsizing opportunities",
                    "Analyze usage patterns and adjust resource allocation accordingly");
}

}  // namespace

std::int64_t getAttributeInt(const base::Value::Map& attributes, std::string_view key) {
  const Value* v = Attr(attributes, key);
  if (!v) return 0;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  switch (v->kind()) {
    case Value::Kind::Double: {
      // The value is truncated toward zero first, so -2.7 reads as -2.
      double d = std::trunc(v->as_double());
      if (std::isnan(d)) return 0;
      // 2^63 is the first double above the 64-bit maximum, so it and larger values (infinity too)
      // clamp to the maximum; -2^63 itself converts exactly, and only values below it clamp to the
      // minimum.
      if (d >= 9223372036854775808.0) return kMax;
      if (d < -9223372036854775808.0) return kMin;
      return static_cast<std::int64_t>(d);
    }
    case Value::Kind::Int:
      return v->as_int();
    case Value::Kind::Uint:
      // An unsigned value beyond the signed maximum clamps to it.
      return v->as_uint() > static_cast<std::uint64_t>(kMax) ? kMax
                                                             : static_cast<std::int64_t>(v->as_uint());
    case Value::Kind::String: {
      // Base 10 with an optional sign, nothing else around the digits.
      std::string_view s = v->as_string();
      bool negative = false;
      // At most one sign is taken, and a digit must follow it, so "+-5", " 5" and "" all read as
      // 0.
      if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
      }
      if (s.empty() || s[0] < '0' || s[0] > '9') return 0;
      std::uint64_t magnitude = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
      // Trailing characters ("12abc") or a magnitude too large for 64 unsigned bits read as 0.
      if (ec != std::errc() || end != s.data() + s.size()) return 0;
      if (negative) {
        // Unlike numbers, texts are not clamped: "-9223372036854775808" is exactly the minimum,
        // handled apart because negating 2^63 as a signed value would overflow, and anything more
        // negative reads as 0.
        if (magnitude > static_cast<std::uint64_t>(kMax) + 1) return 0;
        return magnitude == static_cast<std::uint64_t>(kMax) + 1
                   ? kMin
                   : -static_cast<std::int64_t>(magnitude);
      }
      // A positive text above the signed maximum also reads as 0.
      return magnitude > static_cast<std::uint64_t>(kMax) ? 0
                                                           : static_cast<std::int64_t>(magnitude);
    }
    default:
      return 0;
  }
}

double estimateResourceCost(const state::ResourceState& r) {
  const std::string& type = r.Type;
  // When no attributes are found each type below falls back to its fixed figure.
  const Value::Map* attrs = FirstAttributes(r);
  if (type == "dbt_model") return attrs ? estimateDBTModelCost(*attrs) : 15;
  if (type == "s3_bucket") return attrs ? estimateS3BucketCost(*attrs) : 5;
  // Views cost 0 whatever their attributes.
  if (IsOneOf(type, {"mssql_view", "mysql_view", "postgres_view"})) return 0;
  if (type == "kafka_topic") return attrs ? estimateKafkaTopicCost(*attrs) : 10;
  if (IsOneOf(type, {"mssql_table", "mysql_table", "postgres_table"})) {
    return attrs ? estimateDatabaseTableCost(r, *attrs) : 20;
  }
  if (type == "bigquery_table") return attrs ? estimateBigQueryTableCost(*attrs) : 50;
  if (type == "snowflake_table") return attrs ? estimateSnowflakeTableCost(*attrs) : 75;
  if (type == "airbyte_connection") return attrs ? estimateAirbyteConnectionCost(*attrs) : 25;
  // An unlisted type costs 10 plus 0.5 per attribute key: 6 keys give 13.
  return attrs ? 10 + 0.5 * static_cast<double>(attrs->size()) : 10;
}

std::optional<state::CostOptimization> generateOptimization(double estimate,
                                                            const state::ResourceState& r) {
  const std::string& type = r.Type;
  const Value::Map* attrs = FirstAttributes(r);
  // A type with a rule of its own gets that rule's answer only, also none.
  if (IsOneOf(type, {"mysql_table", "postgres_table"})) {
    return attrs ? generateDatabaseOptimization(estimate, r, *attrs) : std::nullopt;
  }
  if (type == "kafka_topic") return attrs ? generateKafkaOptimization(estimate, r, *attrs) : std::nullopt;
  if (type == "s3_bucket") return attrs ? generateS3Optimization(estimate, r, *attrs) : std::nullopt;
  if (IsOneOf(type, {"bigquery_table", "snowflake_table"})) {
    return attrs ? generateDataWarehouseOptimization(estimate, r, *attrs) : std::nullopt;
  }
  return generateRightsizing(estimate, r);
}

ResourceCost analyzeResourceCost(double threshold, const state::ResourceState& resource,
                                 const base::Clock& clock) {
  ResourceCost out;
  out.Estimate = estimateResourceCost(resource);
  out.Suggestion = generateOptimization(out.Estimate, resource);
  // Strictly above: an estimate equal to the threshold raises no warning.
  if (out.Estimate > threshold) {
    state::CostWarning w;
    w.Type = "high_cost";
    w.Resource = resource.Name;
    w.Provider = resource.Provider;
    w.Severity = "medium";
    w.Message = fmt::format("Resource cost ${:.2f}/month exceeds threshold ${:.2f}/month",
                            out.Estimate, threshold);
    w.Threshold = threshold;
    w.Current = out.Estimate;
    // Each warning is stamped when it is built, so its time can differ from the run's analyzedAt.
    w.DetectedAt = clock.Now();
    out.Warning = std::move(w);
  }
  return out;
}

std::map<std::string, double> calculateProjectedCosts(const state::State& state, double total) {
  // The growth rate rises with the number of resources: 60 resources give 0.005 + 0.015 × 40 / 80
  // = 0.0125, plus 0.02 makes 0.0325.
  double n = static_cast<double>(state.Resources.size());
  double rate;
  if (n <= 20) {
    rate = n / 2000;
  } else if (n <= 100) {
    rate = 0.005 + 0.015 * (n - 20) / 80;
  } else {
    rate = 0.05;
  }
  double growth = rate + 0.02;
  std::map<std::string, double> out;
  for (int months : {3, 6, 12}) {
    double m = months;
    // Growth is linear in the months, not compounded: a 100 total at growth 0.0325 projects 300 ×
    // (1 + 0.0975) = 329.25 for "3_months".
    out[fmt::format("{}_months", months)] = (m * total) * (1 + m * growth);
  }
  return out;
}

CostAnalysisResult AnalyzeCosts(const state::State& state, const CostAnalysisOptions& options,
                                base::Time analyzedAt, const base::Clock& clock) {
  CostAnalysisResult result;
  result.AnalyzedAt = analyzedAt;
  // Every resource is counted, including views that cost 0.
  result.ResourceCount = static_cast<std::int64_t>(state.Resources.size());
  for (const auto& resource : state.Resources) {
    ResourceCost cost = analyzeResourceCost(options.WarningThreshold, resource, clock);
    result.TotalMonthlyCost += cost.Estimate;
    // Costs are summed under each resource's provider and type exactly as stored, so an empty
    // provider gets an entry under "".
    result.CostByProvider[resource.Provider] += cost.Estimate;
    result.CostByResourceType[resource.Type] += cost.Estimate;
    if (cost.Suggestion) result.OptimizationSuggestions.push_back(std::move(*cost.Suggestion));
    if (cost.Warning) result.Warnings.push_back(std::move(*cost.Warning));
  }
  if (options.IncludeProjected) {
    result.ProjectedCosts = calculateProjectedCosts(state, result.TotalMonthlyCost);
  }
  return result;
}

}  // namespace quodra::cli::commands
