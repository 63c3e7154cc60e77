/*
 * Registers the `version` command, which prints build details on one line or, with --detailed, one
 * field per line. A non-null VersionInfo given to NewVersionCommand is copied into the shared
 * options. Otherwise the Run lambda fills every field with "unknown" on its first call and keeps
 * that value for later runs.
 */
#include "cli/commands/version.h"

#include <fmt/ostream.h>

namespace quodra::cli::commands {

namespace {

// Shared by the command and its Run lambda, so the flag's bound field and the lazily filled info
// persist across runs.
struct VersionOptions {
  bool detailed = false;
  // The build values; created with "unknown" everywhere on the first run
  // when the constructor was given none.
  std::optional<VersionInfo> info;
};

void PrintVersion(std::ostream& out, const VersionInfo& v, bool detailed) {
  if (!detailed) {
    // The short form uses only Version, BuildNumber and Platform.
    fmt::print(out, "Quodra v{} (build {}) {}\n", v.Version, v.BuildNumber, v.Platform);
    return;
  }
  fmt::print(out, "Quodra Version Information:\n");
  fmt::print(out, "  Version:      {}\n", v.Version);
  fmt::print(out, "  Git Commit:   {}\n", v.Commit);
  fmt::print(out, "  Build Date:   {}\n", v.Date);
  fmt::print(out, "  Build Number: {}\n", v.BuildNumber);
  fmt::print(out, "  Toolchain:    {}\n", v.ToolchainVersion);
  fmt::print(out, "  Platform:     {}\n", v.Platform);
}

}  // namespace

std::unique_ptr<platform::cli::Command> NewVersionCommand(const VersionInfo* info,
                                                          log::RunLogger* /*logger*/) {
  auto cmd = std::make_unique<platform::cli::Command>("version");
  cmd->Short = "Print the version information";
  cmd->Long =
      "Print the version information for Quodra.\n\n"
      "The version command shows the current version, build information,\n"
      "and platform details. Use --detailed for comprehensive build info.";
  cmd->Args = platform::cli::ArbitraryArgs();
  auto opts = std::make_shared<VersionOptions>();
  // Copied at construction, so later changes to *info are not seen.
  if (info != nullptr) opts->info = *info;
  cmd->Flags().BoolVar(&opts->detailed, "detailed", "", false, "show detailed version information");
  cmd->Run = [opts](platform::cli::Command& c, const std::vector<std::string>&) -> base::Error {
    if (!opts->info) {
      opts->info = VersionInfo{"unknown", "unknown", "unknown", "unknown", "unknown", "unknown"};
    }
    PrintVersion(c.OutOrStdout(), *opts->info, opts->detailed);
    return {};
  };
  return cmd;
}

}  // namespace quodra::cli::commands
