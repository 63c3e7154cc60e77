/*
 * These tests run the HTTP client against a real loopback server. Peer starts an httplib server on
 * a free port with handlers that echo what they receive, answer with fixed statuses or a redirect,
 * or block until the Peer is destroyed. The tests send requests through Client::Do with a context
 * and check the Response fields or the error code. An optional body sink receives each body piece
 * together with the response head. Time-outs, deadlines and cancellation are driven against the
 * blocking /hang handler, and refused connections against a closed port.
 */
#include "platform/http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include <gtest/gtest.h>

namespace quodra::platform::http {
namespace {

// A loopback server whose /hang handler holds its answer until released.
class Peer {
 public:
  // Routes are registered first. Binding then happens on the calling thread, so port_ is set when
  // the constructor returns, and only the accept loop runs on thread_.
  Peer() {
    server_.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      // Echoes request headers back as response headers, so a test can see what the client
      // actually sent. An absent header comes back empty.
      res.set_header("X-Seen-Header", req.get_header_value("X-Custom"));
      res.set_header("X-Seen-Type", req.get_header_value("Content-Type"));
      res.set_content("query=" + req.get_param_value("q"), "text/plain");
    });
    server_.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_header("ETag", "\"abc\"");
      // Prefixing the method to the body lets the test see which method arrived and that every
      // byte came through unchanged.
      res.set_content(req.method + ":" + req.body, "application/octet-stream");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    server_.Delete("/echo", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/echo?q=followed", 302);
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<Error/>", "application/xml");
    });
    // Holds its server worker until released_ is set, so a request to /hang gets no answer while
    // the test runs. Only the destructor releases it.
    server_.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    // bind_to_any_port picks a free loopback port, so tests do not depend on a fixed port being
    // available.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // Releases any waiting /hang handler before stop() and join(). Otherwise a handler still waiting
  // on cv_ would keep its worker blocked while the server shuts down.
  ~Peer() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST(HTTPClientTest, SendsAndReadsMethodsHeadersAndBodies) {
  Peer peer;
  Client client;
  auto ctx = base::Context::Background();

  // The server decodes %20 in the query, so the body reads "query=a b". Header() finds
  // "X-Seen-Header" when asked for "x-seen-header", so lookups ignore case.
  auto got = client.Do(ctx, {"GET", peer.URL("/echo?q=a%20b"), {{"X-Custom", "v1"}}, ""});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "query=a b");
  EXPECT_EQ(got->Header("x-seen-header"), "v1");
  // The GET carried no Content-Type, and the client must not add one.
  EXPECT_EQ(got->Header("x-seen-type"), "");
  EXPECT_EQ(got->Header("content-type"), "text/plain");

  // A body with every byte value, sent with PUT; no content type of curl's own.
  std::string bytes;
  // A 256 KiB body cycling through all byte values, zero included, checks that the body is sent
  // and read as binary data.
  for (int i = 0; i < 256 * 1024; ++i) bytes.push_back(static_cast<char>(i % 256));
  auto put = client.Do(ctx, {"PUT", peer.URL("/echo"), {}, bytes});
  ASSERT_TRUE(put.ok()) << put.error().message();
  EXPECT_EQ(put->status, 201);
  EXPECT_EQ(put->Header("etag"), "\"abc\"");
  EXPECT_EQ(put->body, "PUT:" + bytes);

  auto post = client.Do(ctx, {"POST", peer.URL("/echo"), {{"Content-Type", "application/json"}}, "{\"a\":1}"});
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(post->body, "application/json|{\"a\":1}");

  auto del = client.Do(ctx, {"DELETE", peer.URL("/echo"), {}, ""});
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(del->status, 204);

  // Any status is a response, and HEAD reads no body.
  auto missing = client.Do(ctx, {"GET", peer.URL("/missing"), {}, ""});
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "<Error/>");
  // A redirect is the response; it is not followed.
  auto moved = client.Do(ctx, {"GET", peer.URL("/moved"), {}, ""});
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->Header("location"), "/echo?q=followed");
  // The 302 response's own body is kept. It must not contain the redirect target's "query=" text.
  EXPECT_EQ(moved->body.find("query="), std::string::npos);
  auto head = client.Do(ctx, {"HEAD", peer.URL("/echo"), {}, ""});
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head->status, 200);
  // A HEAD response keeps its status but has an empty body.
  EXPECT_EQ(head->body, "");
}

TEST(HTTPClientTest, HeaderWithALineBreakIsNotSent) {
  Peer peer;
  Client client;
  // Each value contains CR LF, a bare LF, or an embedded NUL. The NUL case is built with an
  // explicit length so the string keeps it. Every one must be refused with kCodeInvalidHeader.
  for (const std::string& value : {std::string("a\r\nX-Custom: injected"), std::string("a\nb"), std::string("a\0b", 3)}) {
    auto r = client.Do(base::Context::Background(), {"GET", peer.URL("/echo"), {{"X-Other", value}}, ""});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), kCodeInvalidHeader)) << r.error().message();
  }
  // The client stays usable.
  auto ok = client.Do(base::Context::Background(), {"GET", peer.URL("/echo"), {{"X-Custom", "fine"}}, ""});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Header("x-seen-header"), "fine");
}

TEST(HTTPClientTest, ABodySinkSeesTheStatusAndCanStopTheTransfer) {
  Peer peer;
  Client client;
  auto ctx = base::Context::Background();

  std::string seen;
  long statusSeen = 0;
  // With a sink, each body piece goes to the callback along with the response head, and the
  // returned Response's body stays empty.
  auto got = client.Do(ctx, {"GET", peer.URL("/echo?q=x"), {}, ""},
                       [&](const Response& head, std::string_view piece) -> base::Error {
                         statusSeen = head.status;
                         seen.append(piece);
                         return {};
                       });
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(statusSeen, 200);
  EXPECT_EQ(seen, "query=x");
  EXPECT_EQ(got->body, "");

  // An error reply's status is known before its body arrives.
  auto missing = client.Do(ctx, {"GET", peer.URL("/missing"), {}, ""},
                           [&](const Response& head, std::string_view) -> base::Error {
                             statusSeen = head.status;
                             return {};
                           });
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(statusSeen, 404);
  // Status() gives the code with its reason phrase, e.g. "404 Not Found".
  EXPECT_EQ(missing->Status(), "404 Not Found");

  // The sink's error ends the transfer and is returned as it is.
  auto stopped = client.Do(ctx, {"GET", peer.URL("/echo"), {}, ""},
                           [](const Response&, std::string_view) { return base::Error::New("enough"); });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "enough");
  // The sink's error must not be wrapped as a transport error.
  EXPECT_FALSE(base::Is(stopped.error(), kCodeTransport));

  // A sink that throws (no memory to keep the body, say) ends the transfer
  // with an error rather than throwing through the transport.
  auto thrown = client.Do(ctx, {"GET", peer.URL("/echo"), {}, ""},
                          [](const Response&, std::string_view) -> base::Error { throw std::bad_alloc(); });
  ASSERT_FALSE(thrown.ok());
  EXPECT_TRUE(base::Is(thrown.error(), kCodeTransport));
  EXPECT_EQ(thrown.error().message(), "cannot keep the response body: std::bad_alloc");
}

TEST(HTTPClientTest, TimeOutCancellationAndRefusedConnections) {
  Peer peer;
  {
    // The client's own 300 ms time-out ends the wait on /hang and is reported as a transport
    // error.
    Client client({std::chrono::milliseconds(300)});
    auto late = client.Do(base::Context::Background(), {"GET", peer.URL("/hang"), {}, ""});
    ASSERT_FALSE(late.ok());
    EXPECT_TRUE(base::Is(late.error(), kCodeTransport)) << late.error().message();
  }
  {
    // The caller's deadline shortens a long client time-out.
    Client client({std::chrono::minutes(10)});
    // The context's 300 ms deadline ends the request even though the client allows ten minutes.
    // The error is the context's message, not a transport one.
    auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
    auto late = client.Do(ctx, {"GET", peer.URL("/hang"), {}, ""});
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().message(), "context deadline exceeded");
  }
  {
    Client client({std::chrono::minutes(10)});
    auto ctx = base::Context::WithCancel(base::Context::Background());
    // Cancels the request from another thread after 200 ms, while Do is blocked on /hang. The
    // lambda holds a copy of ctx, and cancelling that copy must reach the request made with the
    // original.
    std::thread canceller([ctx] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ctx.Cancel();
    });
    auto late = client.Do(ctx, {"GET", peer.URL("/hang"), {}, ""});
    // Joining before the checks keeps the canceller thread from outliving this scope, even if an
    // ASSERT below fails.
    canceller.join();
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().message(), "context canceled");
    // A context already done sends nothing.
    EXPECT_EQ(client.Do(ctx, {"GET", peer.URL("/echo"), {}, ""}).error().message(), "context canceled");
  }
  {
    // A port that was free a moment ago: nothing listens there.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Binding to port 0 lets the system pick a free loopback port, and getsockname reads it back.
    // Closing the socket then leaves that port with no listener.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    int port = ntohs(addr.sin_port);
    Client client;
    auto refused = client.Do(base::Context::Background(),
                             {"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, ""});
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(base::Is(refused.error(), kCodeTransport));
    // The transport error names the method and URL, so the failing request can be identified from
    // the message alone.
    EXPECT_NE(refused.error().message().find("GET http://127.0.0.1:"), std::string::npos);
  }
}

// In these cases the scheme and host come back lowercased, and any port, path and user info before
// "@" are dropped. An IPv6 host loses its brackets.
TEST(HTTPClientTest, ParseURLGivesSchemeAndHostAsTheClientReadsThem) {
  struct Case {
    std::string url;
    std::string scheme;
    std::string host;  // empty with an empty scheme: an error
  };
  const Case cases[] = {
      {"https://Policy.Example.test:8443/api", "https", "policy.example.test"},
      {"HTTP://127.0.0.1:80//x", "http", "127.0.0.1"},
      {"http://user:pw@localhost/", "http", "localhost"},
      {"http://[::1]:9000/", "http", "::1"},
      {"http://127.0.0.1@evil.test/", "http", "evil.test"},
      {"example.test/api", "", ""},
      {"http://", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto got = ParseURL(tc.url);
    // An empty expected scheme marks an input that must fail, such as one with no scheme or no
    // host; the host field is not checked.
    if (tc.scheme.empty()) {
      EXPECT_FALSE(got.ok());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->scheme, tc.scheme);
    EXPECT_EQ(got->host, tc.host);
  }
}

}  // namespace
}  // namespace quodra::platform::http
