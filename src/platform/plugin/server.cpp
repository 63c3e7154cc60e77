#include "platform/plugin/server.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/plugin/handshake.h"

namespace quodra::platform::plugin {

namespace {

// Worker threads made on demand, so that a slow call never holds up the
// others; they are kept for later calls.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max) : max_(max) {}
  // Runs every task still queued, then joins the workers.
  ~WorkerPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void Submit(std::function<void()> task) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    if (queue_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { Run(); });
    } else {
      cv_.notify_one();
    }
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // stopping and nothing left
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

class Server {
 public:
  explicit Server(const ServeConfig& config)
      : config_(config), pool_(std::make_unique<WorkerPool>(64)) {}

  int Run();

 private:
  base::Error Listen();
  void RemoveSocket();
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

  std::unique_ptr<WorkerPool> pool_;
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
  // Serves until the host hangs up or its quit request has been answered.
  for (;;) {
    auto msg = ReadMessage(fd_);
    if (!msg.ok()) break;
    if (msg->type != Message::Type::Request) continue;
    pool_->Submit([this, m = std::move(*msg)] { Handle(m); });
  }
  pool_.reset();  // waits for the calls in progress
  ::close(fd_);
  return 0;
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
