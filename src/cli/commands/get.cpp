/*
 * Reports and loads the modules that a project's configuration files declare. RunGet picks the
 * working directory (the flag, or else the current directory) and collects the configuration files
 * with findConfigurationFiles. It feeds each file's text to a single module manager, then walks
 * the manager's modules in name order, calling processModule for each and printing a timed OK or
 * FAILED line followed by a summary. Files that cannot be read or parsed are logged and skipped.
 * Among the per-module steps, only module failures make the command return an error. NewGetCommand
 * binds the flags to a GetOptions that its Run closure shares.
 */
#include "cli/commands/get.h"

#include <chrono>
#include <filesystem>
#include <ostream>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "base/duration.h"
#include "base/file.h"
#include "cli/commands/fmt.h"

namespace quodra::cli::commands {

namespace fs = std::filesystem;
using base::Error;

namespace {

// Flag parsing writes into this struct after the command is built; the Run closure reads it
// through the shared pointer it captures.
struct GetOptions {
  bool update = false;
  bool noColor = false;  // accepted; the output holds no colour to turn off
  std::string workdir;
};

// Passed to walkProjectTree as the file filter.
bool IsConfigurationFile(const std::string& path) {
  // Exact letter case: "main.QD" is not a configuration file.
  return path.ends_with(".qd") || path.ends_with(".hcl");
}

// Returns an error only when the directory cannot be determined, the scan fails, or at least one
// module fails. Finding no files or no modules prints a message and still succeeds.
Error RunGet(log::RunLogger* logger, std::ostream& out, const GetOptions& opts, bool verbose) {
  std::string workdir = opts.workdir;
  if (workdir.empty()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return Error::Format("failed to get current working directory: {}", ec.message());
    workdir = cwd.string();
  }
  if (logger) logger->Info("Scanning configuration for modules", {{"working_dir", workdir}});

  auto files = findConfigurationFiles(workdir);
  if (!files.ok()) return Error::Wrap(files.error(), "failed to scan configuration files");
  // An empty project is not an error; the command just says so.
  if (files->empty()) {
    if (logger) logger->Warn("No configuration files found");
    fmt::print(out, "No Quodra configuration files found in {}\n", workdir);
    return {};
  }
  if (logger) logger->Info("Found configuration files", {{"count", static_cast<int64_t>(files->size())}});

  auto manager = hcl::NewModuleManager(workdir);
  // A file that cannot be read or parsed is warned about and skipped, so the modules from every
  // other file are still processed.
  for (const std::string& file : *files) {
    if (verbose && logger) logger->Debug("Parsing configuration file", {{"file", file}});
    auto text = base::ReadFile(file);
    if (!text.ok()) {
      if (logger) logger->Warn("Failed to read configuration file", {{"file", file}, {"error", text.error()}});
      continue;
    }
    if (Error err = manager->ParseModules(file, *text)) {
      if (logger) logger->Warn("Failed to parse modules from file", {{"file", file}, {"error", err}});
    }
  }
  if (manager->Modules().empty()) {
    fmt::print(out, "No modules found in configuration.\n");
    return {};
  }

  // The manager's table is ordered by name, so modules are handled in name
  // order.
  std::vector<ModuleInfo> modules;
  for (const auto& [name, module] : manager->Modules()) {
    // A module without a version is recorded as "latest". The verbose output relies on that same
    // string to hide the Version line, so a module whose version is literally "latest" shows no
    // version either.
    modules.push_back({module.Name, module.Source, module.Version.value_or("latest")});
  }
  if (logger) logger->Info("Discovered modules", {{"total", static_cast<int64_t>(modules.size())}});
  fmt::print(out, "Initializing modules...\n");

  // Every module load shares this one background context.
  const base::Context ctx = base::Context::Background();
  int failures = 0;
  for (const ModuleInfo& m : modules) {
    fmt::print(out, "- module.{}", m.Name);
    // Flushing makes the module name visible before a possibly slow load starts.
    out.flush();
    const auto start = std::chrono::steady_clock::now();
    Error err = processModule(ctx, *manager, m.Name, opts.update);
    // The elapsed time is rounded to whole milliseconds before formatting; for example, 1,234,567
    // µs becomes 1235 ms.
    const auto elapsed = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const std::string took = base::FormatDuration(elapsed);
    // A failure is counted and the loop moves on, so every module is attempted regardless of
    // earlier failures.
    if (err) {
      ++failures;
      fmt::print(out, " [FAILED] ({})\n", took);
      if (logger) logger->Error("Failed to process module", {{"name", m.Name}, {"error", err}});
      if (verbose) fmt::print(out, "  Error: {}\n", err.message());
    } else {
      fmt::print(out, " [OK] ({})\n", took);
    }
    if (verbose) {
      fmt::print(out, "  Source: {}\n", m.Source);
      if (m.Version != "latest") fmt::print(out, "  Version: {}\n", m.Version);
    }
  }

  fmt::print(out, "\nModules summary:\n");
  fmt::print(out, "- {} modules processed\n", modules.size());
  // The success count is processed minus failed; with 5 modules and 2 failures this prints 3.
  fmt::print(out, "- {} successful\n", modules.size() - failures);
  if (failures > 0) fmt::print(out, "- {} failed\n", failures);
  // The error is returned only after the summary is printed, so the full report appears even when
  // the command fails.
  if (failures > 0) {
    if (logger) logger->Error("Some modules failed to download", {{"failures", static_cast<int64_t>(failures)}});
    return Error::Format("{} modules failed to download", failures);
  }
  fmt::print(out, "\nModule initialization complete!\n");
  return {};
}

}  // namespace

// Does a recursive walk that keeps only the paths that pass IsConfigurationFile.
base::Result<std::vector<std::string>> findConfigurationFiles(const std::string& dir) {
  return walkProjectTree(dir, /*recursive=*/true, IsConfigurationFile);
}

Error processModule(const base::Context& ctx, hcl::ModuleManager& manager, const std::string& name, bool update) {
  // Without update, a module whose configuration the manager already holds is left alone. With
  // update, the module is always loaded again.
  if (!update && manager.Configs().contains(name)) return {};
  if (Error err = manager.LoadModule(ctx, name, update)) return Error::Wrap(err, "failed to load module");
  return {};
}

std::unique_ptr<platform::cli::Command> NewGetCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<platform::cli::Command>("get [options]");
  cmd->Short = "Download and install modules for the configuration";
  cmd->Long =
      "Download and install the modules that the configuration declares.\n\n"
      "Every .qd and .hcl file below the working directory is searched for\n"
      "module blocks; each module is resolved and loaded, and Git modules are\n"
      "cloned into the module cache (.quodra/modules).\n\n"
      "Supported module sources:\n"
      "  - Local paths:  ./modules/network, ../shared/db, /opt/modules/app\n"
      "  - Git:          git::https://example.com/org/modules.git?ref=v1.2.0\n"
      "                  git::https://example.com/org/modules.git//subdir\n"
      "  - Registry:     namespace/name/provider (with a version)\n\n"
      "Examples:\n"
      "  quodra get\n"
      "  quodra get --update\n"
      "  quodra get --workdir ./infrastructure";
  cmd->Args = platform::cli::NoArgs();
  auto opts = std::make_shared<GetOptions>();
  cmd->Flags().BoolVar(&opts->update, "update", "", false, "update modules to latest versions");
  cmd->Flags().BoolVar(&opts->noColor, "no-color", "", false, "disable colored output");
  cmd->Flags().StringVar(&opts->workdir, "workdir", "", "", "working directory (defaults to current directory)");
  // The verbose value comes from a flag looked up by name. If that lookup fails, verbose is
  // treated as off.
  cmd->Run = [opts, logger](platform::cli::Command& c, const std::vector<std::string>&) -> Error {
    auto verbose = c.GetBool("verbose");
    return RunGet(logger, c.OutOrStdout(), *opts, verbose.ok() && *verbose);
  };
  return cmd;
}

}  // namespace quodra::cli::commands
