#include "platform/plugin/server.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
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

  // Workers take turns at reading: one reads the next request, hands the
  // reading over and answers what it read, so a reply waits for no thread
  // switch and a slow call never holds up the others.
  std::mutex workMu_;  // guards the fields below
  std::condition_variable workCv_;
  bool reading_ = false;  // a worker is reading
  bool done_ = false;     // the connection has ended: no more reading
  std::size_t idle_ = 0;
  std::vector<std::thread> workers_;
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
  std::unique_lock lock(workMu_);
  workers_.emplace_back([this] { Work(); });
  workCv_.wait(lock, [&] { return done_; });
  // No worker starts another after done_: join them all, which waits for
  // the calls in progress.
  std::vector<std::thread> workers = std::move(workers_);
  lock.unlock();
  for (auto& t : workers) t.join();
  ::close(fd_);
  return 0;
}

void Server::Work() {
  for (;;) {
    {
      std::unique_lock lock(workMu_);
      ++idle_;
      workCv_.wait(lock, [&] { return done_ || !reading_; });
      --idle_;
      if (done_) return;
      reading_ = true;
    }
    auto msg = ReadMessage(fd_);
    {
      std::lock_guard lock(workMu_);
      reading_ = false;
      if (!msg.ok()) {
        done_ = true;
        workCv_.notify_all();
        return;
      }
      // Someone must read the next request while this one is answered.
      if (idle_ == 0 && workers_.size() < kMaxWorkers) {
        workers_.emplace_back([this] { Work(); });
      } else {
        workCv_.notify_one();
      }
    }
    if (msg->type == Message::Type::Request) Handle(*msg);
  }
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
