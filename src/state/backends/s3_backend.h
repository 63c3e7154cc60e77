// The S3 backend: the state document as one object (compact JSON,
// "application/json", with quodra-version, serial and lineage metadata),
// locked, when a DynamoDB table is named, through the DynamoDB backend's
// lock item in that table under "default" or "<workspace_key_prefix>/default".
//
// Saves: with a lock table, unconditional. Without one, conditional: the
// first save of an instance that knows of no object is stored only when no
// object exists (else STATE_EXISTS); later ones only when the object still
// has the ETag this instance read at Load or got from its last Save (else
// STATE_CONFLICT). A condition refused on a retry, after an answer was
// lost, counts as stored when the object holds exactly the bytes sent.
//
// Credentials as for the DynamoDB backend (the keys' policy: 50 reads, 12
// hours; the token's: 20 reads, 1 hour; all "secret"), read once for both
// clients. Endpoints: `endpoint` (else AWS_ENDPOINT_URL_S3, else regional)
// for S3, and `dynamodb_endpoint` (else AWS_ENDPOINT_URL_DYNAMODB, else
// regional) for the lock table; `force_path_style` and `max_retries` apply
// to S3 only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/cloud/aws/dynamodb.h"
#include "platform/cloud/aws/s3.h"
#include "state/backend.h"
#include "state/backends/dynamodb_backend.h"
#include "state/state_lock.h"

namespace quodra::state::backends {

inline constexpr char kS3BackendType[] = "s3";

struct S3Config {
  std::string Region = "us-east-1";
  std::string Bucket;  // required
  std::string Key;     // required
  std::string DynamoDBTable;
  bool Encrypt = false;
  std::string KMSKeyID;
  std::string ServerSideEncryption;  // read, used by no operation
  std::string ACL;
  std::string StorageClass = "STANDARD";
  std::string WorkspaceKeyPrefix;
  std::int64_t MaxRetries = 3;
  bool SkipCredentials = false;
  std::string Profile;  // read, used by no operation
  AWSKeys Keys;
  std::string Endpoint;
  bool ForcePathStyle = false;
  std::string DynamoDBEndpoint;  // "dynamodb_endpoint": the lock table's service
};

// The policies of the static keys and of the session token.
std::shared_ptr<security::types::AccessPolicy> S3KeyPolicy();
std::shared_ptr<security::types::AccessPolicy> S3TokenPolicy();

class S3Backend final : public Backend, public LockDescriber {
 public:
  S3Backend();
  ~S3Backend() override;

  base::Error Configure(const base::Context& ctx, const base::Value::Map& settings) override;
  base::Error Delete(const base::Context& ctx) override;
  base::Result<bool> Exists(const base::Context& ctx) override;
  base::Result<State> Load(const base::Context& ctx) override;
  base::Error Lock(const base::Context& ctx, const LockInfo& info) override;
  base::Error Save(const base::Context& ctx, const State& state) override;
  std::string Type() const override { return kS3BackendType; }
  base::Error Unlock(const base::Context& ctx, const std::string& id) override;
  base::Error Validate(const base::Context& ctx) override;

  std::string LockName() const override;
  base::Result<std::optional<LockInfo>> LockHolder(const base::Context& ctx) override;
  LockDescriber* LockDescription() override { return this; }

  const S3Config* config() const { return config_.get(); }
  // The lock item's key: "default", or "<prefix>/default".
  std::string WorkspaceKey() const;

 private:
  base::Error ValidateBucket(const base::Context& ctx);
  DynamoDBBackend LockBackend() const;

  std::unique_ptr<platform::cloud::aws::S3Client> s3Client_;
  std::shared_ptr<platform::cloud::aws::DynamoDBClient> dynamoClient_;
  std::unique_ptr<S3Config> config_;
  bool configured_ = false;
  // The ETag of the object as this instance last read or wrote it; empty
  // when it knows of none.
  std::string etag_;
};

std::unique_ptr<S3Backend> NewS3Backend();

}  // namespace quodra::state::backends
