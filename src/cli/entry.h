// The start-up sequence of the executable: the signal-cancelled root
// context, the run log, "Starting Quodra" / "Shutting down" / "application
// error", and the exit status.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/version_info.h"
#include "log/run_log.h"

namespace quodra::cli {

// A command that must end the process with exit status 2 (`fmt --check`
// finding files to format) returns an error with this code: the entry
// sequence then writes no further record and exits with 2.
inline constexpr std::string_view kExitStatusTwo = "EXIT_STATUS_TWO";

// Runs one command line; cli::Execute is the real one.
using ExecuteFunc = std::function<base::Error(const base::Context&, const VersionInfo&,
                                              log::RunLogger&, const std::vector<std::string>&)>;

// Logs the start record, fills VersionInfo, executes, and logs the end
// record on every way out (but after an error coded kExitStatusTwo);
// returns what `execute` returned.
base::Error run(const base::Context& ctx, log::RunLogger& logger,
                const std::vector<std::string>& args, const ExecuteFunc& execute);

// The whole entry sequence; returns the process exit status (0, 2 for an
// error coded kExitStatusTwo, or 1 after logging "application error"). Must be called before any thread starts:
// it blocks SIGINT and SIGTERM for every thread and watches them itself, so
// the first cancels the root context and later ones are absorbed.
int Main(int argc, char** argv, const ExecuteFunc& execute);

}  // namespace quodra::cli
