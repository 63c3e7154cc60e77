// An HTTP/1.1 server (TLS when given a certificate and key) that hands every
// request to one handler of ours: no routing here, the handler sees the
// method, the decoded path, the query and the headers, reads the body as a
// stream when it wants it and answers with a text body or a file streamed
// from disk.
//
// Time-outs bound each read and each write on a connection (no progress for
// that long ends it), not whole requests; idle kept-alive connections close
// after the idle time-out. Requests run concurrently, one thread per
// connection, so the handler must be thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quodra::platform::http {

// Receives a body piece by piece; returning false refuses the rest.
using BodySink = std::function<bool(std::string_view piece)>;

class ServerRequest {
 public:
  std::string method;
  // The path, percent-decoded, without the query.
  std::string path;
  // The text after "?", as sent.
  std::string rawQuery;

  // The first value of header `name` (any letter case), or "".
  std::string Header(std::string_view name) const;
  // The first decoded value of query parameter `key`, or "".
  std::string Query(std::string_view key) const;
  // Feeds the body to `sink`. A request without a body feeds nothing. Fails
  // when the body cannot be read ("failed to read the request body") or
  // `sink` refused a piece ("request body refused"). Once per request.
  base::Error ReadBody(const BodySink& sink) const;

  struct Impl;
  const Impl* impl = nullptr;
};

struct ServerResponse {
  int status = 200;
  // Sent as given, in order, besides Content-Type and Content-Length.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType;
  std::string body;

  // A body read from the open descriptor `fd` (kept open by `holder`) from
  // offset 0, `size` bytes long; `onFailure` learns why a transfer ended
  // early.
  struct FileBody {
    std::shared_ptr<void> holder;
    int fd = -1;
    std::int64_t size = 0;
    std::function<void(const base::Error&)> onFailure;
  };
  std::optional<FileBody> file;

  void SetHeader(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

using ServerHandler = std::function<void(const ServerRequest&, ServerResponse&)>;

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  // Both set: HTTPS with these PEM files.
  std::string certPath;
  std::string keyPath;
  std::chrono::seconds readTimeout{30};
  std::chrono::seconds writeTimeout{30};
  std::chrono::seconds idleTimeout{120};
  // How long requests under way may finish after the context ends.
  std::chrono::milliseconds drainTimeout{10000};
  // Called with the bound port once the server listens.
  std::function<void(int port)> onListening;
};

class Server {
 public:
  Server(ServerOptions options, ServerHandler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves until `ctx` ends; then calls `onShutdown`, stops
  // accepting, closes idle connections and lets requests under way finish
  // for up to the drain time-out, closing what is left after it. Returns the
  // failure to listen ("listen tcp HOST:PORT: REASON"); a drain cut short is
  // reported through `drainError` ("context deadline exceeded").
  base::Error Serve(const base::Context& ctx, const std::function<void()>& onShutdown = {},
                    base::Error* drainError = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Serves `request.path` from the directory `root` as a plain file server:
// a file's content, a directory's index.html or its listing, a redirect
// that adds or drops a directory's trailing slash, and 404 "404 page not
// found" for anything missing or whose real location (symbolic links
// resolved) lies outside `root`.
void ServeStaticFile(const std::string& root, const ServerRequest& request, ServerResponse& response);

}  // namespace quodra::platform::http
