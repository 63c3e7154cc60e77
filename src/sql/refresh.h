// Refreshing a project's materialized views and derived tables: which SQL
// files define refreshable objects, their order, and the statements that
// bring each up to date on a dialect. The work of `sql refresh`.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "provider/provider.h"
#include "sql/processor.h"

namespace quodra::sql {

struct RefreshOptions {
  std::string Pattern;
  bool Concurrent = false;
  int MaxWorkers = 2;  // concurrent objects of a concurrent stage, at least 1
  std::string RefreshType = "all";
  std::vector<std::string> Args;
};

struct RefreshableObject {
  std::string Name;
  std::string Type;  // the kind: materialized_view, table, incremental, or the front matter's
  std::string FilePath;
  std::string Schema;        // "public" when the front matter names none
  bool SchemaGiven = false;  // the front matter named it
  std::shared_ptr<const ProcessedSQLFile> ProcessedFile;
  std::vector<std::string> Dependencies;
  std::string RefreshMethod;
  std::chrono::nanoseconds EstimatedTime{0};
};

struct RefreshStage {
  int StageNum = 0;
  std::vector<RefreshableObject> Objects;
  bool Concurrent = false;
};

struct RefreshPlan {
  std::vector<RefreshableObject> Objects;
  std::vector<RefreshStage> Stages;
  bool Concurrent = false;
  int MaxWorkers = 0;
};

struct ObjectRefreshResult {
  std::string ObjectName;
  std::string Type;
  base::Time StartTime;
  base::Time EndTime;
  std::chrono::nanoseconds Duration{0};
  bool Success = false;
  base::Error Error;
  std::string Message;
  std::string RefreshSQL;
};

struct RefreshSummary {
  base::Time StartTime;
  base::Time EndTime;
  std::chrono::nanoseconds Duration{0};
  int TotalObjects = 0;
  int SuccessfulObjects = 0;
  int FailedObjects = 0;
  std::vector<ObjectRefreshResult> Results;
};

// The refreshable objects of the "*.sql" files directly inside views,
// materialized and tables. A file whose front matter does not parse fails
// the discovery, naming each such file; a file that cannot be read is
// logged and skipped.
base::Result<std::vector<RefreshableObject>> DiscoverRefreshableObjects(const std::string& workDir,
                                                                        const SQLFileProcessor& processor,
                                                                        const RefreshOptions& options);

// The object of one file, or none when it is not refreshable or the
// options leave it out.
std::optional<RefreshableObject> AnalyzeRefreshability(const ProcessedSQLFile& file,
                                                       const RefreshOptions& options);

// Stages the objects by the dependency graph. Objects sharing a resource
// id are refused, naming each file ("failed to build dependency graph: %w"
// for a graph error).
base::Result<RefreshPlan> BuildRefreshPlan(const base::Context& ctx, std::vector<RefreshableObject> objects,
                                           const RefreshOptions& options);

// The statements that refresh the object on `dialect`, in order; none when
// the dialect has no refresh for its kind. Names are written as the
// dialect reads them (plain names as they are, others quoted).
std::vector<std::string> GenerateRefreshSQL(const RefreshableObject& object, const std::string& dialect,
                                            const RefreshOptions& options);

// Runs the stages in order into `summary` through the provider. A failure
// in a sequential stage ends the run with "refresh failed for %s: %v".
base::Error ExecuteRefreshPlan(const base::Context& ctx, const RefreshPlan& plan, provider::Provider& provider,
                               const RefreshOptions& options, RefreshSummary& summary);

}  // namespace quodra::sql
