// A thin Cloud Storage client over the JSON API: the URLs of buckets and
// objects (media download, metadata, media upload) with every name
// percent-encoded, and requests sent once with the bearer token. Every
// status is handed back to the caller.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/http/client.h"

namespace quodra::platform::cloud::gcs {

inline constexpr char kDefaultEndpoint[] = "https://storage.googleapis.com";

struct ClientConfig {
  std::string endpoint = kDefaultEndpoint;  // without a trailing slash
  std::string token;                        // OAuth 2.0 access token; empty: none sent
  std::chrono::milliseconds timeout = std::chrono::seconds(30);  // 0: none
};

class StorageClient {
 public:
  explicit StorageClient(ClientConfig config);
  ~StorageClient();

  // "<endpoint>/storage/v1/b/<bucket>"
  std::string BucketURL(const std::string& bucket) const;
  // "<endpoint>/storage/v1/b/<bucket>/o/<object>" (a "/" in the object name
  // as %2F), with "?<query>" when `query` is not empty.
  std::string ObjectURL(const std::string& bucket, const std::string& object, const std::string& query = "") const;
  // "<endpoint>/upload/storage/v1/b/<bucket>/o?uploadType=media&name=<object>",
  // then "&<query>" when `query` is not empty.
  std::string UploadURL(const std::string& bucket, const std::string& object, const std::string& query = "") const;

  // Sends one request with "Authorization: Bearer <token>" when a token is
  // configured. Any status is a response.
  base::Result<http::Response> Send(const base::Context& ctx, const std::string& method, const std::string& url,
                                    std::vector<std::pair<std::string, std::string>> headers = {},
                                    std::string body = {}) const;
  // The same, with the response body handed to `sink` as it arrives
  // (http::Client::Do with a sink).
  base::Result<http::Response> Send(const base::Context& ctx, const std::string& method, const std::string& url,
                                    std::vector<std::pair<std::string, std::string>> headers,
                                    const http::Client::BodySink& sink) const;

 private:
  http::Request Authorized(const std::string& method, const std::string& url,
                           std::vector<std::pair<std::string, std::string>> headers, std::string body) const;

  ClientConfig config_;
  std::unique_ptr<http::Client> http_;
};

}  // namespace quodra::platform::cloud::gcs
