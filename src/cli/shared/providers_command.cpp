/*
 * Builds the `providers` command tree and runs its inspecting, lock and dependency subcommands.
 * Each New…Command factory wires flags to a run function that does the work and writes to the
 * command's output stream. The plug-in commands (list, show, health, stats) each create a fresh
 * project plug-in manager, discover names, start plug-ins through Connect, and call
 * StopAllProviders before they look at cancellation or print results. The lock subcommands go
 * through a version resolver and the deps subcommands through a dependency resolver. Most output
 * is built into one string and handed to WriteTo, which flushes and turns a failed stream into an
 * error.
 */
#include "cli/shared/providers_command.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/ostream.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/tabwriter.h"
#include "config/config.h"
#include "log/logger.h"
#include "providers/dependency_resolver.h"
#include "providers/downloader.h"
#include "providers/project_plugins.h"
#include "providers/reported_versions.h"
#include "providers/version_resolver.h"
#include "rpc/plugin_manager.h"

namespace quodra::cli::shared {

using platform::cli::Command;

namespace {

// One row of `list`, the record of `show`.
struct PluginInfo {
  // The discovered plug-in name, also the only sort key of the `list` rows.
  std::string Name;
  std::string Path;
  // "loaded" when the start succeeded, "error" for a `list` row whose start failed.
  std::string Status;
  // Stays kUnknown when the schema gives no version.
  std::string Version;
  std::vector<std::string> Capabilities;
};

// Shown in place of a path the manager does not know, a version the schema did not give, and the
// category and priority of a provider missing from the dependency table.
constexpr char kUnknown[] = "unknown";

// "  COMMAND   # comment" lines, the comments starting at one column (an
// example without a comment is the command alone).
std::string ExampleLines(const std::vector<std::pair<std::string, std::string>>& examples) {
  // width is the longest command, so every comment starts two columns past it; e.g. commands "a"
  // and "abc", with "# x" on "a", give "\n  a    # x" ("a" padded to 3, then two spaces).
  size_t width = 0;
  for (const auto& [command, comment] : examples) width = std::max(width, command.size());
  std::string text;
  for (const auto& [command, comment] : examples) {
    // Each example starts with a newline, so the result is appended directly after "Examples:" and
    // carries no trailing newline.
    text += comment.empty() ? "\n  " + command : fmt::format("\n  {:<{}}  {}", command, width, comment);
  }
  return text;
}

// The path an executable is started from, made absolute for display.
std::string DisplayPath(rpc::PluginManager& manager, const std::string& name) {
  auto path = manager.PluginPath(name);
  // A plug-in whose path the manager does not report is shown as "unknown".
  if (!path) return kUnknown;
  if (path->starts_with('/')) return *path;
  char cwd[4096];
  // If the working directory cannot be read, the relative path is shown as it is rather than
  // failing the row.
  if (::getcwd(cwd, sizeof cwd) == nullptr) return *path;
  return base::JoinPath(cwd, *path);
}

// Starts (or reuses) the plug-in of `name` and reads its version from its
// schema ("unknown" when the schema call fails or names none); calls the
// provider's close procedure afterwards. Fails when the plug-in cannot be
// started.
base::Result<PluginInfo> LoadPluginInfo(rpc::PluginManager& manager, const std::string& name,
                                        const base::Context& ctx) {
  // A failed start returns its error here, before any record is built; passing ctx lets
  // cancellation end the start.
  QUODRA_ASSIGN_OR_RETURN(auto provider, manager.Connect(name, ctx));
  PluginInfo info{name, DisplayPath(manager, name), "loaded", kUnknown, {}};
  // The version is taken only when the call succeeded, returned a non-null schema, and that
  // schema's Version is non-empty; every other case keeps kUnknown.
  if (auto schema = provider->Schema(); schema.ok() && *schema && !(*schema)->Version.empty()) {
    info.Version = (*schema)->Version;
  }
  (void)provider->Close();
  return info;
}

// ordered_json keeps insertion order, so keys always come as name, path, status, then version and
// capabilities; an empty version or capability list is left out rather than written as "" or [].
nlohmann::ordered_json PluginInfoJSON(const PluginInfo& p) {
  nlohmann::ordered_json j;
  j["name"] = p.Name;
  j["path"] = p.Path;
  j["status"] = p.Status;
  if (!p.Version.empty()) j["version"] = p.Version;
  if (!p.Capabilities.empty()) j["capabilities"] = p.Capabilities;
  return j;
}

// Flushes before testing the stream, so a failure still held in the buffer surfaces here; an empty
// Error means success.
base::Error WriteTo(std::ostream& out, std::string_view text) {
  out << text;
  out.flush();
  if (!out) return base::Error::New("failed to write output");
  return {};
}

// An empty plug-in list still prints "[]", indented by 2 and followed by a newline.
base::Error outputPluginsJSON(std::ostream& out, const std::vector<PluginInfo>& plugins) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& p : plugins) list.push_back(PluginInfoJSON(p));
  return WriteTo(out, base::WriteJSON(list, 2) + "\n");
}

base::Error outputPluginsTable(std::ostream& out, const std::vector<PluginInfo>& plugins,
                               bool details) {
  // With details a PATH column is added last; the dash row is an ordinary row, so it is padded to
  // the same column widths as the data.
  std::string text = details ? "NAME\tSTATUS\tVERSION\tPATH\n----\t------\t-------\t----\n"
                             : "NAME\tSTATUS\tVERSION\n----\t------\t-------\n";
  for (const auto& p : plugins) {
    text += details ? fmt::format("{}\t{}\t{}\t{}\n", p.Name, p.Status, p.Version, p.Path)
                    : fmt::format("{}\t{}\t{}\n", p.Name, p.Status, p.Version);
  }
  // Cells are separated only by tabs; base::TabWriter::Format lays them out as columns padded with
  // spaces.
  return WriteTo(out, base::TabWriter::Format(text, 0, 8, 2, ' '));
}

void outputPluginDetails(std::ostream& out, const PluginInfo& p) {
  // Plugin, Status and Path are always printed; Version and Capabilities only when non-empty.
  fmt::print(out, "Plugin: {}\nStatus: {}\nPath: {}\n", p.Name, p.Status, p.Path);
  if (!p.Version.empty()) fmt::print(out, "Version: {}\n", p.Version);
  if (!p.Capabilities.empty()) fmt::print(out, "Capabilities: {}\n", base::Join(p.Capabilities, ", "));
  out.flush();
}

// Loads every plug-in of `names` at once, one thread each, so plug-ins that
// never answer cost one start time-out in all rather than one each; a name
// listed twice shares one start. Cancelling `ctx` ends the starts under way.
std::vector<base::Result<PluginInfo>> LoadAllPluginInfo(rpc::PluginManager& manager,
                                                        const std::vector<std::string>& names,
                                                        const base::Context& ctx) {
  // Slots are pre-filled with an error so the vector is sized before any thread starts; each
  // thread overwrites only its own index i, so no lock guards results.
  std::vector<base::Result<PluginInfo>> results(names.size(), base::Error::New("not started"));
  {
    // The workers live in this inner block: std::jthread joins in its destructor, so leaving the
    // block waits for every start, which keeps the by-reference captures of results, names,
    // manager and ctx valid and makes every slot final before it is returned.
    std::vector<std::jthread> workers;
    workers.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Precondition: manager must accept Connect calls from several threads at the same time.
      workers.emplace_back([&, i] { results[i] = LoadPluginInfo(manager, names[i], ctx); });
    }
  }
  return results;
}

base::Error runProvidersListCommand(log::RunLogger* logger, std::ostream& out,
                                    const std::string& format, bool details, const base::Context& ctx) {
  if (logger) logger->Info("Discovering RPC provider plugins");
  auto manager = providers::NewProjectPluginManager();  // stops its plug-ins when it goes
  // A discovery failure ends the command with that error before any plug-in is started.
  QUODRA_ASSIGN_OR_RETURN(auto names, manager->DiscoverProviders());
  if (logger) logger->Info("Discovered RPC plugins", {{"count", static_cast<std::int64_t>(names.size())}});
  auto results = LoadAllPluginInfo(*manager, names, ctx);
  (void)manager->StopAllProviders();
  // An interrupted run prints no table and returns the context's error, even when some loads
  // succeeded.
  if (ctx.Done()) return ctx.Err();
  std::vector<PluginInfo> rows;
  // Names already warned about; with names b, a, b where both b starts fail, one warning is logged
  // but two error rows are still added.
  std::set<std::string> reported;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (results[i].ok()) {
      rows.push_back(*results[i]);
      continue;
    }
    // The row keeps its columns; the reason goes to the log, once per plug-in.
    if (logger && reported.insert(name).second) {
      logger->Warn("Failed to start provider plugin", {{"plugin", name}, {"error", results[i].error()}});
    }
    // A failed row keeps every column: status "error", version kUnknown, and the path still looked
    // up from the manager.
    rows.push_back(PluginInfo{name, DisplayPath(*manager, name), "error", kUnknown, {}});
  }
  // stable_sort keeps discovery order among rows with the same name; e.g. [b loaded, a, b error]
  // becomes [a, b loaded, b error].
  std::stable_sort(rows.begin(), rows.end(),
                   [](const PluginInfo& a, const PluginInfo& b) { return a.Name < b.Name; });
  // Any format other than "json", a misspelt one included, gives the table.
  if (format == "json") return outputPluginsJSON(out, rows);
  return outputPluginsTable(out, rows, details);
}

base::Error runProvidersShowCommand(log::RunLogger* logger, std::ostream& out,
                                    const std::string& name, const std::string& format,
                                    const base::Context& ctx) {
  if (logger) logger->Info("Loading RPC plugin information", {{"plugin", name}});
  auto manager = providers::NewProjectPluginManager();
  QUODRA_ASSIGN_OR_RETURN(auto names, manager->DiscoverProviders());
  // The name must be among the discovered ones; otherwise the command fails with "plugin 'x' not
  // found" without starting anything.
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    return base::Error::Format("plugin '{}' not found", name);
  }
  auto info = LoadPluginInfo(*manager, name, ctx);
  (void)manager->StopAllProviders();
  // Cancellation is reported as the context's error rather than as the load failure it may have
  // caused.
  if (ctx.Done()) return ctx.Err();
  if (!info.ok()) return base::Error::Wrapf(info.error(), "failed to load plugin '{}'", name);
  // A single JSON object with the same keys as one element of the `list` JSON array.
  if (format == "json") return WriteTo(out, base::WriteJSON(PluginInfoJSON(*info), 2) + "\n");
  outputPluginDetails(out, *info);
  return {};
}

// One health check over a fresh manager; every process it starts is
// stopped before it returns.
void checkPluginHealth(std::ostream& out, const base::Context& ctx) {
  fmt::print(out, "🏥 Checking RPC plugin health...\n");
  out.flush();
  auto manager = providers::NewProjectPluginManager();
  // A discovery error is not reported: the loop below runs over an empty list and the summary
  // reads 0 healthy, 0 unhealthy.
  auto names = manager->DiscoverProviders();
  int healthy = 0, unhealthy = 0;
  for (const auto& name : names.ok() ? *names : std::vector<std::string>{}) {
    // Tested before each start, so an interrupt prevents any further starts.
    if (ctx.Done()) break;
    auto provider = manager->Connect(name, ctx);
    if (!provider.ok()) {
      // A start that failed because of the interrupt is not counted as unhealthy.
      if (ctx.Done()) break;
      fmt::print(out, "❌ {}: UNHEALTHY - {}\n", name, provider.error().message());
      ++unhealthy;
    } else {
      fmt::print(out, "✅ {}: HEALTHY\n", name);
      (void)(*provider)->Close();
      ++healthy;
    }
    // Flushed after each line so a long check shows its progress as it goes.
    out.flush();
  }
  (void)manager->StopAllProviders();
  // An interrupted check prints no summary; the caller learns of the cancellation from ctx.
  if (ctx.Done()) return;
  fmt::print(out, "\n📊 Summary: {} healthy, {} unhealthy\n", healthy, unhealthy);
  out.flush();
}

std::string TimeOfDay() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the local tm in the local time zone instead of using a shared static buffer.
  localtime_r(&now, &tm);
  // Zero-padded 24-hour time, e.g. 9:05:03 gives "09:05:03".
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Checks every `interval` seconds until `ctx` is cancelled. A check that
// overruns the interval skips the ticks it missed.
void watchPluginHealth(std::ostream& out, int interval, const base::Context& ctx) {
  fmt::print(out, "👀 Watching RPC plugin health (interval: {}s, press Ctrl+C to stop)...\n\n",
             interval);
  out.flush();
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::seconds(interval);
  // The first check runs one full period after the watch starts, not immediately.
  auto next = Clock::now() + period;
  for (;;) {
    // steady_clock keeps wall-clock changes from moving the schedule; max turns a deadline already
    // passed into a zero wait so the check starts at once; a true result from WaitFor means ctx
    // ended, and the watch returns.
    if (ctx.WaitFor(std::max(Clock::duration::zero(), next - Clock::now()))) return;
    fmt::print(out, "\n🕐 Health check at {}:\n", TimeOfDay());
    checkPluginHealth(out, ctx);
    auto now = Clock::now();
    // Catch-up example: period 60 s, next at T+60, check ends at T+150; next becomes T+120, still
    // ≤ T+150, then T+180, so the T+120 tick is skipped and ticks stay on multiples of the period.
    do next += period;
    while (next <= now);
  }
}

base::Error runProvidersHealthCommand(std::ostream& out, bool watch, int interval,
                                      const base::Context& ctx) {
  if (!watch) {
    checkPluginHealth(out, ctx);
    // Returns ctx.Err(), so an interrupted single check fails the command with the cancellation.
    return ctx.Err();
  }
  // Checked only in watch mode; e.g. --interval=0 without --watch is accepted and ignored.
  if (interval <= 0) {
    return base::Error::Format("invalid --interval {}: the watch interval must be at least 1 second",
                               interval);
  }
  watchPluginHealth(out, interval, ctx);
  // The watch returns only when ctx ends, and that ending counts as success.
  return {};
}

base::Error runProvidersStatsCommand(log::RunLogger* logger, std::ostream& out, const base::Context& ctx) {
  if (logger) logger->Info("Gathering RPC plugin statistics");
  auto manager = providers::NewProjectPluginManager();
  QUODRA_ASSIGN_OR_RETURN(auto names, manager->DiscoverProviders());
  fmt::print(out, "🔌 Quodra RPC Plugin Ecosystem Statistics\n");
  fmt::print(out, "=========================================\n");
  // Counted from discovery before any start, so it includes plug-ins that later fail and any
  // repeated name.
  fmt::print(out, "Total Plugins: {}\n\n", names.size());
  int loaded = 0, errors = 0;
  for (const auto& name : names) {
    auto provider = manager->Connect(name, ctx);
    // Tested after each Connect, so a start ended by the interrupt is counted neither way; the
    // loop stops with the header already printed.
    if (ctx.Done()) break;
    if (!provider.ok()) {
      ++errors;
      continue;
    }
    (void)(*provider)->Close();
    ++loaded;
  }
  (void)manager->StopAllProviders();
  // An interrupt leaves the header lines already written and prints no status section.
  if (ctx.Done()) return ctx.Err();
  fmt::print(out, "Plugin Status:\n  ✅ Loaded: {}\n  ❌ Errors: {}\n", loaded, errors);
  fmt::print(out, "\nAvailable Plugins:\n");
  // A sorted copy for the listing; the counts above follow discovery order.
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& name : sorted) fmt::print(out, "  - {}\n", name);
  out.flush();
  // Lines were printed directly, so the stream state is checked once at the end.
  if (!out) return base::Error::New("failed to write output");
  return {};
}

// The host written as every lock entry's "source": that of the registry
// base URL of the tool configuration.
base::Result<std::string> RegistrySourceHost() {
  // A configuration failure is returned as it is, already wrapped by LoadProvidersToolConfig.
  QUODRA_ASSIGN_OR_RETURN(auto cfg, LoadProvidersToolConfig());
  return providers::URLHost(cfg.GetRegistryEndpoint());
}

base::Error runProvidersLockShowCommand(log::RunLogger* logger, std::ostream& out) {
  if (logger) logger->Info("Showing provider lock status");
  // Show and validate pass an empty host; only the update loads the tool configuration for one.
  auto resolver = providers::NewVersionResolver(log::ForComponent("lock-manager"), "");
  auto lock = resolver.LoadLockFile();
  // A missing lock file is not an error: a hint is printed and the command succeeds; any other
  // load failure is wrapped and returned.
  if (!lock.ok() && base::Is(lock.error(), providers::kLockFileMissing)) {
    return WriteTo(out,
                   "📝 No lock file found (.quodra.lock.json)\n"
                   "   Run 'quodra providers lock --update' to create one\n");
  }
  if (!lock.ok()) return base::Error::Wrap(lock.error(), "failed to load lock file");
  const auto& m = lock->Metadata;
  std::string text = fmt::format(
      "📝 Provider Lock File Status\n============================\n"
      "Lock file version: {}\nCreated: {}\nUpdated: {}\nPlatform: {}\nQuodra version: {}\n"
      "Locked providers: {}\n",
      lock->Version, m.CreatedAt, m.UpdatedAt, m.Platform, m.QuodraVersion, lock->Providers.size());
  if (!lock->Providers.empty()) {
    // Columns are separated by two tabs each and written as they are, without TabWriter.
    text += "\nLocked Providers:\nNAME\t\tVERSION\t\tSOURCE\n----\t\t-------\t\t------\n";
    // Rows follow the iteration order of lock->Providers.
    for (const auto& [name, p] : lock->Providers) {
      text += fmt::format("{}\t\t{}\t\t{}\n", name, p.Version, p.Source);
    }
  }
  return WriteTo(out, text);
}

// A failed validation prints its lines and fails the command.
base::Error runProvidersLockValidateCommand(log::RunLogger* logger, std::ostream& out) {
  if (logger) logger->Info("Validating provider lock file");
  auto resolver = providers::NewVersionResolver(log::ForComponent("lock-manager"), "");
  // A non-empty Error means validation failed; its message becomes the printed lines.
  if (base::Error err = resolver.ValidateLockFile()) {
    // If writing those lines fails, that write error is returned instead of the validation error.
    QUODRA_RETURN_IF_ERROR(
        WriteTo(out, fmt::format("❌ Lock file validation failed:\n{}\n", err.message())));
    return err;
  }
  return WriteTo(out,
                 "✅ Lock file validation successful\n"
                 "   All locked providers are correctly installed\n");
}

base::Error runProvidersLockUpdateCommand(log::RunLogger* logger, std::ostream& out,
                                          const base::Context& ctx) {
  if (logger) logger->Info("Updating provider lock file");
  // A configuration failure stops the update before anything is listed or started.
  QUODRA_ASSIGN_OR_RETURN(auto host, RegistrySourceHost());
  auto resolver = providers::NewVersionResolver(log::ForComponent("lock-manager"), host);
  // The resolver's own downloader lists the providers and is passed on to ReportedProviderVersions
  // below.
  auto installed = resolver.Downloader().ListInstalledProviders();
  if (!installed.ok()) {
    return base::Error::Wrap(installed.error(), "failed to list installed providers");
  }
  // Nothing installed: a warning is printed, the command succeeds, and the lock file is not
  // touched.
  if (installed->empty()) return WriteTo(out, "⚠️  No providers installed to lock\n");
  QUODRA_ASSIGN_OR_RETURN(auto versions,
                          providers::ReportedProviderVersions(resolver.Downloader(), *installed, ctx));
  if (base::Error err = resolver.UpdateLockFile(versions)) {
    return base::Error::Wrap(err, "failed to update lock file");
  }
  // The count is that of the reported versions, not of the installed list.
  return WriteTo(out, fmt::format("✅ Lock file updated with {} providers\n   Lock file: {}\n",
                                  versions.size(), resolver.GetLockFilePath()));
}

std::unique_ptr<providers::DependencyResolver> NewDepsResolver() {
  // Each deps subcommand builds its own resolver with a "dependency-resolver" component logger.
  return providers::NewDependencyResolver(log::ForComponent("dependency-resolver"));
}

base::Error runProvidersDepsShowCommand(log::RunLogger* logger, std::ostream& out,
                                        const std::string& name, const std::string& format,
                                        bool optional) {
  if (logger) logger->Info("Showing provider dependencies", {{"provider", name}});
  auto resolver = NewDepsResolver();
  auto info = resolver->GetProviderInfo(name);
  // A provider missing from the dependency table is not an error: a warning line is printed and
  // the command succeeds.
  if (!info) {
    return WriteTo(out, fmt::format("⚠️  No dependency information available for provider: {}\n", name));
  }
  auto tree = resolver->GetDependencyTree(name);
  // The JSON carries only the tree; category, priority, reason and optional dependencies are left
  // out.
  if (format == "json") return WriteTo(out, tree.JSON() + "\n");
  std::string text = fmt::format("🔗 Provider Dependencies: {}\nCategory: {}\nPriority: {}\n", name,
                                 info->Category, info->Priority);
  if (!info->Reason.empty()) text += fmt::format("Reason: {}\n", info->Reason);
  text += "\nDependency Tree:\n" + tree.String();
  // Optional dependencies appear only with --optional and a non-empty list, after the tree.
  if (optional && !info->OptionalDeps.empty()) {
    text += fmt::format("Optional Dependencies: {}\n", base::Join(info->OptionalDeps, ", "));
  }
  return WriteTo(out, text);
}

base::Error runProvidersDepsResolveCommand(log::RunLogger* logger, std::ostream& out,
                                           const std::vector<std::string>& names,
                                           const std::string& format, const std::string& useCase) {
  if (logger) logger->Info("Resolving provider dependencies");
  auto resolver = NewDepsResolver();
  std::vector<std::string> requested;
  std::string text;
  // The use case wins: positional names are ignored whenever --use-case is given.
  if (!useCase.empty()) {
    auto recommended = resolver->GetRecommendedProviders(useCase);
    if (!recommended.ok()) {
      return base::Error::Wrapf(recommended.error(),
                                "failed to get recommended providers for use case {}", useCase);
    }
    requested = std::move(*recommended);
    text = fmt::format("📋 Resolving dependencies for use case: {}\n", useCase);
  } else {
    // With neither a use case nor names, the command fails before resolving anything.
    if (names.empty()) return base::Error::New("must specify providers or use --use-case");
    requested = names;
    text = fmt::format("📋 Resolving dependencies for providers: {}\n", base::Join(names, ", "));
  }
  auto resolved = resolver->ResolveDependencies(requested);
  if (!resolved.ok()) return base::Error::Wrap(resolved.error(), "failed to resolve dependencies");
  // The heading line in text is written before the JSON document.
  if (format == "json") {
    nlohmann::ordered_json j;
    j["requested"] = requested;
    j["resolved"] = *resolved;
    return WriteTo(out, text + base::WriteJSON(j, 2) + "\n");
  }
  if (format == "list") {
    // One name per line, in resolved order.
    for (const auto& name : *resolved) text += name + "\n";
    return WriteTo(out, text);
  }
  text += "\n🔗 Resolved Installation Order:\nORDER\tPROVIDER\tCATEGORY\tPRIORITY\n"
          "-----\t--------\t--------\t--------\n";
  for (std::size_t i = 0; i < resolved->size(); ++i) {
    const std::string& name = (*resolved)[i];
    auto info = resolver->GetProviderInfo(name);
    // ORDER is 1-based; a provider missing from the table shows "unknown" in both columns, and
    // Priority goes through to_string so both branches are strings.
    text += fmt::format("{}\t{}\t{}\t{}\n", i + 1, name, info ? info->Category : kUnknown,
                        info ? std::to_string(info->Priority) : kUnknown);
  }
  text += fmt::format("\n✅ Total providers: {}\n", resolved->size());
  if (!useCase.empty()) text += fmt::format("💡 Use case: {}\n", useCase);
  return WriteTo(out, text);
}

// A failed validation prints its lines and fails the command.
base::Error runProvidersDepsValidateCommand(log::RunLogger* logger, std::ostream& out) {
  if (logger) logger->Info("Validating provider dependencies");
  auto resolver = NewDepsResolver();
  // The installed list comes from a fresh downloader, separate from the dependency resolver.
  auto installed = providers::NewProviderDownloader().ListInstalledProviders();
  if (!installed.ok()) {
    return base::Error::Wrap(installed.error(), "failed to list installed providers");
  }
  // Nothing installed: a warning is printed, the command succeeds, and validation does not run.
  if (installed->empty()) return WriteTo(out, "⚠️  No providers installed\n");
  if (base::Error err = resolver->ValidateDependencies(*installed)) {
    QUODRA_RETURN_IF_ERROR(
        WriteTo(out, fmt::format("❌ Dependency validation failed:\n{}\n", err.message())));
    return err;
  }
  std::string text = fmt::format(
      "✅ Dependency validation successful\n"
      "   All {} installed providers have their dependencies satisfied\n",
      installed->size());
  // Suggestions are looked up only after validation succeeded; each entry pairs an installed
  // provider with its missing optional dependencies.
  auto suggestions = resolver->FindOptionalDependencies(*installed);
  if (!suggestions.empty()) {
    text += "\n💡 Optional dependency suggestions:\n";
    for (const auto& [name, missing] : suggestions) {
      text += fmt::format("   {} could benefit from: {}\n", name, base::Join(missing, ", "));
    }
  }
  return WriteTo(out, text);
}

}  // namespace

std::string SubcommandLong(std::string_view description,
                           const std::vector<std::pair<std::string, std::string>>& examples) {
  // The description and "Examples:" are separated by a line holding two tabs.
  return fmt::format("{}\n\t\t\nExamples:{}", description, ExampleLines(examples));
}

base::Result<config::Config> LoadProvidersToolConfig() {
  // Only service settings are read. The file state backend is switched off
  // so that loading does not create the state directory here.
  auto env = [](const std::string& name) {
    // Every other name is read unchanged from the process environment.
    return name == "QUODRA_STATE.BACKEND" ? std::string("none") : config::ProcessEnv(name);
  };
  auto cfg = config::Load("", env);
  // The loading error is wrapped with "failed to load tool configuration".
  if (!cfg.ok()) return base::Error::Wrap(cfg.error(), "failed to load tool configuration");
  return cfg;
}

std::unique_ptr<Command> NewProvidersCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("providers");
  cmd->Short = "RPC plugin discovery and management";
  cmd->Long =
      "The providers command provides comprehensive tools for discovering, inspecting, and "
      "managing\n"
      "RPC provider plugins across all provider categories.\n"
      "\n"
      "This command works with RPC provider plugins to:\n"
      "- Discover all available RPC plugins (28+ plugins across 6 categories)\n"
      "- List installed and available plugins with status information\n"
      "- Show plugin health and connectivity status\n"
      "- Install and manage RPC provider plugins\n"
      "- Validate plugin functionality\n"
      "\n"
      "Examples:" +
      ExampleLines({{"quodra providers list", "# List all discovered RPC plugins"},
                    {"quodra providers show postgres", "# Show detailed plugin information"},
                    {"quodra providers health", "# Check all plugin health status"},
                    {"quodra providers install postgres", "# Install specific plugin"},
                    {"quodra providers stats", "# Show plugin ecosystem statistics"}});
  cmd->PersistentPreRun = [logger](Command&, const std::vector<std::string>&) -> base::Error {
    // Only logs, and returns no error, so it never stops a subcommand.
    if (logger) logger->Info("Initializing Quodra RPC plugin management system");
    return {};
  };
  // offline joins after lock once it exists.
  cmd->AddCommand(NewProvidersListCommand(logger));
  cmd->AddCommand(NewProvidersShowCommand(logger));
  cmd->AddCommand(NewProvidersHealthCommand(logger));
  cmd->AddCommand(NewProvidersInstallCommand(logger));
  cmd->AddCommand(NewProvidersUpdateCommand(logger));
  cmd->AddCommand(NewProvidersRemoveCommand(logger));
  cmd->AddCommand(NewProvidersLockCommand(logger));
  cmd->AddCommand(NewProvidersOfflineCommand(logger));
  cmd->AddCommand(NewProvidersDepsCommand(logger));
  cmd->AddCommand(NewProvidersStatsCommand(logger));
  return cmd;
}

std::unique_ptr<Command> NewProvidersListCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("list");
  cmd->Short = "List all discovered RPC provider plugins";
  cmd->Long = SubcommandLong(
      "List all available RPC provider plugins discovered in the system.",
      {{"quodra providers list", "# List all plugins"},
       {"quodra providers list --output=json", "# Output as JSON"},
       {"quodra providers list --details", "# Show detailed information"}});
  // Positional arguments are accepted and ignored.
  cmd->Args = platform::cli::ArbitraryArgs();
  cmd->Flags().StringVar(nullptr, "output", "o", "table", "Output format (table, json)");
  cmd->Flags().BoolVar(nullptr, "details", "d", false, "Show detailed plugin information");
  // A failed flag read is returned before any discovery.
  cmd->Run = [logger](Command& c, const std::vector<std::string>&) -> base::Error {
    QUODRA_ASSIGN_OR_RETURN(auto format, c.GetString("output"));
    QUODRA_ASSIGN_OR_RETURN(auto details, c.GetBool("details"));
    return runProvidersListCommand(logger, c.OutOrStdout(), format, details, c.Context());
  };
  return cmd;
}

std::unique_ptr<Command> NewProvidersShowCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("show [plugin-name]");
  cmd->Short = "Show detailed information about a specific RPC plugin";
  cmd->Long = SubcommandLong(
      "Show comprehensive information about a specific RPC provider plugin including\n"
      "status, capabilities, and configuration details.",
      {{"quodra providers show postgres", "# Show PostgreSQL plugin details"},
       {"quodra providers show kafka --output=json", "# Show Kafka plugin details as JSON"}});
  // Exactly one argument is enforced, which makes args[0] safe in Run.
  cmd->Args = platform::cli::ExactArgs(1);
  cmd->Flags().StringVar(nullptr, "output", "o", "table", "Output format (table, json)");
  cmd->Run = [logger](Command& c, const std::vector<std::string>& args) -> base::Error {
    QUODRA_ASSIGN_OR_RETURN(auto format, c.GetString("output"));
    return runProvidersShowCommand(logger, c.OutOrStdout(), args[0], format, c.Context());
  };
  return cmd;
}

std::unique_ptr<Command> NewProvidersHealthCommand(log::RunLogger* /*logger*/) {
  auto cmd = std::make_unique<Command>("health");
  cmd->Short = "Check RPC plugin health status";
  cmd->Long = SubcommandLong(
      "Check the health status of all RPC provider plugins, including connectivity\n"
      "and operational status.",
      {{"quodra providers health", "# Check all plugin health"},
       {"quodra providers health --watch", "# Watch plugin health continuously"},
       {"quodra providers health --interval=30", "# Set watch interval (seconds)"}});
  cmd->Args = platform::cli::ArbitraryArgs();
  cmd->Flags().BoolVar(nullptr, "watch", "w", false, "Watch plugin health continuously");
  // Read only in watch mode; the default is 60 seconds.
  cmd->Flags().IntVar(nullptr, "interval", "i", 60, "Watch interval in seconds");
  cmd->Run = [](Command& c, const std::vector<std::string>&) -> base::Error {
    QUODRA_ASSIGN_OR_RETURN(auto watch, c.GetBool("watch"));
    QUODRA_ASSIGN_OR_RETURN(auto interval, c.GetInt("interval"));
    return runProvidersHealthCommand(c.OutOrStdout(), watch, interval, c.Context());
  };
  return cmd;
}

std::unique_ptr<Command> NewProvidersStatsCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("stats");
  cmd->Short = "Show RPC plugin ecosystem statistics";
  cmd->Long = SubcommandLong(
      "Show comprehensive statistics about the RPC provider plugin ecosystem,\n"
      "including counts by category, status, and implementation health.",
      {{"quodra providers stats", "# Show plugin statistics"}});
  cmd->Args = platform::cli::ArbitraryArgs();
  cmd->Run = [logger](Command& c, const std::vector<std::string>&) -> base::Error {
    return runProvidersStatsCommand(logger, c.OutOrStdout(), c.Context());
  };
  return cmd;
}

std::unique_ptr<Command> NewProvidersLockCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("lock");
  cmd->Short = "Manage provider version lock file";
  cmd->Long = SubcommandLong(
      "Manage the provider version lock file (.quodra.lock.json) for reproducible deployments.\n"
      "The lock file pins exact provider versions and checksums to ensure consistent\n"
      "deployments across different environments.",
      {{"quodra providers lock", "# Show current lock status"},
       {"quodra providers lock --update", "# Update lock file with current versions"},
       {"quodra providers lock --validate", "# Validate lock file consistency"}});
  cmd->Args = platform::cli::ArbitraryArgs();
  cmd->Flags().BoolVar(nullptr, "show", "", false, "show lock file status (default)");
  cmd->Flags().BoolVar(nullptr, "validate", "", false, "validate lock file consistency");
  cmd->Flags().BoolVar(nullptr, "update", "", false, "update lock file with current provider versions");
  cmd->Run = [logger](Command& c, const std::vector<std::string>&) -> base::Error {
    QUODRA_ASSIGN_OR_RETURN(auto validate, c.GetBool("validate"));
    QUODRA_ASSIGN_OR_RETURN(auto update, c.GetBool("update"));
    // --validate is tested first, so with both flags only validation runs; with neither, the lock
    // file is shown.
    if (validate) return runProvidersLockValidateCommand(logger, c.OutOrStdout());
    if (update) return runProvidersLockUpdateCommand(logger, c.OutOrStdout(), c.Context());
    return runProvidersLockShowCommand(logger, c.OutOrStdout());
  };
  return cmd;
}

std::unique_ptr<Command> NewProvidersDepsCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("deps");
  cmd->Short = "Manage provider dependencies";
  cmd->Long =
      "Analyze and manage provider dependencies for optimal installation order.\n"
      "Provider dependencies ensure that foundational providers (like Quodra governance)\n"
      "are installed before providers that depend on them.";
  // deps has no Run of its own; it only groups these three subcommands.
  cmd->AddCommand(NewProvidersDepsShowCommand(logger));
  cmd->AddCommand(NewProvidersDepsResolveCommand(logger));
  cmd->AddCommand(NewProvidersDepsValidateCommand(logger));
  return cmd;
}

std::unique_ptr<Command> NewProvidersDepsShowCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("show [provider]");
  cmd->Short = "Show dependency information for a provider";
  cmd->Long = SubcommandLong(
      "Show dependency tree and information for a specific provider.",
      {{"quodra providers deps show postgres", "# Show postgres dependencies"},
       {"quodra providers deps show dbt --optional", "# Include optional dependencies"}});
  // Exactly one argument is enforced, so args[0] exists in Run.
  cmd->Args = platform::cli::ExactArgs(1);
  cmd->Flags().StringVar(nullptr, "output", "o", "tree", "output format (tree, json)");
  cmd->Flags().BoolVar(nullptr, "optional", "", false, "show optional dependencies");
  cmd->Run = [logger](Command& c, const std::vector<std::string>& args) -> base::Error {
    QUODRA_ASSIGN_OR_RETURN(auto format, c.GetString("output"));
    QUODRA_ASSIGN_OR_RETURN(auto optional, c.GetBool("optional"));
    return runProvidersDepsShowCommand(logger, c.OutOrStdout(), args[0], format, optional);
  };
  return cmd;
}

std::unique_ptr<Command> NewProvidersDepsResolveCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("resolve [providers...]");
  cmd->Short = "Resolve installation order for providers";
  cmd->Long = SubcommandLong(
      "Resolve the optimal installation order for a set of providers based on dependencies.",
      {{"quodra providers deps resolve postgres kafka dbt", ""},
       {"quodra providers deps resolve --use-case=analytics", ""},
       {"quodra providers deps resolve postgres mysql --output=json", ""}});
  cmd->Args = platform::cli::ArbitraryArgs();
  cmd->Flags().StringVar(nullptr, "output", "o", "table", "output format (table, json, list)");
  cmd->Flags().StringVar(nullptr, "use-case", "", "",
                         "resolve for specific use case (basic, webapp, analytics, streaming, enterprise)");
  cmd->Run = [logger](Command& c, const std::vector<std::string>& args) -> base::Error {
    QUODRA_ASSIGN_OR_RETURN(auto format, c.GetString("output"));
    QUODRA_ASSIGN_OR_RETURN(auto useCase, c.GetString("use-case"));
    // All positional arguments are passed as names; they are ignored when --use-case is set.
    return runProvidersDepsResolveCommand(logger, c.OutOrStdout(), args, format, useCase);
  };
  return cmd;
}

std::unique_ptr<Command> NewProvidersDepsValidateCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("validate");
  cmd->Short = "Validate provider dependencies";
  cmd->Long =
      "Validate that all installed provider dependencies are satisfied.\n"
      "This checks that required dependencies are installed for all current providers.";
  // Positional arguments are accepted and ignored.
  cmd->Args = platform::cli::ArbitraryArgs();
  cmd->Run = [logger](Command& c, const std::vector<std::string>&) -> base::Error {
    return runProvidersDepsValidateCommand(logger, c.OutOrStdout());
  };
  return cmd;
}

}  // namespace quodra::cli::shared
