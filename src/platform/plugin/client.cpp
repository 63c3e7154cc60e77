/*
 * Starts a plug-in child and connects to it. Start adds the handshake variables and the configured
 * ones to this process's environment, spawns the child, waits for its first output line, checks it
 * with ParseHandshakeLine and dials the network and address it names. DialAddress understands unix
 * socket paths and tcp host:port pairs. Kill shuts down in order: it asks the connection to quit,
 * closes it, waits out a grace period, then kills and reaps the child.
 */
#include "platform/plugin/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/duration.h"

namespace quodra::platform::plugin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kQuitGrace = std::chrono::seconds(2);

// poll's timeout: 0 once the deadline has passed, so poll returns at once, and capped at 2^30 to
// fit an int; 1.5 s left gives 1500.
int MillisUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Connects `fd` to `addr`, waiting until `deadline`; 0 or an errno value.
int ConnectBefore(int fd, const sockaddr* addr, socklen_t len, Clock::time_point deadline) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, addr, len);
  int err = rc == 0 ? 0 : errno;
  // Both results mean the connect is still pending; it completes when the socket becomes writable.
  if (err == EINPROGRESS || err == EAGAIN) {
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, MillisUntil(deadline));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = ETIMEDOUT;
        break;
      }
      // SO_ERROR holds the outcome of the pending connect, 0 or an errno value, which becomes the
      // result.
      socklen_t sl = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &sl);
      break;
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return err;
}

}  // namespace

base::Result<int> DialAddress(std::string_view network, std::string_view address,
                              Clock::time_point deadline) {
  auto fail = [&](int err) {
    return base::Error::Format("failed to connect to plugin at {}:{}: {}", network, address,
                               std::strerror(err));
  };
  if (network == "unix") {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The zeroed sa supplies the terminating zero, so a path that would fill sun_path exactly is
    // refused.
    if (address.size() >= sizeof sa.sun_path) return fail(ENAMETOOLONG);
    std::memcpy(sa.sun_path, address.data(), address.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno);
    int err = ConnectBefore(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa, deadline);
    if (err != 0) {
      ::close(fd);
      return fail(err);
    }
    return fd;
  }
  if (network != "tcp") return base::Error::Format("unknown network {}", network);
  // rfind takes the last colon, so an IPv6 host keeps its own: "[::1]:8080" gives host "[::1]" and
  // port "8080", and the brackets are stripped below.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Error::Format("failed to connect to plugin at tcp:{}: missing port", address);
  }
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Error::Format("failed to connect to plugin at tcp:{}: {}", address,
                               ::gai_strerror(rc));
  }
  // Addresses are tried in turn under the same deadline; the last attempt's error is reported.
  int lastErr = ECONNREFUSED;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    lastErr = ConnectBefore(fd, ai->ai_addr, ai->ai_addrlen, deadline);
    if (lastErr == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::freeaddrinfo(res);
      return fd;
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return fail(lastErr);
}

Client::~Client() { Kill(); }

base::Error Client::Start() {
  auto deadline = Clock::now() + config_.StartTimeout;
  std::vector<std::pair<std::string, std::string>> set = {
      {config_.Handshake.MagicCookieKey, config_.Handshake.MagicCookieValue},
      {std::string(kEnvMinPort), std::string(kMinPort)},
      {std::string(kEnvMaxPort), std::string(kMaxPort)},
      {std::string(kEnvProtocolVersions), std::to_string(config_.Handshake.ProtocolVersion)},
  };
  // Config entries come after the handshake ones, and EnvironmentWith lets later entries replace
  // earlier ones, so a configured variable with the same name wins.
  set.insert(set.end(), config_.Env.begin(), config_.Env.end());
  auto child = ChildProcess::Start(config_.Path, config_.Args, EnvironmentWith(set),
                                   config_.Stderr);
  if (!child.ok()) return child.error();
  child_ = std::move(*child);

  auto line = child_->WaitFirstLine(deadline, config_.Context);
  // Cancellation is reported as such, whether WaitFirstLine saw it or it raced with EOF or
  // timeout.
  if (!line.ok() && config_.Context.Done()) {
    child_->Kill();
    return config_.Context.Err();
  }
  if (!line.ok()) {
    if (line.error().message() == "EOF") {
      // The output ended: the child has exited or is about to.
      child_->WaitExit(kQuitGrace);
      // The grace period lets the watcher reap the child, so ExitDescription reports its status
      // rather than "running".
      child_->Kill();
      return base::Error::Format("plugin exited before sending its handshake line ({})",
                                 child_->ExitDescription());
    }
    child_->Kill();
    return base::Error::Format("timed out after {} waiting for the plugin's handshake line",
                               base::FormatDuration(config_.StartTimeout));
  }
  auto hs = ParseHandshakeLine(*line, config_.Handshake.ProtocolVersion,
                               config_.AllowedProtocols);
  if (!hs.ok()) {
    child_->Kill();
    return hs.error();
  }
  auto fd = DialAddress(hs->network, hs->address, deadline);
  if (!fd.ok()) {
    child_->Kill();
    return fd.error();
  }
  // conn_ is set only here; on every failure path above, the child has been killed and conn_ stays
  // null.
  conn_ = std::make_shared<Connection>(*fd, config_.Plugins);
  return {};
}

base::Result<std::shared_ptr<Connection>> Client::Connect() {
  std::lock_guard lock(mu_);
  // started_ is set before Start runs, so a failed start is never retried and each later call
  // returns the same error.
  if (!started_) {
    started_ = true;
    startError_ = Start();
  }
  if (startError_) return startError_;
  return conn_;
}

base::Result<std::any> Client::Dispense(std::string_view name) {
  auto conn = Connect();
  if (!conn.ok()) return conn.error();
  return Connection::Dispense(*conn, name, Clock::now() + config_.StartTimeout);
}

bool Client::Exited() const {
  std::lock_guard lock(mu_);
  // With no child, because Connect was never called or spawning failed, the plug-in counts as
  // exited.
  return child_ == nullptr || child_->Exited();
}

pid_t Client::Pid() const {
  std::lock_guard lock(mu_);
  return child_ == nullptr ? -1 : child_->pid();
}

void Client::Kill() {
  std::lock_guard lock(mu_);
  if (conn_) {
    conn_->RequestQuit();
    conn_->Close();
  }
  if (child_) {
    child_->WaitExit(kQuitGrace);  // the graceful way first
    child_->Kill();                // then by force; reaps in any case
  }
}

}  // namespace quodra::platform::plugin
