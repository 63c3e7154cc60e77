#include "platform/plugin/server.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/plugin/handshake.h"

namespace quodra::platform::plugin {

namespace {

// The most threads serving one connection at a time.
constexpr std::size_t kMaxWorkers = 64;

class Server {
 public:
  explicit Server(const ServeConfig& config) : config_(config) {}

  int Run();

 private:
  base::Error Listen();
  void RemoveSocket();
  void Work();
  // Ends serving: no worker reads again, and every waiting one wakes up.
  void EndLocked();
  void Handle(const Message& msg);
  base::Result<RecordWriter> Dispatch(const Message& msg);

  const ServeConfig& config_;
  std::string dir_;
  std::string socketPath_;
  int listenFd_ = -1;
  int fd_ = -1;  // the host's connection

  std::mutex writeMu_;  // one reply at a time on the connection
  std::mutex mu_;       // guards services_ and quit_
  std::map<std::string, std::shared_ptr<Service>, std::less<>> services_;
  bool quit_ = false;

  // Workers take turns at reading and answer what they read themselves, so
  // a reply waits for no thread switch. An idle worker waits for the next
  // request on an epoll instance of its own, where the connection is
  // registered exclusively: a request wakes one idle worker, and a worker
  // busy answering is never woken, so a host calling one request after
  // another costs no thread hand-over, while a request that comes during a
  // slow call is read and answered by another worker.
  std::mutex workMu_;  // guards the fields below
  std::condition_variable workCv_;
  bool reading_ = false;     // a worker holds the turn at reading
  bool done_ = false;        // the connection has ended: no more reading
  std::size_t idle_ = 0;     // workers waiting for a request
  std::size_t waiting_ = 0;  // workers waiting for the turn
  std::vector<std::thread> workers_;
  int endFd_ = -1;   // eventfd, readable once serving has ended
  int kickFd_ = -1;  // semaphore eventfd: each count wakes one idle worker
};

base::Error Server::Listen() {
  std::string base = "/tmp";
  const char* tmp = ::getenv("TMPDIR");
  // The socket path must fit a sockaddr_un; a long TMPDIR falls back to /tmp.
  if (tmp != nullptr && *tmp != '\0' && std::strlen(tmp) < 60) base = tmp;
  std::string pattern = base + "/quodra-plugin-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {  // mkdtemp makes it 0700
    return base::Error::Format("failed to create socket directory: {}", std::strerror(errno));
  }
  dir_ = pattern;
  socketPath_ = dir_ + "/plugin.sock";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listenFd_, 1) != 0) {
    return base::Error::Format("failed to listen on {}: {}", socketPath_, std::strerror(errno));
  }
  return {};
}

void Server::RemoveSocket() {
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
  socketPath_.clear();
  dir_.clear();
}

int Server::Run() {
  if (base::Error err = Listen()) {
    std::cerr << "plugin: " << err.message() << std::endl;
    RemoveSocket();
    return 1;
  }
  std::cout << FormatHandshakeLine(config_.ProtocolVersion, "unix", socketPath_) << std::flush;
  do {
    fd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  // One host, one connection: nobody else may connect later, and nothing is
  // left on disk even if the process is killed.
  RemoveSocket();
  if (fd_ < 0) {
    std::cerr << "plugin: accept failed: " << std::strerror(errno) << std::endl;
    return 1;
  }
  endFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  kickFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  if (endFd_ < 0 || kickFd_ < 0) {
    std::cerr << "plugin: eventfd failed: " << std::strerror(errno) << std::endl;
    if (endFd_ >= 0) ::close(endFd_);
    if (kickFd_ >= 0) ::close(kickFd_);
    ::close(fd_);
    return 1;
  }
  // Serves until the host hangs up or its quit request has been answered.
  std::unique_lock lock(workMu_);
  workers_.emplace_back([this] { Work(); });
  workCv_.wait(lock, [&] { return done_; });
  // No worker starts another after done_: join them all, which waits for
  // the calls in progress.
  std::vector<std::thread> workers = std::move(workers_);
  lock.unlock();
  for (auto& t : workers) t.join();
  ::close(endFd_);
  ::close(kickFd_);
  ::close(fd_);
  return 0;
}

// True when the connection has something to read (or has ended) now.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return n != 0;  // an error counts: the read reports it
}

// Adds one to the count of eventfd `fd`.
void Post(int fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void Server::EndLocked() {
  done_ = true;
  Post(endFd_);
  workCv_.notify_all();
}

void Server::Work() {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  // The connection and the kick wake one idle worker each; the end wakes all.
  epoll_event request{};
  request.events = EPOLLIN | EPOLLEXCLUSIVE;
  request.data.fd = fd_;
  epoll_event kick{};
  kick.events = EPOLLIN | EPOLLEXCLUSIVE;
  kick.data.fd = kickFd_;
  epoll_event end{};
  end.events = EPOLLIN;
  end.data.fd = endFd_;
  if (ep < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, fd_, &request) != 0 ||
      ::epoll_ctl(ep, EPOLL_CTL_ADD, kickFd_, &kick) != 0 ||
      ::epoll_ctl(ep, EPOLL_CTL_ADD, endFd_, &end) != 0) {
    std::cerr << "plugin: epoll failed: " << std::strerror(errno) << std::endl;
    if (ep >= 0) ::close(ep);
    std::lock_guard lock(workMu_);
    EndLocked();
    return;
  }
  {
    std::lock_guard lock(workMu_);
    ++idle_;
  }
  for (;;) {
    // Waits until a request (or a kick, or the end) is there; a request
    // already waiting is reported at once.
    epoll_event events[3];
    int n;
    while ((n = ::epoll_wait(ep, events, 3, -1)) < 0 && errno == EINTR) {
    }
    if (n < 0) {
      std::cerr << "plugin: epoll_wait failed: " << std::strerror(errno) << std::endl;
      std::lock_guard lock(workMu_);
      EndLocked();
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd != kickFd_) continue;
      std::uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(kickFd_, &count, sizeof count);  // takes one kick
    }
    {
      std::unique_lock lock(workMu_);
      if (!done_ && reading_) {
        ++waiting_;
        workCv_.wait(lock, [&] { return done_ || !reading_; });
        --waiting_;
      }
      if (done_) break;
      reading_ = true;
    }
    // With the turn: read the next request if it is still there.
    const bool ready = Readable(fd_);
    std::optional<base::Result<Message>> msg;
    bool more = false;
    if (ready) {
      msg = ReadMessage(fd_);
      more = Readable(fd_);
    }
    {
      std::lock_guard lock(workMu_);
      reading_ = false;
      if (msg && !msg->ok()) {
        EndLocked();
        break;
      }
      if (waiting_ > 0) workCv_.notify_one();  // it reads what is left
      if (ready) {
        --idle_;
        if (waiting_ == 0) {
          // Someone must read the next request while this one is answered:
          // requests that came together woke one worker only, and a worker
          // must be free for those still to come.
          if (more && idle_ > 0) {
            Post(kickFd_);
          } else if (idle_ == 0 && workers_.size() < kMaxWorkers) {
            workers_.emplace_back([this] { Work(); });
          }
        }
      }
    }
    if (!ready) continue;
    if ((*msg)->type == Message::Type::Request) Handle(**msg);
    std::lock_guard lock(workMu_);
    ++idle_;
  }
  ::close(ep);
}

base::Result<RecordWriter> Server::Dispatch(const Message& msg) {
  auto args = msg.Record();
  if (!args.ok()) {
    return base::Error::Wrapf(args.error(), "failed to decode arguments of {}", msg.method);
  }
  if (msg.plugin.empty()) {
    if (msg.method == kControlDispense) {
      std::string name = args->Text("Name");
      if (args->error()) return args->error();
      auto it = config_.Plugins.find(name);
      if (it == config_.Plugins.end()) return base::Error::Format("unknown plugin type: {}", name);
      std::lock_guard lock(mu_);
      if (services_.find(name) == services_.end()) services_[name] = it->second->Server();
      return RecordWriter();
    }
    if (msg.method == kControlQuit) {
      std::lock_guard lock(mu_);
      quit_ = true;
      return RecordWriter();
    }
    return base::Error::Format("unknown method {}", msg.method);
  }
  std::shared_ptr<Service> service;
  {
    std::lock_guard lock(mu_);
    auto it = services_.find(msg.plugin);
    if (it != services_.end()) service = it->second;
  }
  if (!service) return base::Error::Format("plugin {} has not been dispensed", msg.plugin);
  return service->Call(msg.method, *args);
}

void Server::Handle(const Message& msg) {
  auto reply = Dispatch(msg);
  base::Result<std::string> frame =
      reply.ok() ? EncodeResponse(msg.seq, "", reply->Finish())
                 : EncodeResponse(msg.seq, reply.error().message(), RecordWriter().Finish());
  if (!frame.ok()) {
    // The reply is too large to send: the call fails, the connection stays.
    frame = EncodeResponse(msg.seq, frame.error().message(), RecordWriter().Finish());
  }
  if (frame.ok()) {
    std::lock_guard lock(writeMu_);
    (void)WriteAll(fd_, *frame);
  }
  std::lock_guard lock(mu_);
  if (quit_) ::shutdown(fd_, SHUT_RD);  // ends the read loop of Run
}

bool StartedByHost(const ServeConfig& config) {
  bool cookie = false;
  for (const auto& key : config.CookieKeys) {
    const char* v = ::getenv(key.c_str());
    if (v != nullptr && v == config.CookieValue) cookie = true;
  }
  if (!cookie) {
    std::cerr << "This program is a quodra provider plug-in. The quodra tool starts it when "
                 "it needs the provider; it is not meant to be run directly.\n";
    return false;
  }
  const char* versions = ::getenv(std::string(kEnvProtocolVersions).c_str());
  if (versions != nullptr && *versions != '\0') {
    for (const auto& v : base::Split(versions, ",")) {
      if (base::TrimSpace(v) == std::to_string(config.ProtocolVersion)) return true;
    }
    std::cerr << fmt::format(
        "plugin: the host offers protocol versions {}, this plug-in speaks version {}\n",
        versions, config.ProtocolVersion);
    return false;
  }
  return true;
}

}  // namespace

int Serve(const ServeConfig& config) {
  if (!StartedByHost(config)) return 1;
  // A Ctrl-C at the terminal reaches the whole process group: the host stops
  // its plug-ins itself, so the plug-in must not die half-way through a call.
  ::signal(SIGINT, SIG_IGN);
  // Writes to a closed pipe or socket fail with EPIPE instead of killing us.
  ::signal(SIGPIPE, SIG_IGN);
  Server server(config);
  return server.Run();
}

}  // namespace quodra::platform::plugin
