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

}  // namespace quodra::cli::shared
