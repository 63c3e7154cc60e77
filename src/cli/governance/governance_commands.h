// The governance report subcommands. Each reads what the tool recorded (the
// governance document kept beside the scanners' state, that state and its
// scans, the ORM models of the working directory) and prints its report;
// none changes anything.
#pragma once

#include <memory>

#include "log/run_log.h"
#include "platform/cli/command.h"

namespace quodra::cli::governance {

std::unique_ptr<platform::cli::Command> NewGovernanceObjectsCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewGovernanceClassificationsCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewGovernancePermissionsCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewGovernanceRolesCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewGovernanceIdentityCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewGovernanceServiceAccountsCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewGovernanceLineageCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewGovernancePoliciesCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewGovernanceDiscoveryCommand(log::RunLogger* logger);

// Adds the report subcommands to the `governance` group in their order.
void AddGovernanceReportCommands(platform::cli::Command& group, log::RunLogger* logger);

}  // namespace quodra::cli::governance
