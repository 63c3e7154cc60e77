// The Azure Blob backend: the state document as one block blob (compact
// JSON) in a container, with the state's version, serial and lineage as
// blob metadata (quodra_version, quodra_serial, quodra_lineage; the service
// takes only identifiers as metadata names) and the configured tags set
// after each save.
//
// Requests are authorised with a shared access signature (`sas_token`),
// else Shared Key with the account key (`access_key`), else with what a
// `connection_string` holds (its signature, else its key; its endpoint
// when `endpoint` is not set). Credentials never appear in a log line or an
// error text.
//
// The lock is a lease on the state blob whose id is the lock's id; a blob
// that does not exist yet is first created empty (an empty blob reads as no
// state). While an instance holds the lease it sends the lease id with every
// write and renews the lease from a background thread about every half of
// its duration, until Unlock, Delete or its destruction; a failed renewal
// makes the following writes fail. The lease does not name its holder.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "state/backend.h"
#include "state/state_lock.h"

namespace quodra::platform::cloud::azure {
class BlobClient;
}

namespace quodra::state::backends {

inline constexpr char kAzureBackendType[] = "azure";

struct AzureConfig {
  std::string StorageAccount;    // required
  std::string AccessKey;         // base64 account key
  std::string SASToken;          // wins over AccessKey
  std::string ConnectionString;  // used when neither of the two is set
  std::string ContainerName;     // required
  std::string BlobName;          // required
  std::string Environment = "AzurePublicCloud";
  std::string Endpoint;          // the account URL, used unchanged
  bool EnableEncryption = false;  // read, no effect
  std::string EncryptionScope;
  std::string AccessTier = "Hot";
  bool UsePrivateEndpoint = false;  // read, no effect
  std::string NetworkRuleset;       // read, no effect
  std::int64_t Timeout = 30;        // seconds; 0 or less: none
  std::int64_t MaxRetries = 3;      // read, no effect: requests are sent once
  std::map<std::string, std::string> Tags;
  std::map<std::string, std::string> Metadata;
  bool EnableLeasing = true;
  std::int64_t LeaseDuration = 60;    // seconds
  std::int64_t LeaseBreakDelay = 10;  // seconds; read, no effect
};

// Reads and checks the settings (errors are StateErrors).
base::Result<AzureConfig> ParseAzureConfig(const base::Value::Map& settings);

// The account URL of `config` (its endpoint, the connection string's, or
// the public URL of its cloud).
std::string AzureAccountURL(const AzureConfig& config);

class AzureBackend final : public Backend, public LockDescriber {
 public:
  AzureBackend();
  ~AzureBackend() override;

  base::Error Configure(const base::Context& ctx, const base::Value::Map& settings) override;
  base::Error Delete(const base::Context& ctx) override;
  base::Result<bool> Exists(const base::Context& ctx) override;
  base::Result<State> Load(const base::Context& ctx) override;
  base::Error Lock(const base::Context& ctx, const LockInfo& info) override;
  base::Error Save(const base::Context& ctx, const State& state) override;
  std::string Type() const override { return kAzureBackendType; }
  base::Error Unlock(const base::Context& ctx, const std::string& id) override;
  base::Error Validate(const base::Context& ctx) override;

  std::string LockName() const override;
  // The lease does not record its holder: always nullopt.
  base::Result<std::optional<LockInfo>> LockHolder(const base::Context& ctx) override;
  LockDescriber* LockDescription() override { return this; }

  const AzureConfig* config() const { return config_.get(); }

 private:
  class LeaseKeeper;
  using Headers = std::vector<std::pair<std::string, std::string>>;

  base::Error ValidateContainer(const base::Context& ctx);
  // Adds the held lease's id to a write's headers; fails when its renewal failed.
  base::Error AddLease(Headers& headers) const;
  void SetBlobTags(const base::Context& ctx);
  base::Error ErrorResponse(long status, const std::string& body) const;

  std::shared_ptr<platform::cloud::azure::BlobClient> client_;
  std::unique_ptr<AzureConfig> config_;
  std::unique_ptr<LeaseKeeper> lease_;
  bool configured_ = false;
};

std::unique_ptr<AzureBackend> NewAzureBackend();

}  // namespace quodra::state::backends
