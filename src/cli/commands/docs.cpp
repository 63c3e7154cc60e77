/*
 * Builds the `docs` command group and its three subcommands, generate, version and validate. Each
 * subcommand factory copies the build values and the logger into its own immutable DocsContext,
 * and binds its flags to a heap-held options struct; the Run lambda holds both, so values filled
 * in by flag parsing are the ones the action later reads. generate and validate build a manifest
 * of the whole command tree from the root through a ManifestGenerator and print a report to the
 * command's output stream. Logging happens only when a logger was given. A failed Markdown summary
 * or JSON report write is logged as a warning and does not fail the command.
 */
#include "cli/commands/docs.h"

#include <map>
#include <optional>
#include <ostream>
#include <string>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "base/file.h"
#include "cli/docs/manifest.h"

namespace quodra::cli::commands {

using base::Error;
using platform::cli::Command;

namespace {

// What the subcommands share: the build values (absent: version "dev") and
// the run log (may be null).
struct DocsContext {
  // Holds a copy of the caller's values, so the pointer passed to the factory need not outlive the
  // command.
  std::optional<VersionInfo> info;
  log::RunLogger* logger = nullptr;

  // Turns the optional back into the nullable pointer form that the manifest generator and
  // runDocsVersion take; it is null when the factory got null.
  const VersionInfo* Info() const { return info ? &*info : nullptr; }
};
using Shared = std::shared_ptr<const DocsContext>;

// Each subcommand factory calls this separately, so every subcommand owns its own copy of the
// context.
Shared MakeContext(const VersionInfo* info, log::RunLogger* logger) {
  auto ctx = std::make_shared<DocsContext>();
  if (info != nullptr) ctx->info = *info;
  ctx->logger = logger;
  return ctx;
}

// Filled by the flags that newDocsGenerateCommand registers; the real defaults ("docs.json",
// "json", statistics on) come from those registrations.
struct GenerateOptions {
  std::string output;
  std::string format;
  bool includeHidden = false;
  bool includeStats = true;
  bool markdownSummary = false;
};

// Filled by the flags of newDocsValidateCommand; an empty report path means no JSON report is
// written.
struct ValidateOptions {
  bool examples = false;
  std::string report;
  bool failOnIssues = false;
};

// The path without its extension (the text from the last "." after the
// last "/"), followed by ".md".
std::string SummaryPath(const std::string& output) {
  const auto slash = output.rfind('/');
  const auto dot = output.rfind('.');
  // A dot counts only after the last slash, so a dot in a directory name is not taken for an
  // extension. Example: "out.d/manifest" has its dot before the slash and gives
  // "out.d/manifest.md", while "build/cli-manifest.json" gives "build/cli-manifest.md".
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (hasExtension ? output.substr(0, dot) : output) + ".md";
}

// Generates and writes the manifest, optionally writes the Markdown summary, then prints a
// summary. A manifest generation or write failure returns an error before anything is printed; a
// summary write failure only warns.
Error runDocsGenerate(Command& cmd, const DocsContext& ctx, const GenerateOptions& o) {
  log::RunLogger* logger = ctx.logger;
  if (logger) {
    logger->Info("Generating CLI documentation manifest", {{"output", o.output},
                                                           {"format", o.format},
                                                           {"include_hidden", o.includeHidden},
                                                           {"include_stats", o.includeStats}});
  }
  // The statistics option is passed only when --include-stats is on, while the output format
  // option is always passed.
  std::vector<docs::GeneratorOption> options;
  if (o.includeStats) options.push_back(docs::WithStatistics());
  options.push_back(docs::WithOutputFormat(o.format));
  docs::ManifestGenerator generator = docs::NewManifestGenerator(ctx.Info(), options);
  // Hidden commands are switched on by applying the option's callable to the generator's extractor
  // after construction, not through the option list.
  if (o.includeHidden) docs::WithHiddenCommands()(generator.Extractor());

  // Starting from the root makes the manifest cover the whole command tree, wherever the docs
  // group is attached.
  auto manifest = generator.GenerateManifest(&cmd.Root());
  if (!manifest.ok()) return Error::Wrap(manifest.error(), "failed to generate documentation manifest");
  if (Error err = generator.WriteManifest(*manifest, o.output)) return Error::Wrap(err, "failed to write manifest");

  // Computed even when no summary is asked for, so the write and the final printed line use the
  // same path.
  const std::string summaryPath = SummaryPath(o.output);
  if (o.markdownSummary) {
    if (Error err = base::WriteFileAtomic(summaryPath, generator.GenerateMarkdownSummary(*manifest), 0644)) {
      if (logger) logger->Warn("Failed to write markdown summary", {{"error", err}, {"path", summaryPath}});
    } else if (logger) {
      logger->Info("Generated markdown summary", {{"path", summaryPath}});
    }
  }

  // The printed counts and coverage percentages are read from manifest->statistics whatever
  // --include-stats was set to.
  const docs::ManifestStatistics& s = manifest->statistics;
  std::ostream& out = cmd.OutOrStdout();
  fmt::print(out, "✅ Documentation manifest generated successfully!\n\n");
  fmt::print(out, "📊 Summary:\n");
  fmt::print(out, "   Total Commands: {}\n", s.total_commands);
  fmt::print(out, "   Total Flags: {}\n", s.total_flags);
  fmt::print(out, "   Total Examples: {}\n", s.total_examples);
  fmt::print(out, "   Documentation Coverage: {:.1f}%\n", s.coverage_analysis.documentation_coverage);
  fmt::print(out, "   Example Coverage: {:.1f}%\n\n", s.coverage_analysis.example_coverage);
  // The category section is skipped when the manifest groups no commands.
  if (!manifest->categories.empty()) {
    fmt::print(out, "📋 Commands by Category:\n");
    for (const auto& [category, paths] : manifest->categories) {
      fmt::print(out, "   {}: {} commands\n", category, paths.size());
    }
    fmt::print(out, "\n");
  }
  fmt::print(out, "💾 Manifest written to: {}\n", o.output);
  fmt::print(out, "\nTo view the complete manifest:\n");
  fmt::print(out, "  cat {} | jq .\n", o.output);
  if (o.markdownSummary) fmt::print(out, "\n📄 Markdown summary: {}\n", summaryPath);
  out.flush();

  if (logger) {
    logger->Info("Documentation generation completed",
                 {{"manifest_path", o.output}, {"total_commands", s.total_commands}});
  }
  return {};
}

// Never fails. With no build values it prints only the version "dev"; the feature list is fixed
// text.
Error runDocsVersion(std::ostream& out, const DocsContext& ctx) {
  fmt::print(out, "Quodra Documentation System\n");
  fmt::print(out, "===========================\n\n");
  if (const VersionInfo* info = ctx.Info()) {
    fmt::print(out, "Quodra Version: {}\n", info->Version);
    fmt::print(out, "Build Commit: {}\n", info->Commit);
    fmt::print(out, "Build Date: {}\n", info->Date);
    fmt::print(out, "C++ Toolchain: {}\n", info->ToolchainVersion);
    fmt::print(out, "Platform: {}\n", info->Platform);
  } else {
    fmt::print(out, "Quodra Version: dev\n");
  }
  fmt::print(out, "\nDocumentation Features:\n");
  for (const char* feature : {"Manifest Format Version: 1.0.0", "Reflection-based metadata extraction",
                              "JSON manifest generation", "Documentation validation", "Coverage analysis",
                              "Markdown summary generation", "CI/CD integration support"}) {
    fmt::print(out, "• {}\n", feature);
  }
  out.flush();
  return {};
}

// "error" -> "Error".
std::string Capitalised(std::string severity) {
  // Only an ASCII lowercase first letter is changed; an empty string or another first character
  // comes back unchanged. The string is taken by value, so the caller's text is not touched.
  if (!severity.empty() && severity[0] >= 'a' && severity[0] <= 'z') {
    severity[0] = static_cast<char>(severity[0] - 'a' + 'A');
  }
  return severity;
}

// Builds the manifest, validates it and prints a report grouped by severity, then optionally
// exports the issues as JSON. The command fails only when --fail-on-issues is set and there is at
// least one error.
Error runDocsValidate(Command& cmd, const DocsContext& ctx, const ValidateOptions& o) {
  log::RunLogger* logger = ctx.logger;
  if (logger) {
    logger->Info("Validating CLI documentation", {{"validate_examples", o.examples},
                                                  {"output_report", o.report},
                                                  {"fail_on_issues", o.failOnIssues}});
  }
  docs::ManifestGenerator generator = docs::NewManifestGenerator(ctx.Info());
  if (o.examples) docs::WithExampleValidation()(generator.Extractor());
  auto manifest = generator.GenerateManifest(&cmd.Root());
  if (!manifest.ok()) return Error::Wrap(manifest.error(), "failed to generate manifest for validation");
  const std::vector<docs::ValidationIssue> issues = generator.ValidateManifest(*manifest);
  std::map<std::string, std::int64_t> bySeverity;
  // std::map's operator[] starts each new severity at zero, so the error and warning lookups below
  // give 0 when no issue of that kind exists.
  for (const auto& issue : issues) ++bySeverity[issue.severity];
  const std::int64_t errors = bySeverity["error"];
  const std::int64_t warnings = bySeverity["warning"];

  std::ostream& out = cmd.OutOrStdout();
  fmt::print(out, "📋 Documentation Validation Report\n");
  fmt::print(out, "==================================\n\n");
  if (!issues.empty()) {
    fmt::print(out, "⚠️  Found {} validation issues:\n\n", issues.size());
    // Sets the order of both the count lines and the grouped sections: error, then warning, then
    // info.
    constexpr const char* kSeverities[] = {"error", "warning", "info"};
    for (const char* severity : kSeverities) {
      // Only severities with a non-zero count get a line.
      if (const std::int64_t n = bySeverity[severity]) fmt::print(out, "   {}: {}\n", Capitalised(severity), n);
    }
    fmt::print(out, "\n");
    for (const char* severity : kSeverities) {
      const std::int64_t n = bySeverity[severity];
      if (n == 0) continue;
      fmt::print(out, "## {} Issues ({})\n\n", Capitalised(severity), n);
      // Each section rescans the whole list, so issues keep their original order within a
      // severity.
      for (const auto& issue : issues) {
        if (issue.severity != severity) continue;
        fmt::print(out, "- **{}**: {}", issue.command_path, issue.message);
        if (!issue.context.empty()) fmt::print(out, " ({})", issue.context);
        fmt::print(out, "\n");
      }
      fmt::print(out, "\n");
    }
  } else {
    const docs::ManifestStatistics& s = manifest->statistics;
    fmt::print(out, "✅ No validation issues found!\n\n");
    fmt::print(out, "📊 Documentation Quality:\n");
    fmt::print(out, "   Documentation Coverage: {:.1f}%\n", s.coverage_analysis.documentation_coverage);
    fmt::print(out, "   Example Coverage: {:.1f}%\n", s.coverage_analysis.example_coverage);
    fmt::print(out, "   Total Commands: {}\n", s.total_commands);
  }

  // The report is exported whenever a path is given, including when the issue list is empty.
  if (!o.report.empty()) {
    if (Error err = generator.ExportValidationReport(issues, o.report)) {
      if (logger) logger->Warn("Failed to write validation report", {{"error", err}, {"path", o.report}});
    } else {
      fmt::print(out, "💾 Validation report written to: {}\n", o.report);
      if (logger) logger->Info("Validation report generated", {{"path", o.report}});
    }
  }
  out.flush();

  // Only errors fail the run; warnings never do. This check comes after the report is printed and
  // flushed, so a failing run still shows the full report, but the completion log is skipped.
  // Example: 2 errors and 3 warnings give "validation failed with 2 errors and 3 warnings".
  if (o.failOnIssues && errors > 0) {
    return Error::Format("validation failed with {} errors and {} warnings", errors, warnings);
  }
  if (logger) {
    logger->Info("Documentation validation completed",
                 {{"total_issues", static_cast<std::int64_t>(issues.size())}, {"errors", errors}, {"warnings", warnings}});
  }
  return {};
}

// The shared context and options are captured by the Run lambda, so they live as long as the
// command does.
std::unique_ptr<Command> newDocsGenerateCommand(const VersionInfo* info, log::RunLogger* logger) {
  const Shared ctx = MakeContext(info, logger);
  auto cmd = std::make_unique<Command>("generate");
  cmd->Short = "Generate the documentation manifest of every command";
  cmd->Long =
      "Generate a JSON manifest that documents every command of Quodra.\n\n"
      "For each command path the manifest records the usage line, descriptions,\n"
      "aliases, annotations (category, tags, prerequisites, notes, ...), flags\n"
      "with their types, defaults and required marks, parsed usage examples and\n"
      "nested subcommands. It also groups the commands by category and carries\n"
      "coverage statistics (commands with long descriptions, examples and\n"
      "categories).\n\n"
      "Use --output to choose the manifest path, --include-hidden to list hidden\n"
      "commands and flags, and --markdown-summary to write a Markdown summary\n"
      "next to the manifest (the manifest path with the extension .md).";
  cmd->Annotations = {
      {"category", "development"},
      {"tags", "generation,manifest,json,documentation"},
      {"since_version", "1.0.0"},
      {"requires_project", "false"},
      {"network_access", "false"},
      {"safe_mode", "true"},
      {"modifies_state", "false"},
      {"see_also", "quodra docs validate,quodra docs version"},
      {"notes", "Output file will be created if it doesn't exist|Overwrites existing files"},
      {"flag_output_env", "QUODRA_DOCS_OUTPUT"},
      {"flag_format_values", "json"},
  };
  // Allocated on the heap because the flags keep pointers to its fields, and those fields must
  // stay valid after this factory returns.
  auto o = std::make_shared<GenerateOptions>();
  cmd->Flags().StringVar(&o->output, "output", "o", "docs.json", "path of the manifest file to write");
  cmd->Flags().StringVar(&o->format, "format", "", "json", "output format of the manifest (json)");
  cmd->Flags().BoolVar(&o->includeHidden, "include-hidden", "", false, "include hidden commands and flags");
  cmd->Flags().BoolVar(&o->includeStats, "include-stats", "", true,
                       "include coverage statistics (the manifest always carries them)");
  cmd->Flags().BoolVar(&o->markdownSummary, "markdown-summary", "", false,
                       "also write a Markdown summary next to the manifest");
  // Positional arguments are ignored.
  cmd->Run = [ctx, o](Command& c, const std::vector<std::string>&) { return runDocsGenerate(c, *ctx, *o); };
  return cmd;
}

std::unique_ptr<Command> newDocsVersionCommand(const VersionInfo* info, log::RunLogger* logger) {
  const Shared ctx = MakeContext(info, logger);
  auto cmd = std::make_unique<Command>("version");
  cmd->Short = "Show the documentation system's version information";
  cmd->Long =
      "Show what the documentation system provides and which build of Quodra it\n"
      "documents: the program version, build commit and date, toolchain and\n"
      "platform, and the manifest format version.";
  cmd->Annotations = {
      {"category", "information"},
      {"tags", "version,info"},
      {"since_version", "1.0.0"},
      {"requires_project", "false"},
      {"network_access", "false"},
      {"safe_mode", "true"},
      {"see_also", "quodra version,quodra docs generate"},
  };
  // The report goes to the command's own output stream, so a caller that redirects that stream
  // gets this text.
  cmd->Run = [ctx](Command& c, const std::vector<std::string>&) { return runDocsVersion(c.OutOrStdout(), *ctx); };
  return cmd;
}

std::unique_ptr<Command> newDocsValidateCommand(const VersionInfo* info, log::RunLogger* logger) {
  const Shared ctx = MakeContext(info, logger);
  auto cmd = std::make_unique<Command>("validate");
  cmd->Short = "Check the command documentation for gaps";
  cmd->Long =
      "Build the documentation manifest and check it for gaps and inconsistencies:\n"
      "commands without a short description, runnable commands without a long\n"
      "description or usage examples, subcommands and category entries that do\n"
      "not match the manifest's commands and, with --examples, usage examples\n"
      "that do not name their command.\n\n"
      "The report is printed grouped by severity (error, warning, info). Use\n"
      "--report to also write it as JSON, and --fail-on-issues to fail when\n"
      "errors are found (warnings and info never fail the command).";
  cmd->Annotations = {
      {"category", "validation"},
      {"tags", "validation,quality,coverage,ci"},
      {"since_version", "1.0.0"},
      {"requires_project", "false"},
      {"network_access", "false"},
      {"safe_mode", "true"},
      {"see_also", "quodra docs generate,quodra validate"},
      {"notes", "Use --fail-on-issues for CI/CD integration|Reports validation issues in structured format"},
  };
  // Heap-held for the same reason as the generate options: the flags point into it until Run reads
  // it.
  auto o = std::make_shared<ValidateOptions>();
  cmd->Flags().BoolVar(&o->examples, "examples", "", false, "also check that every usage example names its command");
  cmd->Flags().StringVar(&o->report, "report", "", "", "path of a JSON validation report to write");
  cmd->Flags().BoolVar(&o->failOnIssues, "fail-on-issues", "", false, "fail when the validation finds errors");
  cmd->Run = [ctx, o](Command& c, const std::vector<std::string>&) { return runDocsValidate(c, *ctx, *o); };
  return cmd;
}

}  // namespace

// The group itself gets no Run here; it only carries help text and the three subcommands, each
// built with its own context copy.
std::unique_ptr<Command> NewDocsCommand(const VersionInfo* info, log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("docs");
  cmd->Short = "Generate and validate the command-line documentation manifest";
  cmd->Long =
      "Generate and validate the documentation manifest of Quodra's command line.\n\n"
      "The manifest is a JSON document describing every command: usage, descriptions,\n"
      "flags, usage examples, categories and coverage statistics. Validation reports\n"
      "documentation gaps and can fail automated builds on errors.";
  cmd->Example =
      "  # Generate the manifest at the default path\n"
      "  quodra docs generate\n\n"
      "  # Generate the manifest at a custom path\n"
      "  quodra docs generate --output build/cli-manifest.json\n\n"
      "  # Validate the documentation, including the usage examples\n"
      "  quodra docs validate --examples\n\n"
      "  # Show the documentation system's version information\n"
      "  quodra docs version";
  cmd->Annotations = {
      {"category", "development"},
      {"tags", "documentation,cli,manifest,validation"},
      {"since_version", "1.0.0"},
      {"requires_project", "false"},
      {"network_access", "false"},
      {"safe_mode", "true"},
      {"see_also", "quodra version,quodra validate"},
      {"notes", "Uses reflection to extract command metadata|Always generates up-to-date documentation"},
  };
  cmd->AddCommand(newDocsGenerateCommand(info, logger));
  cmd->AddCommand(newDocsVersionCommand(info, logger));
  cmd->AddCommand(newDocsValidateCommand(info, logger));
  return cmd;
}

}  // namespace quodra::cli::commands
