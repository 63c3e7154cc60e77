// `providers install`, `update` and `remove`: provider executables into and
// out of the home provider cache ~/.quodra/providers/bin.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/ostream.h>

#include "base/line_input.h"
#include "base/strings.h"
#include "cli/shared/providers_command.h"
#include "config/config.h"
#include "log/logger.h"
#include "providers/distributed_downloader.h"
#include "providers/downloader.h"
#include "rpc/plugin_manager.h"

namespace quodra::cli::shared {

using platform::cli::Command;

namespace {

// Returned by Dispatch when --all is off and the argument count is not exactly one, for example
// `install` with no name or `install a b`.
constexpr char kArgumentsError[] = "must specify plugin name or use --all flag";

// Loads the providers tool config and builds the downloader from its registry and releases
// endpoints. A config failure returns at once through QUODRA_ASSIGN_OR_RETURN, so install and
// update fail before any download message is printed.
base::Result<std::unique_ptr<providers::DistributedProviderDownloader>> NewInstaller() {
  QUODRA_ASSIGN_OR_RETURN(auto cfg, LoadProvidersToolConfig());
  return providers::NewDistributedProviderDownloader(log::ForComponent("provider-installer"),
                                                     cfg.GetRegistryEndpoint(), cfg.GetReleasesEndpoint());
}

// The check after an install: connects to the installed executable itself
// (not whatever discovery would find first on PATH) and asks for its
// schema. Only a missing executable fails; a failed connection or schema
// call is a warning.
base::Error verifyDistributedProviderInstallation(std::ostream& out, const std::string& name,
                                                  providers::DistributedProviderDownloader& downloader,
                                                  const base::Context& ctx) {
  // This lookup is the only failure the function returns. Everything after it ends in a warning
  // line and a success result.
  auto path = downloader.GetProviderPath(name);
  if (!path.ok()) return base::Error::Wrap(path.error(), "provider installation verification failed");
  fmt::print(out, "   Path: {}\n", *path);
  out.flush();
  auto manager = rpc::NewPluginManager();  // stops the plug-in when it goes
  // The client below is built over this manager, so the name is registered before Connect asks for
  // it.
  manager->RegisterPluginPath(name, *path);
  auto client = rpc::NewClient(manager);
  auto provider = client.Connect(name, ctx);
  // A failed connection is only reported. The function still returns success, so the install
  // command as a whole succeeds.
  if (!provider.ok()) {
    fmt::print(out, "⚠️  Provider loaded but failed plugin test: {}\n", provider.error().message());
    out.flush();
    return {};
  }
  // The schema result only picks which line is printed. In both cases the provider is closed and
  // the plug-ins are stopped afterwards, and the results of those two calls are discarded.
  if (auto schema = (*provider)->Schema(); !schema.ok()) {
    fmt::print(out, "⚠️  Provider loaded but schema unavailable: {}\n", schema.error().message());
  } else {
    fmt::print(out, "✅ Provider '{}' verified and functional\n", name);
  }
  out.flush();
  (void)(*provider)->Close();
  (void)manager->StopAllProviders();
  return {};
}

// Downloads `name` when forced or when it is absent from the cache listing, then always runs
// verification, including for a provider that was already there. For example, with postgres listed
// and force off, it prints "already installed" and still connects to postgres.
base::Error runProvidersInstallCommand(log::RunLogger* logger, std::ostream& out, const std::string& name,
                                       const std::string& version, bool force, bool skipVerify,
                                       const base::Context& ctx) {
  // `logger` may be null, so every log call in this file is guarded by a check.
  if (logger) logger->Info("Installing RPC provider plugin", {{"plugin", name}, {"version", version}});
  QUODRA_ASSIGN_OR_RETURN(auto downloader, NewInstaller());
  std::vector<std::string> installed;
  // A failed listing is only warned about and leaves `installed` empty. The find below then
  // misses, so the provider is downloaded.
  if (auto listed = downloader->ListInstalledProviders(); listed.ok()) {
    installed = std::move(*listed);
  } else if (logger) {
    logger->Warn("Failed to list installed providers", {{"error", listed.error()}});
  }
  // With force on, the listing is not consulted. The same flag is also passed on as ForceUpdate.
  if (force || std::find(installed.begin(), installed.end(), name) == installed.end()) {
    fmt::print(out, "📦 Downloading provider '{}' (version: {}) from distributed registry...\n", name, version);
    out.flush();
    providers::DistributedDownloadOptions options;
    options.Version = version;
    options.ForceUpdate = force;
    options.SkipVerify = skipVerify;
    // Only this one provider is requested, so one download at a time is enough.
    options.Providers = {name};
    options.Parallel = 1;
    // A download is not cancelled by an interrupt.
    if (auto err = downloader->DownloadProviders(base::Context::Background(), &options)) {
      // Any download error ends the command here, and no verification runs.
      return base::Error::Wrapf(err, "failed to download provider '{}'", name);
    }
    fmt::print(out, "✅ Provider '{}' installed successfully from distributed registry\n", name);
  } else {
    fmt::print(out, "✅ Provider '{}' is already installed\n   Use --force to reinstall\n", name);
  }
  // Verification runs under the caller's ctx, whereas the download above ran under Background.
  out.flush();
  return verifyDistributedProviderInstallation(out, name, *downloader, ctx);
}

// Downloads the providers of `options` and prints what the cache then holds.
base::Error downloadAllAndList(std::ostream& out, providers::DistributedProviderDownloader& downloader,
                               providers::DistributedDownloadOptions& options) {
  // A download is not cancelled by an interrupt.
  if (auto err = downloader.DownloadProviders(base::Context::Background(), &options)) {
    // When the download fails, the cache is not listed at all.
    return base::Error::Wrap(err, "failed to download providers");
  }
  // The listing covers the whole cache afterwards, so the printed total also counts providers that
  // were there before this run, not just those downloaded now.
  auto installed = downloader.ListInstalledProviders();
  // Unlike the single install, a listing failure here is an error even though the download
  // succeeded.
  if (!installed.ok()) return base::Error::Wrap(installed.error(), "failed to list installed providers");
  fmt::print(out, "✅ All providers installed successfully ({} total)\n\nInstalled providers:\n", installed->size());
  for (const auto& name : *installed) fmt::print(out, "  - {}\n", name);
  out.flush();
  return {};
}

// Leaves options.Providers unset. What is fetched for an empty list is decided by
// DownloadProviders. Up to five downloads run at once.
base::Error runProvidersInstallAllCommand(log::RunLogger* logger, std::ostream& out, const std::string& version,
                                          bool force, bool skipVerify) {
  if (logger) logger->Info("Installing all RPC provider plugins", {{"version", version}});
  QUODRA_ASSIGN_OR_RETURN(auto downloader, NewInstaller());
  fmt::print(out, "📦 Downloading all providers (version: {}) from distributed registry...\n", version);
  out.flush();
  providers::DistributedDownloadOptions options;
  options.Version = version;
  options.ForceUpdate = force;
  options.SkipVerify = skipVerify;
  options.Parallel = 5;
  return downloadAllAndList(out, *downloader, options);
}

// A single update is an install with force fixed to true. It always downloads again and then
// verifies, which is why the update command has no --force flag.
base::Error runProvidersUpdateCommand(log::RunLogger* logger, std::ostream& out, const std::string& name,
                                      const std::string& version, bool skipVerify, const base::Context& ctx) {
  if (logger) logger->Info("Updating RPC provider plugin", {{"plugin", name}, {"version", version}});
  return runProvidersInstallCommand(logger, out, name, version, true, skipVerify, ctx);
}

// Refreshes the providers installed in the cache, five at a time.
base::Error runProvidersUpdateAllCommand(log::RunLogger* logger, std::ostream& out, const std::string& version,
                                         bool skipVerify) {
  if (logger) logger->Info("Updating all RPC provider plugins", {{"version", version}});
  QUODRA_ASSIGN_OR_RETURN(auto downloader, NewInstaller());
  // Here a listing failure is fatal, because the listing is the set of providers to refresh.
  auto installed = downloader->ListInstalledProviders();
  if (!installed.ok()) return base::Error::Wrap(installed.error(), "failed to list installed providers");
  // An empty cache is a success with a message, and nothing is downloaded.
  if (installed->empty()) {
    fmt::print(out, "No providers installed\n");
    out.flush();
    return {};
  }
  fmt::print(out, "📦 Downloading all providers (version: {}) from distributed registry...\n", version);
  out.flush();
  providers::DistributedDownloadOptions options;
  options.Version = version;
  options.ForceUpdate = true;
  options.SkipVerify = skipVerify;
  // Only what is already installed is refetched, with ForceUpdate on. For example, a cache holding
  // postgres and kafka requests exactly those two, and the listing then prints "(2 total)".
  options.Providers = *installed;
  options.Parallel = 5;
  return downloadAllAndList(out, *downloader, options);
}

// Prints `prompt` and reads one answer line: "y" or "yes" as its first
// word, in any letter case, confirms; anything else, end of input and a
// failed read decline.
bool Confirm(std::ostream& out, std::istream& in, const std::string& prompt, const base::Context& ctx) {
  fmt::print(out, "{}", prompt);
  out.flush();
  auto line = base::ReadInputLine(in, ctx);
  // Both a read error and an empty optional, meaning no line was read, decline.
  if (!line.ok() || !line->has_value()) return false;
  std::string_view text = base::TrimSpace(**line);
  // The first word is cut at the first whitespace character and compared as a whole. For example,
  // "  Yes please" trims to "Yes please", cuts to "Yes", lowercases to "yes" and confirms, while
  // "yesterday" declines. When there is no whitespace, find_first_of returns npos and substr keeps
  // the whole text.
  const std::string answer = base::ToLowerASCII(text.substr(0, text.find_first_of(" \t\v\f\r")));
  return answer == "y" || answer == "yes";
}

// Uses the plain downloader rather than NewInstaller, so removal needs no providers tool config. A
// name that is not installed gives a warning and success without any prompt.
base::Error runProvidersRemoveCommand(log::RunLogger* logger, std::ostream& out, std::istream& in,
                                      const std::string& name, bool force, const base::Context& ctx) {
  if (logger) logger->Info("Removing RPC provider plugin", {{"plugin", name}});
  auto downloader = providers::NewProviderDownloader();
  auto installed = downloader.ListInstalledProviders();
  if (!installed.ok()) return base::Error::Wrap(installed.error(), "failed to list installed providers");
  if (std::find(installed->begin(), installed->end(), name) == installed->end()) {
    fmt::print(out, "⚠️  Provider '{}' is not installed\n", name);
    out.flush();
    return {};
  }
  // --force skips the prompt. A declined prompt is still a success, with nothing removed.
  if (!force && !Confirm(out, in, fmt::format("Are you sure you want to remove provider '{}'? [y/N]: ", name), ctx)) {
    fmt::print(out, "Removal cancelled\n");
    out.flush();
    return {};
  }
  auto path = downloader.GetProviderPath(name);
  if (!path.ok()) return base::Error::Wrap(path.error(), "failed to locate provider");
  // Only the single file at the provider path is unlinked. The errno text goes into the wrapped
  // error.
  if (::unlink(path->c_str()) != 0) {
    return base::Error::Wrap(base::Error::Format("remove {}: {}", *path, std::strerror(errno)),
                             "failed to remove provider file");
  }
  fmt::print(out, "✅ Provider '{}' removed successfully\n", name);
  out.flush();
  return {};
}

// Removes every listed provider after one confirmation. A failure to locate or unlink a provider
// is logged, counted and skipped, and the command returns success anyway. For example, three
// installed with one unlink failing prints "✅ Removed 2 providers (1 failed)".
base::Error runProvidersRemoveAllCommand(log::RunLogger* logger, std::ostream& out, std::istream& in, bool force,
                                         const base::Context& ctx) {
  if (logger) logger->Info("Removing all RPC provider plugins");
  auto downloader = providers::NewProviderDownloader();
  auto installed = downloader.ListInstalledProviders();
  if (!installed.ok()) return base::Error::Wrap(installed.error(), "failed to list installed providers");
  if (installed->empty()) {
    fmt::print(out, "No providers installed\n");
    out.flush();
    return {};
  }
  if (!force &&
      !Confirm(out, in, fmt::format("Are you sure you want to remove ALL {} providers? [y/N]: ", installed->size()),
               ctx)) {
    fmt::print(out, "Removal cancelled\n");
    out.flush();
    return {};
  }
  // These counts only feed the summary line. A non-zero `failed` does not turn into an error.
  int removed = 0, failed = 0;
  for (const auto& name : *installed) {
    auto path = downloader.GetProviderPath(name);
    if (!path.ok()) {
      if (logger) logger->Warn("Failed to locate provider", {{"provider", name}, {"error", path.error()}});
      ++failed;
      continue;
    }
    if (::unlink(path->c_str()) != 0) {
      auto err = base::Error::Format("remove {}: {}", *path, std::strerror(errno));
      if (logger) logger->Warn("Failed to remove provider", {{"provider", name}, {"error", err}});
      ++failed;
      continue;
    }
    ++removed;
  }
  fmt::print(out, "✅ Removed {} providers", removed);
  // The failure count is appended only when it is non-zero, on the same line before the newline.
  if (failed > 0) fmt::print(out, " ({} failed)", failed);
  fmt::print(out, "\n");
  out.flush();
  return {};
}

// The argument rule of the three: --all wins over any names; otherwise
// exactly one name.
base::Error Dispatch(const std::vector<std::string>& args, bool all, const std::function<base::Error()>& runAll,
                     const std::function<base::Error(const std::string&)>& runOne) {
  // For example, `remove a b --all` runs the all path and ignores a and b, `remove a b` is an
  // error, and `remove a` runs the single path with "a".
  if (all) return runAll();
  if (args.size() != 1) return base::Error::New(kArgumentsError);
  return runOne(args[0]);
}

}  // namespace

std::unique_ptr<Command> NewProvidersInstallCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("install [plugin-name]");
  cmd->Short = "Install or download RPC provider plugin";
  cmd->Long = SubcommandLong(
      "Install or download RPC provider plugins from the official registry.\n"
      "\n"
      "This command can:\n"
      "- Install a specific provider plugin\n"
      "- Download all available providers\n"
      "- Update existing providers to new versions\n"
      "- Verify provider functionality after installation",
      {{"quodra providers install postgres", "# Install PostgreSQL plugin"},
       {"quodra providers install kafka --version=v1.0.0", "# Install specific version"},
       {"quodra providers install --all", "# Install all providers"},
       {"quodra providers install postgres --force", "# Force reinstall"}});
  // The argument count is not checked here but in Dispatch, which lets --all run with no name at
  // all.
  cmd->Args = platform::cli::ArbitraryArgs();
  // The default "latest" is passed on to the downloader as it stands.
  cmd->Flags().StringVar(nullptr, "version", "", "latest", "version of provider to download");
  cmd->Flags().BoolVar(nullptr, "force", "", false, "force download even if already installed");
  cmd->Flags().BoolVar(nullptr, "skip-verify", "", false, "skip checksum verification");
  cmd->Flags().BoolVar(nullptr, "all", "", false, "install all available providers");
  // The inner lambdas capture `c` and the flag locals by reference. That holds because Dispatch
  // calls them before this Run returns.
  cmd->Run = [logger](Command& c, const std::vector<std::string>& args) -> base::Error {
    QUODRA_ASSIGN_OR_RETURN(auto version, c.GetString("version"));
    QUODRA_ASSIGN_OR_RETURN(auto force, c.GetBool("force"));
    QUODRA_ASSIGN_OR_RETURN(auto skipVerify, c.GetBool("skip-verify"));
    QUODRA_ASSIGN_OR_RETURN(auto all, c.GetBool("all"));
    return Dispatch(
        args, all, [&] { return runProvidersInstallAllCommand(logger, c.OutOrStdout(), version, force, skipVerify); },
        [&](const std::string& name) {
          return runProvidersInstallCommand(logger, c.OutOrStdout(), name, version, force, skipVerify, c.Context());
        });
  };
  return cmd;
}

// Has no --force flag. Single updates force the download themselves, and update-all always sets
// ForceUpdate.
std::unique_ptr<Command> NewProvidersUpdateCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("update [plugin-name]");
  cmd->Short = "Update provider plugins to latest version";
  cmd->Long = SubcommandLong("Update provider plugins to the latest version or specified version.",
                             {{"quodra providers update postgres", ""},
                              {"quodra providers update --all", ""},
                              {"quodra providers update postgres --version=v1.0.5", ""}});
  cmd->Args = platform::cli::ArbitraryArgs();
  cmd->Flags().BoolVar(nullptr, "all", "", false, "update all installed providers");
  cmd->Flags().StringVar(nullptr, "version", "", "latest", "version to update to");
  cmd->Flags().BoolVar(nullptr, "skip-verify", "", false, "skip checksum verification");
  cmd->Run = [logger](Command& c, const std::vector<std::string>& args) -> base::Error {
    QUODRA_ASSIGN_OR_RETURN(auto version, c.GetString("version"));
    QUODRA_ASSIGN_OR_RETURN(auto skipVerify, c.GetBool("skip-verify"));
    QUODRA_ASSIGN_OR_RETURN(auto all, c.GetBool("all"));
    return Dispatch(
        args, all, [&] { return runProvidersUpdateAllCommand(logger, c.OutOrStdout(), version, skipVerify); },
        [&](const std::string& name) {
          return runProvidersUpdateCommand(logger, c.OutOrStdout(), name, version, skipVerify, c.Context());
        });
  };
  return cmd;
}

// The confirmation prompt reads from c.InOrStdin, and --force bypasses it.
std::unique_ptr<Command> NewProvidersRemoveCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("remove [plugin-name]");
  cmd->Short = "Remove installed provider plugins";
  cmd->Long = SubcommandLong("Remove installed provider plugins from the cache directory.",
                             {{"quodra providers remove postgres", ""},
                              {"quodra providers remove --all", ""},
                              {"quodra providers remove postgres --force", "# Force removal without confirmation"}});
  cmd->Args = platform::cli::ArbitraryArgs();
  cmd->Flags().BoolVar(nullptr, "all", "", false, "remove all installed providers");
  cmd->Flags().BoolVar(nullptr, "force", "", false, "force removal without confirmation");
  cmd->Run = [logger](Command& c, const std::vector<std::string>& args) -> base::Error {
    QUODRA_ASSIGN_OR_RETURN(auto force, c.GetBool("force"));
    QUODRA_ASSIGN_OR_RETURN(auto all, c.GetBool("all"));
    return Dispatch(
        args, all,
        [&] { return runProvidersRemoveAllCommand(logger, c.OutOrStdout(), c.InOrStdin(), force, c.Context()); },
        [&](const std::string& name) {
          return runProvidersRemoveCommand(logger, c.OutOrStdout(), c.InOrStdin(), name, force, c.Context());
        });
  };
  return cmd;
}

}  // namespace quodra::cli::shared
