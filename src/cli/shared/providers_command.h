// The `providers` command group and its inspecting subcommands `list`,
// `show`, `health` and `stats`. Each run (and each check of a health watch)
// discovers the plug-ins through a plug-in manager of its own, starts them
// to ask what they report, and stops every process it started before it
// returns. `list` starts all plug-ins at once (each keeps its own 30-second
// handshake limit) and logs one WARN record "Failed to start provider
// plugin" (`plugin`, `error`) per plug-in that fails. An interrupt (the
// command's context) ends the starts under way: every child is stopped and
// the command fails with "context canceled".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "config/config.h"
#include "log/run_log.h"
#include "platform/cli/command.h"

namespace quodra::cli::shared {

std::unique_ptr<platform::cli::Command> NewProvidersCommand(log::RunLogger* logger);

std::unique_ptr<platform::cli::Command> NewProvidersListCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewProvidersShowCommand(log::RunLogger* logger);
// `health --watch` checks every --interval seconds until the command's
// context is cancelled (SIGINT or SIGTERM), then succeeds; a non-positive
// interval is refused before the watch starts.
std::unique_ptr<platform::cli::Command> NewProvidersHealthCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewProvidersStatsCommand(log::RunLogger* logger);

// `install` and `update` fetch provider archives through the parallel
// downloader into ~/.quodra/providers/bin and then start the installed
// executable once to check it; `update --all` refreshes the providers
// installed there. `remove` deletes executables from that directory after a
// confirmation read from standard input. With --all any names are ignored;
// otherwise exactly one name is required.
std::unique_ptr<platform::cli::Command> NewProvidersInstallCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewProvidersUpdateCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewProvidersRemoveCommand(log::RunLogger* logger);

// The tool configuration of the providers subcommands: the built-in
// defaults with their QUODRA_ overrides; no file is read and no state
// directory is created. Error: "failed to load tool configuration: ...".
base::Result<config::Config> LoadProvidersToolConfig();

// A subcommand's long help: its description, a line of two tabs, then the
// examples, each "  COMMAND  # comment" with the comments in one column.
std::string SubcommandLong(std::string_view description,
                           const std::vector<std::pair<std::string, std::string>>& examples);

// `lock`: shows (the default), validates (--validate, which wins) or
// updates (--update) the provider lock file .quodra.lock.json of the
// working directory. The update starts each provider installed in
// ~/.quodra/providers/bin to record the version it reports and stops it
// again before the command returns. A failed validation prints its "❌"
// lines and fails the command.
std::unique_ptr<platform::cli::Command> NewProvidersLockCommand(log::RunLogger* logger);

// `offline` with `create`, `install` and `list` of offline provider bundles
// over the home provider cache ~/.quodra/providers. `install` fails when any
// selected provider failed (after trying every one of them).
std::unique_ptr<platform::cli::Command> NewProvidersOfflineCommand(log::RunLogger* logger);

// `deps` with `show`, `resolve` and `validate` over the built-in provider
// dependency table; a failed `validate` prints its "❌" lines and fails
// the command.
std::unique_ptr<platform::cli::Command> NewProvidersDepsCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewProvidersDepsShowCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewProvidersDepsResolveCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewProvidersDepsValidateCommand(log::RunLogger* logger);

}  // namespace quodra::cli::shared
