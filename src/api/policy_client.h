// The client of the hosted policy service: one POST per check, asking
// whether an operation on a resource is allowed.
//
// The client fails closed: a check that does not end in a decoded answer of
// the service (no endpoint, an unusable endpoint, no connection, a time-out,
// an error status, a redirect, an unreadable reply) is an error, and callers
// treat an error as a denial. Only the explicit fail-open setting
// (QUODRA_POLICY_FAIL_OPEN=true) turns network failures and 5xx answers into
// "allowed" with a warning; a 4xx answer is the service refusing the key or
// the request, which no outage explains, so it stays an error.
//
// Without an API key enforcement is switched off: every check is allowed and
// nothing is sent.
//
// The key is sent only over https, or over plain http to the loopback
// interface; redirects are never followed, so it reaches no other address.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/value.h"

namespace quodra::platform::http {
class Client;
}

namespace quodra::api {

inline constexpr char kEnvAPIEndpoint[] = "QUODRA_API_ENDPOINT";
inline constexpr char kEnvAPIKey[] = "QUODRA_API_KEY";
inline constexpr char kEnvPolicyFailOpen[] = "QUODRA_POLICY_FAIL_OPEN";

// The path appended to the endpoint, as it stands (a trailing slash on the
// endpoint gives a double slash).
inline constexpr char kPolicyCheckPath[] = "/api/v1/policy/check";

// The reason of the answer given without a key.
inline constexpr char kNoKeyReason[] = "No API key configured - policy enforcement disabled";

// Sent as compact JSON with the keys in this order.
struct PolicyCheckRequest {
  std::string Operation;    // operation
  std::string Resource;     // resource, "type.name"
  base::Value::Map Config;  // config
  std::string Environment;  // environment
  std::string User;         // user
};

// The service's answer. Keys the reply lacks keep these empty values, so a
// reply without "allowed" means not allowed.
struct PolicyCheckResponse {
  bool Allowed = false;
  std::vector<std::string> Violations;
  std::vector<std::string> Warnings;
  std::string Reason;
  std::string PolicyID;
  std::string Remediation;
};

struct PolicyClientOptions {
  std::string endpoint;  // empty: not configured
  std::string apiKey;    // empty: enforcement disabled
  bool failOpen = false;
  std::chrono::milliseconds timeout = std::chrono::seconds(10);  // per request
};

class PolicyClient {
 public:
  explicit PolicyClient(PolicyClientOptions options);
  ~PolicyClient();
  PolicyClient(const PolicyClient&) = delete;
  PolicyClient& operator=(const PolicyClient&) = delete;

  // One check. Without a key: allowed with kNoKeyReason, nothing sent.
  // Otherwise the answer of the service, or an error (see the top of this
  // file); with fail-open, a network failure or a 5xx status is an allowed
  // answer carrying the warning "Policy check failed (network error): ..."
  // or "Policy check failed (API error N)".
  base::Result<PolicyCheckResponse> CheckPolicy(const base::Context& ctx,
                                                const PolicyCheckRequest& request);

  struct Status {
    std::string status;    // "Enabled" or "Disabled"
    std::string endpoint;  // the configured endpoint, "" when not set
    bool enabled = false;  // a key is configured
    bool failOpen = false;
  };
  Status GetStatus() const;

  bool HasKey() const { return !options_.apiKey.empty(); }

 private:
  PolicyClientOptions options_;
  std::unique_ptr<platform::http::Client> http_;
};

// A client configured from QUODRA_API_ENDPOINT, QUODRA_API_KEY and
// QUODRA_POLICY_FAIL_OPEN (fail-open only for the exact value "true"), with
// the 10-second time-out per request. There is no default endpoint.
std::unique_ptr<PolicyClient> NewPolicyClient();

// The request's compact JSON text, keys in declaration order.
std::string EncodePolicyCheckRequest(const PolicyCheckRequest& request);

// Decodes one reply body; unknown keys are ignored, missing ones keep their
// empty values, a key of the wrong kind or a body that is not one JSON object
// is an error.
base::Result<PolicyCheckResponse> DecodePolicyCheckResponse(std::string_view body);

}  // namespace quodra::api
