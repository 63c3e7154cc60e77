/*
 * Builds Cloud Storage JSON API URLs for buckets, objects and media uploads, and sends requests
 * through the one http::Client the client owns. The constructor trims the endpoint before any URL
 * is built, and both Send overloads go through Authorized, so every request gets the same bearer
 * header. Names are percent-encoded with keepSlash false, so a "/" inside a bucket or object name
 * never splits the path.
 */
#include "platform/cloud/gcs/storage.h"

#include <algorithm>

#include "platform/cloud/encoding.h"

namespace quodra::platform::cloud::gcs {

StorageClient::StorageClient(ClientConfig config)
    : config_(std::move(config)), http_(std::make_unique<http::Client>(http::ClientOptions{config_.timeout})) {
  while (config_.endpoint.ends_with("/")) config_.endpoint.pop_back();
}

// Overwrites each character of the token with '\0' when the client is destroyed; the string keeps
// its length, only the contents change.
StorageClient::~StorageClient() { std::fill(config_.token.begin(), config_.token.end(), '\0'); }

std::string StorageClient::BucketURL(const std::string& bucket) const {
  return config_.endpoint + "/storage/v1/b/" + URIEncode(bucket, false);
}

std::string StorageClient::ObjectURL(const std::string& bucket, const std::string& object,
                                     const std::string& query) const {
  // An object "a/b.txt" becomes "a%2Fb.txt", so the whole name stays one path segment after "/o/".
  return BucketURL(bucket) + "/o/" + URIEncode(object, false) + (query.empty() ? "" : "?" + query);
}

std::string StorageClient::UploadURL(const std::string& bucket, const std::string& object,
                                     const std::string& query) const {
  // Here the object name is a query parameter, so any extra query is joined with "&" rather than
  // "?".
  return config_.endpoint + "/upload/storage/v1/b/" + URIEncode(bucket, false) +
         "/o?uploadType=media&name=" + URIEncode(object, false) + (query.empty() ? "" : "&" + query);
}

http::Request StorageClient::Authorized(const std::string& method, const std::string& url,
                                        std::vector<std::pair<std::string, std::string>> headers,
                                        std::string body) const {
  http::Request request{method, url, std::move(headers), std::move(body)};
  // Added after the caller's headers; with an empty token no Authorization header is sent at all.
  if (!config_.token.empty()) request.headers.emplace_back("Authorization", "Bearer " + config_.token);
  return request;
}

base::Result<http::Response> StorageClient::Send(const base::Context& ctx, const std::string& method,
                                                 const std::string& url,
                                                 std::vector<std::pair<std::string, std::string>> headers,
                                                 std::string body) const {
  return http_->Do(ctx, Authorized(method, url, std::move(headers), std::move(body)));
}

base::Result<http::Response> StorageClient::Send(const base::Context& ctx, const std::string& method,
                                                 const std::string& url,
                                                 std::vector<std::pair<std::string, std::string>> headers,
                                                 const http::Client::BodySink& sink) const {
  // This overload sends no body; the response body goes to `sink` instead of into the response.
  return http_->Do(ctx, Authorized(method, url, std::move(headers), {}), sink);
}

}  // namespace quodra::platform::cloud::gcs
