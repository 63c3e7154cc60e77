// The dependency graph of a project's SQL files and its execution stages.
//
// Each processed file is a node "type.name". A file's dependencies (its
// depends_on entries and resource references) that equal another node's
// id link the two nodes; other dependencies stay on the node and order
// nothing. The stages layer the nodes so that every node depends only on
// nodes of earlier stages; within a stage nodes stand by priority, then
// by id. One builder and its graph serve one thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/value.h"
#include "sql/processor.h"

namespace quodra::sql {

// "pending", "ready" or "completed".
using DependencyStatus = std::string;

struct DependencyNode {
  std::string ID;            // "type.name"
  std::string ResourceType;  // sql_object, sql_view, sql_procedure, sql_function, sql_test, sql_macro
  std::string ResourceName;
  std::string Provider;  // the type's text before its first underscore
  std::vector<std::string> DirectDependencies;  // the file's Dependencies
  // The ids of the nodes that depend on this one, directly or not; filled
  // by DependencyGraph::TransitiveDependencies on first use.
  std::vector<std::string> TransitiveDependencies;
  // This node's own distinct dependencies, from every file added under its id.
  std::vector<std::string> Dependents;
  std::string FilePath;
  std::string Schema;
  int Priority = 0;
  bool Parallel = false;  // the path contains "/tests/"
  base::Value::Map Metadata;
  DependencyStatus Status;
  base::Time LastUpdated;
  std::string ErrorMessage;
};

struct ExecutionStage {
  int StageNumber = 0;
  std::vector<std::shared_ptr<DependencyNode>> Nodes;  // in execution order
  std::string Provider;
  bool Parallel = true;
  std::chrono::nanoseconds EstimatedDuration{0};
  std::vector<int> Prerequisites;
};

class DependencyGraph {
 public:
  // The same node records as the builder's, by id.
  std::map<std::string, std::shared_ptr<DependencyNode>> Nodes;
  std::vector<ExecutionStage> ExecutionPlan;
  int TotalNodes = 0;
  int MaxDepth = 0;  // the number of stages
  bool HasCycles = false;
  std::vector<std::string> CycleDetails;
  base::Time BuildTime;
  std::map<std::string, std::vector<std::string>> CrossProviderDeps;

  // The downstream closure of `id`: every node that depends on it, directly
  // or through others, in depth-first order along the dependents lists.
  // Computed on first use and kept in the node; empty for an unknown id.
  const std::vector<std::string>& TransitiveDependencies(const std::string& id);

 private:
  friend class DependencyGraphBuilder;
  // Dependency text to the ids of the nodes that list it.
  std::map<std::string, std::vector<std::string>, std::less<>> dependents_;
  std::map<std::string, bool, std::less<>> closureDone_;
};

class DependencyGraphBuilder {
 public:
  // Adds or replaces the node of `file`; a second file under the same id
  // adds its new dependencies to the first one's. Fails with "invalid
  // processed SQL file" when the file has no metadata.
  base::Error AddSQLResource(const base::Context& ctx, const ProcessedSQLFile& file);

  // Builds the graph into `graph`. With cycles, `graph` holds the nodes,
  // HasCycles and CycleDetails and the error is "dependency graph contains
  // cycles: [a -> b -> a ...]". When no stage can be formed the error is
  // "failed to build execution plan: ..." and `graph` must not be used.
  base::Error BuildGraph(const base::Context& ctx, DependencyGraph& graph);

 private:
  std::map<std::string, std::shared_ptr<DependencyNode>> nodes_;
  std::map<std::string, std::vector<std::string>, std::less<>> dependents_;
  std::map<std::string, std::vector<std::string>> dependencies_;
};

// The resource type of a processed file (test_for, then the directory in
// the path, then `materialized`).
std::string DetermineResourceType(const ProcessedSQLFile& file);

}  // namespace quodra::sql
