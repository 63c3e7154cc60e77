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

// One run of the command with `options`, printing to `out`. The run's
// context is derived from `parent` (the process's signal-cancelled root
// context when run from the command line) with options.Timeout, so an
// interrupt or the time-out stops loading, planning and plug-in waits and
// fails the run before anything is written.
base::Error runUnifiedPlanCommand(log::RunLogger& logger, const UnifiedPlanOptions& options,
                                  std::ostream& out,
                                  const base::Context& parent = base::Context::Background());

}  // namespace quodra::cli::commands
