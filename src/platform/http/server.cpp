/*
 * Runs an HTTP or HTTPS server on the httplib library that passes every request to one
 * ServerHandler, and serves files from a directory. Serve builds the library server and sends each
 * request through Impl::Handle. Requests without a body go there directly; the rest go through the
 * library's body readers. A request counts as under way from Handle's start until the library's
 * logger call, which drives shutdown. When the context ends, Serve stops accepting and sweeps the
 * process's sockets on the bound port through /proc/self/fd: idle ones close at once, busy ones
 * after the drain time-out. ServeStaticFile resolves the request path under the real root and
 * fills a ServerResponse with a file, a listing, a redirect or a 404.
 */
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "base/path.h"

namespace quodra::platform::http {

namespace {

// Bytes of an unread or refused body read and dropped after the handler so
// that the connection can carry the next request; a longer rest closes the
// connection instead.
constexpr std::size_t kDrainLimit = std::size_t{1} << 20;

// One thread per connection, all joined at shutdown.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  // Finished threads are joined before a new one is added, so the list holds only running or
  // just-ended connections and does not grow with every connection served. The done flag is shared
  // because the thread sets it after fn returns, while Reap reads it under mu_.
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    Reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  }
  // The whole list is taken under the lock and joined outside it, so enqueue is not held on mu_
  // while the joins wait.
  void shutdown() override {
    std::list<Entry> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
    }
    for (auto& e : all) e.thread.join();
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void Reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;
  std::list<Entry> threads_;
};

// The library's server with a way to stop accepting without cutting off
// the transfers under way (the library's own stop() ends them).
template <class Base>
class DrainableServer : public Base {
 public:
  using Base::Base;
  // Shuts down reading on the listening socket rather than closing it, which leaves accepted
  // connections and their transfers running; a negative descriptor means nothing is listening.
  void StopAccepting() {
    int sock = this->svr_sock_;
    if (sock >= 0) ::shutdown(sock, SHUT_RD);
  }
};

// The port in host byte order, or -1 for any family but IPv4 and IPv6, so such sockets never match
// a bound port.
int PortOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return -1;
}

// Numeric address text; other families give an empty string because buf starts zeroed.
std::string AddressOf(const sockaddr_storage& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, buf, sizeof buf);
  } else if (addr.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, buf, sizeof buf);
  }
  return buf;
}

struct Peer {
  std::string address;
  int port = -1;
  // Orders by port, then address. Impl::active is a multiset of these, so each Begin needs its own
  // End.
  bool operator<(const Peer& o) const { return std::tie(port, address) < std::tie(o.port, o.address); }
};

// Calls `fn(fd, peer)` for each connected socket of this process whose local
// port is `localPort`: the server side of our connections.
template <class Fn>
void ForEachConnection(int localPort, Fn fn) {
  // Descriptor numbers are collected and the directory closed before any socket is examined; names
  // not starting with a digit, such as . and .., are skipped.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  std::vector<int> fds;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') fds.push_back(std::atoi(e->d_name));
  }
  ::closedir(dir);
  for (int fd : fds) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || PortOf(local) != localPort) continue;
    len = sizeof peer;
    // The listening socket shares the local port but has no peer, so getpeername fails and it is
    // skipped; only accepted connections reach fn.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    fn(fd, Peer{AddressOf(peer), PortOf(peer)});
  }
}

}  // namespace

// The flags are mutable because ReadBody is const. bodyComplete starts true, so a request without
// a reader never forces its connection closed.
struct ServerRequest::Impl {
  const httplib::Request* req = nullptr;
  const httplib::ContentReader* reader = nullptr;
  mutable bool bodyRead = false;
  mutable bool bodyComplete = true;
};

std::string ServerRequest::Header(std::string_view name) const {
  return impl->req->get_header_value(std::string(name));
}

std::string ServerRequest::Query(std::string_view key) const {
  return impl->req->get_param_value(std::string(key));
}

// The library's reader runs once. Pieces go to sink until it returns false; after that the rest is
// read and dropped, and reading stops once more than kDrainLimit bytes have been dropped. Example:
// a sink refusing the first piece of a 3 MiB body leaves over 1 MiB to drop, so the reader fails,
// bodyComplete becomes false and Handle closes the connection after the reply.
base::Error ServerRequest::ReadBody(const BodySink& sink) const {
  if (impl->reader == nullptr || impl->bodyRead) return {};
  impl->bodyRead = true;
  bool refused = false;
  std::size_t dropped = 0;
  bool ok = (*impl->reader)([&](const char* data, size_t n) {
    if (!refused) {
      if (sink(std::string_view(data, n))) return true;
      refused = true;
      return true;
    }
    dropped += n;
    return dropped <= kDrainLimit;
  });
  impl->bodyComplete = ok;
  // A refusal is reported even when the rest was drained in full.
  if (refused) return base::Error::New("request body refused");
  if (!ok) return base::Error::New("failed to read the request body");
  return {};
}

// server owns the DrainableServer, and stopAccepting calls it through a raw pointer, so it is only
// valid while server is set. port is the bound port, by which this server's connections are found
// among the process's sockets.
struct Server::Impl {
  ServerOptions options;
  ServerHandler handler;
  std::unique_ptr<httplib::Server> server;
  std::function<void()> stopAccepting;
  int port = 0;

  std::mutex mu;
  std::multiset<Peer> active;  // connections with a request under way

  // Begin runs when Handle starts and End from the library's logger; the drain loop in Serve
  // treats peers in active as busy.
  void Begin(const httplib::Request& req) {
    std::lock_guard lock(mu);
    active.insert(Peer{req.remote_addr, req.remote_port});
  }
  void End(const httplib::Request& req) {
    std::lock_guard lock(mu);
    auto it = active.find(Peer{req.remote_addr, req.remote_port});
    if (it != active.end()) active.erase(it);
  }

  // Stops reading from the connection of `req` so that it closes once the
  // reply is written.
  void CloseAfterReply(const httplib::Request& req, httplib::Response& res) {
    // Shutting the read side of each socket with this peer's address and port stops further
    // reading on it, so leftover body bytes are never parsed as a following request.
    res.set_header("Connection", "close");
    ForEachConnection(port, [&](int fd, const Peer& peer) {
      if (peer.address == req.remote_addr && peer.port == req.remote_port) ::shutdown(fd, SHUT_RD);
    });
  }

  // request points at state on this stack frame, so the handler must not keep it past its return.
  void Handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    Begin(req);
    ServerRequest::Impl state{&req, reader};
    ServerRequest request;
    request.impl = &state;
    request.method = req.method;
    request.path = req.path;
    if (auto q = req.target.find('?'); q != std::string::npos) request.rawQuery = req.target.substr(q + 1);
    ServerResponse response;
    handler(request, response);

    // Drop a body the handler left unread, so the next request starts where it should.
    if (reader != nullptr && !state.bodyRead) (void)request.ReadBody([](std::string_view) { return true; });
    // A body not read to its end leaves the stream position unknown, so this connection ends after
    // the reply.
    if (!state.bodyComplete) CloseAfterReply(req, res);

    res.status = response.status;
    for (auto& [k, v] : response.headers) res.set_header(k, v);
    // A file streams through a content provider with its size announced up front. A zero-size file
    // takes the branch below and goes out as an empty body with the file's type. The lambda copies
    // body and, with it, holder, so the descriptor stays open as long as the provider exists.
    if (response.file && response.file->size > 0) {
      auto body = *response.file;
      res.set_content_provider(
          static_cast<size_t>(body.size), response.contentType,
          [body](size_t offset, size_t length, httplib::DataSink& sink) {
            char buf[64 * 1024];
            ssize_t n;
            do {
              // Reads at the offset the library asks for, at most 64 KiB at once, retrying on
              // EINTR; 0 bytes means the file ended before its announced size.
              n = ::pread(body.fd, buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
            } while (n < 0 && errno == EINTR);
            if (n <= 0) {
              if (body.onFailure) body.onFailure(base::Error::New(n < 0 ? "read failed" : "file shrank"));
              // Returning false aborts the transfer after onFailure learns why.
              return false;
            }
            if (!sink.write(buf, static_cast<size_t>(n))) {
              if (body.onFailure) body.onFailure(base::Error::New("write failed"));
              return false;
            }
            return true;
          });
    } else if (!response.body.empty() || !response.contentType.empty()) {
      // Content is set only when there is text or a type, and a missing type becomes text/plain.
      res.set_content(response.body, response.contentType.empty() ? "text/plain" : response.contentType);
    }
  }
};

Server::Server(ServerOptions options, ServerHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
}

Server::~Server() = default;

base::Error Server::Serve(const base::Context& ctx, const std::function<void()>& onShutdown,
                          base::Error* drainError) {
  Impl& impl = *impl_;
  const auto& o = impl.options;
  const std::string address = fmt::format("{}:{}", o.host, o.port);
  // TLS only when both paths are set; one without the other gives a plain server.
  if (!o.certPath.empty() && !o.keyPath.empty()) {
    auto s = std::make_unique<DrainableServer<httplib::SSLServer>>(o.certPath.c_str(), o.keyPath.c_str());
    auto* raw = s.get();
    impl.stopAccepting = [raw] { raw->StopAccepting(); };
    impl.server = std::move(s);
  } else {
    auto s = std::make_unique<DrainableServer<httplib::Server>>();
    auto* raw = s.get();
    impl.stopAccepting = [raw] { raw->StopAccepting(); };
    impl.server = std::move(s);
  }
  httplib::Server& svr = *impl.server;
  // is_valid is false when the certificate or key cannot be loaded.
  if (!svr.is_valid()) {
    return base::Error::Format("listen tcp {}: cannot load the TLS certificate {} or key {}", address, o.certPath,
                               o.keyPath);
  }
  // One thread per connection instead of the library's pool; ConnectionThreads::shutdown joins
  // them.
  svr.new_task_queue = [] { return new ConnectionThreads(); };
  svr.set_read_timeout(o.readTimeout);
  svr.set_write_timeout(o.writeTimeout);
  svr.set_keep_alive_timeout(o.idleTimeout.count());
  // Up to 100000 requests may share one kept-alive connection.
  svr.set_keep_alive_max_count(100000);
  // Headers and body go out in separate writes: without this, Nagle and
  // delayed acknowledgements hold each kept-alive reply for ~40 ms.
  svr.set_tcp_nodelay(true);
  // The logger runs once the library has answered a request and is used only to remove the request
  // from active.
  svr.set_logger([&impl](const httplib::Request& req, const httplib::Response&) { impl.End(req); });

  // Requests with a body go through the library's body readers; every other
  // one is answered before the library's routing.
  svr.set_pre_routing_handler([&impl](const httplib::Request& req, httplib::Response& res) {
    // Example: a POST with Content-Length 12 goes on to the routes below, where the library
    // supplies a ContentReader. A POST with Content-Length 0, or a GET carrying a body, is handled
    // here without a reader, and its ReadBody feeds nothing.
    const bool bodyMethod =
        req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE";
    const bool hasBody = req.has_header("Transfer-Encoding") ||
                         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
    if (bodyMethod && hasBody) return httplib::Server::HandlerResponse::Unhandled;
    impl.Handle(req, res, nullptr);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto withBody = [&impl](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) { impl.Handle(req, res, &reader); };
  // Matches any path, newlines included, so every body request reaches withBody.
  const std::string any = "[\\s\\S]*";
  svr.Post(any, withBody);
  svr.Put(any, withBody);
  svr.Patch(any, withBody);
  svr.Delete(any, withBody);

  // Port 0 lets the system pick a free port; impl.port records the actual number, which
  // ForEachConnection needs.
  if (o.port == 0) {
    impl.port = svr.bind_to_any_port(o.host);
    if (impl.port < 0) return base::Error::Format("listen tcp {}: cannot bind the address", address);
  } else {
    if (!svr.bind_to_port(o.host, o.port)) {
      return base::Error::Format("listen tcp {}: cannot bind the address", address);
    }
    impl.port = o.port;
  }
  // onListening runs after binding and before the serving thread starts accepting.
  if (o.onListening) o.onListening(impl.port);

  std::atomic<bool> finished = false;
  bool listened = true;
  std::thread serving([&] {
    listened = svr.listen_after_bind();
    finished = true;
  });
  // Polls every 100 ms until ctx.WaitFor reports the context done or the listener returns by
  // itself; the latter, before any shutdown, is a failure.
  while (!finished && !ctx.WaitFor(std::chrono::milliseconds(100))) {
  }
  if (finished) {
    serving.join();
    return base::Error::Format("listen tcp {}: the server stopped accepting connections", address);
  }

  if (onShutdown) onShutdown();
  impl.stopAccepting();
  // The drain clock starts only after accepting has stopped.
  const auto deadline = std::chrono::steady_clock::now() + o.drainTimeout;
  bool cut = false;
  // Every 20 ms this copies active under the lock, then shuts down sockets on the bound port: idle
  // ones at once, all of them once the deadline passes. It loops until listen_after_bind returns.
  while (!finished) {
    const bool late = std::chrono::steady_clock::now() >= deadline;
    std::multiset<Peer> active;
    {
      std::lock_guard lock(impl.mu);
      active = impl.active;
    }
    // Idle connections close now; busy ones once the drain time is up.
    ForEachConnection(impl.port, [&](int fd, const Peer& peer) {
      if (late || active.count(peer) == 0) ::shutdown(fd, SHUT_RDWR);
    });
    if (late) cut = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  serving.join();
  (void)listened;
  // Only a drain that reached its deadline reports DeadlineExceeded; otherwise drainError is left
  // as it was.
  if (cut && drainError != nullptr) *drainError = base::Context::DeadlineExceeded();
  return {};
}

namespace {

// stat follows symbolic links, so a link to a directory is listed with a trailing slash.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void NotFound(ServerResponse& res) {
  res.status = 404;
  res.contentType = "text/plain; charset=utf-8";
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.body = "404 page not found\n";
}

// A 301 that keeps the query: location docs/ with query a=1 gives Location docs/?a=1.
void Redirect(ServerResponse& res, const std::string& location, const std::string& rawQuery) {
  res.status = 301;
  res.SetHeader("Location", rawQuery.empty() ? location : location + "?" + rawQuery);
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Keeps letters, digits, - _ . ~ and /; every other byte becomes %XX in upper-case hex, so a b
// becomes a%20b and each byte of a multi-byte UTF-8 character is encoded separately.
std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string ContentTypeFor(const std::string& path, int fd) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".ico", "image/vnd.microsoft.icon"},
      {".xml", "text/xml; charset=utf-8"},   {".wasm", "application/wasm"},
  };
  // The extension counts only when the last dot follows the last slash: /a.d/README has none and
  // is sniffed. The lookup is case-sensitive, so .HTML is sniffed too.
  auto dot = path.rfind('.');
  if (dot != std::string::npos && path.find('/', dot) == std::string::npos) {
    auto it = kTypes.find(path.substr(dot));
    if (it != kTypes.end()) return it->second;
  }
  // Sniffs up to 512 bytes from offset 0 with pread, leaving the file position alone. Any control
  // byte but newline, carriage return, tab or form feed means binary; an empty file or a failed
  // read counts as text.
  char head[512];
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  for (ssize_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(head[i]);
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// Opens `path` when its real location lies within `realRoot`; -1 otherwise.
int OpenWithin(const std::string& path, const std::string& realRoot, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char real[4096];
  // The check uses the path of the descriptor already open, read back from /proc/self/fd, so it
  // judges the file actually opened after every link was followed. readlink leaves the buffer
  // unterminated, hence the explicit length; an empty or failed read rejects the file.
  ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), real, sizeof real - 1);
  if (n <= 0 || !base::IsWithin(realRoot, std::string(real, static_cast<size_t>(n))) || ::fstat(fd, &st) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes its descriptor when the last shared owner lets go; copying is deleted so no copy can
// close it a second time.
struct FdHolder {
  explicit FdHolder(int f) : fd(f) {}
  FdHolder(const FdHolder&) = delete;
  FdHolder& operator=(const FdHolder&) = delete;
  ~FdHolder() { ::close(fd); }
  int fd;
};

// Ownership of fd passes to the shared holder, so the caller must not close it afterwards.
void ServeOpenFile(int fd, const struct stat& st, const std::string& path, ServerResponse& res) {
  auto holder = std::make_shared<FdHolder>(fd);
  res.contentType = ContentTypeFor(path, fd);
  res.file = ServerResponse::FileBody{holder, fd, static_cast<std::int64_t>(st.st_size), {}};
}

}  // namespace

void ServeStaticFile(const std::string& root, const ServerRequest& request, ServerResponse& res) {
  char realRoot[PATH_MAX];
  // A NUL byte would cut the C strings passed to the system, so such paths count as missing, as
  // does a root that cannot be resolved.
  if (request.path.find('\0') != std::string::npos || ::realpath(root.c_str(), realRoot) == nullptr) {
    return NotFound(res);
  }
  const std::string& urlPath = request.path.empty() ? std::string("/") : request.path;
  // /docs/index.html redirects to ./, which the client resolves to /docs/, where the directory
  // branch serves the index.
  if (urlPath.ends_with("/index.html")) {
    return Redirect(res, "./", request.rawQuery);
  }
  // Whatever CleanPath makes of the path, OpenWithin still rejects a file whose real location is
  // outside realRoot.
  const std::string path = std::string(realRoot) + base::CleanPath("/" + urlPath);
  struct stat st;
  int fd = OpenWithin(path, realRoot, st);
  if (fd < 0) return NotFound(res);
  // base is the last URL segment, used for relative redirects: /docs gives docs, and the redirect
  // to docs/ resolves to /docs/.
  const std::string base = urlPath.substr(urlPath.rfind('/') + 1);
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    if (!urlPath.ends_with("/")) return Redirect(res, base + "/", request.rawQuery);
    struct stat ist;
    // The index follows the same root rule, and a directory named index.html is not served as the
    // index.
    int index = OpenWithin(path + "/index.html", realRoot, ist);
    // Passing index.html as the path gives the HTML content type.
    if (index >= 0 && S_ISREG(ist.st_mode)) return ServeOpenFile(index, ist, "index.html", res);
    if (index >= 0) ::close(index);
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (IsDirectory(path + "/" + name)) name += "/";
        names.push_back(name);
      }
      ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    res.contentType = "text/html; charset=utf-8";
    res.body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& name : names) {
      // The link target is percent-escaped and then HTML-escaped; the visible name is only
      // HTML-escaped.
      res.body += fmt::format("<a href=\"{}\">{}</a>\n", HtmlEscape(PathEscape(name)), HtmlEscape(name));
    }
    res.body += "</pre>\n";
    return;
  }
  // Anything neither a directory nor a regular file, such as a device or a pipe, counts as
  // missing.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return NotFound(res);
  }
  if (urlPath.ends_with("/")) {
    ::close(fd);
    // A file asked for with a trailing slash redirects to its own name one level up: /a/b.txt/
    // loses the slash, keeps b.txt and sends ../b.txt, which resolves to /a/b.txt.
    return Redirect(res, "../" + std::string(std::string_view(urlPath).substr(0, urlPath.size() - 1).substr(
                                     urlPath.substr(0, urlPath.size() - 1).rfind('/') + 1)),
                    request.rawQuery);
  }
  ServeOpenFile(fd, st, path, res);
}

}  // namespace quodra::platform::http
