// An HTTP client over libcurl: one request at a time per call, bodies in and
// out as byte strings, response headers kept with their names folded to
// lower case. Redirects are never followed: a 3xx is the response.
//
// A client has one time-out for each whole request (connect, send, receive);
// the caller's context cancels a request under way and its deadline
// shortens the time-out. Connections are kept open and reused between
// requests of the same client. Thread-safe: calls may overlap, each on its
// own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace quodra::platform::http {

// A request that could not be carried out (no connection, a broken
// transfer, the time-out) has this code; a request cancelled by its context
// fails with the context's error instead.
inline constexpr char kCodeTransport[] = "HTTP_TRANSPORT";
// A request with a header name or value holding CR, LF or NUL is not sent.
inline constexpr char kCodeInvalidHeader[] = "HTTP_INVALID_HEADER";

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order; a header with an empty value is sent as such.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Response {
  long status = 0;
  // The reason phrase of the status line ("Not Found"); empty when the
  // server sent none (HTTP/2 has none).
  std::string reason;
  // Names in lower case; the last of repeated headers wins.
  std::map<std::string, std::string> headers;
  std::string body;

  // The header's value, or "" when absent; `name` in lower case.
  const std::string& Header(const std::string& name) const;
  // The body length the "content-length" header announces; 0 when it is
  // absent or not a whole number.
  std::uint64_t ContentLength() const;
  // The code and the reason phrase, "404 Not Found" (the code alone
  // without a phrase).
  std::string Status() const;
};

struct ClientOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

// The scheme and host of a URL as this client reads it: both in lower
// case, an IPv6 host without its brackets. A URL without a scheme, or one
// the client could not send to, is an error. Callers that must vet where a
// request goes (a bearer key's destination) check these parts.
struct URLParts {
  std::string scheme;
  std::string host;
};
base::Result<URLParts> ParseURL(const std::string& url);

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and reads the whole response. Any status is a response;
  // only a failure to talk to the server is an error ("<METHOD> <url>:
  // <reason>", code kCodeTransport), or the context's own error.
  base::Result<Response> Do(const base::Context& ctx, const Request& request);

  // Do, with the response body handed to `sink` piece by piece as it
  // arrives instead of being kept in Response::body. `head` holds the status
  // and the headers read so far. An error from `sink` stops the transfer,
  // and Do returns that error unchanged.
  using BodySink = std::function<base::Error(const Response& head, std::string_view piece)>;
  base::Result<Response> Do(const base::Context& ctx, const Request& request, const BodySink& sink);

  std::chrono::milliseconds timeout() const { return options_.timeout; }

 private:
  struct Handles;
  ClientOptions options_;
  std::unique_ptr<Handles> handles_;
};

}  // namespace quodra::platform::http
