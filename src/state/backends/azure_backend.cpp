/*
 * Stores the state document as one JSON block blob in an Azure Blob Storage container and locks it
 * with blob leases. Configure parses and checks the settings, builds a BlobClient with one
 * credential and checks that the container exists. Until that succeeds, Load, Save, Lock, Unlock,
 * Delete, Exists, Validate and LockHolder return ErrNotConfigured. Lock takes a lease whose ID is
 * the lock's ID and hands it to a LeaseKeeper thread that renews it. Save, Delete and the tag
 * update send that lease ID, and they fail with the keeper's error once a renewal has failed. An
 * empty blob, which is made when a lock comes before any save, is read as no state.
 */
#include "state/backends/azure_backend.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "base/format.h"
#include "base/strings.h"
#include "log/logger.h"
#include "platform/cloud/azure/blob.h"
#include "platform/cloud/encoding.h"
#include "state/backends/settings.h"
#include "state/errors.h"
#include "state/state_json.h"

namespace quodra::state::backends {

namespace azure = platform::cloud::azure;

namespace {

// These are the access tiers and environments that ParseAzureConfig accepts through OneOf.
const std::vector<std::string> kAccessTiers = {"Hot", "Cool", "Archive"};
const std::vector<std::string> kEnvironments = {"AzurePublicCloud", "AzureGovCloud", "AzureChinaCloud",
                                                "AzureGermanCloud"};

// The service takes only C identifiers as metadata names.
bool Identifier(const std::string& name) {
  // Empty and digit-first names fail; after that only ASCII letters, digits and underscore pass,
  // so "env_1" passes while "1env" and "env-1" fail.
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Escapes the five XML special characters in tag keys and values, so "a<b" is sent as "a&lt;b".
std::string XMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The parts of a connection string the backend uses, when it is the
// credential in use.
struct ConnectionAuth {
  std::string account, key, sas, accountURL;
};

base::Result<std::optional<ConnectionAuth>> ConnectionAuthOf(const AzureConfig& cfg) {
  // The connection string is used only when neither sas_token nor access_key is given; otherwise
  // nullopt tells the caller to use those.
  if (!cfg.SASToken.empty() || !cfg.AccessKey.empty() || cfg.ConnectionString.empty()) {
    return std::optional<ConnectionAuth>();
  }
  auto cs = azure::ParseConnectionString(cfg.ConnectionString);
  if (!cs.ok()) return cs.error();
  ConnectionAuth auth;
  // An account name in the string wins over storage_account.
  auth.account = cs->AccountName.empty() ? cfg.StorageAccount : cs->AccountName;
  auth.key = cs->AccountKey;
  auth.sas = cs->SharedAccessSignature;
  if (!cs->BlobEndpoint.empty()) {
    auth.accountURL = cs->BlobEndpoint;
  } else if (!cs->EndpointSuffix.empty()) {
    const std::string protocol = cs->DefaultEndpointsProtocol.empty() ? "https" : cs->DefaultEndpointsProtocol;
    auth.accountURL = fmt::format("{}://{}.blob.{}", protocol, auth.account, cs->EndpointSuffix);
  }
  return std::optional<ConnectionAuth>(std::move(auth));
}

}  // namespace

// Every setting is read first, then checked in a fixed order, so the first failing rule decides
// the error. The order is: required names, authentication, the connection string's parse and
// credentials, access tier, environment, metadata, and encryption scope.
base::Result<AzureConfig> ParseAzureConfig(const base::Value::Map& settings) {
  AzureConfig cfg;
  ReadText(settings, "storage_account", cfg.StorageAccount);
  ReadText(settings, "access_key", cfg.AccessKey);
  ReadText(settings, "sas_token", cfg.SASToken);
  ReadText(settings, "connection_string", cfg.ConnectionString);
  ReadText(settings, "container_name", cfg.ContainerName);
  ReadText(settings, "blob_name", cfg.BlobName);
  ReadText(settings, "environment", cfg.Environment, true);
  ReadText(settings, "endpoint", cfg.Endpoint, true);
  ReadBool(settings, "enable_encryption", cfg.EnableEncryption);
  ReadText(settings, "encryption_scope", cfg.EncryptionScope);
  ReadText(settings, "access_tier", cfg.AccessTier, true);
  ReadBool(settings, "use_private_endpoint", cfg.UsePrivateEndpoint);
  ReadText(settings, "network_ruleset", cfg.NetworkRuleset);
  ReadNumber(settings, "timeout_seconds", cfg.Timeout);
  ReadNumber(settings, "max_retries", cfg.MaxRetries);
  ReadTextMap(settings, "tags", cfg.Tags);
  ReadTextMap(settings, "metadata", cfg.Metadata);
  ReadBool(settings, "enable_leasing", cfg.EnableLeasing);
  ReadWholeOfFloat(settings, "lease_duration", cfg.LeaseDuration);
  ReadWholeOfFloat(settings, "lease_break_delay", cfg.LeaseBreakDelay);

  if (cfg.StorageAccount.empty()) return base::Error(MissingSetting("storage_account", "storage_account"));
  if (cfg.ContainerName.empty()) return base::Error(MissingSetting("container_name", "container_name"));
  if (cfg.BlobName.empty()) return base::Error(MissingSetting("blob_name", "blob_name"));
  const StateError missingAuth{"authentication required: provide access_key, sas_token, or connection_string",
                               "MISSING_AUTHENTICATION", ""};
  if (cfg.AccessKey.empty() && cfg.SASToken.empty() && cfg.ConnectionString.empty()) {
    return base::Error(missingAuth);
  }
  auto connection = ConnectionAuthOf(cfg);
  if (!connection.ok()) return connection.error();
  // A connection string that parses but carries neither AccountKey nor SharedAccessSignature
  // counts as no authentication.
  if (*connection && (*connection)->key.empty() && (*connection)->sas.empty()) return base::Error(missingAuth);
  if (!OneOf(kAccessTiers, cfg.AccessTier)) return base::Error(InvalidSetting("access_tier", kAccessTiers));
  if (!OneOf(kEnvironments, cfg.Environment)) {
    return base::Error(InvalidSetting("environment", kEnvironments));
  }
  // Save sends each metadata key as a header name x-ms-meta-<key> and its value as a header value,
  // which is why both are checked here.
  for (const auto& [key, value] : cfg.Metadata) {
    if (!Identifier(key)) {
      return base::Error(StateError{"invalid metadata", "INVALID_METADATA",
                                    fmt::format("key {} is not a name of letters, digits and underscores "
                                                "that does not start with a digit",
                                                base::Quote(key))});
    }
    if (!HeaderValueSafe(value)) {
      return base::Error(StateError{"invalid metadata", "INVALID_METADATA",
                                    fmt::format("value of {} holds a line break or NUL", base::Quote(key))});
    }
  }
  // The encryption scope is also sent as a header value by Save.
  if (!HeaderValueSafe(cfg.EncryptionScope)) {
    return base::Error(StateError{"invalid encryption_scope", "INVALID_ENCRYPTION_SCOPE",
                                  "holds a line break or NUL"});
  }
  return cfg;
}

std::string AzureAccountURL(const AzureConfig& cfg) {
  if (!cfg.Endpoint.empty()) return cfg.Endpoint;
  auto connection = ConnectionAuthOf(cfg);
  // A connection string that fails to parse is passed over here; ParseAzureConfig is where that
  // failure is reported.
  if (connection.ok() && *connection && !(*connection)->accountURL.empty()) return (*connection)->accountURL;
  std::string suffix = "blob.core.windows.net";
  if (cfg.Environment == "AzureGovCloud") suffix = "blob.core.usgovcloudapi.net";
  if (cfg.Environment == "AzureChinaCloud") suffix = "blob.core.chinacloudapi.cn";
  if (cfg.Environment == "AzureGermanCloud") suffix = "blob.core.cloudapi.de";
  return fmt::format("https://{}.{}", cfg.StorageAccount, suffix);
}

// Renews a held lease about every half of its duration until stopped; the
// first failure ends the renewals and is kept for the writes that follow.
class AzureBackend::LeaseKeeper {
 public:
  LeaseKeeper(std::shared_ptr<azure::BlobClient> client, std::string container, std::string blob,
              std::string id, std::int64_t seconds)
      : client_(std::move(client)), container_(std::move(container)), blob_(std::move(blob)), id_(std::move(id)) {
    if (seconds <= 0) return;  // an infinite lease needs no renewal
    // The period is half the lease, in milliseconds: a 60-second lease is renewed every 30000 ms,
    // well before it lapses.
    const auto period = std::chrono::milliseconds(seconds * 500);
    thread_ = std::jthread([this, period](std::stop_token stop) { Run(stop, period); });
  }
  ~LeaseKeeper() {
    // Stopping the token ends the wait, and cancelling ctx_ ends a renewal already in flight, so
    // the join in thread_'s destructor does not wait for a whole request.
    thread_.request_stop();
    ctx_.Cancel();
  }

  const std::string& id() const { return id_; }
  base::Error failure() const {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  void Run(std::stop_token stop, std::chrono::milliseconds period) {
    // The condition variable is never notified; it serves only as a wait that the stop token can
    // cut short.
    std::mutex waitMu;
    std::condition_variable_any cv;
    while (true) {
      {
        std::unique_lock lock(waitMu);
        // The predicate never holds, so a stop shows up through the stop_requested check.
        if (cv.wait_for(lock, stop, period, [] { return false; }) || stop.stop_requested()) return;
      }
      auto r = client_->Send(ctx_, "PUT", container_, blob_, "comp=lease",
                             {{"x-ms-lease-action", "renew"}, {"x-ms-lease-id", id_}});
      // A renewal cut short by the destructor's cancel is not recorded as a failure.
      if (stop.stop_requested()) return;
      base::Error err;
      if (!r.ok()) {
        err = r.error();
      } else if (r->status != 200) {
        err = base::Error::Format("the service answered {}", r->status);
      }
      // After one failure the thread ends and the lease is not renewed again, so it lapses at its
      // duration; AddLease then refuses every further write with this error.
      if (err) {
        std::lock_guard lock(mu_);
        failure_ = base::Error::Wrap(err, "the state lease could not be renewed");
        log::Warn("Failed to renew the state lease: %v", failure_);
        return;
      }
    }
  }

  std::shared_ptr<azure::BlobClient> client_;
  std::string container_, blob_, id_;
  base::Context ctx_ = base::Context::WithCancel(base::Context::Background());
  mutable std::mutex mu_;
  base::Error failure_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

AzureBackend::AzureBackend() = default;
AzureBackend::~AzureBackend() = default;

std::unique_ptr<AzureBackend> NewAzureBackend() { return std::make_unique<AzureBackend>(); }

base::Error AzureBackend::Configure(const base::Context& ctx, const base::Value::Map& settings) {
  log::Debug("Configuring Azure Blob Storage backend");
  auto cfg = ParseAzureConfig(settings);
  if (!cfg.ok()) return base::Error::Wrap(cfg.error(), "invalid Azure configuration");
  azure::ClientConfig cc;
  cc.accountURL = AzureAccountURL(*cfg);
  cc.account = cfg->StorageAccount;
  // A negative timeout_seconds is clamped to 0.
  cc.timeout = std::chrono::seconds(std::max<std::int64_t>(cfg->Timeout, 0));
  // Only one credential is used: sas_token, else access_key, else the connection string's SAS and
  // key.
  if (!cfg->SASToken.empty()) {
    cc.sasToken = cfg->SASToken;
  } else if (!cfg->AccessKey.empty()) {
    cc.accountKey = cfg->AccessKey;
  } else if (auto connection = ConnectionAuthOf(*cfg); connection.ok() && *connection) {
    cc.account = (*connection)->account;
    cc.sasToken = (*connection)->sas;
    cc.accountKey = (*connection)->key;
  }
  auto client = azure::BlobClient::New(std::move(cc));
  if (!client.ok()) {
    // Any failure to build the client is reported as an INVALID_ACCESS_KEY state error carrying
    // the client's message.
    return base::Error::Wrap(StateError{"invalid access_key", "INVALID_ACCESS_KEY", client.error().message()},
                             "invalid Azure configuration");
  }
  // The keeper is dropped first, so renewal of a lease taken under the previous settings stops
  // before its client and names are replaced.
  lease_.reset();
  config_ = std::make_unique<AzureConfig>(std::move(cfg).value());
  client_ = std::shared_ptr<azure::BlobClient>(std::move(client).value());
  if (auto err = ValidateContainer(ctx)) return base::Error::Wrap(err, "Azure container validation failed");
  // configured_ is set only after the container check passes.
  configured_ = true;
  log::Info("Azure Blob Storage backend configured successfully");
  return {};
}

base::Error AzureBackend::ValidateContainer(const base::Context& ctx) {
  // A HEAD with restype=container probes the container rather than the blob: 200 means present,
  // 404 gives CONTAINER_NOT_FOUND, and any other status gives an error naming that status.
  auto r = client_->Send(ctx, "HEAD", config_->ContainerName, "", "restype=container");
  if (!r.ok()) return base::Error::Wrap(r.error(), "container validation failed");
  if (r->status == 200) return {};
  if (r->status == 404) return StateError{"container not found", "CONTAINER_NOT_FOUND", ""};
  return base::Error::Format("container validation failed with status {}", r->status);
}

base::Error AzureBackend::ErrorResponse(long status, const std::string& body) const {
  std::string text = body;
  // An error document may quote the request; the signature stays out.
  if (!config_->SASToken.empty()) text = base::ReplaceAll(text, config_->SASToken, "[REDACTED]");
  // A service error document is passed on whole; any other body gets the HTTP status, e.g. "HTTP
  // 500: ...".
  if (text.find("<Error>") != std::string::npos) return base::Error::New("Azure error: " + text);
  return base::Error::Format("HTTP {}: {}", status, text);
}

base::Error AzureBackend::AddLease(Headers& headers) const {
  // Without a held lease no header is added; a keeper whose renewal failed makes the write fail
  // before any request is sent.
  if (!lease_) return {};
  if (auto err = lease_->failure()) return err;
  headers.emplace_back("x-ms-lease-id", lease_->id());
  return {};
}

base::Result<State> AzureBackend::Load(const base::Context& ctx) {
  if (!configured_) return base::Error(ErrNotConfigured);
  log::Debug("Loading state from Azure Blob Storage");
  auto r = client_->Send(ctx, "GET", config_->ContainerName, config_->BlobName, "");
  if (!r.ok()) return base::Error::Wrap(r.error(), "failed to load state from Azure");
  // ErrStateNotFound stays unwrapped, as the Backend contract requires, so callers can match it.
  if (r->status == 404) return base::Error(ErrStateNotFound);
  if (r->status != 200) return ErrorResponse(r->status, r->body);
  // The empty blob a lock creates before any save holds no state.
  if (r->body.empty()) return base::Error(ErrStateNotFound);
  auto state = DecodeState(r->body);
  if (!state.ok()) return base::Error::Wrap(state.error(), "failed to parse state JSON");
  // The blob's Last-Modified, when it parses, replaces the UpdatedAt read from the JSON.
  if (auto modified = platform::cloud::ParseHTTPDate(r->Header("last-modified"))) state->UpdatedAt = *modified;
  log::Debug("State loaded successfully from Azure Blob Storage");
  return state;
}

base::Error AzureBackend::Save(const base::Context& ctx, const State& state) {
  if (!configured_) return ErrNotConfigured;
  log::Debug("Saving state to Azure Blob Storage");
  std::string body = EncodeState(state);
  Headers h{{"x-ms-blob-type", "BlockBlob"},
            {"Content-Type", "application/json"},
            {"Content-Length", std::to_string(body.size())}};
  if (!config_->AccessTier.empty()) h.emplace_back("x-ms-access-tier", config_->AccessTier);
  if (!config_->EncryptionScope.empty()) h.emplace_back("x-ms-encryption-scope", config_->EncryptionScope);
  // The state's own three replace a user entry of the same name in any case.
  const std::map<std::string, std::string> own{{"quodra_version", state.Quodra},
                                               {"quodra_serial", std::to_string(state.Serial)},
                                               {"quodra_lineage", state.Lineage}};
  for (const auto& [key, value] : config_->Metadata) {
    // Names are compared lower-cased, so a user key "Quodra_Serial" is dropped and the state's own
    // value is the only one sent.
    if (!own.contains(base::ToLowerASCII(key))) h.emplace_back("x-ms-meta-" + key, MetadataHeaderValue(value));
  }
  for (const char* key : {"quodra_version", "quodra_serial", "quodra_lineage"}) {
    h.emplace_back(std::string("x-ms-meta-") + key, MetadataHeaderValue(own.at(key)));
  }
  if (auto err = AddLease(h)) return base::Error::Wrap(err, "failed to save state to Azure");
  auto r = client_->Send(ctx, "PUT", config_->ContainerName, config_->BlobName, "", std::move(h), std::move(body));
  if (!r.ok()) return base::Error::Wrap(r.error(), "failed to save state to Azure");
  // A block-blob PUT answers 201 on success; any other status is an error.
  if (r->status != 201) return ErrorResponse(r->status, r->body);
  // Tags are set only after a successful save; a tag failure is only logged, and the save still
  // succeeds.
  if (!config_->Tags.empty()) SetBlobTags(ctx);
  log::Debug("State saved successfully to Azure Blob Storage");
  return {};
}

void AzureBackend::SetBlobTags(const base::Context& ctx) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><Tags><TagSet>";
  for (const auto& [key, value] : config_->Tags) {
    xml += "<Tag><Key>" + XMLEscape(key) + "</Key><Value>" + XMLEscape(value) + "</Value></Tag>";
  }
  xml += "</TagSet></Tags>";
  Headers h{{"Content-Type", "application/xml"}};
  base::Error err = AddLease(h);
  if (!err) {
    auto r = client_->Send(ctx, "PUT", config_->ContainerName, config_->BlobName, "comp=tags", std::move(h),
                           std::move(xml));
    if (!r.ok()) {
      err = base::Error::Wrap(r.error(), "failed to set blob tags");
    } else if (r->status != 204) {
      err = base::Error::Format("failed to set blob tags, status: {}", r->status);
    }
  }
  // The error is logged at info and dropped, since SetBlobTags returns nothing.
  if (err) log::Info("Failed to set blob tags: %v", err);
}

base::Error AzureBackend::Lock(const base::Context& ctx, const LockInfo& info) {
  if (!configured_) return ErrNotConfigured;
  // With leasing off, Lock succeeds without taking anything, so two runs can both proceed.
  if (!config_->EnableLeasing) {
    log::Info("State locking not available without blob leasing enabled");
    return {};
  }
  log::Debug("Acquiring state lock: %s", info.ID);
  const std::string record = EncodeLockInfo(info);
  // The proposed lease ID is the lock's ID, so Unlock can release the lease by that same ID; the
  // encoded lock record goes as the request body.
  auto acquire = [&] {
    return client_->Send(ctx, "PUT", config_->ContainerName, config_->BlobName, "comp=lease",
                         {{"x-ms-lease-action", "acquire"},
                          {"x-ms-lease-duration", std::to_string(config_->LeaseDuration)},
                          {"x-ms-proposed-lease-id", info.ID},
                          {"Content-Type", "application/json"}},
                         record);
  };
  auto r = acquire();
  if (!r.ok()) return base::Error::Wrap(r.error(), "failed to acquire lease");
  // A lease needs an existing blob. With If-None-Match "*" the blob is created only when absent,
  // and 409 means another run created it first; both cases go on to a second acquire.
  if (r->status == 404) {
    // No state blob yet: an empty one to lease, unless another run made one first.
    auto made = client_->Send(ctx, "PUT", config_->ContainerName, config_->BlobName, "",
                              {{"x-ms-blob-type", "BlockBlob"}, {"If-None-Match", "*"}, {"Content-Length", "0"}});
    if (!made.ok()) return base::Error::Wrap(made.error(), "failed to create the state blob to lease");
    if (made->status != 201 && made->status != 409) return ErrorResponse(made->status, made->body);
    r = acquire();
    if (!r.ok()) return base::Error::Wrap(r.error(), "failed to acquire lease");
  }
  // A 409 on acquire means another lease is held. ErrStateLocked is returned unwrapped, as the
  // Backend contract requires.
  if (r->status == 409) return base::Error(ErrStateLocked);
  if (r->status != 201) return ErrorResponse(r->status, r->body);
  // Any keeper from an earlier Lock is replaced, and so stopped.
  lease_ = std::make_unique<LeaseKeeper>(client_, config_->ContainerName, config_->BlobName, info.ID,
                                         config_->LeaseDuration);
  log::Debug("State lock acquired successfully: %s", info.ID);
  return {};
}

base::Error AzureBackend::Unlock(const base::Context& ctx, const std::string& id) {
  if (!configured_) return ErrNotConfigured;
  if (!config_->EnableLeasing) return {};
  log::Debug("Releasing state lock: %s", id);
  // The keeper for this ID is stopped before the release, so it does not renew a lease being given
  // up; an ID the keeper does not hold is still sent to the service.
  if (lease_ && lease_->id() == id) lease_.reset();
  auto r = client_->Send(ctx, "PUT", config_->ContainerName, config_->BlobName, "comp=lease",
                         {{"x-ms-lease-action", "release"}, {"x-ms-lease-id", id}});
  if (!r.ok()) return base::Error::Wrap(r.error(), "failed to release lease");
  // A 404 counts as released, since the blob is gone.
  if (r->status != 200 && r->status != 404) return ErrorResponse(r->status, r->body);
  return {};
}

base::Error AzureBackend::Delete(const base::Context& ctx) {
  if (!configured_) return ErrNotConfigured;
  log::Debug("Deleting state from Azure Blob Storage");
  Headers h;
  if (auto err = AddLease(h)) return base::Error::Wrap(err, "failed to delete state from Azure");
  auto r = client_->Send(ctx, "DELETE", config_->ContainerName, config_->BlobName, "", std::move(h));
  if (!r.ok()) return base::Error::Wrap(r.error(), "failed to delete state from Azure");
  // A 202 is the service's accepted answer to a delete; a 404 counts as already deleted.
  if (r->status != 202 && r->status != 404) return ErrorResponse(r->status, r->body);
  // The lease went with the blob.
  lease_.reset();
  return {};
}

base::Result<bool> AzureBackend::Exists(const base::Context& ctx) {
  if (!configured_) return base::Error(ErrNotConfigured);
  auto r = client_->Send(ctx, "HEAD", config_->ContainerName, config_->BlobName, "");
  if (!r.ok()) return base::Error::Wrap(r.error(), "failed to check state existence");
  if (r->status == 404) return false;
  if (r->status != 200) return ErrorResponse(r->status, r->body);
  // The empty blob a lock creates before any save holds no state.
  return r->Header("content-length") != "0";
}

base::Error AzureBackend::Validate(const base::Context& ctx) {
  if (!configured_) return ErrNotConfigured;
  if (auto err = ValidateContainer(ctx)) return base::Error::Wrap(err, "container validation failed");
  return {};
}

std::string AzureBackend::LockName() const {
  // Before Configure there is no blob name, so a generic name is returned.
  if (config_ == nullptr) return "Azure blob lease";
  return fmt::format("lease on blob '{}' in container '{}'", config_->BlobName, config_->ContainerName);
}

base::Result<std::optional<LockInfo>> AzureBackend::LockHolder(const base::Context&) {
  if (!configured_) return base::Error(ErrNotConfigured);
  // Once configured, this reports no holder; it does not read the lease or the lock record.
  return std::optional<LockInfo>();
}

}  // namespace quodra::state::backends
