// A plug-in's child process: started with posix_spawn in a process group of
// its own (ending the child ends the group, so nothing the plug-in started
// outlives it), with only standard
// input, output and error open (every other descriptor is closed in the
// child, so it never inherits locks, database handles or sockets), an empty
// signal mask and default dispositions for SIGINT, SIGTERM and SIGPIPE.
//
// Two tasks run per child: a watcher that reaps the child as soon as it
// exits (no zombie stays behind), and a pump that reads the child's standard
// output and error. The first line of standard output is kept as the
// handshake line; every later line of standard output and every line of
// standard error is copied to the output descriptor given at start (the
// tool's standard error, never its standard output). Once the handshake line
// is in, the pump collects output for a few milliseconds between reads, so
// that a child logging a line per call does not wake it for every line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace quodra::platform::plugin {

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `path` (as named: a bare file name is looked up in the working
  // directory, not in PATH) with `args` after the program name and exactly
  // the environment `env` ("NAME=value" entries). The child's output lines
  // are copied to `outputFd`, which must stay open while the child runs.
  static base::Result<std::unique_ptr<ChildProcess>> Start(const std::string& path,
                                                           const std::vector<std::string>& args,
                                                           const std::vector<std::string>& env,
                                                           int outputFd);
  // Kills the child if it still runs, reaps it and stops both tasks.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The first line of standard output without its newline. Fails when the
  // output ends first ("EOF"), `deadline` passes ("timeout") or `ctx` is
  // done (its error).
  base::Result<std::string> WaitFirstLine(Clock::time_point deadline,
                                          const base::Context& ctx = base::Context::Background());

  bool Exited() const;
  // Waits up to `timeout` for the child to exit; true when it has.
  bool WaitExit(Clock::duration timeout);
  // "exit status N" or "signal: NAME" once exited; "running" before.
  std::string ExitDescription() const;
  // Ends the child with SIGKILL unless it has exited, and waits until it is
  // reaped and its remaining output is copied.
  void Kill();

 private:
  ChildProcess() = default;
  void Watch();
  void Pump();
  void StopPump();

  pid_t pid_ = -1;
  int outFd_ = -1;   // read end of the child's standard output
  int errFd_ = -1;   // read end of the child's standard error
  int wakeFd_ = -1;  // eventfd that stops the pump
  int outputFd_ = -1;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;  // reaped by the watcher
  int status_ = 0;
  bool lineDone_ = false;  // the first line (or the end of the output) arrived
  bool outputEnded_ = false;
  std::string firstLine_;

  std::thread watcher_;
  std::thread pump_;
};

// The environment of this process as "NAME=value" entries, with `set`
// entries replacing or adding variables.
std::vector<std::string> EnvironmentWith(
    const std::vector<std::pair<std::string, std::string>>& set);

}  // namespace quodra::platform::plugin
