// The DynamoDB backend: the state document as the item of a state table
// keyed by `workspace_key`, the lock as an item of a lock table under the
// same key. Both tables must exist (string partition key `workspace_key`,
// no sort key); the backend creates neither.
//
// State item: workspace_key, serial (number), lineage, created_at,
// updated_at and state_data (the compact JSON document). Save refuses a
// serial lower than the stored one (NEWER_STATE_EXISTS). A document whose
// item would pass DynamoDB's 400 KB item limit is stored in chunk items of
// the same table, keyed "<workspace key>#chunk#<generation>#<n>", written
// before the state item, which then names the generation and the chunk
// count instead of holding state_data; the chunks of the generation it
// replaced are deleted afterwards. A crash at any moment leaves the old or
// the new document loadable.
//
// Lock item: workspace_key, lock_id, operation, info, who, version,
// created_at, path and ttl (locking time + 1 hour, whole seconds). Lock does
// not look at ttl: an item left behind blocks until it is deleted.
//
// Credentials: static keys from the settings, held as SecureStrings (the
// default policy) and read once when the client is made; else the
// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN variables;
// `skip_credentials` sends unsigned requests. No key appears in a log line
// or an error. The endpoint: `endpoint`, else AWS_ENDPOINT_URL_DYNAMODB,
// else the regional AWS endpoint.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/value.h"
#include "platform/cloud/aws/dynamodb.h"
#include "security/types/secure_string.h"
#include "state/backend.h"
#include "state/state_lock.h"

namespace quodra::state::backends {

inline constexpr char kDynamoDBBackendType[] = "dynamodb";

// The static keys of an AWS backend, each only from a non-empty text.
struct AWSKeys {
  std::unique_ptr<security::types::SecureString> AccessKey;     // "access_key"
  std::unique_ptr<security::types::SecureString> SecretKey;     // "secret_key"
  std::unique_ptr<security::types::SecureString> SessionToken;  // "session_token"

  // Reads the three keys from `settings` into secure strings: the two keys
  // with `keyPolicy`, the token with `tokenPolicy` (defaults when null).
  base::Error Read(const base::Value::Map& settings, std::shared_ptr<security::types::AccessPolicy> keyPolicy,
                   std::shared_ptr<security::types::AccessPolicy> tokenPolicy);
  // The client credentials: the static keys when both are set (each read
  // once here), else none, which leaves the environment's.
  base::Result<std::optional<platform::cloud::aws::Credentials>> Credentials();
};

struct DynamoDBConfig {
  std::string Region = "us-east-1";
  std::string Table;       // required
  std::string LockTable;   // required
  std::string WorkspaceKey = "default";
  bool Encrypt = false;    // read, used by no operation
  std::string KMSKeyID;    // read, used by no operation
  std::int64_t MaxRetries = 3;
  bool SkipCredentials = false;
  std::string Profile;     // read, used by no operation
  AWSKeys Keys;
  std::string Endpoint;
};

class DynamoDBBackend final : public Backend, public LockDescriber {
 public:
  DynamoDBBackend();
  // An instance that only locks: `client` is used for Lock, Unlock and
  // LockHolder on `lockTable` under `workspaceKey` (the S3 backend's lock).
  DynamoDBBackend(std::shared_ptr<platform::cloud::aws::DynamoDBClient> client, std::string lockTable,
                  std::string workspaceKey);
  ~DynamoDBBackend() override;

  base::Error Configure(const base::Context& ctx, const base::Value::Map& settings) override;
  base::Error Delete(const base::Context& ctx) override;
  base::Result<bool> Exists(const base::Context& ctx) override;
  base::Result<State> Load(const base::Context& ctx) override;
  base::Error Lock(const base::Context& ctx, const LockInfo& info) override;
  base::Error Save(const base::Context& ctx, const State& state) override;
  std::string Type() const override { return kDynamoDBBackendType; }
  base::Error Unlock(const base::Context& ctx, const std::string& id) override;
  base::Error Validate(const base::Context& ctx) override;

  std::string LockName() const override;
  base::Result<std::optional<LockInfo>> LockHolder(const base::Context& ctx) override;
  LockDescriber* LockDescription() override { return this; }

  const DynamoDBConfig* config() const { return config_.get(); }

  // The largest item (attribute names and values, in bytes) stored whole;
  // larger documents are chunked.
  static constexpr std::size_t kMaxItemBytes = 400 * 1024 - 1024;
  // The bytes of the document in one chunk item.
  static constexpr std::size_t kChunkBytes = 350 * 1024;

 private:
  base::Error ValidateTables(const base::Context& ctx);
  base::Error DeleteChunks(const base::Context& ctx, const std::string& generation, std::int64_t count);

  std::shared_ptr<platform::cloud::aws::DynamoDBClient> client_;
  std::unique_ptr<DynamoDBConfig> config_;
  bool configured_ = false;
};

std::unique_ptr<DynamoDBBackend> NewDynamoDBBackend();

// The lock item of `info` under `workspaceKey`, and back.
platform::cloud::aws::Item LockItem(const LockInfo& info, const std::string& workspaceKey);
LockInfo LockInfoOf(const platform::cloud::aws::Item& item);

}  // namespace quodra::state::backends
