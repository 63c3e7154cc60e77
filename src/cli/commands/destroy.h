// The `destroy` command: removes the resources of the stored state that its
// patterns select, dropping the tables, views and indexes this tool created
// through the provider plug-in, after a risk-graded confirmation; with
// --dry-run it only prints the plan. The work is the run object's
// (ProjectRun::Destroy); this file holds the flags, the help and the
// terminal side of the prompts.
#pragma once

#include <istream>
#include <memory>
#include <ostream>

#include "base/context.h"
#include "base/error.h"
#include "log/run_log.h"
#include "plan/destroy.h"
#include "platform/cli/command.h"

namespace quodra::cli::commands {

std::unique_ptr<platform::cli::Command> NewDestroyCommand(log::RunLogger* logger);

// One run of the command: answers are read from `in` (the wait ends when
// `interrupt` is done, which refuses), prompts, reports and progress go to
// `out`. The run itself has a background context, so an interrupt never
// stops it between a drop and its record.
base::Error runEnhancedDestroyCommand(log::RunLogger& logger,
                                      const plan::EnhancedDestroyOptions& options,
                                      std::istream& in, std::ostream& out,
                                      const base::Context& interrupt);

}  // namespace quodra::cli::commands
