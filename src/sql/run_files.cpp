/*
 * Turns SQL file arguments into a staged run and executes it. GetFilesToExecute picks the paths,
 * and BuildExecutionPlan rejects files whose front matter did not parse or, in dependency order,
 * that share a resource id. It then groups the remaining files into stages taken from the
 * dependency graph. ExecutePlan runs the stages in order, passing each file through
 * ExecuteSingleFile, which resolves references, rewrites the SQL for the dialect and executes it.
 * A Failures record shared across stages lets a failure in a parallel stage skip its dependents
 * while the rest go on, whereas a failure in a sequential stage ends the run.
 */
#include "sql/run_files.h"

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/path.h"
#include "log/logger.h"
#include "sql/batch.h"
#include "sql/dependency_graph.h"
#include "sql/execution_engine.h"
#include "sql/generator.h"
#include "sql/references.h"

namespace quodra::sql {

namespace {

using base::Error;
using Clock = std::chrono::steady_clock;

// A path counts as present when querying its status reports no error code; the returned status
// itself is not inspected.
bool Examinable(const std::string& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return !ec;
}

std::string BaseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The reason a file could not be read as one change of the run; empty
// when it can.
std::string FrontMatterProblem(const ProcessedSQLFile& file) {
  // With metadata present the file passes whatever ValidationErrors holds; without it, the errors
  // are joined with "; ", or a generic reason is given when there are none.
  if (file.Metadata) return "";
  return file.ValidationErrors.empty() ? "its front matter does not parse"
                                       : fmt::format("{}", fmt::join(file.ValidationErrors, "; "));
}

// Duration comes from the steady-clock start the caller took, so it is independent of the
// wall-clock StartTime and EndTime.
void Finish(FileExecutionResult& r, Clock::time_point start) {
  r.EndTime = base::Time::Now();
  r.Duration = Clock::now() - start;
}

}  // namespace

base::Result<std::vector<std::string>> GetFilesToExecute(const std::vector<std::string>& args,
                                                         const SQLRunOptions& options,
                                                         const std::string& workDir) {
  if (!args.empty()) {
    // Only the first argument is used; a leading slash marks it absolute, anything else is taken
    // relative to workDir.
    const std::string path = args.front().starts_with("/") ? args.front() : base::JoinPath(workDir, args.front());
    if (!Examinable(path)) return Error::Format("SQL file not found: {}", path);
    return std::vector<std::string>{path};
  }
  // With no arguments, dependency order collects files under workDir by passing these three names
  // to FindSQLFiles.
  if (options.DependencyOrder) return FindSQLFiles(workDir, {"views", "procedures", "functions"});
  return Error::New("no SQL files specified (provide a file or use --dependency-order)");
}

base::Result<SQLExecutionPlan> BuildExecutionPlan(const base::Context& ctx, std::vector<ProcessedSQLFile> files,
                                                  const SQLRunOptions& options) {
  SQLExecutionPlan plan;
  plan.Parallel = options.Parallel;
  std::vector<std::string> problems;
  for (auto& f : files) {
    // Every file is checked before any error is returned, so one message lists all problems, and
    // each file is still moved into the plan.
    if (std::string why = FrontMatterProblem(f); !why.empty()) {
      problems.push_back(fmt::format("{}: {}", f.FilePath, why));
    }
    plan.Files.push_back(std::make_shared<const ProcessedSQLFile>(std::move(f)));
  }
  // Staging needs dependency order and at least two files; otherwise one stage holds every file in
  // input order.
  const bool staged = options.DependencyOrder && plan.Files.size() > 1;
  // Files sharing a resource id would share one graph node: only the last
  // of them would run.
  if (staged) {
    std::map<std::string, std::vector<std::string>> byID;
    for (const auto& f : plan.Files) {
      // The id is the resource type and the metadata name joined by a dot, and every path sharing
      // an id is reported, not only the later ones.
      if (f->Metadata) byID[DetermineResourceType(*f) + "." + f->Metadata->Name].push_back(f->FilePath);
    }
    for (const auto& [id, paths] : byID) {
      if (paths.size() < 2) continue;
      for (const auto& p : paths) problems.push_back(fmt::format("{}: resource id {} is also defined by another file", p, id));
    }
  }
  if (!problems.empty()) {
    return Error::Format("SQL files that cannot run: {}", fmt::join(problems, "; "));
  }
  if (!staged) {
    RunStage stage;
    // Unstaged files carry an empty node id and no dependencies, so Failures.Blocking never finds
    // anything for them.
    for (const auto& f : plan.Files) stage.Files.push_back(PlannedFile{f, "", {}});
    plan.Stages.push_back(std::move(stage));
    return plan;
  }
  DependencyGraphBuilder builder;
  for (const auto& f : plan.Files) {
    if (auto err = builder.AddSQLResource(ctx, *f)) {
      // A file the graph builder refuses is only logged, and planning goes on with the others.
      log::Default().Warn("Failed to add to dependency graph file=%s error=%v", f->FilePath, err);
    }
  }
  DependencyGraph graph;
  if (auto err = builder.BuildGraph(ctx, graph)) return Error::Wrap(err, "failed to build dependency graph");
  for (std::size_t i = 0; i < graph.ExecutionPlan.size(); ++i) {
    const ExecutionStage& gs = graph.ExecutionPlan[i];
    RunStage stage;
    stage.StageNum = static_cast<int>(i);
    // A stage with a single node runs sequentially even when Parallel is set.
    stage.Parallel = options.Parallel && gs.Nodes.size() > 1;
    for (const auto& node : gs.Nodes) {
      // Graph nodes are matched back to files by path with a linear search; a node with no
      // matching file is left out of the stage.
      auto it = std::find_if(plan.Files.begin(), plan.Files.end(),
                             [&](const auto& f) { return f->FilePath == node->FilePath; });
      if (it != plan.Files.end()) stage.Files.push_back(PlannedFile{*it, node->ID, node->DirectDependencies});
    }
    plan.Stages.push_back(std::move(stage));
  }
  return plan;
}

FileExecutionResult ExecuteSingleFile(const base::Context& ctx, const ProcessedSQLFile& file,
                                      const FileRunner& runner) {
  const auto start = Clock::now();
  FileExecutionResult r;
  r.FilePath = file.FilePath;
  r.StartTime = base::Time::Now();
  log::Default().Debug("Executing SQL file file=%s", file.FilePath);
  ResolutionContext context;
  context.CurrentProvider = runner.Dialect;
  // References resolve against the runner's dialect, with "public" as the current schema.
  context.CurrentSchema = "public";
  auto resolved = runner.Resolver.ResolveAllReferences(ctx, file.RawSQL, context);
  if (!resolved.ok()) {
    r.Error = Error::Wrap(resolved.error(), "failed to resolve references");
    Finish(r, start);
    return r;
  }
  r.Dependencies = resolved->second;
  r.FinalSQL = resolved->first;
  // FinalSQL already holds the resolved SQL, so a generator failure only warns and that SQL runs
  // unchanged.
  auto generated = runner.Generator.GenerateProviderSQL(ctx, resolved->first, ProviderSQLRequest{runner.Dialect, ""});
  if (!generated.ok()) {
    log::Default().Warn("Provider SQL generation failed, using resolved SQL error=%v", generated.error());
  } else {
    r.FinalSQL = generated->GeneratedSQL;
    for (const auto& t : generated->Transformations) {
      r.Transformations.push_back(fmt::format("{}: {} → {}", t.Type, t.From, t.To));
    }
  }
  auto executed = runner.Engine.ExecuteSQL(ctx, runner.Dialect, r.FinalSQL);
  if (!executed.ok()) {
    r.Error = Error::Wrap(executed.error(), "SQL execution failed");
  } else {
    r.Success = executed->Success;
    // An engine result that fails without a message leaves r.Error as it was.
    if (!r.Success && !executed->Error.empty()) r.Error = Error::New(executed->Error);
    r.RowsAffected = executed->RowsAffected;
    base::Value::List warnings(executed->Warnings.begin(), executed->Warnings.end());
    r.ExecutionMetadata = {
        {"execution_time_ms",
         static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(executed->ExecutionTime).count())},
        {"provider", executed->Provider},
        {"warnings", base::Value(std::move(warnings))}};
  }
  Finish(r, start);
  return r;
}

namespace {

// What later stages need to know of failures: the ids of the files that
// failed or were skipped, with the file that failed first in each chain.
struct Failures {
  // Skipped files are entered too, under the name that blocked them. So in a chain A→B→C, B and C
  // both record A's name, even though Blocking looks only at direct dependencies.
  std::map<std::string, std::string> failedFile;  // node id -> base name of the failed file

  // The failed file a planned file depends on; empty when none.
  std::string Blocking(const PlannedFile& f) const {
    for (const auto& dep : f.Dependencies) {
      if (auto it = failedFile.find(dep); it != failedFile.end()) return it->second;
    }
    return "";
  }
};

void Count(SQLExecutionSummary& summary, FileExecutionResult r) {
  ++summary.TotalFiles;
  if (r.Success) {
    ++summary.SuccessfulFiles;
  } else {
    ++summary.FailedFiles;
  }
  summary.Results.push_back(std::move(r));
}

// Builds a result for a file that was not run: start and end share one timestamp, and Success is
// not set here.
FileExecutionResult Skipped(const PlannedFile& f, const std::string& failed) {
  FileExecutionResult r;
  r.FilePath = f.File->FilePath;
  r.StartTime = r.EndTime = base::Time::Now();
  r.Error = Error::Format("skipped: depends on {}, which failed", failed);
  return r;
}

void ExecuteStageParallel(const base::Context& ctx, const RunStage& stage, const FileRunner& runner,
                          const SQLRunOptions& options, Failures& failures, SQLExecutionSummary& summary) {
  std::vector<const PlannedFile*> runnable;
  for (const auto& f : stage.Files) {
    // Blocked files are recorded and counted before any worker starts; only the rest are handed
    // out.
    if (std::string failed = failures.Blocking(f); !failed.empty()) {
      failures.failedFile[f.ID] = failed;
      Count(summary, Skipped(f, failed));
    } else {
      runnable.push_back(&f);
    }
  }
  std::mutex mu;
  std::vector<std::pair<const PlannedFile*, FileExecutionResult>> done;  // completion order
  std::atomic<std::size_t> next{0};
  // MaxWorkers is clamped to at least one and at most the runnable count. For example, 0 with 5
  // runnable gives 1 worker, 8 with 3 gives 3, and an all-skipped stage starts no thread.
  const std::size_t workers = std::min<std::size_t>(std::max(options.MaxWorkers, 1), runnable.size());
  {
    // The pool lives in this block so the jthreads join on leaving it; done is complete only after
    // that.
    std::vector<std::jthread> pool;
    for (std::size_t w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        // Each worker claims the next index from the shared atomic counter until it passes the
        // end, so every runnable file runs exactly once.
        for (std::size_t i = next++; i < runnable.size(); i = next++) {
          FileExecutionResult r = ExecuteSingleFile(ctx, *runnable[i]->File, runner);
          std::lock_guard lock(mu);
          done.emplace_back(runnable[i], std::move(r));
        }
      });
    }
  }
  // Failures are recorded only after all workers finish, so files within one stage never skip each
  // other. Results enter the summary in completion order, which can differ between runs.
  for (auto& [f, r] : done) {
    if (!r.Success) failures.failedFile[f->ID] = BaseName(f->File->FilePath);
    Count(summary, std::move(r));
  }
}

}  // namespace

base::Error ExecutePlan(const base::Context& ctx, const SQLExecutionPlan& plan, const FileRunner& runner,
                        const SQLRunOptions& options, SQLExecutionSummary& summary) {
  Failures failures;
  for (const RunStage& stage : plan.Stages) {
    log::Default().Info("Executing stage stage=%d files=%d parallel=%t", static_cast<std::int64_t>(stage.StageNum),
                        static_cast<std::int64_t>(stage.Files.size()), stage.Parallel);
    if (stage.Parallel && stage.Files.size() > 1) {
      ExecuteStageParallel(ctx, stage, runner, options, failures, summary);
      continue;
    }
    for (const auto& f : stage.Files) {
      // Downstream of a failure in an earlier parallel stage: counted, and
      // the run goes on with the files that do not depend on it.
      if (std::string failed = failures.Blocking(f); !failed.empty()) {
        failures.failedFile[f.ID] = failed;
        Count(summary, Skipped(f, failed));
        continue;
      }
      FileExecutionResult r = ExecuteSingleFile(ctx, *f.File, runner);
      // The success flag and error are copied before r is moved into the summary.
      const bool ok = r.Success;
      Error err = r.Error;
      Count(summary, std::move(r));
      // A failure in a sequential stage is counted and then ends the whole run; it is never
      // entered in failures.
      if (!ok) return Error::Format("execution failed for {}: {}", f.File->FilePath, err.message());
    }
  }
  // Reaching here means no sequential file failed; failures and skips from parallel stages appear
  // only in summary.
  return {};
}

}  // namespace quodra::sql
