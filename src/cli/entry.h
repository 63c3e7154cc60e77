// The start-up sequence of the executable: the signal-cancelled root
// context, the run log, "Starting Quodra" / "Shutting down" / "application
// error", and the exit status.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/version_info.h"
#include "log/run_log.h"

namespace quodra::cli {

// Runs one command line; cli::Execute is the real one.
using ExecuteFunc = std::function<base::Error(const base::Context&, const VersionInfo&,
                                              log::RunLogger&, const std::vector<std::string>&)>;

// Logs the start record, fills VersionInfo, executes, and logs the end
// record on every way out; returns what `execute` returned.
base::Error run(const base::Context& ctx, log::RunLogger& logger,
                const std::vector<std::string>& args, const ExecuteFunc& execute);

// The whole entry sequence; returns the process exit status (0, or 1 after
// logging "application error"). Must be called before any thread starts:
// it blocks SIGINT and SIGTERM for every thread and watches them itself, so
// the first cancels the root context and later ones are absorbed.
int Main(int argc, char** argv, const ExecuteFunc& execute);

}  // namespace quodra::cli
