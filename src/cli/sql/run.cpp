/*
 * Implements the `sql run` command. Command-line flags become a sqlRunConfig, and RunSQLRun then
 * finds the SQL files, processes each one, builds a staged execution plan, and either prints the
 * plan or executes it. Outside a dry run, a database provider is first resolved, connected and
 * registered with the execution engine under its dialect; the same dialect later drives the
 * FileRunner. A local guard closes the engine's connections and the provider on every return path,
 * so early errors and dry runs release whatever was opened. Results are printed as a summary, and
 * any failed file becomes a returned error after the summary is shown.
 */
#include <algorithm>
#include <filesystem>

#include <fmt/ostream.h>

#include "base/duration.h"
#include "cli/sql/common.h"
#include "cli/sql/database.h"
#include "cli/sql/sql.h"
#include "log/logger.h"
#include "sql/execution_engine.h"
#include "sql/generator.h"
#include "sql/references.h"
#include "sql/run_files.h"

namespace quodra::cli::sql {

namespace {

using base::Error;
namespace qsql = ::quodra::sql;
using namespace std::chrono_literals;

// Flag values for one run. The command's flags write into one shared instance, and each invocation
// works on a copy that also carries the positional Args and whether --config was given explicitly.
struct sqlRunConfig {
  std::string Environment;
  std::string ProviderType;
  std::string ConfigFile;
  // True only when --config appeared on the command line, so ResolveDatabase receives both the
  // path and whether it was chosen rather than left at main.qd.
  bool ConfigGiven = false;
  bool DryRun = false;
  bool ShowPlan = false;
  bool DependencyOrder = false;
  bool Parallel = false;
  // Raw flag value. RunSQLRun raises anything below 1 to 1 before use, so --max-workers 0 runs
  // with one worker.
  int MaxWorkers = 2;
  std::vector<std::string> Args;
};

// Keeps only the last path component for display, e.g. views/customer_summary.sql prints as
// customer_summary.sql.
std::string BaseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Prints totals, then each stage with its files in plan order. It is called for --show-plan and
// for every dry run, where it also states that nothing was executed.
void DisplayExecutionPlan(std::ostream& out, const qsql::SQLExecutionPlan& plan, bool dryRun) {
  fmt::print(out, "\n📋 SQL Execution Plan\n");
  fmt::print(out, "=====================\n");
  fmt::print(out, "Total files: {}\n", plan.Files.size());
  fmt::print(out, "Execution stages: {}\n", plan.Stages.size());
  fmt::print(out, "Parallel execution: {}\n", plan.Parallel);
  for (const auto& stage : plan.Stages) {
    fmt::print(out, "\n🔢 Stage {} ({} files){}:\n", stage.StageNum, stage.Files.size(),
               stage.Parallel ? " - PARALLEL" : "");
    for (const auto& f : stage.Files) {
      fmt::print(out, "  • {}", BaseName(f.File->FilePath));
      // The metadata name is appended only when metadata exists and its name is non-empty, giving
      // lines like "  • daily.sql (Daily Sales)".
      if (f.File->Metadata && !f.File->Metadata->Name.empty()) fmt::print(out, " ({})", f.File->Metadata->Name);
      fmt::print(out, "\n");
    }
  }
  if (dryRun) fmt::print(out, "\n🔍 Dry run completed - no SQL was executed\n");
  // Flushed so the whole plan is out before execution starts or the function returns.
  out.flush();
}

// Prints the summary counts and duration, then one line per file result with a check or cross
// mark, its duration, and its error message when it has one.
void DisplayExecutionResults(std::ostream& out, const qsql::SQLExecutionSummary& s) {
  fmt::print(out, "\n📊 SQL Execution Results\n");
  fmt::print(out, "========================\n");
  fmt::print(out, "Total files: {}\n", s.TotalFiles);
  fmt::print(out, "Successful: {}\n", s.SuccessfulFiles);
  fmt::print(out, "Failed: {}\n", s.FailedFiles);
  fmt::print(out, "Duration: {}\n", base::FormatDuration(s.Duration));
  if (!s.Results.empty()) {
    fmt::print(out, "\n📁 File Results:\n");
    for (const auto& r : s.Results) {
      fmt::print(out, "  {} {} ({})", r.Success ? "✅" : "❌", BaseName(r.FilePath),
                 base::FormatDuration(r.Duration));
      if (r.Error) fmt::print(out, " - {}", r.Error.message());
      fmt::print(out, "\n");
    }
  }
  // The success line depends only on FailedFiles, so it also prints when Results is empty.
  if (s.FailedFiles == 0) fmt::print(out, "\n🎉 All SQL files executed successfully!\n");
  out.flush();
}

// Steps run in a fixed order: connect and register the provider, collect and process files, build
// the plan, optionally print it, then execute. A dry run stops right after the plan and never
// opens a database connection.
Error RunSQLRun(const base::Context& ctx, std::ostream& out, const sqlRunConfig& o) {
  log::Info("Starting SQL execution environment=%s provider=%s dry_run=%v", o.Environment, o.ProviderType,
            o.DryRun);
  auto wd = WorkingDirectory();
  if (!wd.ok()) return Error::Wrap(wd.error(), "failed to get working directory");
  const std::string& workDir = *wd;
  // Worker count is clamped to at least 1 here, so every later use of options.MaxWorkers,
  // including the connection pool size, sees a positive value.
  const qsql::SQLRunOptions options{o.Environment, o.DependencyOrder, o.Parallel, std::max(o.MaxWorkers, 1)};
  // This processor is used only for ProcessSQLFile below; execution uses the separate resolver,
  // generator and engine created next.
  const qsql::SQLFileProcessor processor(workDir, std::make_shared<qsql::BasicResourceResolver>(),
                                         std::make_shared<qsql::BasicProviderSQLGenerator>());
  auto resolver = qsql::NewStandardResolver();
  auto generator = qsql::NewCrossProviderSQLGenerator();
  auto engine = qsql::NewExecutionEngine();

  // Stays null in a dry run. The guard holds a reference to this variable, not a copy of its
  // value, so it sees the provider assigned later.
  std::shared_ptr<provider::Provider> provider;
  // Declared after the engine, so it is destroyed before the engine and can still call
  // CloseConnections on it; its destructor runs on every return from this function.
  struct Release {
    std::shared_ptr<provider::Provider>& provider;
    qsql::ExecutionEngine& engine;
    ~Release() {
      // The engine's connections first, then the provider; errors ignored.
      (void)engine.CloseConnections();
      if (provider) (void)provider->Close();
    }
  } release{provider, *engine};
  if (!o.DryRun) {
    auto settings = ResolveDatabase(ctx, o.ProviderType, o.ConfigFile, o.ConfigGiven, o.Environment);
    if (!settings.ok()) return Error::Wrap(settings.error(), "failed to initialize database provider");
    // The pool holds at least 10 connections and grows with the worker count: 4 workers give 10,
    // 16 workers give 16.
    const int maxConns = std::max(10, options.MaxWorkers);
    auto connected = ConnectProvider(ctx, *settings, maxConns);
    if (!connected.ok()) return Error::Wrap(connected.error(), "failed to initialize database provider");
    provider = *connected;
    log::Info("Database connection established provider=%s", settings->Provider);
    // The pool size given to the engine is the same maxConns used to connect the provider.
    qsql::ConnectionInfo info{settings->Host,     settings->Port,     settings->Database, settings->Username,
                              settings->Password, settings->SSLMode,  maxConns,           5,
                              30s};
    // Registered under the provider's dialect, the same key the FileRunner is built with below.
    if (auto err = engine->RegisterProvider(provider->Dialect(), provider, info)) {
      return Error::Wrap(err, "failed to register provider with execution engine");
    }
  }

  // With no positional file, the choice of files is left to GetFilesToExecute and the options,
  // such as the dependency-order setting.
  auto paths = qsql::GetFilesToExecute(o.Args, options, workDir);
  if (!paths.ok()) return Error::Wrap(paths.error(), "failed to determine files to execute");
  // An empty selection is an error rather than a successful no-op.
  if (paths->empty()) return Error::New("no SQL files found to execute");
  log::Info("Found SQL files to execute count=%d", static_cast<std::int64_t>(paths->size()));
  std::vector<qsql::ProcessedSQLFile> files;
  // Files are processed in the order returned. The first failure aborts the whole run, naming the
  // failing path, before any plan is built.
  for (const auto& path : *paths) {
    auto processed = processor.ProcessSQLFile(path);
    if (!processed.ok()) return Error::Wrapf(processed.error(), "failed to process {}", path);
    files.push_back(std::move(processed).value());
  }
  // The processed files are moved into the planner, which groups them into stages according to the
  // options.
  auto plan = qsql::BuildExecutionPlan(ctx, std::move(files), options);
  if (!plan.ok()) return Error::Wrap(plan.error(), "failed to build execution plan");
  if (o.ShowPlan || o.DryRun) DisplayExecutionPlan(out, *plan, o.DryRun);
  // Dry runs end here with success, before any timing or execution; the guard then finds provider
  // still null and closes only the engine's connections.
  if (o.DryRun) return {};

  log::Info("Starting SQL execution stages=%d", static_cast<std::int64_t>(plan->Stages.size()));
  qsql::SQLExecutionSummary summary;
  summary.StartTime = base::Time::Now();
  // StartTime is wall-clock time for the summary, while Duration is measured on the steady clock,
  // so clock adjustments during the run cannot skew it.
  const auto start = std::chrono::steady_clock::now();
  // provider is non-null here because the only path that leaves it null, the dry run, has already
  // returned.
  const qsql::FileRunner runner{*resolver, *generator, *engine, provider->Dialect()};
  // An error from ExecutePlan itself is returned at once, without printing results; per-file
  // failures are instead counted in the summary.
  if (auto err = qsql::ExecutePlan(ctx, *plan, runner, options, summary)) return err;
  summary.EndTime = base::Time::Now();
  summary.Duration = std::chrono::steady_clock::now() - start;
  DisplayExecutionResults(out, summary);
  // Results are shown first; any failed files then turn into an error such as "execution failed
  // for 2 files".
  if (summary.FailedFiles > 0) return Error::Format("execution failed for {} files", summary.FailedFiles);
  return {};
}

}  // namespace

// Builds the command and binds each flag to a field of one shared sqlRunConfig, which the Run
// callback captures and keeps alive.
std::unique_ptr<platform::cli::Command> NewSQLRunCommand() {
  auto cmd = std::make_unique<platform::cli::Command>("run [sql-file]");
  cmd->Short = "Execute SQL files with dependency ordering";
  cmd->Long =
      "Execute SQL files with proper dependency ordering and resource reference resolution.\n\n"
      "This command runs SQL files by:\n"
      "- Processing YAML front matter metadata\n"
      "- Resolving all ${resource.type.name} references\n"
      "- Building dependency graph for execution order\n"
      "- Connecting to the appropriate database provider\n"
      "- Executing SQL with proper transaction handling\n"
      "- Providing detailed execution results and timing\n\n"
      "The execution respects dependencies between SQL files, ensuring tables are created\n"
      "before views that reference them, and handles both DDL and DML operations safely.";
  cmd->Example =
      "  # Run specific SQL file\n"
      "  quodra sql run views/customer_summary.sql\n\n"
      "  # Run with dry-run (show what would be executed)\n"
      "  quodra sql run views/analytics.sql --dry-run\n\n"
      "  # Run with dependency order resolution\n"
      "  quodra sql run --dependency-order\n\n"
      "  # Run in parallel where possible\n"
      "  quodra sql run --parallel --max-workers 4\n\n"
      "  # Show execution plan before running\n"
      "  quodra sql run --show-plan views/report.sql";
  // Accepts at most one positional file; with none, file selection falls to GetFilesToExecute.
  cmd->Args = platform::cli::MaximumNArgs(1);
  auto o = std::make_shared<sqlRunConfig>();
  auto& flags = cmd->Flags();
  flags.StringVar(&o->Environment, "environment", "e", "dev", "Target environment");
  flags.StringVar(&o->ProviderType, "provider", "p", "", "Database provider (postgres, mysql, etc.)");
  flags.StringVar(&o->ConfigFile, "config", "c", "main.qd", "Configuration file");
  flags.BoolVar(&o->DryRun, "dry-run", "", false, "Show SQL that would be executed without running it");
  flags.BoolVar(&o->ShowPlan, "show-plan", "", false, "Show execution plan before running");
  flags.BoolVar(&o->DependencyOrder, "dependency-order", "", false, "Run all SQL files in dependency order");
  flags.BoolVar(&o->Parallel, "parallel", "", false, "Execute independent SQL files in parallel");
  flags.IntVar(&o->MaxWorkers, "max-workers", "", 2, "Maximum parallel workers");
  cmd->Run = [o](platform::cli::Command& c, const std::vector<std::string>& args) {
    // Copying the bound config keeps per-invocation values such as Args and ConfigGiven out of the
    // shared flag targets.
    sqlRunConfig config = *o;
    config.Args = args;
    config.ConfigGiven = c.FlagChanged("config");
    return RunSQLRun(c.Context(), c.OutOrStdout(), config);
  };
  return cmd;
}

}  // namespace quodra::cli::sql
