/*
 * Finds the SQL files under views, materialized and tables that define materialized views or
 * derived tables, stages them by dependency and runs each one's refresh statements through a
 * provider. DiscoverRefreshableObjects keeps what AnalyzeRefreshability accepts. BuildRefreshPlan
 * refuses duplicate resource ids and turns each level of the dependency graph's execution plan
 * into a stage. ExecuteRefreshPlan runs the stages in order, passing each object through
 * RefreshSingleObject and GenerateRefreshSQL and counting every result into the summary. Objects
 * hold their processed file through a shared pointer, so the copies placed in stages share one
 * file.
 */
#include "sql/refresh.h"

#include <fnmatch.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "log/logger.h"
#include "sql/batch.h"
#include "sql/dependency_graph.h"
#include "sql/references.h"

namespace quodra::sql {

namespace {

using base::Error;
using Clock = std::chrono::steady_clock;

// Returns true only when fnmatch reports a match; with no flags a '*' also crosses '/' and a
// leading dot needs no explicit match.
bool Glob(const std::string& pattern, const std::string& name) {
  return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The query that fills a derived table: the body when it is a query, else
// what follows the AS of a leading CREATE TABLE name AS; empty when none.
std::string TableQuery(const std::string& body) {
  // Trailing semicolons and blanks are removed in any mix, so "SELECT 1 ;\n" becomes "SELECT 1".
  std::string trimmed(base::TrimSpace(body));
  while (!trimmed.empty() && (trimmed.back() == ';' || std::isspace(static_cast<unsigned char>(trimmed.back())))) {
    trimmed.pop_back();
  }
  const std::string upper = Upper(trimmed);
  if (upper.starts_with("SELECT") || upper.starts_with("WITH")) return trimmed;
  // The pattern is case-insensitive and lets '.' match newlines. The table name may be backticked,
  // double-quoted or a run without blanks or '('. The capture is all text after AS, so "CREATE
  // TABLE t AS SELECT 1" gives "SELECT 1".
  static const re2::RE2 kCreate(
      R"((?is)^CREATE\s+TABLE\s+(?:IF\s+NOT\s+EXISTS\s+)?(?:`[^`]*`|"[^"]*"|[^\s(]+)\s+AS\s+(.+)$)");
  std::string query;
  if (re2::RE2::FullMatch(trimmed, kCreate, &query)) return query;
  // A body such as "CREATE TABLE t (id int)" ends here, and the empty query makes the MySQL path
  // produce no statements.
  return "";
}

// With schema "public" and name "daily", most dialects get both parts joined by a dot, each passed
// through DialectIdentifier; MySQL gets only the name unless the front matter named a schema.
std::string Qualified(const RefreshableObject& o, const std::string& dialect) {
  // On MySQL a schema is a database: an object naming none stays unqualified.
  if (dialect == "mysql" && !o.SchemaGiven) return DialectIdentifier(o.Name, dialect);
  return DialectIdentifier(o.Schema, dialect) + "." + DialectIdentifier(o.Name, dialect);
}

// Wraps the text in single quotes and doubles each embedded one, so O'Brien becomes 'O''Brien'.
std::string Literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace

std::optional<RefreshableObject> AnalyzeRefreshability(const ProcessedSQLFile& file, const RefreshOptions& options) {
  if (!file.Metadata) return std::nullopt;
  const SQLFileMetadata& m = *file.Metadata;
  // The front matter's materialized value wins. Only when it is empty is the kind guessed from the
  // uppercased SQL, and a body matching neither guess is not refreshable.
  std::string kind = m.Materialized;
  if (kind.empty()) {
    const std::string body = Upper(file.RawSQL);
    if (body.find("MATERIALIZED VIEW") != std::string::npos) {
      kind = "materialized_view";
    } else if (body.find("CREATE TABLE") != std::string::npos && body.find("AS SELECT") != std::string::npos) {
      kind = "table";
    } else {
      return std::nullopt;
    }
  }
  const std::string& t = options.RefreshType;
  // "all" takes every kind and "materialized" only materialized_view. Any other value must equal
  // the kind exactly, e.g. "table" or "incremental".
  const bool accepted = t == "all" || (t == "materialized" ? kind == "materialized_view" : kind == t);
  if (!accepted) return std::nullopt;
  std::string name = m.Name;
  if (name.empty()) {
    name = std::filesystem::path(file.FilePath).filename().string();
    if (name.ends_with(".sql")) name.resize(name.size() - 4);
  }
  if (!options.Pattern.empty() && !Glob(options.Pattern, name)) return std::nullopt;
  // Only the first positional argument filters. It accepts a name it matches as a glob or contains
  // case-insensitively, so "Daily" accepts "daily_sales".
  if (!options.Args.empty()) {
    const std::string& p = options.Args.front();
    if (!Glob(p, name) && base::ToLowerASCII(name).find(base::ToLowerASCII(p)) == std::string::npos) {
      return std::nullopt;
    }
  }
  RefreshableObject o;
  o.Name = name;
  o.Type = kind;
  o.FilePath = file.FilePath;
  // SchemaGiven separates an explicit "public" from the default, which Qualified needs on MySQL.
  o.SchemaGiven = !m.Schema.empty();
  o.Schema = o.SchemaGiven ? m.Schema : "public";
  // The object owns a const copy of the file, shared by every copy of the object made for stages.
  o.ProcessedFile = std::make_shared<const ProcessedSQLFile>(file);
  o.Dependencies = file.Dependencies;
  o.RefreshMethod = kind == "table"               ? "RECREATE TABLE"
                    : kind == "incremental"       ? "INCREMENTAL UPDATE"
                    : kind == "materialized_view" ? "REFRESH MATERIALIZED VIEW"
                                                  : "UNKNOWN";
  // The estimate depends on the raw SQL size in bytes: 999 gives 5 s, 4999 gives 30 s, and 5000 or
  // more gives 120 s.
  const std::size_t size = file.RawSQL.size();
  o.EstimatedTime = size < 1000 ? std::chrono::seconds(5) : size < 5000 ? std::chrono::seconds(30)
                                                                         : std::chrono::seconds(120);
  return o;
}

base::Result<std::vector<RefreshableObject>> DiscoverRefreshableObjects(const std::string& workDir,
                                                                        const SQLFileProcessor& processor,
                                                                        const RefreshOptions& options) {
  std::vector<RefreshableObject> objects;
  std::vector<std::string> problems;
  for (const auto& path : FindSQLFiles(workDir, {"views", "materialized", "tables"})) {
    auto file = processor.ProcessSQLFile(path);
    // A file that fails to process is only logged. A file without Metadata, meaning its front
    // matter did not parse, is collected with its validation errors joined by "; ".
    if (!file.ok()) {
      log::Default().Warn("Failed to process SQL file file=%s error=%v", path, file.error());
      continue;
    }
    if (!file->Metadata) {
      problems.push_back(fmt::format("{}: {}", path, fmt::join(file->ValidationErrors, "; ")));
      continue;
    }
    if (auto o = AnalyzeRefreshability(*file, options)) objects.push_back(std::move(*o));
  }
  // Any unreadable front matter fails the whole discovery, even when other files produced objects.
  if (!problems.empty()) return Error::Format("SQL files that cannot be read: {}", fmt::join(problems, "; "));
  return objects;
}

base::Result<RefreshPlan> BuildRefreshPlan(const base::Context& ctx, std::vector<RefreshableObject> objects,
                                           const RefreshOptions& options) {
  RefreshPlan plan;
  plan.Concurrent = options.Concurrent;
  plan.MaxWorkers = options.MaxWorkers;
  std::map<std::string, std::vector<std::string>> byID;
  DependencyGraphBuilder builder;
  for (const auto& o : objects) {
    // The resource id is the resource type plus the front matter name. Objects from
    // AnalyzeRefreshability always carry Metadata. The first builder error ends the plan.
    byID[DetermineResourceType(*o.ProcessedFile) + "." + o.ProcessedFile->Metadata->Name].push_back(o.FilePath);
    if (auto err = builder.AddSQLResource(ctx, *o.ProcessedFile)) return err;
  }
  std::vector<std::string> problems;
  // Every file of a duplicated id is named, so two files sharing one id give two entries.
  for (const auto& [id, paths] : byID) {
    if (paths.size() < 2) continue;
    for (const auto& p : paths) problems.push_back(fmt::format("{}: resource id {} is also defined by another file", p, id));
  }
  if (!problems.empty()) return Error::Format("objects that cannot be refreshed: {}", fmt::join(problems, "; "));
  plan.Objects = std::move(objects);
  DependencyGraph graph;
  if (auto err = builder.BuildGraph(ctx, graph)) return Error::Wrap(err, "failed to build dependency graph");
  // Each level of the graph's execution plan becomes one stage. StageNum is the level index, so
  // dropping empty levels leaves gaps in the numbering.
  for (std::size_t i = 0; i < graph.ExecutionPlan.size(); ++i) {
    const auto& gs = graph.ExecutionPlan[i];
    RefreshStage stage;
    stage.StageNum = static_cast<int>(i);
    stage.Concurrent = options.Concurrent && gs.Nodes.size() > 1;
    for (const auto& node : gs.Nodes) {
      // Nodes are matched to objects by file path with a linear search. Graph nodes that are not
      // refreshable objects stay out of the stage, and each matched object is copied in.
      auto it = std::find_if(plan.Objects.begin(), plan.Objects.end(),
                             [&](const auto& o) { return o.FilePath == node->FilePath; });
      if (it != plan.Objects.end()) stage.Objects.push_back(*it);
    }
    if (!stage.Objects.empty()) plan.Stages.push_back(std::move(stage));
  }
  return plan;
}

// An empty list means the dialect has no refresh for this kind, which RefreshSingleObject reports
// as a failure.
std::vector<std::string> GenerateRefreshSQL(const RefreshableObject& o, const std::string& dialect,
                                            const RefreshOptions& options) {
  const std::string& kind = o.Type;
  // Postgres refreshes only kinds materialized_view or materialized, adding CONCURRENTLY when the
  // options ask for concurrency.
  if (dialect == "postgres" || dialect == "postgresql") {
    if (kind != "materialized_view" && kind != "materialized") return {};
    return {fmt::format("REFRESH MATERIALIZED VIEW {}{};", options.Concurrent ? "CONCURRENTLY " : "",
                        Qualified(o, dialect))};
  }
  // MySQL rebuilds a table beside the live one: it drops any leftover copy, builds the copy from
  // the table's query, swaps both names in one RENAME TABLE, then drops the old table. For a table
  // daily the copies are daily__quodra_new and daily__quodra_old.
  if (dialect == "mysql") {
    if (kind != "table" && kind != "materialized_view") return {};
    const std::string query = TableQuery(o.ProcessedFile->RawSQL);
    if (kind == "materialized_view" || query.empty()) return {};
    RefreshableObject fresh = o, old = o;
    fresh.Name = o.Name + "__quodra_new";
    old.Name = o.Name + "__quodra_old";
    const std::string t = Qualified(o, dialect), n = Qualified(fresh, dialect), d = Qualified(old, dialect);
    return {fmt::format("DROP TABLE IF EXISTS {}", n), fmt::format("CREATE TABLE {} AS {}", n, query),
            fmt::format("RENAME TABLE {} TO {}, {} TO {}", t, d, n, t), fmt::format("DROP TABLE {}", d)};
  }
  // BigQuery takes the unquoted schema.name as a string literal, e.g. 'public.daily'.
  const std::string plain = o.Schema + "." + o.Name;
  if (dialect == "bigquery") {
    if (kind == "table") return {fmt::format("CALL BQ.REFRESH_TABLE({});", Literal(plain))};
    if (kind == "materialized_view") return {fmt::format("CALL BQ.REFRESH_MATERIALIZED_VIEW({});", Literal(plain))};
    return {};
  }
  // Snowflake refreshes only materialized views, and Databricks refreshes tables and materialized
  // views; any other dialect or kind gets an empty list.
  if (dialect == "snowflake" && kind == "materialized_view") {
    return {fmt::format("ALTER MATERIALIZED VIEW {} REFRESH;", Qualified(o, dialect))};
  }
  if (dialect == "databricks") {
    if (kind == "table") return {fmt::format("REFRESH TABLE {};", Qualified(o, dialect))};
    if (kind == "materialized_view") return {fmt::format("REFRESH MATERIALIZED VIEW {};", Qualified(o, dialect))};
  }
  return {};
}

namespace {

ObjectRefreshResult RefreshSingleObject(const base::Context& ctx, const RefreshableObject& o,
                                        provider::Provider& provider, const RefreshOptions& options) {
  const auto start = Clock::now();
  ObjectRefreshResult r;
  r.ObjectName = o.Name;
  r.Type = o.Type;
  r.StartTime = base::Time::Now();
  log::Default().Debug("Refreshing object name=%s type=%s", o.Name, o.Type);
  const std::string dialect = provider.Dialect();
  const auto statements = GenerateRefreshSQL(o, dialect, options);
  if (statements.empty()) {
    r.Error = Error::Format("no refresh method available for type {} on {}", o.Type, dialect);
  } else {
    r.RefreshSQL = fmt::format("{}", fmt::join(statements, ";\n"));
    // Statements run in order, and the first failure stops the rest.
    for (std::size_t i = 0; i < statements.size(); ++i) {
      if (auto err = provider.Exec(ctx, statements[i])) {
        // Only the MySQL path yields four statements, and statements[0] drops the __quodra_new
        // copy. The result of that cleanup is ignored, so the original error stays the one
        // reported.
        r.Error = Error::Wrap(err, "refresh execution failed");
        // A MySQL rebuild that failed before its rename leaves the table as
        // it was: only the half-built copy goes.
        if (statements.size() == 4 && i < 3) (void)provider.Exec(ctx, statements[0]);
        break;
      }
    }
    if (!r.Error) {
      r.Success = true;
      r.Message = "Object refreshed successfully";
    }
  }
  r.EndTime = base::Time::Now();
  r.Duration = Clock::now() - start;
  return r;
}

void Count(RefreshSummary& s, ObjectRefreshResult r) {
  ++s.TotalObjects;
  ++(r.Success ? s.SuccessfulObjects : s.FailedObjects);
  s.Results.push_back(std::move(r));
}

}  // namespace

base::Error ExecuteRefreshPlan(const base::Context& ctx, const RefreshPlan& plan, provider::Provider& provider,
                               const RefreshOptions& options, RefreshSummary& summary) {
  for (const RefreshStage& stage : plan.Stages) {
    log::Default().Info("Executing refresh stage stage=%d objects=%d", static_cast<std::int64_t>(stage.StageNum),
                        static_cast<std::int64_t>(stage.Objects.size()));
    if (stage.Concurrent && stage.Objects.size() > 1) {
      std::mutex mu;
      std::atomic<std::size_t> next{0};
      std::vector<ObjectRefreshResult> done;
      // The worker count is MaxWorkers clamped to at least 1 and at most the stage's size.
      // MaxWorkers 0 with 5 objects gives 1 worker; MaxWorkers 4 with 3 objects gives 3.
      const std::size_t workers = std::min<std::size_t>(std::max(options.MaxWorkers, 1), stage.Objects.size());
      {
        // The jthreads join when the pool leaves this block, so every result is in done before
        // counting.
        std::vector<std::jthread> pool;
        for (std::size_t w = 0; w < workers; ++w) {
          pool.emplace_back([&] {
            // The shared atomic counter hands each index to one worker; a worker stops once it
            // draws an index past the end.
            for (std::size_t i = next++; i < stage.Objects.size(); i = next++) {
              auto r = RefreshSingleObject(ctx, stage.Objects[i], provider, options);
              std::lock_guard lock(mu);
              done.push_back(std::move(r));
            }
          });
        }
      }
      // Results are counted in completion order. Failures in a concurrent stage do not stop the
      // run, so later stages still execute.
      for (auto& r : done) Count(summary, std::move(r));
      continue;
    }
    for (const auto& o : stage.Objects) {
      auto r = RefreshSingleObject(ctx, o, provider, options);
      const bool ok = r.Success;
      const std::string why = r.Error.message();
      Count(summary, std::move(r));
      // A sequential failure is counted first and then ends the run, leaving later objects and
      // stages unrun.
      if (!ok) return Error::Format("refresh failed for {}: {}", o.Name, why);
    }
  }
  return {};
}

}  // namespace quodra::sql
