/*
 * Starts child processes with fork and exec so that a failure inside the child is reported back. A
 * close-on-exec pipe carries the child's errno, and a successful exec closes the pipe, leaving the
 * parent's read at end of file. PATH lookup, argument arrays and descriptors are all prepared
 * before the fork. ResetChildSignals gives posix_spawn attributes the same signal state that the
 * forked child sets up by hand.
 */
#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/strings.h"

namespace quodra::base {

void ResetChildSignals(posix_spawnattr_t* attr) {
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(attr, &defaults);
  // The mask and default set stored above take effect only with POSIX_SPAWN_SETSIGMASK and
  // POSIX_SPAWN_SETSIGDEF among the flags.
  short flags = 0;
  posix_spawnattr_getflags(attr, &flags);
  posix_spawnattr_setflags(attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

namespace {

// The program to execute: `name` itself when it holds a slash, else the
// first executable of that name in PATH.
std::string LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  for (const std::string& dir : Split(path != nullptr ? path : "", ":")) {
    // An empty PATH entry stands for the current directory. An unset PATH splits into one empty
    // entry and so searches only ".".
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

void CloseQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

Result<pid_t> Spawn(const SpawnOptions& o) {
  const std::string program = LookPath(o.program);
  if (program.empty()) return Error::Format("exec: \"{}\": executable file not found in $PATH", o.program);

  // Everything the child needs is prepared here: between fork and exec it
  // may only make system calls.
  std::vector<std::string> argStrings{o.program};
  argStrings.insert(argStrings.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  // argv and envp point into argStrings and envStrings, which must stay alive and unchanged until
  // execve.
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = o.env;
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return Error::Format("open /dev/null: {}", std::strerror(errno));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(devNull);
    return Error::Format("pipe: {}", std::strerror(e));
  }
  const int fds[3] = {o.stdinFd >= 0 ? o.stdinFd : devNull, o.stdoutFd >= 0 ? o.stdoutFd : devNull,
                      o.stderrFd >= 0 ? o.stderrFd : devNull};
  const pid_t parent = ::getpid();
  const char* dir = o.dir.empty() ? nullptr : o.dir.c_str();

  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child writes a whole int errno to the pipe and exits with 127. The parent reads a full
    // int as a failed start.
    auto fail = [&](int err) {
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    };
    if (o.newProcessGroup && ::setpgid(0, 0) != 0) fail(errno);
    if (o.dieWithParent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
      // The parent may have gone before the request took effect.
      if (::getppid() != parent) ::_exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // execve keeps ignored dispositions, so these signals are reset explicitly rather than left as
    // this process has them.
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) ::sigaction(sig, &dfl, nullptr);
    // dup2 onto a descriptor of the same number keeps its close-on-exec flag.
    for (int target = 0; target < 3; ++target) {
      int source = fds[target];
      if (source == target) {
        int flags = ::fcntl(source, F_GETFD);
        if (flags < 0 || ::fcntl(source, F_SETFD, flags & ~FD_CLOEXEC) != 0) fail(errno);
      } else if (::dup2(source, target) < 0) {
        fail(errno);
      }
    }
    if (dir != nullptr && ::chdir(dir) != 0) fail(errno);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve failed.
    fail(errno);
  }
  // errno is saved before close can overwrite it.
  const int forkErr = errno;
  ::close(report[1]);
  CloseQuietly(devNull);
  if (pid < 0) {
    ::close(report[0]);
    return Error::Format("fork: {}", std::strerror(forkErr));
  }
  // Also set from this side, so the group exists before anyone signals it.
  if (o.newProcessGroup) ::setpgid(pid, pid);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A full int means the child failed before or in exec. End of file means execve closed the write
  // end and the program is running.
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    // The failed child is reaped here, so no zombie remains behind the returned error.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Error::Format("exec: \"{}\": {}", o.program, std::strerror(childErr));
  }
  return pid;
}

}  // namespace quodra::base
