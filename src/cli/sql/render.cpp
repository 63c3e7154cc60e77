/*
 * Implements `sql render`. It takes every SQL file in the project directories or the one file
 * named, and derives a schema from the environment and workspace. It renders the files through
 * SimpleRenderFiles, then passes each body through a cross-provider generator to get SQL for the
 * target provider. The results are printed with a header per file or, with --output, saved to one
 * file whose path must stay inside the working directory. RenderedSQLFile is the shape both
 * outputs read, and FinalSQL prefers the provider rewrite to the resolved body.
 */
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <cstdlib>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "cli/sql/common.h"
#include "cli/sql/sql.h"
#include "log/logger.h"
#include "sql/batch.h"
#include "sql/generator.h"

namespace quodra::cli::sql {

namespace {

using base::Error;
namespace qsql = ::quodra::sql;


struct RenderOptions {
  std::string environment;
  std::string provider;
  std::string workspace;
  bool showMetadata = false;
  std::string output;
  bool all = false;
  bool showSchemas = false;
};

// The result of a reference as `render` shows it (the command resolves none).
struct ResolvedReference {
  std::string Original;
  std::string Resolved;
  base::Error Error;
};

// One file as `render` shows or saves it.
struct RenderedSQLFile {
  std::string SourceFile;
  // Absent when the file has no metadata. The display shows it only with --show-metadata, whereas
  // the saved file always includes the name and description.
  std::optional<qsql::SQLFileMetadata> Metadata;
  std::string OriginalSQL;
  std::string ResolvedSQL;
  std::string ProviderSQL;
  std::vector<ResolvedReference> References;
  std::vector<std::string> Dependencies;
  std::vector<std::string> Transformations;
  std::vector<std::string> Warnings;
  std::string Environment;
  std::string Provider;
  std::string Schema;

  // Falls back to the resolved body when ProviderSQL is empty, for instance when the generator
  // returned an empty string.
  const std::string& FinalSQL() const { return ProviderSQL.empty() ? ResolvedSQL : ProviderSQL; }
};

base::Result<std::vector<std::string>> FilesToRender(bool all, const std::vector<std::string>& args,
                                                     const std::string& workDir) {
  // With --all, any file argument is ignored.
  if (all) return qsql::FindSQLFiles(workDir, qsql::kProjectSQLDirs);
  if (args.empty()) {
    return Error::New("no SQL files specified (use --all flag or specify a file)");
  }
  // A relative argument is taken from the working directory. Only the first argument is used; its
  // existence is checked here, and reading it is left to rendering.
  std::string path = InWorkDir(workDir, args[0]);
  if (!Exists(path)) return Error::Format("SQL file not found: {}", path);
  return std::vector<std::string>{path};
}

// Example: dev with workspace ws1 gives ws1_analytics; dev without a workspace but USER=ci gives
// ci_analytics; staging gives staging_analytics; prod or any other name gives plain analytics.
std::string ResolveEnvironmentSchema(const std::string& environment, const std::string& workspace) {
  constexpr std::string_view base = "analytics";
  if (environment == "dev") {
    if (!workspace.empty()) return fmt::format("{}_{}", workspace, base);
    // An unset or empty USER falls back to dev_analytics, so the schema is never empty.
    const char* user = std::getenv("USER");
    if (user != nullptr && *user != '\0') return fmt::format("{}_{}", user, base);
    return fmt::format("dev_{}", base);
  }
  if (environment == "staging") return fmt::format("staging_{}", base);
  return std::string(base);
}

void DisplayRenderedSQL(std::ostream& out, const std::vector<RenderedSQLFile>& files,
                        bool showMetadata) {
  // The rule between files is 80 '=' characters. The frame around each body is 40 box-drawing
  // dashes, built in a loop because each dash is a multibyte UTF-8 character that std::string(n,
  // c) cannot repeat.
  const std::string rule(80, '=');
  std::string line;
  for (int i = 0; i < 40; ++i) line += "─";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const RenderedSQLFile& f = files[i];
    // The separator goes only between files, never before the first.
    if (i > 0) fmt::print(out, "\n{}\n", rule);
    fmt::print(out, "📄 File: {}\n", f.SourceFile);
    fmt::print(out, "🏷️  Environment: {} | Provider: {} | Schema: {}\n", f.Environment, f.Provider,
               f.Schema);
    if (showMetadata && f.Metadata) {
      const qsql::SQLFileMetadata& m = *f.Metadata;
      fmt::print(out, "\n📋 Metadata:\n");
      fmt::print(out, "  Name: {}\n", m.Name);
      if (!m.Description.empty()) fmt::print(out, "  Description: {}\n", m.Description);
      if (!m.Materialized.empty()) fmt::print(out, "  Materialized: {}\n", m.Materialized);
      if (!m.Tags.empty()) fmt::print(out, "  Tags: [{}]\n", base::Join(m.Tags, " "));
    }
    fmt::print(out, "\n🔍 Rendered SQL:\n{}\n{}\n{}\n", line, f.FinalSQL(), line);
  }
}

// Writes the renderings to `output`, a relative path inside the working
// directory, atomically with mode 0666 less the creation mask.
Error SaveRenderedSQL(const std::vector<RenderedSQLFile>& files, const std::string& output) {
  // The checks run on the cleaned path, so a/./b.sql is accepted while /tmp/x and x/../../y are
  // refused. Any ".." substring is refused, even inside a name such as a..b.sql.
  const std::string clean = base::CleanPath(output);
  if (clean.starts_with("/")) {
    return Error::Format("absolute file paths not allowed for security reasons: {}", output);
  }
  if (clean.find("..") != std::string::npos) {
    return Error::Format("path traversal not allowed in filename: {}", output);
  }
  auto workDir = WorkingDirectory();
  if (!workDir.ok()) {
    return Error::Wrap(workDir.error(), "could not get working directory");
  }
  const std::string absWorkDir = base::CleanPath(*workDir);
  const std::string target = base::JoinPath(absWorkDir, clean);
  // This is a final containment test against the cleaned working directory. The "/"-suffixed
  // prefix keeps a sibling such as /work2 from matching /work.
  if (target != absWorkDir && !target.starts_with(absWorkDir + "/")) {
    return Error::Format("file path outside working directory not allowed: {}", output);
  }

  // The saved form writes the headers as "--" SQL comments. Unlike the display, it always includes
  // the name and description when metadata exists.
  std::string text;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const RenderedSQLFile& f = files[i];
    if (i > 0) text += "\n\n" + std::string(80, '=') + "\n";
    text += fmt::format("-- File: {}\n", f.SourceFile);
    text += fmt::format("-- Environment: {} | Provider: {} | Schema: {}\n", f.Environment,
                        f.Provider, f.Schema);
    if (f.Metadata) {
      text += fmt::format("-- Name: {}\n", f.Metadata->Name);
      if (!f.Metadata->Description.empty()) {
        text += fmt::format("-- Description: {}\n", f.Metadata->Description);
      }
    }
    text += "\n" + f.FinalSQL() + "\n";
  }
  // The mode is 0666 reduced by the creation mask: umask 022 gives 0644.
  if (Error err = base::WriteFileAtomic(target, text, LessMask(0666))) {
    return Error::Wrap(err, "failed to create output file");
  }
  log::Info("Rendered SQL saved", "file", clean);
  return {};
}

// Fills the provider SQL of `f` with the generator's rewrite of its body
// for `provider`; references stay as written. Warnings and features the
// target lacks are logged. A provider the generator refuses keeps the body
// unchanged, as `sql run` does.
void FillProviderSQL(qsql::CrossProviderSQLGenerator& generator, const std::string& provider,
                     RenderedSQLFile& f) {
  // A background context is used, so this step is not cancelled along with the command.
  auto generated = generator.GenerateProviderSQL(base::Context::Background(), f.ResolvedSQL,
                                                 qsql::ProviderSQLRequest{provider, ""});
  if (!generated.ok()) {
    log::Warn("Provider SQL generation failed, using resolved SQL", "error", generated.error());
    // On failure the body is copied, so FinalSQL shows it unchanged, and Transformations and
    // Warnings stay empty.
    f.ProviderSQL = f.ResolvedSQL;
    return;
  }
  f.ProviderSQL = std::move(generated->GeneratedSQL);
  for (const qsql::Transformation& t : generated->Transformations) {
    f.Transformations.push_back(t.Description);
  }
  for (const std::string& w : generated->Warnings) {
    log::Warn("SQL translation warning", "file", f.SourceFile, "provider", provider, "warning", w);
  }
  for (const std::string& feature : generated->UnsupportedFeatures) {
    log::Warn("SQL feature not supported by the provider", "file", f.SourceFile, "provider",
              provider, "feature", feature);
  }
  // The warnings are logged first and only then moved, so the loop above must run before this
  // move.
  f.Warnings = std::move(generated->Warnings);
}

Error RunSQLRender(std::ostream& out, const RenderOptions& o, const std::vector<std::string>& args) {
  log::Info("Starting SQL rendering", "environment", o.environment, "provider", o.provider);
  auto wd = WorkingDirectory();
  if (!wd.ok()) return Error::Wrap(wd.error(), "failed to get working directory");
  const std::string& workDir = *wd;
  auto files = FilesToRender(o.all, args, workDir);
  if (!files.ok()) return Error::Wrap(files.error(), "failed to determine files to render");
  // Reached only with --all when the project directories hold no SQL files; a named file always
  // yields one path.
  if (files->empty()) return Error::New("no SQL files found to render");
  log::Info("Found SQL files to render", "count", files->size());
  const std::string schema = ResolveEnvironmentSchema(o.environment, o.workspace);
  const qsql::SQLFileProcessor processor(workDir);
  auto results =
      qsql::SimpleRenderFiles(processor, *files, o.provider, o.environment, schema, o.workspace);
  if (!results.ok()) return Error::Wrap(results.error(), "rendering failed");
  std::vector<RenderedSQLFile> rendered;
  const auto generator = qsql::NewCrossProviderSQLGenerator();
  for (qsql::RenderedResult& r : *results) {
    RenderedSQLFile f;
    f.SourceFile = std::move(r.SourceFile);
    f.Metadata = std::move(r.Metadata);
    f.OriginalSQL = std::move(r.OriginalSQL);
    f.ResolvedSQL = std::move(r.ResolvedSQL);
    f.Environment = std::move(r.Environment);
    f.Provider = std::move(r.Provider);
    f.Schema = std::move(r.Schema);
    // The --provider value, not the provider SimpleRenderFiles reported, picks the rewrite target.
    FillProviderSQL(*generator, o.provider, f);
    rendered.push_back(std::move(f));
  }
  // With --output nothing is printed to stdout; the save's own log line is the only trace.
  if (!o.output.empty()) return SaveRenderedSQL(rendered, o.output);
  DisplayRenderedSQL(out, rendered, o.showMetadata);
  return {};
}

}  // namespace

std::unique_ptr<platform::cli::Command> NewSQLRenderCommand() {
  auto cmd = std::make_unique<platform::cli::Command>("render [sql-file]");
  cmd->Short = "Preview SQL with resolved resource references";
  cmd->Long =
      "Show a SQL file's body with its environment, provider and schema, or\n"
      "save the rendering to a file inside the working directory.\n\n"
      "Examples:\n"
      "  quodra sql render views/daily_sales.sql\n"
      "  quodra sql render --all -e staging --show-metadata\n"
      "  quodra sql render views/daily_sales.sql -o rendered.sql";
  cmd->Args = platform::cli::MaximumNArgs(1);
  auto o = std::make_shared<RenderOptions>();
  auto& flags = cmd->Flags();
  flags.StringVar(&o->environment, "environment", "e", "dev",
                  "Target environment (dev, staging, prod)");
  // Defaults to postgres, so a provider rewrite is attempted even without the flag.
  flags.StringVar(&o->provider, "provider", "p", "postgres", "Target provider for SQL generation");
  flags.StringVar(&o->workspace, "workspace", "w", "", "Workspace for schema resolution");
  flags.BoolVar(&o->showMetadata, "show-metadata", "", false, "Show YAML front matter metadata");
  flags.StringVar(&o->output, "output", "o", "", "Save rendered SQL to file");
  flags.BoolVar(&o->all, "all", "", false, "Render all SQL files");
  flags.BoolVar(&o->showSchemas, "show-schemas", "", false, "Show schema resolution details");
  cmd->Run = [o](platform::cli::Command& c, const std::vector<std::string>& args) {
    return RunSQLRender(c.OutOrStdout(), *o, args);
  };
  return cmd;
}

}  // namespace quodra::cli::sql
