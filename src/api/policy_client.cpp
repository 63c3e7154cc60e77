/*
 * Sends one policy check: CheckPolicy gates on the key and the endpoint, vets the URL with
 * CheckKeyDestination, posts the request as JSON with a bearer key, and maps the transport result
 * and HTTP status to an answer, a fail-open warning or an error. Any status below 300 has its body
 * decoded by DecodePolicyCheckResponse. The options are fixed at construction and only read
 * afterwards, and NewPolicyClient fills them from the environment.
 */
#include "api/policy_client.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "platform/http/client.h"

namespace quodra::api {

namespace {

// An unset variable and one set to empty text both give "", so either way the endpoint or the key
// counts as unconfigured.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

bool IsLoopbackHost(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

// Refuses, before any connection, a URL the key must not be sent to: one
// that is not https, unless it is plain http to the loopback interface. The
// URL is read by the same parser that sends the request.
base::Error CheckKeyDestination(const std::string& url) {
  auto parts = platform::http::ParseURL(url);
  if (!parts.ok()) {
    return base::Error::Wrapf(parts.error(), "invalid policy service address in {}", kEnvAPIEndpoint);
  }
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http") {
    if (IsLoopbackHost(parts->host)) return {};
    return base::Error::Format(
        "refusing to send the API key over plain http to {}: use an https:// address in {}",
        parts->host, kEnvAPIEndpoint);
  }
  return base::Error::Format("the policy service address in {} must be an https:// address",
                             kEnvAPIEndpoint);
}

std::string NetworkWarning(const base::Error& err) {
  return fmt::format("Policy check failed (network error): {}", err.message());
}

std::string StatusWarning(long status) { return fmt::format("Policy check failed (API error {})", status); }

PolicyCheckResponse AllowedWithWarning(std::string warning) {
  PolicyCheckResponse r;
  r.Allowed = true;
  r.Warnings.push_back(std::move(warning));
  return r;
}

// A JSON null leaves `out` as it was. Any kind other than a string makes the decode fail.
void ReadOptionalString(base::JsonReader& r, std::string& out) {
  if (r.TryNull()) return;
  r.ReadString(out);
}

void ReadOptionalStrings(base::JsonReader& r, std::vector<std::string>& out) {
  if (r.TryNull()) return;
  // The list is cleared only when an array is present. A repeated key therefore replaces the
  // earlier list, a null keeps it, and a null element becomes an empty string.
  out.clear();
  r.BeginArray();
  while (r.NextElement()) ReadOptionalString(r, out.emplace_back());
}

}  // namespace

std::string EncodePolicyCheckRequest(const PolicyCheckRequest& request) {
  // ordered_json keeps insertion order, so the keys go out in the order written here.
  nlohmann::ordered_json j;
  j["operation"] = request.Operation;
  j["resource"] = request.Resource;
  j["config"] = base::ToJSON(base::Value(request.Config));
  j["environment"] = request.Environment;
  j["user"] = request.User;
  return base::WriteJSON(j);
}

base::Result<PolicyCheckResponse> DecodePolicyCheckResponse(std::string_view body) {
  PolicyCheckResponse out;
  // One JSON object; what follows it is not read, as a streaming decoder
  // would leave it.
  base::Error err = base::JsonReader::Read(body, [&out](base::JsonReader& r) {
    // This check comes before BeginObject, so an array, string or number body fails with this
    // message.
    if (r.Peek() != '{') r.Fail("expected a JSON object");
    r.BeginObject();
    std::string_view key;
    while (r.NextMember(key)) {
      if (key == "allowed") {
        if (!r.TryNull()) out.Allowed = r.ReadBool();
      } else if (key == "violations") {
        ReadOptionalStrings(r, out.Violations);
      } else if (key == "warnings") {
        ReadOptionalStrings(r, out.Warnings);
      } else if (key == "reason") {
        ReadOptionalString(r, out.Reason);
      } else if (key == "policy_id") {
        ReadOptionalString(r, out.PolicyID);
      } else if (key == "remediation") {
        ReadOptionalString(r, out.Remediation);
      } else {
        r.Skip();
      }
    }
  });
  if (err) return base::Error::Wrap(err, "failed to decode policy check response");
  return out;
}

PolicyClient::PolicyClient(PolicyClientOptions options)
    : options_(std::move(options)),
      // Redirects are never followed by this client: a 3xx comes back as
      // the answer, so the key is sent to no other address.
      http_(std::make_unique<platform::http::Client>(platform::http::ClientOptions{options_.timeout})) {}

PolicyClient::~PolicyClient() = default;

base::Result<PolicyCheckResponse> PolicyClient::CheckPolicy(const base::Context& ctx,
                                                            const PolicyCheckRequest& request) {
  // The key is tested before the endpoint, so with no key no endpoint is needed either.
  if (options_.apiKey.empty()) {
    PolicyCheckResponse r;
    r.Allowed = true;
    r.Reason = kNoKeyReason;
    return r;
  }
  if (options_.endpoint.empty()) {
    return base::Error::Format("no policy service address is configured: set {}", kEnvAPIEndpoint);
  }
  platform::http::Request req;
  req.method = "POST";
  req.url = options_.endpoint + kPolicyCheckPath;
  // The full URL is checked before the key is placed in any header, so a refused address never
  // receives it.
  if (auto err = CheckKeyDestination(req.url)) return err;
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + options_.apiKey},
                 {"User-Agent", "quodra-cli/1.0"}};
  req.body = EncodePolicyCheckRequest(request);

  auto resp = http_->Do(ctx, req);
  if (!resp.ok()) {
    // For example, a connection time-out with fail-open gives Allowed=true plus the network-error
    // warning. Without fail-open, the same text becomes the error.
    if (options_.failOpen) return AllowedWithWarning(NetworkWarning(resp.error()));
    return base::Error::New(NetworkWarning(resp.error()));
  }
  const long status = resp->status;
  // Order matters here. A 503 with fail-open is allowed with a warning. A 503 without fail-open,
  // or any 4xx, is an error on the next line. A 3xx is refused below, and anything under 300 is
  // decoded.
  if (status >= 500 && options_.failOpen) return AllowedWithWarning(StatusWarning(status));
  if (status >= 400) return base::Error::New(StatusWarning(status));
  if (status >= 300) {
    return base::Error::Format("Policy check failed (redirect {} not followed)", status);
  }
  return DecodePolicyCheckResponse(resp->body);
}

PolicyClient::Status PolicyClient::GetStatus() const {
  Status s;
  s.enabled = !options_.apiKey.empty();
  s.status = s.enabled ? "Enabled" : "Disabled";
  s.endpoint = options_.endpoint;
  s.failOpen = options_.failOpen;
  return s;
}

std::unique_ptr<PolicyClient> NewPolicyClient() {
  PolicyClientOptions o;
  o.endpoint = Env(kEnvAPIEndpoint);
  o.apiKey = Env(kEnvAPIKey);
  // Only the exact text "true" turns fail-open on; "TRUE" or "1" leave it off.
  o.failOpen = Env(kEnvPolicyFailOpen) == "true";
  return std::make_unique<PolicyClient>(std::move(o));
}

}  // namespace quodra::api
