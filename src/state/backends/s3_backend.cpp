/*
 * Keeps the state document as one S3 object and hands locking to a DynamoDBBackend that is built
 * on each call over a shared DynamoDB client. Configure has to succeed before anything else works.
 * It parses the settings, builds the S3 client, builds a DynamoDB client only when a lock table is
 * named, and probes the bucket; only then does it set configured_, which Load, Save, Lock, Unlock,
 * Delete, Exists, Validate and LockHolder check first. Load and Save share etag_: Load records the
 * object's ETag, Save sends it as its write condition when there is no lock table, and a missing
 * object or a Delete clears it.
 */
#include "state/backends/s3_backend.h"

#include <fmt/format.h>

#include "log/logger.h"
#include "state/backends/settings.h"
#include "state/errors.h"
#include "state/state_json.h"

namespace quodra::state::backends {

namespace aws = platform::cloud::aws;
using security::types::AccessPolicy;

namespace {

// Each setting overwrites the S3Config default only when its value has the right kind. Only the
// key reading can fail part-way, and it returns before the endpoint settings are read. Bucket is
// checked before key, so a map missing both reports MISSING_BUCKET.
base::Result<std::unique_ptr<S3Config>> ParseS3Config(const base::Value::Map& settings) {
  auto cfg = std::make_unique<S3Config>();
  ReadText(settings, "region", cfg->Region);
  ReadText(settings, "bucket", cfg->Bucket);
  ReadText(settings, "key", cfg->Key);
  ReadText(settings, "dynamodb_table", cfg->DynamoDBTable);
  ReadBool(settings, "encrypt", cfg->Encrypt);
  ReadText(settings, "kms_key_id", cfg->KMSKeyID);
  ReadText(settings, "server_side_encryption", cfg->ServerSideEncryption);
  ReadText(settings, "acl", cfg->ACL);
  ReadText(settings, "storage_class", cfg->StorageClass);
  ReadText(settings, "workspace_key_prefix", cfg->WorkspaceKeyPrefix);
  ReadNumber(settings, "max_retries", cfg->MaxRetries);
  ReadBool(settings, "skip_credentials", cfg->SkipCredentials);
  ReadText(settings, "profile", cfg->Profile);
  QUODRA_RETURN_IF_ERROR(cfg->Keys.Read(settings, S3KeyPolicy(), S3TokenPolicy()));
  ReadText(settings, "endpoint", cfg->Endpoint);
  ReadBool(settings, "force_path_style", cfg->ForcePathStyle);
  ReadText(settings, "dynamodb_endpoint", cfg->DynamoDBEndpoint);
  if (cfg->Bucket.empty()) return base::Error(MissingSetting("bucket", "bucket name"));
  if (cfg->Key.empty()) return base::Error(MissingSetting("key", "key path"));
  return cfg;
}

// The two policies differ only in read count and lifetime; both require audit, forbid
// serialization and are classified secret.
std::shared_ptr<AccessPolicy> SecretPolicy(std::int64_t reads, std::chrono::hours life) {
  auto p = std::make_shared<AccessPolicy>();
  p->MaxAccessCount = reads;
  p->ExpirationTime = life;
  p->RequireAudit = true;
  p->AllowSerialization = false;
  p->Classification = security::types::kClassificationSecret;
  return p;
}

// Also matches when the name appears only somewhere in the message text, not as the error's own
// code.
bool PreconditionFailed(const base::Error& err) {
  return base::Is(err, "PreconditionFailed") || err.message().find("PreconditionFailed") != std::string::npos;
}

// Exists treats either name as an absent object rather than as a failure.
bool NotFound(const base::Error& err) { return base::Is(err, "NotFound") || base::Is(err, "NoSuchKey"); }

}  // namespace

std::shared_ptr<AccessPolicy> S3KeyPolicy() { return SecretPolicy(50, std::chrono::hours(12)); }
std::shared_ptr<AccessPolicy> S3TokenPolicy() { return SecretPolicy(20, std::chrono::hours(1)); }

S3Backend::S3Backend() = default;
S3Backend::~S3Backend() = default;

std::unique_ptr<S3Backend> NewS3Backend() { return std::make_unique<S3Backend>(); }

// LockName calls this before Configure, hence the null check; with prefix "env" the key is
// "env/default".
std::string S3Backend::WorkspaceKey() const {
  if (config_ == nullptr || config_->WorkspaceKeyPrefix.empty()) return "default";
  return config_->WorkspaceKeyPrefix + "/default";
}

// Needs config_ set; every caller first checks that a lock table is named, since dynamoClient_ is
// null otherwise.
DynamoDBBackend S3Backend::LockBackend() const {
  return DynamoDBBackend(dynamoClient_, config_->DynamoDBTable, WorkspaceKey());
}

base::Error S3Backend::Configure(const base::Context& ctx, const base::Value::Map& settings) {
  log::Debug("Configuring S3 backend");
  auto cfg = ParseS3Config(settings);
  if (!cfg.ok()) return base::Error::Wrap(cfg.error(), "invalid S3 configuration");
  // The new config replaces the old one before the clients are rebuilt. etag_ is cleared because
  // an ETag read under earlier settings may belong to another object.
  config_ = std::move(cfg).value();
  etag_.clear();

  // Both clients sign with the same keys, read once here.
  aws::ClientConfig common;
  common.region = config_->Region;
  common.anonymous = config_->SkipCredentials;
  // Anonymous clients skip credential loading, so broken keys cannot stop an anonymous configure.
  if (!common.anonymous) {
    auto creds = config_->Keys.Credentials();
    if (!creds.ok()) return base::Error::Wrap(creds.error(), "failed to load AWS configuration");
    common.credentials = std::move(creds).value();
  }
  // Copying common shares region, anonymity and credentials; endpoint, path style and attempts are
  // set on the S3 copy only.
  aws::ClientConfig s3 = common;
  s3.endpoint = config_->Endpoint;
  s3.forcePathStyle = config_->ForcePathStyle;
  // Zero or negative keeps the client's default attempt count; larger values are capped before
  // narrowing to int, so 5000 becomes 100.
  if (config_->MaxRetries > 0) s3.maxAttempts = static_cast<int>(std::min<std::int64_t>(config_->MaxRetries, 100));
  s3Client_ = std::make_unique<aws::S3Client>(s3);
  // Dropped first so that reconfiguring without a table leaves no client from before.
  dynamoClient_.reset();
  if (!config_->DynamoDBTable.empty()) {
    aws::ClientConfig dynamo = common;
    dynamo.endpoint = config_->DynamoDBEndpoint;
    dynamoClient_ = std::make_shared<aws::DynamoDBClient>(dynamo);
  }
  // A live HeadBucket call; configured_ is set only once the bucket answers.
  if (auto err = ValidateBucket(ctx)) return base::Error::Wrap(err, "bucket validation failed");
  configured_ = true;
  log::Info("S3 backend configured successfully");
  return {};
}

base::Error S3Backend::ValidateBucket(const base::Context& ctx) {
  if (auto err = s3Client_->HeadBucket(ctx, config_->Bucket)) {
    return base::Error::Wrapf(err, "bucket '{}' not accessible", config_->Bucket);
  }
  return {};
}

base::Result<State> S3Backend::Load(const base::Context& ctx) {
  if (!configured_) return base::Error(ErrNotConfigured);
  log::Debug("Loading state from S3");
  auto object = s3Client_->GetObject(ctx, config_->Bucket, config_->Key);
  if (!object.ok()) {
    // A missing object clears etag_ so the next conditional Save becomes a create-only write.
    if (base::Is(object.error(), "NoSuchKey")) {
      etag_.clear();
      return base::Error(ErrStateNotFound);
    }
    return base::Error::Wrap(object.error(), "failed to load state from S3");
  }
  auto state = DecodeState(object->body);
  if (!state.ok()) return base::Error::Wrap(state.error(), "failed to parse state JSON");
  // Recorded only after the body decodes, so an unreadable object leaves the previous ETag in
  // place.
  etag_ = object->etag;
  // The object's LastModified takes precedence over the UpdatedAt stored inside the document.
  if (object->lastModified) state->UpdatedAt = *object->lastModified;
  log::Debug("State loaded successfully from S3");
  return state;
}

base::Error S3Backend::Save(const base::Context& ctx, const State& state) {
  if (!configured_) return ErrNotConfigured;
  log::Debug("Saving state to S3");
  aws::PutObjectInput in;
  in.bucket = config_->Bucket;
  in.key = config_->Key;
  // Encoded once; the same bytes are compared with the stored object if the write condition is
  // refused.
  in.body = EncodeState(state);
  in.contentType = "application/json";
  in.metadata = {{"quodra-version", state.Quodra}, {"serial", std::to_string(state.Serial)}, {"lineage", state.Lineage}};
  if (config_->Encrypt) {
    // Encrypt without a KMS key id gives "AES256"; with one it gives "aws:kms" plus the id. The
    // server_side_encryption setting plays no part.
    in.serverSideEncryption = config_->KMSKeyID.empty() ? "AES256" : "aws:kms";
    in.kmsKeyID = config_->KMSKeyID;
  }
  in.acl = config_->ACL;
  in.storageClass = config_->StorageClass;
  // With a lock table the DynamoDB lock guards writers and the put is unconditional; without one
  // the ETag condition takes its place.
  const bool conditional = config_->DynamoDBTable.empty();
  if (conditional) {
    // An empty etag_ means no object is known, so "*" lets the write through only if none exists.
    // Otherwise the object must still carry the ETag this instance last saw.
    if (etag_.empty()) {
      in.ifNoneMatch = "*";
    } else {
      in.ifMatch = etag_;
    }
  }
  // PutObject reports through this how many attempts it made.
  int attempts = 1;
  auto put = s3Client_->PutObject(ctx, in, &attempts);
  if (put.ok()) {
    etag_ = put->etag;
    log::Debug("State saved successfully to S3");
    return {};
  }
  if (!PreconditionFailed(put.error())) return base::Error::Wrap(put.error(), "failed to save state to S3");
  // A retry after a lost answer finds the object its first attempt stored.
  if (attempts > 1) {
    auto stored = s3Client_->GetObject(ctx, config_->Bucket, config_->Key);
    if (stored.ok() && stored->body == in.body) {
      etag_ = stored->etag;
      return {};
    }
  }
  // The condition that was sent picks the code: If-None-Match gives STATE_EXISTS, If-Match gives
  // STATE_CONFLICT. etag_ is left as it was, so later saves keep failing until a Load.
  if (!in.ifNoneMatch.empty()) return StateError{"state file already exists", kCodeStateExists, ""};
  return StateError{"state was changed by another writer since it was loaded", "STATE_CONFLICT", ""};
}

base::Error S3Backend::Lock(const base::Context& ctx, const LockInfo& info) {
  if (!configured_) return ErrNotConfigured;
  log::Debug("Acquiring state lock: %s", info.ID);
  // Without a lock table, locking succeeds without doing anything, so callers always go ahead.
  if (config_->DynamoDBTable.empty()) {
    log::Info("State locking not available without DynamoDB table configured");
    return {};
  }
  return LockBackend().Lock(ctx, info);
}

base::Error S3Backend::Unlock(const base::Context& ctx, const std::string& id) {
  if (!configured_) return ErrNotConfigured;
  if (config_->DynamoDBTable.empty()) return {};
  log::Debug("Releasing state lock: %s", id);
  return LockBackend().Unlock(ctx, id);
}

base::Error S3Backend::Delete(const base::Context& ctx) {
  if (!configured_) return ErrNotConfigured;
  log::Debug("Deleting state from S3");
  if (auto err = s3Client_->DeleteObject(ctx, config_->Bucket, config_->Key)) {
    return base::Error::Wrap(err, "failed to delete state from S3");
  }
  // Cleared so the next Save is create-only again.
  etag_.clear();
  log::Debug("State deleted successfully from S3");
  return {};
}

base::Result<bool> S3Backend::Exists(const base::Context& ctx) {
  if (!configured_) return base::Error(ErrNotConfigured);
  log::Debug("Checking if state exists in S3");
  // An empty error means the object exists; NotFound names mean false; anything else is returned
  // wrapped.
  base::Error err = s3Client_->HeadObject(ctx, config_->Bucket, config_->Key);
  if (!err) {
    log::Debug("State exists in S3: true");
    return true;
  }
  if (NotFound(err)) return false;
  return base::Error::Wrap(err, "failed to check state existence");
}

base::Error S3Backend::Validate(const base::Context& ctx) {
  if (!configured_) return ErrNotConfigured;
  log::Debug("Validating S3 backend");
  if (auto err = ValidateBucket(ctx)) return base::Error::Wrap(err, "bucket validation failed");
  // The table is checked only when both the name and a client exist.
  if (!config_->DynamoDBTable.empty() && dynamoClient_) {
    if (auto err = dynamoClient_->DescribeTable(ctx, config_->DynamoDBTable)) {
      return base::Error::Wrapf(err, "DynamoDB table '{}' not accessible", config_->DynamoDBTable);
    }
  }
  log::Debug("S3 backend validation successful");
  return {};
}

std::string S3Backend::LockName() const {
  // Works before Configure, as config_ may still be null.
  if (config_ == nullptr || config_->DynamoDBTable.empty()) return "S3 state (no lock table)";
  return fmt::format("item '{}' of DynamoDB table '{}'", WorkspaceKey(), config_->DynamoDBTable);
}

base::Result<std::optional<LockInfo>> S3Backend::LockHolder(const base::Context& ctx) {
  if (!configured_) return base::Error(ErrNotConfigured);
  // No lock table means no holder: an empty optional, not an error.
  if (config_->DynamoDBTable.empty()) return std::optional<LockInfo>();
  return LockBackend().LockHolder(ctx);
}

}  // namespace quodra::state::backends
