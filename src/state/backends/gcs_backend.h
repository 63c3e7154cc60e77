// The Cloud Storage backend: the state document as one object in a bucket,
// uploaded through the JSON API's media upload with the state's version,
// serial and lineage as object metadata; gzip-compressed (and labelled
// "Content-Encoding: gzip") unless `enable_gzip_compression` is false. Load
// decompresses a gzip body and reads plain JSON as it is.
//
// Requests carry `oauth2_token` as a bearer token, the only credential the
// backend can send: the other credential settings fail Configure.
// A `customer_supplied_key` (base64 AES-256) goes with every upload and
// download of the state object.
//
// The lock is a second object, "<object_name>.lock", holding the LockInfo
// and created only when none exists (ifGenerationMatch=0). Unlock deletes it
// only when it holds the given lock id, and only the generation it read.
// A lock object never expires.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/backend.h"
#include "state/state_lock.h"

namespace quodra::platform::cloud::gcs {
class StorageClient;
}

namespace quodra::state::backends {

inline constexpr char kGCSBackendType[] = "gcs";

struct LifecycleAction {
  std::string Type;
  std::string StorageClass;
};

struct LifecycleCondition {
  std::int64_t Age = 0;
  std::string CreatedBefore;
  bool IsLive = false;
  std::vector<std::string> MatchesStorageClass;
  std::int64_t NumNewerVersions = 0;
};

struct LifecycleRule {
  LifecycleAction Action;
  LifecycleCondition Condition;
};

struct GCSConfig {
  std::string ProjectID;   // required; no request uses it
  std::string BucketName;  // required
  std::string ObjectName;  // required
  std::string ServiceAccountKey;
  std::string ServiceAccountKeyContent;
  std::string ImpersonateServiceAccount;  // read, no effect
  bool UseDefaultCredentials = false;
  bool UseWorkloadIdentity = false;
  bool UseMetadataServer = false;
  std::string OAuth2Token;
  std::string StorageClass = "STANDARD";
  std::vector<LifecycleRule> LifecycleRules;  // not read from the settings
  std::map<std::string, std::string> CustomMetadata;
  std::map<std::string, std::string> Labels;  // read, no effect
  bool EnableEncryption = false;              // read, no effect
  std::string KMSKeyName;
  std::string CustomerSuppliedKey;
  bool UniformBucketAccess = false;  // read, no effect
  bool EnableObjectLocking = true;
  std::int64_t Timeout = 30;     // seconds; 0 or less: none
  std::int64_t MaxRetries = 3;   // read, no effect: requests are sent once
  bool EnableGzipCompression = true;
  std::int64_t ChunkSize = 8;    // MB; read, no effect
  std::string Endpoint;          // empty: the public API endpoint
  bool UsePrivateEndpoint = false;
  std::string VPCConnector;
  bool EnableRequestLogging = false;
  bool EnableAccessLogging = false;
  bool EnableAuditLogging = false;
  bool EnableVersioning = true;
  std::int64_t RetentionPeriod = 8760;  // hours; read, no effect
  bool RetentionPolicyLock = false;
};

// The body Save sends with gzip on: the document EncodeState writes, as one
// gzip member, written and compressed in pieces on several threads.
base::Result<std::string> GzipState(const State& state);

// Reads and checks the settings (errors are StateErrors).
base::Result<GCSConfig> ParseGCSConfig(const base::Value::Map& settings);

class GCSBackend final : public Backend, public LockDescriber {
 public:
  GCSBackend();
  ~GCSBackend() override;

  base::Error Configure(const base::Context& ctx, const base::Value::Map& settings) override;
  base::Error Delete(const base::Context& ctx) override;
  base::Result<bool> Exists(const base::Context& ctx) override;
  base::Result<State> Load(const base::Context& ctx) override;
  base::Error Lock(const base::Context& ctx, const LockInfo& info) override;
  base::Error Save(const base::Context& ctx, const State& state) override;
  std::string Type() const override { return kGCSBackendType; }
  base::Error Unlock(const base::Context& ctx, const std::string& id) override;
  base::Error Validate(const base::Context& ctx) override;

  std::string LockName() const override;
  base::Result<std::optional<LockInfo>> LockHolder(const base::Context& ctx) override;
  LockDescriber* LockDescription() override { return this; }

  const GCSConfig* config() const { return config_.get(); }

 private:
  struct LockObject {
    LockInfo info;
    std::string generation;
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;

  base::Error ValidateBucket(const base::Context& ctx);
  // The lock object, or nullopt when there is none.
  base::Result<std::optional<LockObject>> ReadLock(const base::Context& ctx);
  void AddCustomerKey(Headers& headers) const;
  std::string LockObjectName() const { return config_->ObjectName + ".lock"; }

  std::unique_ptr<platform::cloud::gcs::StorageClient> client_;
  std::unique_ptr<GCSConfig> config_;
  std::string customerKeySHA256_;  // base64 SHA-256 of the decoded customer key
  bool configured_ = false;
};

std::unique_ptr<GCSBackend> NewGCSBackend();

}  // namespace quodra::state::backends
