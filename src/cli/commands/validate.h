// The `validate` group: reports on cross-provider compatibility, schemas,
// type mappings and configuration files. Only `config` checks anything
// (hcl/config_validation.h); the other reports echo their arguments, look
// types up in a fixed table and say which analyses they do not perform.
#pragma once

#include <memory>

#include "log/run_log.h"
#include "platform/cli/command.h"

namespace quodra::cli::commands {

std::unique_ptr<platform::cli::Command> NewValidateCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewValidateCrossProviderCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewValidateSchemaCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewValidateTypeMappingCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewValidateConfigCommand(log::RunLogger* logger);

}  // namespace quodra::cli::commands
