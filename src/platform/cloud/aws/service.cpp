/*
 * Resolves an AWS client's endpoint and credentials once, at construction, and sends signed
 * requests through a retry loop. The endpoint comes from the configuration, else the service's
 * environment variable, else the regional callback. Credentials come from the configuration, else
 * the AWS_* variables; if neither gives a key pair, an error is stored rather than thrown. Send
 * returns that stored error first. Otherwise each attempt waits a jittered back-off, drops the
 * previous attempt's signing headers, re-signs with the current time and issues the request on the
 * shared HTTP client.
 */
#include "platform/cloud/aws/service.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <random>

#include <fmt/format.h>

namespace quodra::platform::cloud::aws {

namespace {

// An unset variable yields the empty string, so the callers' emptiness checks treat it as not
// configured.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::chrono::milliseconds Backoff(int attempt) {
  // Full jitter over an exponentially growing window: 50ms, 100ms, 200ms ...
  // capped at 5s.
  auto window = std::min<std::int64_t>(5000, std::int64_t{50} << std::min(attempt - 1, 10));
  // One generator per thread, seeded once, so concurrent senders draw delays without sharing state
  // or taking a lock.
  static thread_local std::mt19937_64 rng(std::random_device{}());
  // The delay is uniform between half the window and the whole window. For example, attempt 2 has
  // a 100 ms window and waits 50 to 100 ms. From attempt 8 on, the window is capped at 5000 ms, so
  // the wait is 2.5 to 5 s.
  return std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(window / 2, window)(rng));
}

}  // namespace

bool IsThrottling(const std::string& code) {
  static const char* const kCodes[] = {"Throttling",
                                       "ThrottlingException",
                                       "ThrottledException",
                                       "RequestThrottledException",
                                       "TooManyRequestsException",
                                       "ProvisionedThroughputExceededException",
                                       "TransactionInProgressException",
                                       "RequestLimitExceeded",
                                       "BandwidthLimitExceeded",
                                       "LimitExceededException",
                                       "RequestThrottled",
                                       "SlowDown",
                                       "PriorRequestNotComplete",
                                       "EC2ThrottledException"};
  // The match is exact and case-sensitive, so "throttling" or an empty code is not a throttling
  // code.
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

Service::Service(const ClientConfig& config, const std::string& service, const char* envEndpoint,
                 const std::function<std::string(const std::string& region)>& regional)
    : config_(config), service_(service) {
  // This keeps the retry loop in Send running at least once.
  if (config_.maxAttempts <= 0) config_.maxAttempts = 3;
  endpoint_ = config_.endpoint;
  if (endpoint_.empty()) endpoint_ = Env(envEndpoint);
  // The regional callback is consulted only when both the configured endpoint and the environment
  // variable are empty.
  if (endpoint_.empty()) endpoint_ = regional(config_.region);
  while (endpoint_.ends_with("/")) endpoint_.pop_back();
  if (!config_.anonymous) {
    // Configured credentials that are present but anonymous fall through to the environment
    // variables.
    if (config_.credentials && !config_.credentials->Anonymous()) {
      credentials_ = *config_.credentials;
    } else {
      credentials_ = Credentials(Env("AWS_ACCESS_KEY_ID"), Env("AWS_SECRET_ACCESS_KEY"), Env("AWS_SESSION_TOKEN"));
      if (credentials_.Anonymous()) {
        // The client is still built; every Send returns this error before any network traffic.
        credentialsError_ = base::Error::New(
            "failed to retrieve AWS credentials: no static keys are configured and AWS_ACCESS_KEY_ID and "
            "AWS_SECRET_ACCESS_KEY are not set");
      }
    }
  }
  // The client keeps its own copy; the configuration's is dropped.
  config_.credentials.reset();
  http_ = std::make_unique<http::Client>(http::ClientOptions{config_.timeout});
}

base::Result<Service::Reply> Service::Send(const base::Context& ctx, http::Request request,
                                           const std::string& operation, const ErrorReader& readError,
                                           int* attempts) const {
  // A stored credentials error is returned on every call, before anything is sent.
  if (credentialsError_) return credentialsError_;
  base::Error last;
  // Each attempt is signed afresh: the signing headers of the one before go.
  const std::size_t unsignedHeaders = request.headers.size();
  for (int attempt = 1; attempt <= config_.maxAttempts; ++attempt) {
    if (attempts != nullptr) *attempts = attempt;
    // Attempt 2 waits Backoff(1), a 50 ms window. If WaitFor reports that the context ended, the
    // call returns the context's error instead of retrying.
    if (attempt > 1 && ctx.WaitFor(Backoff(attempt - 1))) return ctx.Err();
    request.headers.resize(unsignedHeaders);
    SignRequest(request, credentials_,
                SigningScope{config_.region, service_, static_cast<std::int64_t>(std::time(nullptr))});
    auto got = http_->Do(ctx, request);
    if (!got.ok()) {
      // Only transport failures are retried; any other error is returned as it is.
      if (!base::Is(got.error(), http::kCodeTransport)) return got.error();  // the context ended
      last = got.error();
      continue;
    }
    if (got->status < 300) return Reply{std::move(got).value(), attempt};
    ErrorInfo info = readError(*got);
    // A reply with no readable code gets a status-based one, so a bare 503 becomes "Status503".
    if (info.code.empty()) info.code = fmt::format("Status{}", got->status);
    last = base::Error::Coded(info.code,
                              fmt::format("operation error {}: {}, StatusCode: {}", service_, operation, got->status),
                              info.message.empty() ? info.code : info.code + ": " + info.message);
    // A 4xx answer other than 429 returns at once unless its code is a throttling code; for
    // example, a 404 NoSuchKey is never retried.
    if (got->status < 500 && got->status != 429 && !IsThrottling(info.code)) return last;
  }
  // With a single attempt configured, the plain service error is returned without the "exceeded
  // maximum" wrapper.
  if (config_.maxAttempts == 1) return last;
  return base::Error::Wrapf(last, "operation error {}: {}: exceeded maximum number of attempts, {}", service_,
                            operation, config_.maxAttempts);
}

}  // namespace quodra::platform::cloud::aws
