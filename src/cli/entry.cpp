#include "cli/entry.h"

#include <exception>
#include <iostream>
#include <new>

#include "cli/heap_setup.h"
#include "providers/signing.h"

namespace quodra::cli {

base::Error run(const base::Context& ctx, log::RunLogger& logger,
                const std::vector<std::string>& args, const ExecuteFunc& execute) {
  const VersionInfo info = BuildVersionInfo();
  logger.Info("Starting Quodra", {{"version", info.Version},
                                  {"commit", info.Commit},
                                  {"build_date", info.Date},
                                  {"build_number", info.BuildNumber}});
  base::Error err;
  // No exception may end the process: one that escapes a command (an
  // allocation that failed, above all) becomes the run's error.
  try {
    err = execute(ctx, info, logger, args);
  } catch (const std::bad_alloc&) {
    err = base::Error::New("out of memory");
  } catch (const std::exception& e) {
    err = base::Error::Format("internal error: {}", e.what());
  }
  if (base::Is(err, kExitStatusTwo)) return err;
  logger.Info("Shutting down");
  return err;
}

int Main(int argc, char** argv, const ExecuteFunc& execute) {
  PrepareHeap();
  // Read once, before the command line and before any thread starts; every
  // run reports the outcome on standard error.
  providers::InitTrustedPublicKeys();
  base::SignalWatcher signals;
  log::RunLogger logger;
  log::SetDefaultRunLogger(&logger);
  std::vector<std::string> args(argv + 1, argv + argc);
  base::Error err = run(signals.context(), logger, args, execute);
  if (base::Is(err, kExitStatusTwo)) {
    log::SetDefaultRunLogger(nullptr);
    std::cout.flush();
    return 2;
  }
  if (err) {
    logger.Error("application error", {{"error", err}});
  }
  log::SetDefaultRunLogger(nullptr);
  return err ? 1 : 0;
}

}  // namespace quodra::cli
