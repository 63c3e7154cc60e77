// Starting child processes under the signal handling of SignalWatcher.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"

namespace quodra::base {

// Sets `attr` (already initialised) so that the child starts with an empty
// signal mask and SIGINT, SIGTERM and SIGPIPE at their default actions: the
// parent blocks SIGINT/SIGTERM in every thread, and a child inheriting that
// mask could never be interrupted. Flags already set on `attr` are kept.
void ResetChildSignals(posix_spawnattr_t* attr);

// What Spawn starts and how.
struct SpawnOptions {
  // A path, or a bare name looked up in PATH.
  std::string program;
  // The arguments after the program name (argv[0] is `program`).
  std::vector<std::string> args;
  // The whole environment, "NAME=value" entries.
  std::vector<std::string> env;
  // The child's working directory; empty: this process's.
  std::string dir;
  // Descriptors for the child's standard input, output and error; -1 gives
  // /dev/null. Every other descriptor is closed in the child.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  // The child leads a process group of its own (its id is the child's), so
  // the group can be signalled as one, and the terminal's Ctrl-C reaches
  // this process alone.
  bool newProcessGroup = false;
  // The child is killed (SIGKILL) when the thread that started it ends,
  // which is when this process ends for a command's own thread.
  bool dieWithParent = false;
};

// Starts the child with an empty signal mask and default dispositions (see
// ResetChildSignals). Errors read like `exec: "git": No such file or
// directory`; a failed start leaves no child behind.
Result<pid_t> Spawn(const SpawnOptions& options);

}  // namespace quodra::base
