// The hosted state service backend: the state document of one environment
// as the service's state-file resource ("<api_url>/api/v1/environments/
// <environment>/state-file[?business_id=<id>]"), read with GET (inside the
// service's JSON envelope), written with PUT and removed with DELETE, with
// the API key as a bearer token and a health probe at Configure.
//
// `api_url` (or `base_url`) is required and must be https, or http to a
// loopback host (localhost, 127.0.0.0/8, [::1]): the key goes nowhere else.
// The key is held as a SecureString and read once per client; a failed read
// fails every request before it is sent.
//
// The backend takes no lock: Lock and Unlock succeed without a request, so
// two writers are kept apart only by the service refusing a write (409,
// STATE_CONFLICT).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "security/types/secure_string.h"
#include "state/backend.h"

namespace quodra::platform::http {
class Client;
}

namespace quodra::state::backends {

inline constexpr char kCorvelStrandBackendType[] = "corvelstrand";

struct CorvelStrandConfig {
  std::unique_ptr<security::types::SecureString> APIKey;  // required
  std::string BaseURL;                                    // "api_url", else "base_url"; required
  std::string EnvironmentID;                              // required (or a fallback)
  std::string BusinessID;
  std::int64_t Timeout = 30;  // seconds; 0 or less: none
  std::int64_t Retries = 3;   // read, no effect: requests are sent once
  bool EnableVersioning = true;
  bool EnableEncryption = true;
  std::int64_t CompressionLevel = 6;
  std::map<std::string, std::string> Tags;
  std::string DataResidency = "us";
  std::string RetentionPolicy = "1y";
  bool AuditLogging = true;
  std::string APISecret;  // read, no effect
  std::string ProjectID;  // fallback for the environment
  std::string Workspace;  // second fallback for the environment
  std::string Environment;
  std::string Region;
};

// The policy of the API key: 1000 reads, 24 hours, audited, "secret".
std::shared_ptr<security::types::AccessPolicy> CorvelStrandKeyPolicy();

// Reads and checks the settings (errors are StateErrors, or the secure
// string's failure).
base::Result<CorvelStrandConfig> ParseCorvelStrandConfig(const base::Value::Map& settings);

// True for an https URL, or an http URL whose host is localhost, an address
// of 127.0.0.0/8 or [::1].
bool AllowedAPIURL(const std::string& url);

class CorvelStrandBackend final : public Backend {
 public:
  CorvelStrandBackend();
  ~CorvelStrandBackend() override;

  base::Error Configure(const base::Context& ctx, const base::Value::Map& settings) override;
  base::Error Delete(const base::Context& ctx) override;
  base::Result<bool> Exists(const base::Context& ctx) override;
  base::Result<State> Load(const base::Context& ctx) override;
  base::Error Lock(const base::Context& ctx, const LockInfo& info) override;
  base::Error Save(const base::Context& ctx, const State& state) override;
  std::string Type() const override { return kCorvelStrandBackendType; }
  base::Error Unlock(const base::Context& ctx, const std::string& id) override;
  base::Error Validate(const base::Context& ctx) override;

  const CorvelStrandConfig* config() const { return config_.get(); }

 private:
  class Client;

  base::Error ValidateConnection(const base::Context& ctx);
  std::string StateFileURL() const;

  std::unique_ptr<Client> client_;
  std::unique_ptr<CorvelStrandConfig> config_;
  bool configured_ = false;
};

std::unique_ptr<CorvelStrandBackend> NewCorvelStrandBackend();

}  // namespace quodra::state::backends
