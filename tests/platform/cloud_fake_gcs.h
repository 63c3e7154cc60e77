// A small in-process Cloud Storage peer for the calls the backend makes,
// following the JSON API: bucket metadata, media download (alt=media, with
// x-goog-generation; gzip bodies served as stored to a client that accepts
// gzip, else decompressed), object metadata, media upload with the
// ifGenerationMatch precondition, deletion with it, bearer-token checks,
// customer-supplied keys, and error documents. It counts uploads labelled
// "Content-Encoding: gzip" whose body was not gzip.
#pragma once

#include <httplib.h>

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "platform/cloud/encoding.h"

namespace quodra::testing::cloudsvc {

class FakeGCS {
 public:
  struct Seen {
    std::string method, target;
    httplib::Headers headers;
  };

  explicit FakeGCS(std::string token = "gcs-test-token") : token_(std::move(token)) {
    server_.Get(R"(/storage/v1/b/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (!Admit(req, res)) return;
      std::lock_guard lock(mu_);
      if (!buckets_.contains(req.matches[1].str())) return Fail(res, 404, "The specified bucket does not exist.");
      res.set_content(R"({"kind":"storage#bucket","name":")" + req.matches[1].str() + "\"}", "application/json");
    });
    server_.Get(R"(/storage/v1/b/([^/]+)/o/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (!Admit(req, res)) return;
      std::lock_guard lock(mu_);
      auto it = objects_.find(req.matches[1].str() + "/" + req.matches[2].str());
      if (it == objects_.end()) return Fail(res, 404, "No such object: " + req.matches[2].str());
      const Object& o = it->second;
      res.set_header("x-goog-generation", std::to_string(o.generation));
      res.set_header("x-goog-updated", base::FormatRFC3339(base::Time::FromUnix(o.updated)));
      if (req.get_param_value("alt") != "media") {
        res.set_content(R"({"kind":"storage#object","generation":")" + std::to_string(o.generation) + "\"}",
                        "application/json");
        return;
      }
      if (!o.keySHA256.empty() && req.get_header_value("x-goog-encryption-key-sha256") != o.keySHA256) {
        return Fail(res, 400, "The target object is encrypted by a customer-supplied encryption key.");
      }
      if (o.gzipped && req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(*platform::cloud::Gzip(o.body), "application/octet-stream");
      } else {
        res.set_content(o.body, "application/octet-stream");
      }
    });
    server_.Post(R"(/upload/storage/v1/b/([^/]+)/o)", [this](const httplib::Request& req, httplib::Response& res) {
      if (!Admit(req, res)) return;
      std::lock_guard lock(mu_);
      const std::string key = req.matches[1].str() + "/" + req.get_param_value("name");
      auto it = objects_.find(key);
      if (req.has_param("ifGenerationMatch") &&
          std::to_string(it == objects_.end() ? 0 : it->second.generation) != req.get_param_value("ifGenerationMatch")) {
        return Fail(res, 412, "At least one of the pre-conditions you specified did not hold.");
      }
      Object o;
      o.gzipped = req.get_header_value("Content-Encoding") == "gzip";
      o.body = req.body;
      if (o.gzipped) {
        // The server library inflates a labelled body itself, or hands it over.
        ++gzipArrived_;
        if (platform::cloud::LooksGzipped(o.body)) o.body = *platform::cloud::Gunzip(o.body);
      }
      o.generation = ++generations_;
      o.updated = std::time(nullptr);
      o.keySHA256 = req.get_header_value("x-goog-encryption-key-sha256");
      for (const auto& [name, value] : req.headers) {
        if (name.rfind("x-goog-meta-", 0) == 0 || name.rfind("X-Goog-Meta-", 0) == 0) o.metadata[name.substr(12)] = value;
      }
      objects_[key] = o;
      res.set_content(R"({"kind":"storage#object","generation":")" + std::to_string(o.generation) + "\"}",
                      "application/json");
    });
    server_.Delete(R"(/storage/v1/b/([^/]+)/o/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (!Admit(req, res)) return;
      std::lock_guard lock(mu_);
      auto it = objects_.find(req.matches[1].str() + "/" + req.matches[2].str());
      if (it == objects_.end()) return Fail(res, 404, "No such object: " + req.matches[2].str());
      if (req.has_param("ifGenerationMatch") &&
          std::to_string(it->second.generation) != req.get_param_value("ifGenerationMatch")) {
        return Fail(res, 412, "At least one of the pre-conditions you specified did not hold.");
      }
      objects_.erase(it);
      res.status = 204;
    });
    // Recorded before the body is read and the answer sent (a logger runs
    // after the client already has its answer, so a test could look too soon).
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.target, req.headers});
      if (req.path.rfind("/upload/", 0) == 0 && req.get_header_value("Content-Encoding") == "gzip") ++gzipLabelled_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Answers go out at once, as a real service's do: with Nagle's rule an
    // answer's body waits behind its headers for the client's delayed
    // acknowledgement on a kept-alive connection (about 40 ms a request).
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeGCS() {
    server_.stop();
    thread_.join();
  }

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& token() const { return token_; }
  void AddBucket(const std::string& name) {
    std::lock_guard lock(mu_);
    buckets_.insert(name);
  }
  // The next request of `method` gets `status` with `body` instead.
  void AnswerNext(const std::string& method, int status, std::string body) {
    std::lock_guard lock(mu_);
    injected_[method] = {status, std::move(body)};
  }
  // The object's stored (plain) body and metadata, when it exists.
  std::optional<std::pair<std::string, std::map<std::string, std::string>>> Stored(const std::string& bucket,
                                                                                    const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = objects_.find(bucket + "/" + name);
    if (it == objects_.end()) return std::nullopt;
    return std::make_pair(it->second.body, it->second.metadata);
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Uploads labelled gzip whose body was not gzip (the server library
  // refuses them before a handler sees them).
  int NonGzipUnderGzipLabel() {
    std::lock_guard lock(mu_);
    return gzipLabelled_ - gzipArrived_;
  }
  int GzipLabelled() {
    std::lock_guard lock(mu_);
    return gzipLabelled_;
  }

 private:
  struct Object {
    std::string body;
    bool gzipped = false;
    long generation = 0;
    std::time_t updated = 0;
    std::string keySHA256;
    std::map<std::string, std::string> metadata;
  };

  static void Fail(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(R"({"error":{"code":)" + std::to_string(status) + R"(,"message":")" + message +
                        R"(","errors":[{"domain":"global","reason":"fake","message":")" + message + R"("}]}})",
                    "application/json");
  }

  // Checks the token and serves an injected answer; false when answered.
  bool Admit(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (auto it = injected_.find(req.method); it != injected_.end()) {
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
      injected_.erase(it);
      return false;
    }
    if (req.get_header_value("Authorization") != "Bearer " + token_) {
      Fail(res, 401, "Invalid Credentials");
      return false;
    }
    return true;
  }

  std::string token_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::set<std::string> buckets_;
  std::map<std::string, Object> objects_;
  std::map<std::string, std::pair<int, std::string>> injected_;
  std::vector<Seen> seen_;
  long generations_ = 0;
  int gzipLabelled_ = 0, gzipArrived_ = 0;
};

}  // namespace quodra::testing::cloudsvc
