/*
 * Implements `sql refresh`. It discovers refreshable SQL objects, builds a staged refresh plan,
 * shows it, and, unless it is a dry run, executes it over a database connection opened from the
 * resolved settings. The connection is opened before discovery, so a bad database fails the
 * command even when nothing would be refreshed. A scope guard closes the connection on every
 * return. The Run closure copies the flag-filled options and adds the arguments and whether
 * --config was set explicitly, so each run gets its own config.
 */
#include <algorithm>

#include <fmt/ostream.h>

#include "base/duration.h"
#include "cli/sql/common.h"
#include "cli/sql/database.h"
#include "cli/sql/sql.h"
#include "log/logger.h"
#include "sql/refresh.h"

namespace quodra::cli::sql {

namespace {

using base::Error;
namespace qsql = ::quodra::sql;

// ConfigGiven and Args are not flags; the Run closure fills them on each invocation.
struct sqlRefreshConfig {
  std::string Environment;
  std::string ProviderType;
  std::string ConfigFile;
  bool ConfigGiven = false;
  std::string Pattern;
  bool Concurrent = false;
  int MaxWorkers = 2;
  bool DryRun = false;
  bool Force = false;
  bool ShowProgress = true;
  std::string RefreshType;
  std::vector<std::string> Args;
};

void DisplayRefreshPlan(std::ostream& out, const qsql::RefreshPlan& plan, bool dryRun) {
  fmt::print(out, "\n🔄 SQL Refresh Plan\n");
  fmt::print(out, "===================\n");
  fmt::print(out, "Total objects: {}\n", plan.Objects.size());
  fmt::print(out, "Refresh stages: {}\n", plan.Stages.size());
  // fmt prints the bool as true or false.
  fmt::print(out, "Concurrent execution: {}\n", plan.Concurrent);
  for (const auto& stage : plan.Stages) {
    fmt::print(out, "\n🔢 Stage {} ({} objects){}:\n", stage.StageNum, stage.Objects.size(),
               stage.Concurrent ? " - PARALLEL" : "");
    for (const auto& o : stage.Objects) fmt::print(out, "  • {} [{}] ({})\n", o.Name, o.Type, o.RefreshMethod);
  }
  if (dryRun) fmt::print(out, "\n🔍 Dry run completed - no objects were refreshed\n");
  // Flushed so the plan is visible before a possibly long execution starts.
  out.flush();
}

void DisplayRefreshResults(std::ostream& out, const qsql::RefreshSummary& s) {
  fmt::print(out, "\n📊 SQL Refresh Results\n");
  fmt::print(out, "======================\n");
  fmt::print(out, "Total objects: {}\n", s.TotalObjects);
  fmt::print(out, "Successful: {}\n", s.SuccessfulObjects);
  fmt::print(out, "Failed: {}\n", s.FailedObjects);
  fmt::print(out, "Duration: {}\n", base::FormatDuration(s.Duration));
  if (!s.Results.empty()) {
    fmt::print(out, "\n📁 Object Results:\n");
    for (const auto& r : s.Results) {
      fmt::print(out, "  {} {} [{}] ({})", r.Success ? "✅" : "❌", r.ObjectName, r.Type,
                 base::FormatDuration(r.Duration));
      if (r.Error) fmt::print(out, " - {}", r.Error.message());
      fmt::print(out, "\n");
    }
  }
  // This line depends only on failures, so an empty result list also prints it.
  if (s.FailedObjects == 0) fmt::print(out, "\n🎉 All objects refreshed successfully!\n");
  out.flush();
}

Error RunSQLRefresh(const base::Context& ctx, std::ostream& out, const sqlRefreshConfig& o) {
  log::Info("Starting SQL refresh environment=%s provider=%s type=%s dry_run=%v", o.Environment, o.ProviderType,
            o.RefreshType, o.DryRun);
  auto wd = WorkingDirectory();
  if (!wd.ok()) return Error::Wrap(wd.error(), "failed to get working directory");
  // MaxWorkers is clamped to at least 1, so --max-workers 0 or a negative value runs one worker.
  const qsql::RefreshOptions options{o.Pattern, o.Concurrent, std::max(o.MaxWorkers, 1), o.RefreshType, o.Args};
  const qsql::SQLFileProcessor processor(*wd, std::make_shared<qsql::BasicResourceResolver>(),
                                         std::make_shared<qsql::BasicProviderSQLGenerator>());
  std::shared_ptr<provider::Provider> provider;
  // Release holds a reference to provider, so it sees the connection assigned later and closes it
  // whichever way the function returns. In a dry run provider stays null and nothing is closed.
  // Because it is declared after provider, it is destroyed first, while the pointer still holds
  // the connection.
  struct Release {
    std::shared_ptr<provider::Provider>& p;
    ~Release() {
      if (p) (void)p->Close();
    }
  } release{provider};
  // Dry runs never touch the database, so they need neither a config file nor a reachable server.
  if (!o.DryRun) {
    auto settings = ResolveDatabase(ctx, o.ProviderType, o.ConfigFile, o.ConfigGiven, o.Environment);
    if (!settings.ok()) return Error::Wrap(settings.error(), "failed to initialize database provider");
    // The pool gets at least 10 connections, and more when there are more workers: 4 workers give
    // 10, and 16 give 16.
    auto connected = ConnectProvider(ctx, *settings, std::max(10, options.MaxWorkers));
    if (!connected.ok()) return Error::Wrap(connected.error(), "failed to initialize database provider");
    provider = *connected;
    log::Info("Database connection established for refresh operations provider=%s", settings->Provider);
  }
  auto objects = qsql::DiscoverRefreshableObjects(*wd, processor, options);
  if (!objects.ok()) return Error::Wrap(objects.error(), "failed to discover refreshable objects");
  // Nothing matching is a success, not an error.
  if (objects->empty()) {
    log::Info("No refreshable objects found matching criteria");
    return {};
  }
  log::Info("Found refreshable objects count=%d", static_cast<std::int64_t>(objects->size()));
  auto plan = qsql::BuildRefreshPlan(ctx, std::move(objects).value(), options);
  if (!plan.ok()) return Error::Wrap(plan.error(), "failed to build refresh plan");
  // In a dry run the plan is printed regardless of --progress; in a real run it is printed only
  // when --progress is true, which is the default.
  if (o.DryRun || o.ShowProgress) DisplayRefreshPlan(out, *plan, o.DryRun);
  if (o.DryRun) return {};
  log::Info("Executing refresh plan stages=%d", static_cast<std::int64_t>(plan->Stages.size()));
  qsql::RefreshSummary summary;
  summary.StartTime = base::Time::Now();
  // The duration comes from a steady clock, so a wall-clock jump cannot skew it; the start and end
  // times are wall-clock stamps.
  const auto start = std::chrono::steady_clock::now();
  // An error returned here aborts before any results are printed. Failures recorded in the summary
  // are printed instead and then fail the run below.
  if (auto err = qsql::ExecuteRefreshPlan(ctx, *plan, *provider, options, summary)) return err;
  summary.EndTime = base::Time::Now();
  summary.Duration = std::chrono::steady_clock::now() - start;
  DisplayRefreshResults(out, summary);
  if (summary.FailedObjects > 0) return Error::Format("refresh failed for {} objects", summary.FailedObjects);
  return {};
}

}  // namespace

std::unique_ptr<platform::cli::Command> NewSQLRefreshCommand() {
  auto cmd = std::make_unique<platform::cli::Command>("refresh [view-pattern]");
  cmd->Short = "Refresh materialized views and cached SQL objects";
  cmd->Long =
      "Refresh materialized views, cached tables, and other SQL objects that require periodic updates.\n\n"
      "This command identifies materialized views and other refreshable SQL objects, then executes\n"
      "the appropriate refresh commands for the target database provider:\n"
      "- PostgreSQL: REFRESH MATERIALIZED VIEW [CONCURRENTLY]\n"
      "- MySQL: Recreate materialized view tables\n"
      "- BigQuery: Refresh materialized views\n"
      "- Snowflake: ALTER MATERIALIZED VIEW REFRESH\n"
      "- Databricks: REFRESH TABLE and REFRESH MATERIALIZED VIEW\n\n"
      "The refresh process respects dependencies between objects, ensuring dependent views\n"
      "are refreshed after their dependencies are updated.";
  cmd->Example =
      "  # Refresh all materialized views\n"
      "  quodra sql refresh\n\n"
      "  # Refresh specific views matching pattern\n"
      "  quodra sql refresh \"*_daily*\"\n\n"
      "  # Refresh with concurrent processing\n"
      "  quodra sql refresh --concurrent --max-workers 4\n\n"
      "  # Show what would be refreshed (dry run)\n"
      "  quodra sql refresh --dry-run\n\n"
      "  # Force refresh even if not stale\n"
      "  quodra sql refresh --force\n\n"
      "  # Refresh only incremental views\n"
      "  quodra sql refresh --type incremental";
  cmd->Args = platform::cli::MaximumNArgs(1);
  // Flags bind into this shared object. Each run works on a copy, so the per-run fields do not
  // carry over between invocations.
  auto o = std::make_shared<sqlRefreshConfig>();
  auto& flags = cmd->Flags();
  flags.StringVar(&o->Environment, "environment", "e", "dev", "Target environment");
  flags.StringVar(&o->ProviderType, "provider", "p", "", "Database provider");
  flags.StringVar(&o->ConfigFile, "config", "c", "main.qd", "Configuration file");
  flags.StringVar(&o->Pattern, "pattern", "", "", "View name pattern (glob)");
  flags.BoolVar(&o->Concurrent, "concurrent", "", false, "Use concurrent refresh when supported");
  flags.IntVar(&o->MaxWorkers, "max-workers", "", 2, "Maximum concurrent refresh workers");
  flags.BoolVar(&o->DryRun, "dry-run", "", false, "Show refresh plan without executing");
  flags.BoolVar(&o->Force, "force", "", false, "Force refresh even if views appear current");
  flags.BoolVar(&o->ShowProgress, "progress", "", true, "Show refresh progress");
  flags.StringVar(&o->RefreshType, "type", "", "all", "Refresh type (all, materialized, incremental)");
  cmd->Run = [o](platform::cli::Command& c, const std::vector<std::string>& args) {
    sqlRefreshConfig config = *o;
    config.Args = args;
    // FlagChanged tells an explicit --config from the default main.qd; ResolveDatabase needs this
    // to decide whether a missing file is an error.
    config.ConfigGiven = c.FlagChanged("config");
    return RunSQLRefresh(c.Context(), c.OutOrStdout(), config);
  };
  return cmd;
}

}  // namespace quodra::cli::sql
