#include "platform/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/large_buffer.h"
#include "base/strings.h"

namespace quodra::platform::http {

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void EnsureGlobal() { static CurlGlobal global; }

// The largest announced body length reserved for ahead of the transfer; a
// longer body grows as it arrives.
constexpr std::uint64_t kReserveLimit = 256u << 20;

struct Transfer {
  const base::Context* ctx;
  Response* response;
  const Client::BodySink* sink;  // null: the body is kept in the response
  base::Error sinkError;
  bool head = false;  // a HEAD request: the announced body never comes
};

std::size_t OnBody(char* p, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Nothing may be thrown through curl: a body that cannot be kept (no
  // memory for it) ends the transfer with an error instead.
  try {
    if (t->sink == nullptr) {
      t->response->body.append(p, size * n);
    } else {
      t->sinkError = (*t->sink)(*t->response, std::string_view(p, size * n));
    }
  } catch (const std::exception& e) {
    t->sinkError = base::Error::Coded(kCodeTransport, std::string("cannot keep the response body: ") + e.what());
  }
  // Anything but the full count makes curl abort the transfer.
  return t->sinkError ? 0 : size * n;
}

// Takes one line of the response head: a status line or a header.
void TakeHeader(Transfer* t, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after an interim 100 response): start over.
    t->response->headers.clear();
    // "HTTP/1.1 404 Not Found": the phrase follows the version and the code.
    auto code = line.find(' ');
    auto phrase = code == std::string_view::npos ? code : line.find(' ', code + 1);
    t->response->reason = phrase == std::string_view::npos ? "" : std::string(line.substr(phrase + 1));
    // The code, for a body sink that runs before the transfer ends.
    long status = 0;
    for (std::size_t i = code + 1; code != std::string_view::npos && i < line.size() && i <= code + 3; ++i) {
      if (line[i] < '0' || line[i] > '9') break;
      status = status * 10 + (line[i] - '0');
    }
    t->response->status = status;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name = base::ToLowerASCII(std::string(line.substr(0, colon)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // A body kept whole is given its room at once rather than grown (a
    // large one on huge pages, which its first writes fault in far fewer
    // times).
    const bool length = name == "content-length";
    t->response->headers[std::move(name)] = std::string(value);
    if (length && t->sink == nullptr && !t->head && t->response->ContentLength() <= kReserveLimit) {
      base::ReserveBuffer(t->response->body, t->response->ContentLength());
    }
  }
}

std::size_t OnHeader(char* p, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    TakeHeader(t, std::string_view(p, size * n));
  } catch (const std::exception& e) {
    t->sinkError = base::Error::Coded(kCodeTransport, std::string("cannot keep the response headers: ") + e.what());
    return 0;
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;  // non-zero aborts the transfer
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

}  // namespace

const std::string& Response::Header(const std::string& name) const {
  static const std::string empty;
  auto it = headers.find(name);
  return it == headers.end() ? empty : it->second;
}

// Idle easy handles; each keeps its connection cache, so a later request to
// the same server reuses the open connection.
struct Client::Handles {
  std::mutex mu;
  std::vector<CURL*> idle;

  ~Handles() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
  CURL* Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* h) {
    std::lock_guard lock(mu);
    idle.push_back(h);
  }
};

base::Result<URLParts> ParseURL(const std::string& url) {
  EnsureGlobal();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return base::Error::New("cannot parse a URL: out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return base::Error::Format("invalid URL {:?}: {}", url, curl_url_strerror(rc));
  }
  auto part = [&u](CURLUPart which) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &text, 0) == CURLUE_OK && text != nullptr) out = text;
    curl_free(text);
    return out;
  };
  URLParts parts{base::ToLowerASCII(part(CURLUPART_SCHEME)), base::ToLowerASCII(part(CURLUPART_HOST))};
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  return parts;
}

std::uint64_t Response::ContentLength() const {
  const std::string& value = Header("content-length");
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  return ec == std::errc() && end == value.data() + value.size() ? length : 0;
}

std::string Response::Status() const {
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

Client::Client(ClientOptions options) : options_(options), handles_(std::make_unique<Handles>()) {
  EnsureGlobal();
}

Client::~Client() = default;

base::Result<Response> Client::Do(const base::Context& ctx, const Request& request) {
  return Do(ctx, request, nullptr);
}

base::Result<Response> Client::Do(const base::Context& ctx, const Request& request, const BodySink& sink) {
  if (ctx.Done()) return ctx.Err();
  auto timeout = options_.timeout;
  bool deadlineBound = false;  // the context's deadline, not the client's time-out, ends the request
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Context::Clock::now());
    if (timeout.count() <= 0 || left < timeout) {
      timeout = std::max(left, std::chrono::milliseconds(1));
      deadlineBound = true;
    }
  }
  CURL* h = handles_->Take();
  if (h == nullptr) return base::Error::Coded(kCodeTransport, "cannot create an HTTP request");

  Response response;
  Transfer transfer{&ctx, &response, sink ? &sink : nullptr, {}, request.method == "HEAD"};
  char errbuf[CURL_ERROR_SIZE] = {0};
  HeaderList headers;
  bool hasContentType = false;
  for (const auto& [name, value] : request.headers) {
    // A line break would end the header and start another the caller never set.
    if ((name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      handles_->Give(h);
      return base::Error::Coded(kCodeInvalidHeader, fmt::format("header {} holds a line break or NUL", name));
    }
    if (base::ToLowerASCII(name) == "content-type") hasContentType = true;
    headers.Add(value.empty() ? name + ";" : name + ": " + value);
  }
  // No interim "100 Continue" round trip before a body, and no content type
  // the caller did not ask for (it would not match a signed request).
  headers.Add("Expect:");
  if (!hasContentType) headers.Add("Content-Type:");

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  // The handle no longer points at this call's buffers once it is reset.
  handles_->Give(h);
  if (rc != CURLE_OK) {
    if (transfer.sinkError) return transfer.sinkError;
    if (ctx.Done()) return ctx.Err();
    if (rc == CURLE_OPERATION_TIMEDOUT && deadlineBound) return base::Context::DeadlineExceeded();
    std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return base::Error::Coded(kCodeTransport, fmt::format("{} {}: {}", request.method, request.url, reason));
  }
  return response;
}

}  // namespace quodra::platform::http
