// Dependency impact analysis over the resource graph of an enhanced
// backend: which resources a change of one resource reaches (graded direct,
// indirect or cascading by distance), and every path from it laid out level
// by level.
//
// An edge leads from its `from` node to its `to` node; a resource's impacts
// are what its outgoing edges reach. Only node ids and edge ends are read.
// Without a backend every answer is empty. Both walks use explicit stacks,
// so a long chain cannot exhaust the call stack. The impact walk expands
// each resource once; the chain lists a resource once per path that reaches
// it, so it stops once kMaxChainEntries entries are listed and says so.
//
// An analyzer fetches the graph anew on each call and keeps nothing; one
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "state/enhanced_backend.h"

namespace quodra::state {

// The most resource entries a dependency chain lists over all its levels.
inline constexpr std::size_t kMaxChainEntries = 10000;

// An entry of an impact analysis. Its id views text that the analysis
// holds (ImpactAnalysis::IDText), so an entry is valid while the analysis
// it came from, or a copy of it, lives; its type views a constant.
struct ImpactedResource {
  std::string_view ResourceID;
  std::string_view ImpactType;  // "direct", "indirect" or "cascading"
  std::int64_t Depth = 0;       // 1 for a direct impact
};

struct ImpactAnalysis {
  std::string ResourceID;
  std::string ChangeType;
  base::Time AnalysisTime;
  // One entry per edge reached, in depth-first order.
  std::vector<ImpactedResource> DirectImpacts;
  // Depth 2 and 3 ("indirect") and deeper ("cascading").
  std::vector<ImpactedResource> IndirectImpacts;
  // The direct impacts again for "delete", "destroy" and "major_update".
  std::vector<ImpactedResource> CriticalImpacts;
  // The ids of the resources reached, each once, which the entries view.
  // Shared by copies, so that a copy's entries stay valid as long as the
  // copy does. Not part of the JSON form.
  std::shared_ptr<const std::string> IDText;
};

struct ChainLevel {
  std::int64_t Level = 0;
  std::vector<std::string> Resources;
};

struct DependencyChain {
  std::string ResourceID;
  // Level 0 holds the resource itself; a resource is listed at level n once
  // per path of length n that reaches it without repeating a resource.
  std::vector<ChainLevel> Levels;
  std::int64_t TotalDepth = 0;
  base::Time GeneratedAt;
  // Set when the walk stopped at kMaxChainEntries entries with more to list.
  bool Truncated = false;
};

std::string EncodeImpactAnalysis(const ImpactAnalysis& analysis, int indent = -1);
std::string EncodeDependencyChain(const DependencyChain& chain, int indent = -1);

class DependencyGraphAnalyzer {
 public:
  // `backend` may be null; it must outlive the analyzer.
  explicit DependencyGraphAnalyzer(EnhancedBackend* backend) : backend_(backend) {}

  // Fails only when the graph cannot be fetched ("failed to get resource
  // graph: ...").
  base::Result<ImpactAnalysis> GetImpactAnalysis(const base::Context& ctx,
                                                 const std::string& resourceID,
                                                 const std::string& changeType) const;
  base::Result<DependencyChain> GetDependencyChain(const base::Context& ctx,
                                                   const std::string& resourceID) const;

 private:
  EnhancedBackend* backend_;
};

DependencyGraphAnalyzer NewDependencyGraphAnalyzer(EnhancedBackend* backend);

}  // namespace quodra::state
