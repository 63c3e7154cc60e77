// What the S3 and DynamoDB clients share: their settings, the credentials
// and endpoint they resolve once when made, and the sending of a signed
// request with retries.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "platform/cloud/aws/sigv4.h"
#include "platform/http/client.h"

namespace quodra::platform::cloud::aws {

struct ClientConfig {
  std::string region = "us-east-1";
  // The URL every request goes to, for every region. Empty: the service's
  // AWS_ENDPOINT_URL_<SERVICE> variable, else the regional AWS endpoint.
  std::string endpoint;
  // S3 only: the bucket in the path instead of the host name.
  bool forcePathStyle = false;
  // Attempts per request, the first included; 3 when 0 or less.
  int maxAttempts = 3;
  // Unsigned requests.
  bool anonymous = false;
  // Static keys; without them the AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY
  // and AWS_SESSION_TOKEN variables, read when the client is made.
  std::optional<Credentials> credentials;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

// A failed request that the service answered has the service's error code
// (NoSuchKey, PreconditionFailed, ConditionalCheckFailedException, ...) as
// its code, so base::Is(err, "NoSuchKey") finds it through any wrapping.
// Its text names the operation, the status and the service's message;
// never a key, a token or a signature.

// Sends one kind of request of one service, signed, retried on throttling,
// 5xx answers and transport failures with exponential back-off and jitter.
class Service {
 public:
  // `service` is the signing name ("s3", "dynamodb"); `envEndpoint` the
  // variable naming its endpoint; `regional` the AWS endpoint for a region.
  Service(const ClientConfig& config, const std::string& service, const char* envEndpoint,
          const std::function<std::string(const std::string& region)>& regional);

  // The endpoint in use, without a trailing slash.
  const std::string& endpoint() const { return endpoint_; }
  const ClientConfig& config() const { return config_; }

  // What the service's error answer says, for the retry decision and the
  // error value.
  struct ErrorInfo {
    std::string code;
    std::string message;
  };
  using ErrorReader = std::function<ErrorInfo(const http::Response&)>;

  struct Reply {
    http::Response response;
    int attempts = 1;  // more than 1: an earlier attempt may have been carried out
  };

  // Sends `request` (unsigned) until an answer that is not to be retried, or
  // the attempts run out. A status of 300 or more becomes an error built
  // from `readError` (the reply's attempts are then in `attempts`); the
  // context's end stops the retries. The request is taken whole so that its
  // body is never copied, however many attempts it takes.
  base::Result<Reply> Send(const base::Context& ctx, http::Request request, const std::string& operation,
                           const ErrorReader& readError, int* attempts = nullptr) const;

 private:
  ClientConfig config_;
  std::string service_;
  std::string endpoint_;
  Credentials credentials_;
  base::Error credentialsError_;
  std::unique_ptr<http::Client> http_;
};

// True for the error codes AWS services use for throttling.
bool IsThrottling(const std::string& code);

}  // namespace quodra::platform::cloud::aws
