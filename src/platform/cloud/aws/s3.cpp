/*
 * Maps S3 object and bucket calls onto REST requests sent through Service. URL builds a path-style
 * or virtual-host address, Send wraps request building and hands ReadS3Error over for failed
 * answers, and each public call picks the method, headers and operation name. Error bodies are
 * scanned by plain text search rather than parsed as XML; bodiless answers get a code from the
 * HTTP status.
 */
#include "platform/cloud/aws/s3.h"

#include <ctime>

#include <fmt/format.h>

#include "platform/cloud/encoding.h"

namespace quodra::platform::cloud::aws {

namespace {

// The opening tag must be exactly <tag>, and the first closing tag after it ends the text: with
// Code, "<Error><Code>NoSuchKey</Code>" gives NoSuchKey. A missing tag gives an empty string.
std::string Between(const std::string& xml, const std::string& tag) {
  auto open = xml.find("<" + tag + ">");
  if (open == std::string::npos) return "";
  open += tag.size() + 2;
  auto close = xml.find("</" + tag + ">", open);
  return close == std::string::npos ? "" : xml.substr(open, close - open);
}

Service::ErrorInfo ReadS3Error(const http::Response& r) {
  Service::ErrorInfo info{Between(r.body, "Code"), Between(r.body, "Message")};
  // HEAD answers have no body, so a known status supplies the code; other statuses leave it empty.
  if (info.code.empty()) {
    switch (r.status) {
      case 404: info.code = "NotFound"; break;
      case 403: info.code = "Forbidden"; break;
      case 412: info.code = "PreconditionFailed"; break;
      case 304: info.code = "NotModified"; break;
      default: break;
    }
  }
  return info;
}

std::string Regional(const std::string& region) { return fmt::format("https://s3.{}.amazonaws.com", region); }

}  // namespace

S3Client::S3Client(const ClientConfig& config) : service_(config, "s3", "AWS_ENDPOINT_URL_S3", Regional) {}

std::string S3Client::URL(const std::string& bucket, const std::string& key) const {
  const std::string& base = service_.endpoint();
  std::string path = key.empty() ? "" : "/" + URIEncode(key, true);
  if (service_.config().forcePathStyle) return base + "/" + URIEncode(bucket, false) + path;
  // The bucket goes in front of the endpoint's host name.
  auto scheme = base.find("://");
  // Without a scheme the bucket goes in front of the whole endpoint.
  std::size_t hostAt = scheme == std::string::npos ? 0 : scheme + 3;
  return base.substr(0, hostAt) + bucket + "." + base.substr(hostAt) + (path.empty() ? "/" : path);
}

base::Result<http::Response> S3Client::Send(const base::Context& ctx, const std::string& method,
                                            const std::string& bucket, const std::string& key,
                                            const std::string& operation,
                                            std::vector<std::pair<std::string, std::string>> headers, std::string body,
                                            int* attempts) {
  http::Request request{method, URL(bucket, key), std::move(headers), std::move(body)};
  auto reply = service_.Send(ctx, std::move(request), operation, ReadS3Error, attempts);
  if (!reply.ok()) return reply.error();
  return std::move(reply->response);
}

base::Result<S3Object> S3Client::GetObject(const base::Context& ctx, const std::string& bucket,
                                           const std::string& key) {
  auto got = Send(ctx, "GET", bucket, key, "GetObject");
  if (!got.ok()) return got.error();
  S3Object object;
  object.etag = got->Header("etag");
  object.lastModified = ParseHTTPDate(got->Header("last-modified"));
  object.body = std::move(got->body);
  return object;
}

base::Result<PutObjectOutput> S3Client::PutObject(const base::Context& ctx, const PutObjectInput& in,
                                                  int* attempts) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!in.contentType.empty()) headers.emplace_back("Content-Type", in.contentType);
  // Each metadata entry becomes its own x-amz-meta- header; empty fields send no header.
  for (const auto& [name, value] : in.metadata) headers.emplace_back("x-amz-meta-" + name, value);
  if (!in.serverSideEncryption.empty()) {
    headers.emplace_back("x-amz-server-side-encryption", in.serverSideEncryption);
  }
  if (!in.kmsKeyID.empty()) headers.emplace_back("x-amz-server-side-encryption-aws-kms-key-id", in.kmsKeyID);
  if (!in.acl.empty()) headers.emplace_back("x-amz-acl", in.acl);
  if (!in.storageClass.empty()) headers.emplace_back("x-amz-storage-class", in.storageClass);
  if (!in.ifMatch.empty()) headers.emplace_back("If-Match", in.ifMatch);
  if (!in.ifNoneMatch.empty()) headers.emplace_back("If-None-Match", in.ifNoneMatch);
  int tries = 1;
  auto put = Send(ctx, "PUT", in.bucket, in.key, "PutObject", std::move(headers), in.body, &tries);
  // Set before the error check so a refused conditional write still reports how many attempts were
  // made.
  if (attempts != nullptr) *attempts = tries;
  if (!put.ok()) return put.error();
  return PutObjectOutput{put->Header("etag"), tries};
}

base::Error S3Client::HeadObject(const base::Context& ctx, const std::string& bucket, const std::string& key) {
  // Only the error matters; for a missing object it carries the status-derived code NotFound.
  return Send(ctx, "HEAD", bucket, key, "HeadObject").error();
}

base::Error S3Client::DeleteObject(const base::Context& ctx, const std::string& bucket, const std::string& key) {
  return Send(ctx, "DELETE", bucket, key, "DeleteObject").error();
}

base::Error S3Client::HeadBucket(const base::Context& ctx, const std::string& bucket) {
  return Send(ctx, "HEAD", bucket, "", "HeadBucket").error();
}

}  // namespace quodra::platform::cloud::aws
