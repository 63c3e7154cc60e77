// The compliance commands: `compliance` (top level) and `security
// compliance` each hold their own report, scan, validate and export,
// reporting what the stored PII scan and governance document show.
#pragma once

#include <memory>

#include "log/run_log.h"
#include "platform/cli/command.h"

namespace quodra::cli::enterprise {

std::unique_ptr<platform::cli::Command> NewComplianceCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewSecurityComplianceCommand(log::RunLogger* logger);

// Each call builds an independent command guarded by the authentication
// check, with its own key manager.
std::unique_ptr<platform::cli::Command> NewComplianceReportCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewComplianceScanCommand(log::RunLogger* logger);
// Ends with an error (exit status 1) when a control failed.
std::unique_ptr<platform::cli::Command> NewComplianceValidateCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewComplianceExportCommand(log::RunLogger* logger);

}  // namespace quodra::cli::enterprise
