#include "platform/plugin/child.h"
#include "base/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "base/redact.h"
#include "base/strings.h"

extern char** environ;

namespace quodra::platform::plugin {

namespace {

// A line longer than this is passed on in pieces.
constexpr std::size_t kMaxLine = 64 * 1024;

// How long the pump lets output collect between two reads after the
// handshake line: far less than the pipe holds at any sensible logging rate.
constexpr int kBatchMillis = 20;

void WriteFully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // output refused: the line is lost, the child is not held up
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Copies the complete lines of `buf` to `fd`, keeping a trailing partial
// line unless `flush` is set or it grew too long.
// The lines are shown with the registered secrets hidden.
void ForwardLines(std::string& buf, int fd, bool flush) {
  std::size_t start = 0;
  for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
    WriteFully(fd, base::Redact(std::string_view(buf).substr(start, nl + 1 - start)));
  }
  buf.erase(0, start);
  if (!buf.empty() && (flush || buf.size() >= kMaxLine)) {
    buf.push_back('\n');
    WriteFully(fd, base::Redact(buf));
    buf.clear();
  }
}

struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnResources() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnResources() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::vector<std::string> EnvironmentWith(
    const std::vector<std::pair<std::string, std::string>>& set) {
  std::map<std::string, std::string> env;
  std::vector<std::string> order;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(kv.substr(0, eq));
    if (env.emplace(name, std::string(kv.substr(eq + 1))).second) order.push_back(name);
  }
  for (const auto& [name, value] : set) {
    if (env.find(name) == env.end()) order.push_back(name);
    env[name] = value;
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& name : order) out.push_back(name + "=" + env[name]);
  return out;
}

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(
    const std::string& path, const std::vector<std::string>& args,
    const std::vector<std::string>& env, int outputFd) {
  std::unique_ptr<ChildProcess> c(new ChildProcess());
  c->outputFd_ = outputFd;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) CloseFd(*fd);
    CloseFd(c->wakeFd_);
  };
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      (c->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
    int e = errno;
    cleanup();
    return base::Error::Format("failed to start plugin {}: {}", path, std::strerror(e));
  }

  SpawnResources r;
  posix_spawn_file_actions_adddup2(&r.actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&r.actions, err[1], STDERR_FILENO);
  // Whatever this process opened without close-on-exec stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&r.actions, 3);
  // A group of its own: stopping the plug-in ends whatever it started.
  posix_spawnattr_setpgroup(&r.attr, 0);
  posix_spawnattr_setflags(&r.attr, POSIX_SPAWN_SETPGROUP);
  base::ResetChildSignals(&r.attr);

  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = env;
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = ::posix_spawn(&c->pid_, path.c_str(), &r.actions, &r.attr, argv.data(), envp.data());
  CloseFd(out[1]);
  CloseFd(err[1]);
  if (rc != 0) {
    c->pid_ = -1;
    cleanup();
    return base::Error::Format("failed to start plugin {}: {}", path, std::strerror(rc));
  }
  c->outFd_ = out[0];
  c->errFd_ = err[0];
  ::fcntl(c->outFd_, F_SETFL, ::fcntl(c->outFd_, F_GETFL) | O_NONBLOCK);
  ::fcntl(c->errFd_, F_SETFL, ::fcntl(c->errFd_, F_GETFL) | O_NONBLOCK);
  ChildProcess* self = c.get();
  c->watcher_ = std::thread([self] { self->Watch(); });
  c->pump_ = std::thread([self] { self->Pump(); });
  return c;
}

ChildProcess::~ChildProcess() {
  Kill();
  if (watcher_.joinable()) watcher_.join();
  CloseFd(outFd_);
  CloseFd(errFd_);
  CloseFd(wakeFd_);
}

void ChildProcess::Watch() {
  // Wait without reaping, then reap under the lock: while the lock is held
  // and exited_ is false the pid cannot have been reused, so Kill may signal it.
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  // The exited child still holds its id, so its group is ours to end: what
  // the plug-in started goes with it.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  exited_ = true;
  cv_.notify_all();
}

void ChildProcess::Pump() {
  std::string outBuf, errBuf, lineBuf;
  bool outOpen = true, errOpen = true, stopping = false;
  auto onStdout = [&](std::string_view data) {
    bool done;
    {
      std::lock_guard lock(mu_);
      done = lineDone_;
    }
    if (!done) {
      lineBuf.append(data);
      auto nl = lineBuf.find('\n');
      if (nl == std::string::npos && lineBuf.size() < kMaxLine) return;
      std::lock_guard lock(mu_);
      firstLine_ = lineBuf.substr(0, std::min(nl, kMaxLine));
      lineDone_ = true;
      cv_.notify_all();
      if (nl != std::string::npos) outBuf.append(std::string_view(lineBuf).substr(nl + 1));
      lineBuf.clear();
    } else {
      outBuf.append(data);
    }
    ForwardLines(outBuf, outputFd_, false);
  };
  // Reads what is available on `fd`; false at end of file.
  auto readSome = [&](int fd, bool isOut) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        if (isOut) {
          onStdout(std::string_view(buf, static_cast<std::size_t>(n)));
        } else {
          errBuf.append(buf, static_cast<std::size_t>(n));
          ForwardLines(errBuf, outputFd_, false);
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n != 0;  // EAGAIN: open, nothing more for now
    }
  };
  while ((outOpen || errOpen) && !stopping) {
    pollfd fds[3] = {{outOpen ? outFd_ : -1, POLLIN, 0},
                     {errOpen ? errFd_ : -1, POLLIN, 0},
                     {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) stopping = true;  // drain once more below, then stop
    if (outOpen && (fds[0].revents != 0 || stopping)) outOpen = readSome(outFd_, true);
    if (errOpen && (fds[1].revents != 0 || stopping)) errOpen = readSome(errFd_, false);
    bool handshakeIn;
    {
      std::lock_guard lock(mu_);
      handshakeIn = lineDone_;
    }
    if (handshakeIn && !stopping && (outOpen || errOpen)) {
      // Lets the next lines collect; a stop request ends the wait at once.
      pollfd wake{wakeFd_, POLLIN, 0};
      while (::poll(&wake, 1, kBatchMillis) < 0 && errno == EINTR) {
      }
    }
  }
  ForwardLines(outBuf, outputFd_, true);
  ForwardLines(errBuf, outputFd_, true);
  std::lock_guard lock(mu_);
  outputEnded_ = true;
  cv_.notify_all();
}

void ChildProcess::StopPump() {
  if (!pump_.joinable()) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  pump_.join();
}

base::Result<std::string> ChildProcess::WaitFirstLine(Clock::time_point deadline, const base::Context& ctx) {
  std::unique_lock lock(mu_);
  // In short slices, so that cancelling `ctx` is noticed within them.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  while (!lineDone_ && !outputEnded_ && Clock::now() < deadline) {
    if (ctx.Done()) return ctx.Err();
    cv_.wait_until(lock, std::min(deadline, Clock::now() + kSlice), [&] { return lineDone_ || outputEnded_; });
  }
  if (lineDone_) return firstLine_;
  if (outputEnded_) return base::Error::New("EOF");
  return base::Error::New("timeout");
}

bool ChildProcess::Exited() const {
  std::lock_guard lock(mu_);
  return exited_;
}

bool ChildProcess::WaitExit(Clock::duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return exited_; });
}

std::string ChildProcess::ExitDescription() const {
  std::lock_guard lock(mu_);
  if (!exited_) return "running";
  if (WIFEXITED(status_)) return fmt::format("exit status {}", WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) {
    return "signal: " + base::ToLowerASCII(::strsignal(WTERMSIG(status_)));
  }
  return "exited";
}

void ChildProcess::Kill() {
  if (pid_ <= 0) return;
  {
    std::unique_lock lock(mu_);
    if (!exited_ && pid_ > 0) ::kill(-pid_, SIGKILL);
    cv_.wait(lock, [&] { return exited_; });
  }
  StopPump();
}

}  // namespace quodra::platform::plugin
