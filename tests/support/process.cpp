/*
 * Starts programs with posix_spawn, with their standard input, output and error wired to pipes,
 * and collects what they leave. The Child constructor builds argv and a merged environment,
 * spawns, writes any stdinText, and then keeps or closes the input end. WaitForOutput reads only
 * standard output into out_, while Wait closes input, drains both output pipes to end of file and
 * then reaps the process. out_ and err_ grow across these calls, so text already read by
 * WaitForOutput is still part of Wait's result. Run and RunQuodra spawn and then Wait.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/paths.h"
#include "base/spawn.h"

extern char** environ;

namespace quodra::testing {

namespace {

// Starts from the test's own environment, drops the unsetEnv names and then applies env, so a name
// listed in both ends up set. The map keeps one entry per name in sorted order, and entries
// without '=' are skipped.
std::vector<std::string> BuildEnv(const RunOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& name : options.unsetEnv) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Drains readable data from `fd` into `sink`; false at end of file.
bool Drain(int fd, std::string& sink) {
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    sink.append(buf, static_cast<size_t>(n));
    return true;
  }
  // An interrupted or momentarily empty read is not end of file; only a zero read or another error
  // returns false, and only then do callers close the descriptor.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  return false;
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const RunOptions& options) {
  int outPipe[2], errPipe[2], inPipe[2];
  // Every pipe end is close-on-exec; the dup2 actions give the child its own copies on 0, 1 and 2,
  // and dup2 clears that flag on the new descriptors.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
      pipe2(inPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  base::ResetChildSignals(&attr);

  // argv[0] is the program path itself; the char pointers point into argStrings and envStrings,
  // which must stay alive until posix_spawn returns.
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = BuildEnv(options);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The child's ends are already closed in the parent, so the read ends reach end of file once the
  // child exits. On a failed spawn the parent's own ends are closed too, and the code returned by
  // posix_spawn (not errno) is reported.
  if (rc != 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw std::runtime_error("spawn " + program + ": " + std::strerror(rc));
  }
  // Small inputs fit the pipe buffer; tests do not feed more than that.
  if (!options.stdinText.empty()) {
    [[maybe_unused]] ssize_t n = ::write(inPipe[1], options.stdinText.data(), options.stdinText.size());
  }
  // With keepStdinOpen the write end is kept for WriteStdin; otherwise it is closed here, so the
  // child sees end of file right after stdinText.
  if (options.keepStdinOpen) {
    inFd_ = inPipe[1];
  } else {
    ::close(inPipe[1]);
  }
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
}

Child::~Child() {
  // A child that was never reaped is killed with SIGKILL and then reaped through Wait, which also
  // closes its pipes.
  if (!waited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
}

void Child::Signal(int sig) const { ::kill(pid_, sig); }

void Child::WriteStdin(const std::string& text) {
  if (inFd_ < 0) return;
  [[maybe_unused]] ssize_t n = ::write(inFd_, text.data(), text.size());
}

// inFd_ is reset to -1, so a second call, such as the one Wait makes after an earlier CloseStdin,
// does nothing.
void Child::CloseStdin() {
  if (inFd_ >= 0) ::close(inFd_);
  inFd_ = -1;
}

bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                          std::size_t times) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Counts non-overlapping matches over everything read so far and stops at `times`. For example,
  // text "ok", times 2 and out_ "ok\nok\n" find matches at 0 and 3, which gives true.
  auto seen = [&] {
    std::size_t n = 0;
    for (auto at = out_.find(text); at != std::string::npos && n < times;
         at = out_.find(text, at + text.size())) {
      ++n;
    }
    return n >= times;
  };
  while (!seen()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Gives up once the deadline has passed, or once standard output has already reached end of
    // file, since no more text can arrive.
    if (left.count() <= 0 || outFd_ < 0) return false;
    pollfd p{outFd_, POLLIN, 0};
    // A poll timeout or error only loops back to recheck the deadline; only a drain that hits end
    // of file closes the pipe.
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0 && !Drain(outFd_, out_)) {
      ::close(outFd_);
      outFd_ = -1;
    }
  }
  return true;
}

RunResult Child::Wait() {
  CloseStdin();
  RunResult result;
  // Both pipes are read to end of file before waitpid, so a child blocked on a full pipe can still
  // finish.
  while (outFd_ >= 0 || errFd_ >= 0) {
    pollfd fds[2];
    int n = 0;
    if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      // isOut is taken before the descriptor is reset; a closed pipe drops out of fds on the next
      // round of the loop.
      bool isOut = fds[i].fd == outFd_;
      if (!Drain(fds[i].fd, isOut ? out_ : err_)) {
        ::close(fds[i].fd);
        (isOut ? outFd_ : errFd_) = -1;
      }
    }
  }
  int status = 0;
  // Retries waitpid on EINTR. End of file on both pipes does not mean the child has exited, so
  // this call may still block until it does.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  waited_ = true;
  // A child killed by a signal keeps exitCode at -1 and has termSignal set instead.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  result.out = out_;
  result.err = err_;
  return result;
}

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options) {
  Child child(program, args, options);
  return child.Wait();
}

RunResult RunQuodra(const std::vector<std::string>& args, const RunOptions& options) {
  return Run(BuiltProgram("quodra"), args, options);
}

}  // namespace quodra::testing
