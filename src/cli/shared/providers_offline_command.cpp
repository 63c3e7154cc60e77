// `providers offline` with `create`, `install` and `list`: offline provider
// bundles made from, installed into and inspected beside the home provider
// cache ~/.quodra/providers.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/ostream.h>

#include "base/strings.h"
#include "cli/shared/providers_command.h"
#include "log/logger.h"
#include "providers/downloader.h"
#include "providers/offline_bundle.h"

namespace quodra::cli::shared {

using platform::cli::Command;

namespace {

// The manager over the home provider cache.
std::unique_ptr<providers::OfflineProviderManager> NewOfflineManager() {
  // A throwaway downloader is built only for its cache directory. Each command creates its own
  // manager.
  return providers::NewOfflineProviderManager(providers::NewProviderDownloader().CacheDir(),
                                              log::ForComponent("offline-manager"));
}

// Flushes and checks the stream state, so any write failure on `out`, earlier or during the flush,
// becomes the command's error.
base::Error Flushed(std::ostream& out) {
  out.flush();
  if (!out) return base::Error::New("failed to write output");
  return {};
}

// Upper-cases the first letter of each word.
std::string TitleCase(std::string text) {
  // `start` is true at the beginning and again after each whitespace character. A letter is raised
  // only while `start` holds, and other letters are left as they are. For example,
  // "object_storage" becomes "Object_storage", since `_` is not whitespace, and "SQL db" becomes
  // "SQL Db".
  bool start = true;
  for (char& c : text) {
    // The casts to unsigned char keep bytes above 127 valid arguments for the ctype functions.
    if (start && std::isalpha(static_cast<unsigned char>(c))) c = static_cast<char>(std::toupper(c));
    // A non-letter such as a digit also clears `start`, so "3d model" becomes "3d Model".
    start = std::isspace(static_cast<unsigned char>(c)) != 0;
  }
  return text;
}

base::Error runProvidersOfflineCreateCommand(log::RunLogger* logger, std::ostream& out,
                                             const providers::OfflineBundleOptions& options,
                                             const std::string& output) {
  if (logger) logger->Info("Creating offline provider bundle", {{"type", options.BundleType}, {"output", output}});
  // The output path is given to the manager separately from `options`. The flag value is used as
  // typed, with no check here.
  if (auto err = NewOfflineManager()->CreateOfflineBundle(output, options)) {
    return base::Error::Wrap(err, "failed to create offline bundle");
  }
  fmt::print(out, "✅ Offline bundle created successfully: {}\n", output);
  return Flushed(out);
}

// The bundle path and the install options are passed to the manager unchanged. Filtering, platform
// choice and overwriting are all decided there.
base::Error runProvidersOfflineInstallCommand(log::RunLogger* logger, std::ostream& out, const std::string& bundle,
                                              const providers::OfflineInstallOptions& options) {
  if (logger) logger->Info("Installing providers from offline bundle", {{"bundle", bundle}});
  if (auto err = NewOfflineManager()->InstallFromOfflineBundle(bundle, options)) {
    return base::Error::Wrap(err, "failed to install from offline bundle");
  }
  fmt::print(out, "✅ Offline bundle installation completed\n");
  return Flushed(out);
}

// Builds the whole listing as one string, so it is printed in a single write. The header shows
// only the bundle's file name, while the install hint at the end repeats the path as given.
std::string BundleListing(const std::string& bundlePath, const providers::OfflineBundle& bundle) {
  const auto& m = bundle.Metadata;
  std::string text = fmt::format(
      "📦 Offline Provider Bundle: {}\n==========================================\n"
      "Version: {}\nType: {}\nCreated: {}\nCreated by: {}\nTotal providers: {}\nTotal size: {:.1f} MB\n",
      std::filesystem::path(bundlePath).filename().string(), m.Version, m.BundleType, m.CreatedAt, m.CreatedBy,
      m.ProviderCount, static_cast<double>(m.TotalSize) / 1024 / 1024);
  if (!m.Description.empty()) text += fmt::format("Description: {}\n", m.Description);
  text += fmt::format("Platforms: {}\n", base::Join(bundle.RequiredPlatforms, ", "));
  text += "\n📋 Included Providers:\n";
  // Category -> provider names, both in byte order (the providers map is sorted).
  std::map<std::string, std::vector<std::string>> byCategory;
  // Names come from bundle.Providers itself, so the at() lookup below always finds them. An empty
  // Category sorts first and prints as a heading with no title.
  for (const auto& [name, provider] : bundle.Providers) byCategory[provider.Category].push_back(name);
  for (const auto& [category, names] : byCategory) {
    text += fmt::format("  {} ({}):\n", TitleCase(category), names.size());
    for (const auto& name : names) {
      const auto& p = bundle.Providers.at(name);
      text += fmt::format("    • {} v{}{}\n", name, p.Version, p.Required ? " (required)" : "");
    }
    text += "\n";
  }
  // Counts the entries in Signatures and prints the line only when there is at least one.
  if (!bundle.Signatures.empty()) text += fmt::format("🔐 Security: {} providers signed\n", bundle.Signatures.size());
  text += fmt::format("\n💡 To install: quodra providers offline install {}\n", bundlePath);
  return text;
}

// Extracts the bundle into a scratch directory beside it, reads metadata/bundle.json from there
// and prints the listing. The scratch directory is deleted on every return path.
base::Error runProvidersOfflineListCommand(log::RunLogger* logger, std::ostream& out, const std::string& bundle) {
  if (logger) logger->Info("Listing offline bundle contents", {{"bundle", bundle}});
  auto manager = NewOfflineManager();
  struct stat st;
  // Only a missing file is reported here. Any other stat failure falls through, and extraction
  // reports its own error.
  if (::stat(bundle.c_str(), &st) != 0 && errno == ENOENT) {
    return base::Error::Format("offline bundle not found: {}", bundle);
  }
  // The scratch path is the bundle path with a suffix, for example "b.tar.gz" becomes
  // "b.tar.gz_list_temp".
  const std::string tempDir = bundle + "_list_temp";
  std::error_code ec;
  // Clears a directory left by an earlier run. If that fails, it is only warned about and
  // extraction goes ahead anyway.
  std::filesystem::remove_all(tempDir, ec);
  if (ec && logger) logger->Warn("Failed to remove existing temp directory", {{"error", ec.message()}});
  // Holds a reference to tempDir. That is sound because tempDir is declared first and is therefore
  // destroyed after `cleanup`.
  struct Cleanup {
    const std::string& dir;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } cleanup{tempDir};
  if (auto err = manager->ExtractBundleArchive(bundle, tempDir)) {
    return base::Error::Wrap(err, "failed to extract bundle for inspection");
  }
  // This relative path is where the listing expects the bundle's metadata inside the extracted
  // tree.
  auto metadata = manager->LoadBundleMetadata(tempDir + "/metadata/bundle.json");
  if (!metadata.ok()) return base::Error::Wrap(metadata.error(), "failed to load bundle metadata");
  fmt::print(out, "{}", BundleListing(bundle, *metadata));
  return Flushed(out);
}

// Version is always "latest", because no flag sets it. Positional arguments are accepted and
// ignored.
std::unique_ptr<Command> NewProvidersOfflineCreateCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("create");
  cmd->Short = "Create an offline provider bundle";
  cmd->Long = SubcommandLong(
      "Create an offline provider bundle containing provider binaries for air-gapped deployment.\n"
      "\n"
      "Bundle types:\n"
      "  full    - All 31 providers (default)\n"
      "  minimal - Essential providers only (postgres, sqlite, s3, quodra)\n"
      "  custom  - Specific providers (use --include)",
      {{"quodra providers offline create", "# Create full bundle"},
       {"quodra providers offline create --type=minimal", "# Create minimal bundle"},
       {"quodra providers offline create --type=custom --include=postgres,kafka,s3", ""},
       {"quodra providers offline create --platforms=linux_amd64,darwin_amd64", ""}});
  cmd->Args = platform::cli::ArbitraryArgs();
  cmd->Flags().StringVar(nullptr, "type", "", "full", "bundle type (full, minimal, custom)");
  cmd->Flags().StringVar(nullptr, "output", "o", "quodra-providers-offline.tar.gz", "output bundle path");
  cmd->Flags().StringVar(nullptr, "source", "", ".", "source directory containing provider binaries");
  // Without --platforms, the bundle targets linux_amd64 only.
  cmd->Flags().StringSliceVar(nullptr, "platforms", "", {"linux_amd64"}, "target platforms");
  cmd->Flags().StringSliceVar(nullptr, "include", "", {}, "providers to include (for custom type)");
  cmd->Flags().StringSliceVar(nullptr, "exclude", "", {}, "providers to exclude");
  cmd->Flags().StringVar(nullptr, "description", "", "", "bundle description");
  // Signing is on by default, and --sign=false turns it off.
  cmd->Flags().BoolVar(nullptr, "sign", "", true, "sign provider binaries");
  cmd->Run = [logger](Command& c, const std::vector<std::string>&) -> base::Error {
    providers::OfflineBundleOptions options;
    options.Version = "latest";
    QUODRA_ASSIGN_OR_RETURN(options.BundleType, c.GetString("type"));
    QUODRA_ASSIGN_OR_RETURN(auto output, c.GetString("output"));
    QUODRA_ASSIGN_OR_RETURN(options.SourceDir, c.GetString("source"));
    QUODRA_ASSIGN_OR_RETURN(options.Platforms, c.GetStringSlice("platforms"));
    QUODRA_ASSIGN_OR_RETURN(options.Include, c.GetStringSlice("include"));
    QUODRA_ASSIGN_OR_RETURN(options.Exclude, c.GetStringSlice("exclude"));
    QUODRA_ASSIGN_OR_RETURN(options.Description, c.GetString("description"));
    QUODRA_ASSIGN_OR_RETURN(options.Sign, c.GetBool("sign"));
    return runProvidersOfflineCreateCommand(logger, c.OutOrStdout(), options, output);
  };
  return cmd;
}

std::unique_ptr<Command> NewProvidersOfflineInstallCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("install [bundle-path]");
  cmd->Short = "Install providers from an offline bundle";
  cmd->Long = SubcommandLong("Install provider plugins from an offline bundle file.",
                             {{"quodra providers offline install quodra-providers-offline.tar.gz", ""},
                              {"quodra providers offline install bundle.tar.gz --only=postgres,kafka", ""},
                              {"quodra providers offline install bundle.tar.gz --platform=darwin_amd64", ""}});
  // ExactArgs(1) is what makes args[0] valid in Run.
  cmd->Args = platform::cli::ExactArgs(1);
  cmd->Flags().StringVar(nullptr, "platform", "", "", "target platform (auto-detected if empty)");
  cmd->Flags().StringSliceVar(nullptr, "only", "", {}, "install only these providers");
  cmd->Flags().StringSliceVar(nullptr, "exclude", "", {}, "exclude these providers");
  // Verification is on by default, and --verify=false turns it off.
  cmd->Flags().BoolVar(nullptr, "verify", "", true, "verify provider signatures");
  cmd->Flags().BoolVar(nullptr, "force", "", false, "force overwrite existing providers");
  cmd->Run = [logger](Command& c, const std::vector<std::string>& args) -> base::Error {
    providers::OfflineInstallOptions options;
    QUODRA_ASSIGN_OR_RETURN(options.Platform, c.GetString("platform"));
    QUODRA_ASSIGN_OR_RETURN(options.Only, c.GetStringSlice("only"));
    QUODRA_ASSIGN_OR_RETURN(options.Exclude, c.GetStringSlice("exclude"));
    QUODRA_ASSIGN_OR_RETURN(options.Verify, c.GetBool("verify"));
    QUODRA_ASSIGN_OR_RETURN(options.Force, c.GetBool("force"));
    return runProvidersOfflineInstallCommand(logger, c.OutOrStdout(), args[0], options);
  };
  return cmd;
}

std::unique_ptr<Command> NewProvidersOfflineListCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("list [bundle-path]");
  cmd->Short = "List contents of an offline bundle";
  cmd->Long = SubcommandLong("List the contents and metadata of an offline provider bundle.",
                             {{"quodra providers offline list quodra-providers-offline.tar.gz", ""}});
  cmd->Args = platform::cli::ExactArgs(1);
  cmd->Run = [logger](Command& c, const std::vector<std::string>& args) -> base::Error {
    return runProvidersOfflineListCommand(logger, c.OutOrStdout(), args[0]);
  };
  return cmd;
}

}  // namespace

// The group has no Run of its own. It only holds the create, install and list subcommands.
std::unique_ptr<Command> NewProvidersOfflineCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("offline");
  cmd->Short = "Manage offline provider bundles for air-gapped environments";
  cmd->Long =
      "Create and manage offline provider bundles for air-gapped or disconnected environments.\n"
      "Offline bundles contain all provider binaries, checksums, and signatures needed\n"
      "for deployment in environments without internet access.";
  cmd->AddCommand(NewProvidersOfflineCreateCommand(logger));
  cmd->AddCommand(NewProvidersOfflineInstallCommand(logger));
  cmd->AddCommand(NewProvidersOfflineListCommand(logger));
  return cmd;
}

}  // namespace quodra::cli::shared
