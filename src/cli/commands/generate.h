// The `generate` command group: skeleton files for applications that use
// the managed infrastructure (data models from schema files, a producer, a
// consumer, a provider configuration, an application from a template),
// produced through the provider plug-in the request names and written
// under the output directory.
#pragma once

#include <memory>

#include "log/run_log.h"
#include "platform/cli/command.h"

namespace quodra::cli::commands {

std::unique_ptr<platform::cli::Command> NewGenerateCommand(log::RunLogger* logger);

std::unique_ptr<platform::cli::Command> NewGenerateModelsCommand();
std::unique_ptr<platform::cli::Command> NewGenerateProducersCommand();
std::unique_ptr<platform::cli::Command> NewGenerateConsumersCommand();
std::unique_ptr<platform::cli::Command> NewGenerateConfigCommand();
std::unique_ptr<platform::cli::Command> NewGenerateAppCommand();

}  // namespace quodra::cli::commands
