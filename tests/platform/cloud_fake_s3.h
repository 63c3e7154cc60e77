// A small in-process S3 peer that, unlike the emulator, enforces If-Match
// and If-None-Match on PutObject, can lose the answer to a write it
// carried out (a 500 after storing), as a network can, and records the
// headers of the last PutObject (the emulator drops some of them).
#pragma once

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace quodra::testing::cloudsvc {

class FakeS3 {
 public:
  FakeS3() {
    server_.Put(R"(/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      const std::string key = req.matches[1].str() + "/" + req.matches[2].str();
      auto it = objects_.find(key);
      const bool exists = it != objects_.end();
      if ((req.get_header_value("If-None-Match") == "*" && exists) ||
          (req.has_header("If-Match") && (!exists || it->second.etag != req.get_header_value("If-Match")))) {
        Fail(res, 412, "PreconditionFailed");
        return;
      }
      lastPut_.clear();
      for (const auto& [name, value] : req.headers) lastPut_[Lower(name)] = value;
      Object& o = objects_[key];
      o.body = req.body;
      o.etag = "\"" + std::to_string(++writes_) + "\"";
      o.modified = std::time(nullptr);
      ++puts_;
      if (loseAnswers_ > 0) {
        --loseAnswers_;
        Fail(res, 500, "InternalError");
        return;
      }
      res.set_header("ETag", o.etag);
    });
    server_.Get(R"(/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      auto it = objects_.find(req.matches[1].str() + "/" + req.matches[2].str());
      if (it == objects_.end()) {
        Fail(res, 404, "NoSuchKey");
        return;
      }
      res.set_header("ETag", it->second.etag);
      char date[64];
      std::tm tm{};
      gmtime_r(&it->second.modified, &tm);
      std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
      res.set_header("Last-Modified", date);
      res.set_content(it->second.body, "application/json");
    });
    server_.Delete(R"(/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      objects_.erase(req.matches[1].str() + "/" + req.matches[2].str());
      res.status = 204;
    });
    // HEAD of a bucket, and of an object (httplib answers HEAD through the
    // GET handlers).
    server_.Get(R"(/([^/]+)/?)", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeS3() {
    server_.stop();
    thread_.join();
  }

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The next `n` writes are stored but answered with a 500.
  void LoseAnswers(int n) { loseAnswers_ = n; }
  int puts() const { return puts_; }
  // The headers of the last PutObject, names in lower case.
  std::map<std::string, std::string> LastPutHeaders() {
    std::lock_guard lock(mu_);
    return lastPut_;
  }

 private:
  struct Object {
    std::string body, etag;
    std::time_t modified = 0;
  };
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  static void Fail(httplib::Response& res, int status, const std::string& code) {
    res.status = status;
    res.set_content("<?xml version=\"1.0\"?><Error><Code>" + code + "</Code><Message>fake</Message></Error>",
                    "application/xml");
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, Object> objects_;
  std::map<std::string, std::string> lastPut_;
  int writes_ = 0;
  std::atomic<int> loseAnswers_{0};
  std::atomic<int> puts_{0};
};

}  // namespace quodra::testing::cloudsvc
