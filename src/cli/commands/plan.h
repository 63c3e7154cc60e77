// The `plan` command: works out the changes that would bring a project's
// databases in line with its configuration file and prints them (text,
// table or JSON), optionally saving the plan file. It writes no database;
// the stored state is written only by --refresh-state.
//
// The provider plug-ins are launched once per run and every one of them is
// stopped before the command returns, on every path. Planning uses the
// plug-in the project's provider block names.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "log/run_log.h"
#include "platform/cli/command.h"
#include "plan/render_options.h"
#include "cli/shared/project_run.h"

namespace quodra::cli::commands {

using plan::UnifiedPlanOptions;
using shared::filterRPCProviders;
using shared::ProviderTable;

std::unique_ptr<platform::cli::Command> NewPlanCommand(log::RunLogger* logger);

// One run of the command with `options`, printing to `out`. The run has its
// own context with options.Timeout, independent of the caller's.
base::Error runUnifiedPlanCommand(log::RunLogger& logger, const UnifiedPlanOptions& options,
                                  std::ostream& out);

}  // namespace quodra::cli::commands
