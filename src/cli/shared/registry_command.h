// The `registry` command group: `start` serves a provider registry until
// SIGINT or SIGTERM (then lets requests under way finish for up to 10 s),
// `config` prints or writes the built-in server configuration, `seed`
// stores the provider catalogue into a storage directory, and `status`
// asks a running server for its health and, with QUODRA_REGISTRY_AUTH_TOKEN
// set, its statistics.
#pragma once

#include <memory>

#include "log/run_log.h"
#include "platform/cli/command.h"

namespace quodra::cli::shared {

std::unique_ptr<platform::cli::Command> NewRegistryCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewRegistryStartCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewRegistryConfigCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewRegistrySeedCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewRegistryStatusCommand(log::RunLogger* logger);

}  // namespace quodra::cli::shared
