/*
 * Test helpers for a local git setup. A git daemon serves bare repositories from a temp directory
 * on a free loopback port. Each repository also keeps a working tree that pushes to its bare copy.
 * A second server accepts connections and never answers them. Create must run before Commit, Tag
 * or Head for a repo, because those run git inside its working tree, and commits are pushed only
 * once the bare copy exists.
 */
#include "support/git_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/strings.h"

namespace quodra::testing {

namespace fs = std::filesystem;

namespace {

// Probes the port with a plain TCP connect; the GitServer constructor uses it to wait until the
// daemon listens.
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

RunOptions In(const std::string& cwd) {
  RunOptions o;
  o.cwd = cwd;
  return o;
}

}  // namespace

// Binding to port 0 lets the kernel choose a port, which getsockname reads back before the socket
// is closed.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Searches each PATH entry for an executable named git and falls back to the plain name git when
// none is found.
std::string GitProgram() {
  for (const std::string& dir : base::Split(std::getenv("PATH") ? std::getenv("PATH") : "", ":")) {
    if (!dir.empty() && ::access((fs::path(dir) / "git").c_str(), X_OK) == 0) return (fs::path(dir) / "git").string();
  }
  return "git";
}

// Any non-zero exit fails the test and reports git's stderr.
void Git(const std::vector<std::string>& args, const std::string& cwd) {
  auto r = Run(GitProgram(), args, In(cwd));
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

GitServer::GitServer() : port_(FreeLoopbackPort()) {
  fs::create_directories(dir_.path() / "served");
  fs::create_directories(dir_.path() / "work");
  // git-daemon itself, not the `git daemon` wrapper, so that stopping the
  // child stops the server.
  std::string execPath(base::TrimSpace(Run(GitProgram(), {"--exec-path"}).out));
  daemon_ = std::make_unique<Child>(
      execPath + "/git-daemon",
      std::vector<std::string>{"--listen=127.0.0.1", "--port=" + std::to_string(port_),
                               "--base-path=" + (dir_.path() / "served").string(), "--export-all", "--reuseaddr",
                               (dir_.path() / "served").string()});
  // Waits up to 200 tries of 25 ms, about 5 seconds, for the daemon to accept; if it never does,
  // the constructor returns anyway.
  for (int i = 0; i < 200 && !Accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

std::string GitServer::URL(const std::string& repo) const {
  return "git://127.0.0.1:" + std::to_string(port_) + "/" + repo + ".git";
}

std::string GitServer::WorkDir(const std::string& repo) const { return (dir_.path() / "work" / repo).string(); }

// Initialises the working tree on main and makes the first commit before any bare clone exists, so
// nothing is pushed yet. It then clones that tree into the served directory and adds the clone as
// origin for later pushes. Returns the first commit's hash.
std::string GitServer::Create(const std::string& repo, const std::map<std::string, std::string>& files) {
  std::string work = WorkDir(repo);
  Git({"init", "-q", "-b", "main", work}, "");
  std::string commit = Commit(repo, files);
  Git({"clone", "-q", "--bare", work, (dir_.path() / "served" / (repo + ".git")).string()}, "");
  Git({"remote", "add", "origin", (dir_.path() / "served" / (repo + ".git")).string()}, work);
  return commit;
}

std::string GitServer::Commit(const std::string& repo, const std::map<std::string, std::string>& files) {
  std::string work = WorkDir(repo);
  for (const auto& [name, content] : files) {
    // Parent directories are made first, so nested file names such as a/b.txt can be written.
    fs::create_directories(fs::path(work / fs::path(name)).parent_path());
    std::FILE* f = std::fopen((fs::path(work) / name).c_str(), "w");
    std::fputs(content.c_str(), f);
    std::fclose(f);
  }
  return CommitWorkDir(repo);
}

std::string GitServer::CommitWorkDir(const std::string& repo) {
  std::string work = WorkDir(repo);
  Git({"add", "-A"}, work);
  // The author name and email are given per command, so commits work without any git identity
  // configured.
  Git({"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "change"}, work);
  if (fs::exists(dir_.path() / "served" / (repo + ".git"))) Git({"push", "-q", "--all", "origin"}, work);
  return Head(repo);
}

void GitServer::Tag(const std::string& repo, const std::string& tag) {
  std::string work = WorkDir(repo);
  Git({"tag", tag}, work);
  Git({"push", "-q", "origin", tag}, work);
}

std::string GitServer::Head(const std::string& repo) {
  auto r = Run(GitProgram(), {"rev-parse", "HEAD"}, In(WorkDir(repo)));
  return std::string(base::TrimSpace(r.out));
}

// Binds to a kernel-chosen loopback port and listens with a backlog of 16.
SilentServer::SilentServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  ::listen(fd_, 16);
  // Connections are accepted and held open, never answered.
  thread_ = std::jthread([fd = fd_](std::stop_token stop) {
    // Accepted sockets are kept open, so clients see a live connection that never answers; they
    // are closed only when the thread stops.
    std::vector<int> held;
    while (!stop.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      // The 50 ms poll timeout lets the loop see a stop request.
      if (::poll(&p, 1, 50) > 0) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) held.push_back(c);
      }
    }
    for (int c : held) ::close(c);
  });
}

// Stops and joins the accept thread first, which closes the held connections, and only then closes
// the listening socket that the thread polls.
SilentServer::~SilentServer() {
  thread_.request_stop();
  thread_.join();
  ::close(fd_);
}

}  // namespace quodra::testing
