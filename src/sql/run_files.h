// Running a project's SQL files against one database: choosing the files,
// staging them by their dependencies, and executing each through the
// execution engine after its references are resolved and its SQL rewritten
// for the target dialect. The work of `sql run`; the command prints.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "base/value.h"
#include "sql/processor.h"

namespace quodra::sql {

class CrossProviderSQLGenerator;
class ExecutionEngine;
class ResourceReferenceResolver;

struct SQLRunOptions {
  std::string Environment = "dev";
  bool DependencyOrder = false;
  bool Parallel = false;
  int MaxWorkers = 2;  // concurrent files of a parallel stage, at least 1
};

// One file in a stage, with the graph's view of it (empty without a graph).
struct PlannedFile {
  std::shared_ptr<const ProcessedSQLFile> File;
  std::string ID;                         // the graph node's id
  std::vector<std::string> Dependencies;  // the node's direct dependencies
};

struct RunStage {
  int StageNum = 0;
  std::vector<PlannedFile> Files;
  bool Parallel = false;
};

struct SQLExecutionPlan {
  std::vector<std::shared_ptr<const ProcessedSQLFile>> Files;  // discovery order
  std::vector<RunStage> Stages;
  bool Parallel = false;
};

struct FileExecutionResult {
  std::string FilePath;
  base::Time StartTime;
  base::Time EndTime;
  std::chrono::nanoseconds Duration{0};
  bool Success = false;
  base::Error Error;
  std::vector<std::string> Dependencies;
  std::string FinalSQL;
  std::vector<std::string> Transformations;
  std::int64_t RowsAffected = 0;
  base::Value::Map ExecutionMetadata;
};

struct SQLExecutionSummary {
  base::Time StartTime;
  base::Time EndTime;
  std::chrono::nanoseconds Duration{0};
  int TotalFiles = 0;
  int SuccessfulFiles = 0;
  int FailedFiles = 0;
  std::vector<FileExecutionResult> Results;
};

// The paths to run: the positional argument (joined to `workDir` unless it
// begins with "/"; "SQL file not found: %s" when it cannot be examined),
// else with DependencyOrder the "*.sql" files directly inside views,
// procedures and functions, else "no SQL files specified (provide a file
// or use --dependency-order)".
base::Result<std::vector<std::string>> GetFilesToExecute(const std::vector<std::string>& args,
                                                         const SQLRunOptions& options,
                                                         const std::string& workDir);

// Stages the processed files: with DependencyOrder and more than one file,
// by the dependency graph ("failed to build dependency graph: %w"), else
// one stage of all files in order. Refused before anything runs, naming
// each file and why: a file whose front matter does not parse, and files
// that share one resource id (only one of them could run).
base::Result<SQLExecutionPlan> BuildExecutionPlan(const base::Context& ctx,
                                                  std::vector<ProcessedSQLFile> files,
                                                  const SQLRunOptions& options);

// What runs the files: the resolver, generator and engine of one run, and
// the dialect the engine has the provider registered under.
struct FileRunner {
  ResourceReferenceResolver& Resolver;
  CrossProviderSQLGenerator& Generator;
  ExecutionEngine& Engine;
  std::string Dialect;
};

// Executes one file; every problem lands in the result.
FileExecutionResult ExecuteSingleFile(const base::Context& ctx, const ProcessedSQLFile& file,
                                      const FileRunner& runner);

// Runs the stages in order into `summary`. A failure in a sequential stage
// ends the run with "execution failed for %s: %v". In a parallel stage at
// most MaxWorkers files run at once, failures are counted and later
// stages run; a file that depends (directly or through others) on a file
// that failed or was skipped is not run but counted as failed, naming the
// failed file. Returns the error of a sequential failure only.
base::Error ExecutePlan(const base::Context& ctx, const SQLExecutionPlan& plan, const FileRunner& runner,
                        const SQLRunOptions& options, SQLExecutionSummary& summary);

}  // namespace quodra::sql
