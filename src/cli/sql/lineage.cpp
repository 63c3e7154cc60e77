/*
 * Implements `sql lineage`. It collects SQL files from fixed project directories, processes each,
 * and feeds it to a dependency graph builder. It then builds the graph, derives a lineage graph
 * from the graph and the processed files, and optionally narrows it to one resource. The result is
 * rendered as text to stdout or to a file. Per-file failures are logged and skipped; failing to
 * build the graph, render the output or write the file ends the command.
 */
#include <fmt/ostream.h>

#include "base/file.h"
#include "cli/sql/common.h"
#include "cli/sql/sql.h"
#include "log/logger.h"
#include "sql/batch.h"
#include "sql/dependency_graph.h"
#include "sql/lineage.h"

namespace quodra::cli::sql {

namespace {

using base::Error;
namespace qsql = ::quodra::sql;

struct LineageOptions {
  std::string format;
  std::string output;
  bool showSchemas = false;
  int depth = 10;
  std::string direction;
  bool includeTests = false;
};

Error RunSQLLineage(const base::Context& ctx, std::ostream& out, const LineageOptions& o,
                    const std::vector<std::string>& args) {
  log::Info("Analyzing SQL lineage");
  auto wd = WorkingDirectory();
  if (!wd.ok()) return Error::Wrap(wd.error(), "failed to get working directory");
  // tests is searched only with --include-tests; no other directory is looked at.
  std::vector<std::string> dirs = {"views", "procedures", "functions", "macros"};
  if (o.includeTests) dirs.push_back("tests");
  const std::vector<std::string> paths = qsql::FindSQLFiles(*wd, dirs);
  // An empty project is an error here, unlike fmt, which succeeds with nothing to do.
  if (paths.empty()) return Error::New("no SQL files found");
  log::Info("Found SQL files for lineage analysis", "count", paths.size());

  const qsql::SQLFileProcessor processor(*wd, std::make_shared<qsql::BasicResourceResolver>(),
                                         std::make_shared<qsql::BasicProviderSQLGenerator>());
  qsql::DependencyGraphBuilder builder;
  std::vector<qsql::ProcessedSQLFile> files;
  for (const std::string& path : paths) {
    auto file = processor.ProcessSQLFile(path);
    if (!file.ok()) {
      log::Warn("Failed to process SQL file", "file", path, "error", file.error());
      continue;
    }
    // A file the builder rejects is still kept in files and passed to BuildLineageGraph.
    if (Error err = builder.AddSQLResource(ctx, *file)) {
      log::Warn("Failed to add to dependency graph", "file", path, "error", err);
    }
    files.push_back(std::move(*file));
  }
  qsql::DependencyGraph graph;
  if (Error err = builder.BuildGraph(ctx, graph)) {
    return Error::Wrap(err, "failed to build dependency graph");
  }
  qsql::LineageGraph lineage = qsql::BuildLineageGraph(graph, files);
  // Only the first argument names the resource. Depth and direction are used only when a resource
  // is given, so without one they have no effect.
  if (!args.empty()) lineage = qsql::FilterLineageGraph(lineage, args[0], o.depth, o.direction);
  auto text = qsql::GenerateLineageOutput(lineage, o.format,
                                          {o.showSchemas, base::Time::NowUTC()});
  if (!text.ok()) return Error::Wrap(text.error(), "failed to generate lineage output");
  if (!o.output.empty()) {
    // The mode is 0644 reduced by the creation mask: umask 022 leaves 0644, and umask 077 leaves
    // 0600.
    if (Error err = base::WriteFileAtomic(o.output, *text, LessMask(0644))) {
      return Error::Wrap(err, "failed to write output file");
    }
    fmt::print(out, "Lineage output written to: {}\n", o.output);
    return {};
  }
  // The text goes out as generated; no trailing newline is added.
  out << *text;
  return {};
}

}  // namespace

std::unique_ptr<platform::cli::Command> NewSQLLineageCommand() {
  auto cmd = std::make_unique<platform::cli::Command>("lineage [resource]");
  cmd->Short = "Show SQL resource dependencies and lineage";
  cmd->Long =
      "Show how the project's SQL resources depend on each other: which views\n"
      "read which tables, which tests check which objects, and what lies\n"
      "upstream or downstream of one resource.\n\n"
      "Examples:\n"
      "  quodra sql lineage\n"
      "  quodra sql lineage daily_sales --direction upstream --depth 2\n"
      "  quodra sql lineage -f dot -o lineage.dot\n"
      "  quodra sql lineage -f json --include-tests";
  cmd->Args = platform::cli::MaximumNArgs(1);
  // direction defaults to both and depth to 10; neither is validated here.
  auto o = std::make_shared<LineageOptions>();
  auto& flags = cmd->Flags();
  flags.StringVar(&o->format, "format", "f", "tree", "Output format (tree, dot, json)");
  flags.StringVar(&o->output, "output", "o", "", "Output file (stdout if not specified)");
  flags.BoolVar(&o->showSchemas, "show-schemas", "", false, "Show schema information");
  flags.IntVar(&o->depth, "depth", "", 10, "Maximum depth for lineage traversal");
  flags.StringVar(&o->direction, "direction", "", "both", "Direction (upstream, downstream, both)");
  flags.BoolVar(&o->includeTests, "include-tests", "", false, "Include test dependencies");
  cmd->Run = [o](platform::cli::Command& c, const std::vector<std::string>& args) {
    return RunSQLLineage(c.Context(), c.OutOrStdout(), *o, args);
  };
  return cmd;
}

}  // namespace quodra::cli::sql
