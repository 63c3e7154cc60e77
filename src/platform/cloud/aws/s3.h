// A thin S3 REST client: only the object and bucket calls the state
// backends use. Requests are signed (unless anonymous) and retried as
// service.h says.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/time.h"
#include "platform/cloud/aws/service.h"

namespace quodra::platform::cloud::aws {

struct S3Object {
  std::string body;
  std::string etag;  // as the service sent it, quotes included
  std::optional<base::Time> lastModified;
};

struct PutObjectInput {
  std::string bucket;
  std::string key;
  std::string body;
  std::string contentType;
  std::map<std::string, std::string> metadata;  // sent as x-amz-meta-<name>
  std::string serverSideEncryption;             // "AES256", "aws:kms" or empty
  std::string kmsKeyID;
  std::string acl;
  std::string storageClass;
  std::string ifMatch;      // stored only when the object's ETag is this one
  std::string ifNoneMatch;  // "*": stored only when no object exists
};

struct PutObjectOutput {
  std::string etag;
  int attempts = 1;
};

class S3Client {
 public:
  explicit S3Client(const ClientConfig& config);

  // Errors carry the service's code: NoSuchKey, NoSuchBucket, and for HEAD
  // answers (which have no body) NotFound, Forbidden.
  base::Result<S3Object> GetObject(const base::Context& ctx, const std::string& bucket, const std::string& key);
  // A refused condition: code PreconditionFailed; `attempts` (when given)
  // tells whether an earlier attempt may have stored the object.
  base::Result<PutObjectOutput> PutObject(const base::Context& ctx, const PutObjectInput& input,
                                          int* attempts = nullptr);
  base::Error HeadObject(const base::Context& ctx, const std::string& bucket, const std::string& key);
  base::Error DeleteObject(const base::Context& ctx, const std::string& bucket, const std::string& key);
  base::Error HeadBucket(const base::Context& ctx, const std::string& bucket);

  // Any other call on a bucket or object (an empty key names the bucket):
  // signed and retried like the rest; a status of 300 or more is an error.
  base::Result<http::Response> Send(const base::Context& ctx, const std::string& method, const std::string& bucket,
                                    const std::string& key, const std::string& operation,
                                    std::vector<std::pair<std::string, std::string>> headers = {},
                                    std::string body = {}, int* attempts = nullptr);

  const std::string& endpoint() const { return service_.endpoint(); }
  // The URL of an object (or, with an empty key, of the bucket).
  std::string URL(const std::string& bucket, const std::string& key) const;

 private:
  Service service_;
};

}  // namespace quodra::platform::cloud::aws
