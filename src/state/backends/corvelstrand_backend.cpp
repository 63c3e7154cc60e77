/*
 * Keeps the state document behind an HTTP API, as one state-file resource per environment id,
 * optionally narrowed by a business id. The state is read with GET, written with PUT and removed
 * with DELETE, and every call carries a bearer key. Configure parses and checks the settings,
 * reads the key out of its SecureString once into a Client, then probes the health endpoint and
 * the state-file resource. Every other public method returns ErrNotConfigured until a Configure
 * has passed those probes. Answers come wrapped in a JSON envelope that DecodeEnvelope checks, and
 * Load streams the body into an incremental decoder, decoding large bodies at a guessed spot
 * first. Lock and Unlock do nothing.
 */
#include "state/backends/corvelstrand_backend.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/strings.h"
#include "base/time.h"
#include "log/logger.h"
#include "platform/cloud/encoding.h"
#include "platform/http/client.h"
#include "state/backends/settings.h"
#include "state/errors.h"
#include "state/state_json.h"

namespace quodra::state::backends {

namespace http = platform::http;
using security::types::AccessPolicy;
using security::types::SecureString;
using json = nlohmann::json;

namespace {

// These are the only values accepted for data_residency and retention_policy.
// ParseCorvelStrandConfig checks both settings against these lists with OneOf.
const std::vector<std::string> kResidencies = {"us", "eu", "apac"};
const std::vector<std::string> kRetentionPolicies = {"30d", "90d", "1y", "forever"};
constexpr char kUserAgent[] = "Quodra/1.0";

bool LoopbackHost(std::string host) {
  host = base::ToLowerASCII(host);
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted-quad form.
  const auto parts = base::Split(host, ".");
  if (parts.size() != 4 || parts[0] != "127") return false;
  return std::all_of(parts.begin(), parts.end(), [](const std::string& p) {
    return !p.empty() && p.size() <= 3 && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           std::stoi(p) <= 255;
  });
}

// The service's response envelope, as far as a request needs it.
struct Envelope {
  bool success = false;
  bool hasData = false;        // present and not null
  std::string_view data;       // its text, a view into the body
  bool hasError = false;
  // Each of these is empty when the error object lacks the member or holds null there.
  std::string code, message, details;
};

// Passes when the member is absent, null or a string. Only a present value of another type fails
// the envelope.
bool TextOrNull(const json& obj, const char* key) {
  return !obj.contains(key) || obj[key].is_null() || obj[key].is_string();
}

// A present timestamp must be a string that parses as RFC 3339. Any other form makes the whole
// envelope invalid.
bool TimeOrNull(const json& obj, const char* key) {
  if (!obj.contains(key) || obj[key].is_null()) return true;
  return obj[key].is_string() && base::ParseRFC3339(obj[key].get<std::string>()).ok();
}

// Only JSON integers pass. A number written as 3.0 parses as a float and fails.
bool WholeOrNull(const json& obj, const char* key) {
  return !obj.contains(key) || obj[key].is_null() || obj[key].is_number_integer();
}

// Gives "" for an absent, null or non-string member. Callers have already rejected wrong types.
std::string Text(const json& obj, const char* key) {
  return obj.contains(key) && obj[key].is_string() ? obj[key].get<std::string>() : "";
}

// Fails when the body is not JSON or a member has the wrong type. The data
// is only delimited here (the state decoder reads it once, from the body);
// the other members are checked through a small document of their own.
base::Result<Envelope> DecodeEnvelope(std::string_view body) {
  const auto bad = [](const char* what) { return base::Error::Format("invalid response envelope: {}", what); };
  Envelope env;
  // Collects every member except data as the text of a small object. This way the data, which may
  // be the whole large state, is never built into a json tree here.
  std::string others = "{";
  bool object = true;
  base::Error read = base::JsonReader::Read(body, [&](base::JsonReader& r) {
    // A body that is not an object is still read to its end. That way malformed input reports "not
    // JSON" (checked first, below) rather than "not an object".
    if (r.Peek() != '{') {
      object = false;
      r.Skip();
      r.ExpectEnd();
      return;
    }
    r.BeginObject();
    std::string_view key;
    while (r.NextMember(key)) {
      const std::string name(key);
      std::string storage;
      r.BeginCapture();
      r.Skip();
      const std::string_view raw = r.EndCapture(storage);
      if (name == "data") {
        // Only the literal null counts as no data. An empty object or an empty string still sets
        // hasData.
        env.data = base::TrimSpace(raw);
        env.hasData = env.data != "null";
        continue;
      }
      // A comma goes before every member but the first, since `others` starts as the lone "{".
      // Names are re-escaped through dump, and values are copied exactly as written.
      if (others.size() > 1) others += ",";
      others += json(name).dump() + ":" + std::string(raw);
    }
    r.ExpectEnd();
  });
  if (read) return bad("not JSON");
  if (!object) return bad("not an object");
  // Parsed with exceptions off. A discarded result means the rebuilt member text did not parse.
  json doc = json::parse(others + "}", nullptr, false);
  if (doc.is_discarded()) return bad("not JSON");
  // A missing or null success leaves success false, so Load treats such an answer as a failed
  // call.
  if (doc.contains("success") && !doc["success"].is_null()) {
    if (!doc["success"].is_boolean()) return bad("success is not a boolean");
    env.success = doc["success"].get<bool>();
  }
  if (doc.contains("error") && !doc["error"].is_null()) {
    const json& e = doc["error"];
    if (!e.is_object() || !TextOrNull(e, "code") || !TextOrNull(e, "message") || !TextOrNull(e, "details")) {
      return bad("error is not an error object");
    }
    env.hasError = true;
    env.code = Text(e, "code");
    env.message = Text(e, "message");
    env.details = Text(e, "details");
  }
  // The meta members are only type-checked. None of their values is kept in the Envelope.
  if (doc.contains("meta") && !doc["meta"].is_null()) {
    const json& m = doc["meta"];
    if (!m.is_object() || !TextOrNull(m, "request_id") || !TimeOrNull(m, "timestamp") || !TextOrNull(m, "version")) {
      return bad("meta is not a metadata object");
    }
    if (m.contains("rate_limit") && !m["rate_limit"].is_null()) {
      const json& r = m["rate_limit"];
      if (!r.is_object() || !WholeOrNull(r, "remaining") || !TimeOrNull(r, "reset") || !WholeOrNull(r, "limit")) {
        return bad("rate_limit is not a rate limit object");
      }
    }
  }
  return env;
}

// From this size on, Load decodes the state from where the data most
// likely lies before the envelope is checked.
constexpr std::size_t kGuessedDataBytes = 256 * 1024;

// Where the "data" member's value most likely lies in an answer: after the
// first "data" key, up to the "meta" member the service sends after it (or
// the envelope's end). Only a guess: the envelope's check says where the
// value is. Empty when nothing object-like is found.
std::string_view GuessData(std::string_view body) {
  // Only the compact spelling "data": with no space before the colon is found. Whitespace after
  // the colon is skipped.
  constexpr std::string_view kKey = "\"data\":";
  std::size_t start = body.find(kKey);
  if (start == std::string_view::npos) return {};
  start = body.find_first_not_of(" \t\r\n", start + kKey.size());
  std::size_t end = body.rfind(",\"meta\":");
  // With no meta member after the data, the slice ends at the body's last brace. For example,
  // `{"success":true,"data":{"a":1}}` yields `{"a":1}`.
  if (end == std::string_view::npos || end < start) end = body.rfind('}');
  // The slice must start with "{". If only whitespace follows the key, start is npos and the guess
  // is empty.
  if (start == std::string_view::npos || end == std::string_view::npos || end <= start || body[start] != '{') return {};
  return base::TrimSpace(body.substr(start, end - start));
}

// An unexpected answer: the service's own error, or "HTTP <status>: ...".
base::Error ErrorResponse(long status, const std::string& body) {
  auto env = DecodeEnvelope(body);
  // A body that does not decode as an envelope is quoted whole in the error text.
  if (!env.ok()) return base::Error::Format("HTTP {}: {}", status, body);
  if (env->hasError) return StateError{env->message, env->code, env->details};
  return base::Error::Format("HTTP {}: unknown error", status);
}

}  // namespace

// The HTTP client of one configuration with the key it read once.
class CorvelStrandBackend::Client {
 public:
  // The secret is read once, here. A failed read does not fail construction: the error is kept and
  // returned by every later Send, while Health still works without the key.
  Client(std::chrono::milliseconds timeout, SecureString& key)
      : http_(http::ClientOptions{timeout}) {
    auto read = key.Get();
    if (read.ok()) {
      key_ = std::move(read).value();
    } else {
      keyError_ = base::Error::Wrap(read.error(), "failed to access CorvelStrand API key");
    }
  }
  // Overwrites the key's characters before the string releases them.
  ~Client() { std::fill(key_.begin(), key_.end(), '\0'); }

  // A request to the state-file resource, with the key; with a `sink` the
  // response body goes to it as it arrives.
  base::Result<http::Response> Send(const base::Context& ctx, const std::string& method, const std::string& url,
                                    std::string body = {}, const http::Client::BodySink& sink = nullptr) {
    if (keyError_) return keyError_;
    http::Request request{method, url,
                          {{"Authorization", "Bearer " + key_},
                           {"User-Agent", kUserAgent},
                           {"Content-Type", "application/json"}},
                          std::move(body)};
    return http_.Do(ctx, request, sink);
  }

  // The health probe: no key, no content type.
  base::Result<http::Response> Health(const base::Context& ctx, const std::string& url) {
    return http_.Do(ctx, http::Request{"GET", url, {{"User-Agent", kUserAgent}}, {}});
  }

 private:
  http::Client http_;
  // Stays empty when keyError_ is set.
  std::string key_;
  base::Error keyError_;
};

std::shared_ptr<AccessPolicy> CorvelStrandKeyPolicy() {
  // Each call builds a new policy object, so every key that is read gets its own policy.
  auto p = std::make_shared<AccessPolicy>();
  p->MaxAccessCount = 1000;
  p->ExpirationTime = std::chrono::hours(24);
  p->RequireAudit = true;
  p->AllowSerialization = false;
  p->Classification = security::types::kClassificationSecret;
  return p;
}

bool AllowedAPIURL(const std::string& url) {
  // Read by the parser that sends the requests.
  auto parts = http::ParseURL(url);
  if (!parts.ok() || parts->host.empty()) return false;
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && LoopbackHost(parts->host);
}

base::Result<CorvelStrandConfig> ParseCorvelStrandConfig(const base::Value::Map& settings) {
  CorvelStrandConfig cfg;
  std::string key;
  ReadText(settings, "api_key", key, true);
  ReadText(settings, "api_url", cfg.BaseURL, true);
  // base_url is consulted only when api_url yields nothing.
  if (cfg.BaseURL.empty()) ReadText(settings, "base_url", cfg.BaseURL, true);
  ReadText(settings, "environment_id", cfg.EnvironmentID);
  ReadText(settings, "business_id", cfg.BusinessID);
  ReadNumber(settings, "timeout_seconds", cfg.Timeout);
  ReadNumber(settings, "retries", cfg.Retries);
  ReadBool(settings, "enable_versioning", cfg.EnableVersioning);
  ReadBool(settings, "enable_encryption", cfg.EnableEncryption);
  ReadNumber(settings, "compression_level", cfg.CompressionLevel);
  ReadTextMap(settings, "tags", cfg.Tags);
  ReadText(settings, "data_residency", cfg.DataResidency);
  ReadText(settings, "retention_policy", cfg.RetentionPolicy);
  ReadBool(settings, "audit_logging", cfg.AuditLogging);
  ReadText(settings, "api_secret", cfg.APISecret);
  ReadText(settings, "project_id", cfg.ProjectID);
  // environment_id falls back to project_id, then to workspace. The first non-empty value wins.
  if (cfg.EnvironmentID.empty()) cfg.EnvironmentID = cfg.ProjectID;
  ReadText(settings, "workspace", cfg.Workspace);
  if (cfg.EnvironmentID.empty()) cfg.EnvironmentID = cfg.Workspace;
  ReadText(settings, "environment", cfg.Environment);
  ReadText(settings, "region", cfg.Region, true);

  if (!key.empty()) {
    auto secure = SecureString::New(key, CorvelStrandKeyPolicy());
    // The plain copy of the key is zeroed right after the copy into the SecureString, before the
    // result is checked.
    std::fill(key.begin(), key.end(), '\0');
    if (!secure.ok()) return base::Error::Wrap(secure.error(), "failed to create secure CorvelStrand API key");
    cfg.APIKey = std::move(secure).value();
  }
  // APIKey stays unset when api_key is absent or empty, which is reported as a missing key.
  if (!cfg.APIKey) return base::Error(StateError{"api_key is required", "MISSING_API_KEY", ""});
  if (cfg.BaseURL.empty()) return base::Error(StateError{"api_url is required", "MISSING_API_URL", ""});
  if (!AllowedAPIURL(cfg.BaseURL)) {
    return base::Error(
        StateError{"api_url must use https (plain http only to a loopback host)", "INVALID_API_URL", ""});
  }
  if (cfg.EnvironmentID.empty()) {
    return base::Error(StateError{"environment_id is required", "MISSING_ENVIRONMENT_ID", ""});
  }
  if (!OneOf(kResidencies, cfg.DataResidency)) return base::Error(InvalidSetting("data_residency", kResidencies));
  if (!OneOf(kRetentionPolicies, cfg.RetentionPolicy)) {
    return base::Error(InvalidSetting("retention_policy", kRetentionPolicies));
  }
  return cfg;
}

CorvelStrandBackend::CorvelStrandBackend() = default;
CorvelStrandBackend::~CorvelStrandBackend() = default;

std::unique_ptr<CorvelStrandBackend> NewCorvelStrandBackend() { return std::make_unique<CorvelStrandBackend>(); }

// For example, with environment "prod" and business "b1", this yields
// "<BaseURL>/api/v1/environments/prod/state-file?business_id=b1". BaseURL is used as written.
std::string CorvelStrandBackend::StateFileURL() const {
  using platform::cloud::URIEncode;
  std::string url = fmt::format("{}/api/v1/environments/{}/state-file", config_->BaseURL,
                                URIEncode(config_->EnvironmentID, false));
  if (!config_->BusinessID.empty()) url += "?business_id=" + URIEncode(config_->BusinessID, false);
  return url;
}

base::Error CorvelStrandBackend::Configure(const base::Context& ctx, const base::Value::Map& settings) {
  log::Debug("Configuring Corvel Strand SaaS backend");
  auto cfg = ParseCorvelStrandConfig(settings);
  if (!cfg.ok()) return base::Error::Wrap(cfg.error(), "invalid Corvel Strand configuration");
  config_ = std::make_unique<CorvelStrandConfig>(std::move(cfg).value());
  // A negative timeout is clamped to 0 seconds before it reaches the HTTP client.
  client_ = std::make_unique<Client>(std::chrono::seconds(std::max<std::int64_t>(config_->Timeout, 0)),
                                     *config_->APIKey);
  // configured_ is set only after the probes pass.
  if (auto err = ValidateConnection(ctx)) return base::Error::Wrap(err, "Corvel Strand connection validation failed");
  configured_ = true;
  log::Info("Corvel Strand SaaS backend configured successfully");
  return {};
}

// The health endpoint must answer exactly 200 before the state-file resource is tried. That second
// probe accepts 200, and 404 for no stored state yet.
base::Error CorvelStrandBackend::ValidateConnection(const base::Context& ctx) {
  auto health = client_->Health(ctx, config_->BaseURL + "/health");
  if (!health.ok()) return base::Error::Wrap(health.error(), "health check failed");
  if (health->status != 200) return base::Error::Format("health check failed with status {}", health->status);
  // The environment probe: no state stored yet is fine.
  base::Error err;
  auto probe = client_->Send(ctx, "GET", StateFileURL());
  if (!probe.ok()) {
    err = base::Error::Wrap(probe.error(), "failed to check state existence");
  } else if (probe->status != 200 && probe->status != 404) {
    err = ErrorResponse(probe->status, probe->body);
  }
  // Any other failure, whether a transport error or an HTTP error, is also let through when its
  // message contains "not found". An example is a service error reading "environment not found".
  if (err && err.message().find("not found") == std::string::npos) {
    return base::Error::Wrap(err, "environment validation failed");
  }
  return {};
}

base::Result<State> CorvelStrandBackend::Load(const base::Context& ctx) {
  if (!configured_) return base::Error(ErrNotConfigured);
  log::Debug("Loading state from Corvel Strand");
  // The state lies inside the answer's envelope, one level deep.
  IncrementalStateDecoder text(1);
  auto r = client_->Send(ctx, "GET", StateFileURL(), {},
                         [&text](const http::Response& head, std::string_view piece) -> base::Error {
                           // Reserves only once, on the first piece, using the length given in the
                           // response head.
                           if (text.Text().empty()) text.Reserve(head.ContentLength());
                           text.Append(piece);
                           return {};
                         });
  if (!r.ok()) return base::Error::Wrap(r.error(), "failed to load state from Corvel Strand");
  if (r->status == 404) return base::Error(ErrStateNotFound);
  const std::string_view body = text.Text();
  // Error texts are built from what the sink collected, since the body arrived through the sink.
  if (r->status != 200) return ErrorResponse(r->status, std::string(body));
  // A large answer's state is decoded where the data most likely lies (and
  // its resources mostly were while the answer arrived). When that works,
  // the data is valid JSON, so the envelope is checked with it stood in for
  // by "{}": the envelope reads the same, and the data is the guess when the
  // stand-in is where the envelope finds its data.
  const std::string_view guess = body.size() >= kGuessedDataBytes ? GuessData(body) : std::string_view();
  std::optional<base::Result<State>> guessed;
  std::optional<base::Result<Envelope>> env;
  if (!guess.empty()) {
    guessed = text.Decode(guess);
    if (guessed->ok()) {
      const std::size_t at = static_cast<std::size_t>(guess.data() - body.data());
      const std::string around =
          std::string(body.substr(0, at)) + "{}" + std::string(body.substr(at + guess.size()));
      auto outline = DecodeEnvelope(around);
      if (outline.ok() && outline->data.data() == around.data() + at && outline->data.size() == 2) {
        outline->data = guess;
        env = std::move(outline);
      }
    }
  }
  // The whole body is decoded here when there was no guess, when the guessed state failed, or when
  // the envelope put its data elsewhere.
  if (!env) env = DecodeEnvelope(body);
  if (!env->ok()) return base::Error::Wrap(env->error(), "failed to decode response");
  // Success is checked before data. A failed call reports the service's message when there is one,
  // even if data is present.
  if (!(*env)->success) {
    return base::Error::New("API error: " + ((*env)->hasError ? (*env)->message : std::string("unknown error")));
  }
  if (!(*env)->hasData) return base::Error::New("API error: response carried no state data");
  // Read from the body's own text: integers stay exact.
  const bool guessedRight = guessed && (*env)->data.data() == guess.data() && (*env)->data.size() == guess.size();
  auto state = guessedRight && guessed->ok() ? std::move(*guessed) : DecodeState((*env)->data);
  if (!state.ok()) return base::Error::Wrap(state.error(), "failed to parse state");
  log::Debug("State loaded successfully from Corvel Strand");
  return state;
}

base::Error CorvelStrandBackend::Save(const base::Context& ctx, const State& state) {
  if (!configured_) return ErrNotConfigured;
  log::Debug("Saving state to Corvel Strand");
  // The encoded state is the whole request body. No version or lock id is sent, so only the
  // service decides when to answer 409.
  auto r = client_->Send(ctx, "PUT", StateFileURL(), EncodeState(state));
  if (!r.ok()) return base::Error::Wrap(r.error(), "failed to save state to Corvel Strand");
  // Both 200 and 201 count as saved.
  if (r->status == 200 || r->status == 201) return {};
  if (r->status == 409) return StateError{"state conflict - state was modified", "STATE_CONFLICT", ""};
  return ErrorResponse(r->status, r->body);
}

// Once the backend is configured, this succeeds without taking any lock. Concurrent writers are
// not kept apart by this backend.
base::Error CorvelStrandBackend::Lock(const base::Context&, const LockInfo&) {
  if (!configured_) return ErrNotConfigured;
  log::Debug("CorvelStrand backend does not support state locking - operation skipped");
  return {};
}

base::Error CorvelStrandBackend::Unlock(const base::Context&, const std::string&) {
  if (!configured_) return ErrNotConfigured;
  log::Debug("CorvelStrand backend does not support state locking - operation skipped");
  return {};
}

base::Error CorvelStrandBackend::Delete(const base::Context& ctx) {
  if (!configured_) return ErrNotConfigured;
  auto r = client_->Send(ctx, "DELETE", StateFileURL());
  if (!r.ok()) return base::Error::Wrap(r.error(), "failed to delete state");
  // 404 counts as success, so deleting absent state is not an error.
  if (r->status != 200 && r->status != 404) return ErrorResponse(r->status, r->body);
  return {};
}

base::Result<bool> CorvelStrandBackend::Exists(const base::Context& ctx) {
  if (!configured_) return base::Error(ErrNotConfigured);
  // Uses the same GET as Load, but only the status is read: 200 means true, 404 means false, and
  // anything else is an error.
  auto r = client_->Send(ctx, "GET", StateFileURL());
  if (!r.ok()) return base::Error::Wrap(r.error(), "failed to check state existence");
  if (r->status == 200) return true;
  if (r->status == 404) return false;
  return ErrorResponse(r->status, r->body);
}

base::Error CorvelStrandBackend::Validate(const base::Context& ctx) {
  if (!configured_) return ErrNotConfigured;
  // Repeats Configure's two probes against the current configuration.
  return ValidateConnection(ctx);
}

}  // namespace quodra::state::backends
