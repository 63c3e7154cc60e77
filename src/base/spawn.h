// Starting child processes under the signal handling of SignalWatcher.
#pragma once

#include <spawn.h>

namespace quodra::base {

// Sets `attr` (already initialised) so that the child starts with an empty
// signal mask and SIGINT, SIGTERM and SIGPIPE at their default actions: the
// parent blocks SIGINT/SIGTERM in every thread, and a child inheriting that
// mask could never be interrupted.
void ResetChildSignals(posix_spawnattr_t* attr);

}  // namespace quodra::base
