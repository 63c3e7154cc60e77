// The `docs` command group: the self-documentation of the command tree.
// `docs generate` writes the JSON manifest of every command (and optionally a
// Markdown summary), `docs version` prints what the documentation system is
// and which program version it documents, `docs validate` reports
// documentation gaps and can fail on errors for use in automated builds.
#pragma once

#include <memory>

#include "cli/version_info.h"
#include "log/run_log.h"
#include "platform/cli/command.h"

namespace quodra::cli::commands {

// `info` may be null: the documented version is then "dev". The command
// keeps a copy of it.
std::unique_ptr<platform::cli::Command> NewDocsCommand(const VersionInfo* info, log::RunLogger* logger);

}  // namespace quodra::cli::commands
