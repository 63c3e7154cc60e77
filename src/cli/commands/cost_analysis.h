// The cost rules behind `scan costs`: a rule-based monthly estimate per
// resource of a stored state, one optimisation suggestion where a rule
// applies, a warning above a threshold, and optional projections. Fixed
// figures in dollars per month; no billing data or price list is read.
// Pure computation over a loaded state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "base/value.h"
#include "state/enrichment.h"

namespace quodra::state {
struct State;
struct ResourceState;
}  // namespace quodra::state

namespace quodra::cli::commands {

// What the output file holds. Suggestions and warnings have the fields of
// the state's records, so the state's types serve for both.
struct CostAnalysisResult {
  double TotalMonthlyCost = 0;
  std::map<std::string, double> CostByProvider;
  std::map<std::string, double> CostByResourceType;
  std::vector<state::CostOptimization> OptimizationSuggestions;  // in resource order
  std::vector<state::CostWarning> Warnings;                      // in resource order
  base::Time AnalyzedAt;
  std::map<std::string, double> ProjectedCosts;  // "3_months", "6_months", "12_months"
  std::int64_t ResourceCount = 0;
};

struct CostAnalysisOptions {
  bool IncludeProjected = false;
  double WarningThreshold = 1000;
};

// The whole analysis of `state`; `analyzedAt` is the moment the run began,
// `clock` stamps the warnings. Never fails.
CostAnalysisResult AnalyzeCosts(const state::State& state, const CostAnalysisOptions& options,
                                base::Time analyzedAt,
                                const base::Clock& clock = base::SystemClock());

// One resource: its estimate, its suggestion and its warning (when the
// estimate is strictly above `threshold`).
struct ResourceCost {
  double Estimate = 0;
  std::optional<state::CostOptimization> Suggestion;
  std::optional<state::CostWarning> Warning;
};
ResourceCost analyzeResourceCost(double threshold, const state::ResourceState& resource,
                                 const base::Clock& clock = base::SystemClock());

double estimateResourceCost(const state::ResourceState& resource);
std::optional<state::CostOptimization> generateOptimization(double estimate,
                                                            const state::ResourceState& resource);
// Projections over 3, 6 and 12 months from the number of resources of
// `state` and the monthly `total`.
std::map<std::string, double> calculateProjectedCosts(const state::State& state, double total);

// An attribute read as an integer: a float truncated toward zero, an integer
// unchanged (clamped to 64 bits), a text parsed as a base-10 integer (0 when
// it does not parse); anything else, or a missing key, 0.
std::int64_t getAttributeInt(const base::Value::Map& attributes, std::string_view key);

}  // namespace quodra::cli::commands
