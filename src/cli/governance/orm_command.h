// The `governance` group and its `orm` commands, which view the ORM models
// a project declares.
#pragma once

#include <memory>

#include "log/run_log.h"
#include "platform/cli/command.h"

namespace quodra::cli::governance {

std::unique_ptr<platform::cli::Command> NewGovernanceCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewORMCommand(log::RunLogger* logger);

}  // namespace quodra::cli::governance
