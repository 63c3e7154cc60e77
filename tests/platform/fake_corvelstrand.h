// A small in-process stand-in for the hosted state service, answering the
// requests the backend sends the way the service's contract has them: a
// health probe, and per environment (and business id) a state-file
// resource read with GET inside the response envelope, written with PUT
// and removed with DELETE, each with the bearer key. Tests can make the
// next answer of a method anything, and read what was sent.
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quodra::testing::cloudsvc {

class FakeCorvelStrand {
 public:
  struct Seen {
    std::string method, target;
    httplib::Headers headers;
  };

  explicit FakeCorvelStrand(std::string key = "cs-test-key") : key_(std::move(key)) {
    server_.Get("/health", [this](const httplib::Request& req, httplib::Response& res) {
      if (Injected(req, res)) return;
      res.set_content(R"({"status":"ok"})", "application/json");
    });
    const char* resource = R"(/api/v1/environments/([^/]+)/state-file)";
    server_.Get(resource, [this](const httplib::Request& req, httplib::Response& res) {
      if (!Admit(req, res)) return;
      std::lock_guard lock(mu_);
      auto it = states_.find(Key(req));
      if (it == states_.end()) return Fail(res, 404, "NOT_FOUND", "state file not found");
      res.set_content(R"({"success":true,"data":)" + it->second +
                          R"(,"meta":{"request_id":"r1","timestamp":"2026-01-01T00:00:00Z","version":"1"}})",
                      "application/json");
    });
    server_.Put(resource, [this](const httplib::Request& req, httplib::Response& res) {
      if (!Admit(req, res)) return;
      std::lock_guard lock(mu_);
      const bool created = !states_.contains(Key(req));
      states_[Key(req)] = req.body;
      res.status = created ? 201 : 200;
      res.set_content(R"({"success":true})", "application/json");
    });
    server_.Delete(resource, [this](const httplib::Request& req, httplib::Response& res) {
      if (!Admit(req, res)) return;
      std::lock_guard lock(mu_);
      if (states_.erase(Key(req)) == 0) return Fail(res, 404, "NOT_FOUND", "state file not found");
      res.set_content(R"({"success":true})", "application/json");
    });
    // Recorded before the answer is sent (a logger runs after the client
    // already has its answer, so a test could look too soon).
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.target, req.headers});
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Answers go out at once, as a real service's do: with Nagle's rule an
    // answer's body waits behind its headers for the client's delayed
    // acknowledgement on a kept-alive connection (about 40 ms a request).
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeCorvelStrand() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& key() const { return key_; }
  // The next request of `method` ("GET /health" is "HEALTH") gets `status`
  // with `body` instead.
  void AnswerNext(const std::string& method, int status, std::string body) {
    std::lock_guard lock(mu_);
    injected_[method] = {status, std::move(body)};
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The stored document of an environment ("<env>" or "<env>?<business id>").
  std::string Stored(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = states_.find(key);
    return it == states_.end() ? "" : it->second;
  }

 private:
  static std::string Key(const httplib::Request& req) {
    std::string key = req.matches[1].str();
    if (req.has_param("business_id")) key += "?" + req.get_param_value("business_id");
    return key;
  }

  static void Fail(httplib::Response& res, int status, const std::string& code, const std::string& message) {
    res.status = status;
    res.set_content(R"({"success":false,"error":{"code":")" + code + R"(","message":")" + message + R"("}})",
                    "application/json");
  }

  bool Injected(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    auto it = injected_.find(req.path == "/health" ? "HEALTH" : req.method);
    if (it == injected_.end()) return false;
    res.status = it->second.first;
    res.set_content(it->second.second, "application/json");
    injected_.erase(it);
    return true;
  }

  bool Admit(const httplib::Request& req, httplib::Response& res) {
    if (Injected(req, res)) return false;
    if (req.get_header_value("Authorization") != "Bearer " + key_) {
      Fail(res, 401, "UNAUTHORIZED", "invalid API key");
      return false;
    }
    return true;
  }

  std::string key_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::string> states_;
  std::map<std::string, std::pair<int, std::string>> injected_;
  std::vector<Seen> seen_;
};

}  // namespace quodra::testing::cloudsvc
