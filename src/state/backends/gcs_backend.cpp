/*
 * Stores the state document as one Cloud Storage object through a StorageClient that Configure
 * builds, and keeps the lock in a second object beside it. Configure parses and checks the
 * settings, hashes any customer-supplied key, builds the client and checks the bucket. Load, Save,
 * Lock, Unlock, Delete, Exists, Validate and LockHolder each return ErrNotConfigured until
 * Configure has succeeded. Save uploads the encoded state, built in pieces by GzipState when
 * compression is on, with metadata headers. Load streams the download through an optional inflater
 * into an incremental decoder. Unexpected statuses become errors through ErrorResponse, which
 * prefers the service's JSON error document.
 */
#include "state/backends/gcs_backend.h"

#include <openssl/sha.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "log/logger.h"
#include "platform/cloud/encoding.h"
#include "platform/cloud/gcs/storage.h"
#include "platform/http/client.h"
#include "state/backends/settings.h"
#include "state/errors.h"
#include "state/state_json.h"

namespace quodra::state::backends {

namespace gcs = platform::cloud::gcs;

namespace {

// The only values ParseGCSConfig accepts for storage_class, compared as written.
const std::vector<std::string> kStorageClasses = {"STANDARD", "NEARLINE", "COLDLINE", "ARCHIVE"};

// Custom metadata keys become part of "x-goog-meta-<key>" header names, so only non-empty ASCII
// letters, digits, '-' and '_' pass. For example, "team_name" passes, while "a b" and "" fail.
bool MetadataKey(const std::string& key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The body as sent, or decompressed when it is gzip (the service may
// compress any answer to a request that accepts gzip).
std::string BodyOf(const platform::http::Response& r) {
  if (!platform::cloud::LooksGzipped(r.body)) return r.body;
  auto plain = platform::cloud::Gunzip(r.body);
  // When inflating fails, the raw bytes are returned so that an error message still shows what
  // came.
  return plain.ok() ? std::move(plain).value() : r.body;
}

// The service's JSON error document, or "HTTP <status>: <body>".
base::Error ErrorResponse(const platform::http::Response& r) {
  const long status = r.status;
  const std::string body = BodyOf(r);
  // The third argument turns off exceptions, so text that is not JSON yields a discarded value
  // whose is_object() is false, and the code falls through to the plain form.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_object() && doc.contains("error") && doc["error"].is_object()) {
    const auto& e = doc["error"];
    const std::string message = e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>() : "";
    // Both a non-empty string message and an integer code are needed. For example,
    // {"error":{"code":403,"message":"Forbidden"}} gives message "Forbidden", code "GCS_ERROR_403"
    // and the whole body as detail. If either is missing, the result is "HTTP 403: <body>".
    if (!message.empty() && e.contains("code") && e["code"].is_number_integer()) {
      return StateError{message, fmt::format("GCS_ERROR_{}", e["code"].get<std::int64_t>()), body};
    }
  }
  return base::Error::Format("HTTP {}: {}", status, body);
}

// The resources written and compressed together as one piece of the body:
// with generated tables of eight columns (about 370 bytes each) a piece of
// about 90 KiB, small enough to spread a megabyte over the cores and large
// enough that compressing each piece apart costs little of the ratio.
constexpr std::size_t kResourcesPerPiece = 256;
// A piece's compression is primed with the text it follows: the resource
// before it, or the eight before it when that one is shorter than a few
// kilobytes.
constexpr std::size_t kPrimingResources = 8;
constexpr std::size_t kPrimingBytes = 4096;

// The state without its resource list. The binding lists every member of
// State, so it stops compiling when one is added and none is left out of
// the copy unnoticed.
State WithoutResources(const State& s) {
  const auto& [version, serial, lineage, terraform, quodra, resources, outputs, backend, created, updated, metadata,
               enrichment] = s;
  (void)resources;
  // The empty braces leave the resource list empty, so EncodeState writes it as "[]" for GzipState
  // to split around.
  return State{version, serial, lineage, terraform, quodra, {}, outputs, backend, created, updated, metadata, enrichment};
}

}  // namespace

base::Result<std::string> GzipState(const State& state) {
  // The document around the resource list, which is written as "[]" there:
  // the resources go between the brackets. Keys and strings before it are
  // escaped, so the first such text is the member itself.
  const std::string shell = EncodeState(WithoutResources(state));
  constexpr std::string_view kEmptyList = "\"resources\":[]";
  const std::size_t at = shell.find(kEmptyList);
  // If the shell does not hold the member in this exact form, the whole document is encoded and
  // compressed in one go instead of in pieces.
  if (at == std::string::npos) return platform::cloud::Gzip(EncodeState(state));
  // The head keeps everything up to and including '[' and drops the closing ']'. For example, in
  // {"a":1,"resources":[],"b":2} the match is at 7 and is 14 long, so the head is the first 20
  // characters, {"a":1,"resources":[, and the tail is ],"b":2}.
  const std::string_view head = std::string_view(shell).substr(0, at + kEmptyList.size() - 1);
  const std::string_view tail = std::string_view(shell).substr(head.size());
  const std::vector<ResourceState>& resources = state.Resources;
  // The count rounds up and is at least 1, so an empty list still gives one piece carrying both
  // head and tail. For example, 600 resources give 3 pieces: [0,256), [256,512) and [512,600).
  const std::size_t count = std::max<std::size_t>(1, (resources.size() + kResourcesPerPiece - 1) / kResourcesPerPiece);
  base::JsonWriter list;
  list.BeginArray();
  // Writes resources [from, to) into `out` as the list has them, placed
  // after the resources before `from` (with the separating comma).
  const auto writeResources = [&](std::size_t from, std::size_t to, std::string& out) {
    base::JsonStream piece(-1);
    piece.writer() = list.Part(from > 0);
    // Whatever `out` already holds (the head, or priming text) goes in front, and the resources
    // are appended after it.
    piece.writer().text() = std::move(out);
    for (std::size_t k = from; k < to; ++k) StreamResource(piece, resources[k]);
    out = piece.Take();
  };
  // Each call fills `out` with piece i's text and `before` with the text that primes its
  // compression. Concatenated in index order, the outs are exactly the document.
  return platform::cloud::GzipPieces(count, [&](std::size_t i, std::string& out, std::string& before) {
    const std::size_t first = i * kResourcesPerPiece;
    // Only piece 0 carries the head and only the last carries the tail. With one piece, both land
    // in the same call.
    if (i == 0) out += head;
    // The min clamps the last piece to the end of the list.
    writeResources(first, std::min(resources.size(), first + kResourcesPerPiece), out);
    if (i + 1 == count) out += tail;
    // The text just before the piece, which primes its compression: the
    // resource before it written again, or when that one is short the few
    // before it.
    if (first == 0) return;
    writeResources(first - 1, first, before);
    // When the single previous resource is under 4096 bytes, it is replaced by up to eight. For
    // example, first=256 primes with resources 248..255, while first=3 uses 0..2. With first=1
    // there is only resource 0, so the single one stays.
    if (before.size() < kPrimingBytes && first > 1) {
      before.clear();
      writeResources(first - std::min(first, kPrimingResources), first, before);
    }
  });
}

base::Result<GCSConfig> ParseGCSConfig(const base::Value::Map& settings) {
  GCSConfig cfg;
  ReadText(settings, "project_id", cfg.ProjectID);
  ReadText(settings, "bucket_name", cfg.BucketName);
  ReadText(settings, "object_name", cfg.ObjectName);
  ReadText(settings, "service_account_key", cfg.ServiceAccountKey);
  ReadText(settings, "service_account_key_content", cfg.ServiceAccountKeyContent);
  ReadText(settings, "impersonate_service_account", cfg.ImpersonateServiceAccount);
  ReadBool(settings, "use_default_credentials", cfg.UseDefaultCredentials);
  ReadBool(settings, "use_workload_identity", cfg.UseWorkloadIdentity);
  ReadBool(settings, "use_metadata_server", cfg.UseMetadataServer);
  ReadText(settings, "oauth2_token", cfg.OAuth2Token);
  ReadText(settings, "storage_class", cfg.StorageClass, true);
  ReadTextMap(settings, "custom_metadata", cfg.CustomMetadata);
  ReadTextMap(settings, "labels", cfg.Labels);
  ReadBool(settings, "enable_encryption", cfg.EnableEncryption);
  ReadText(settings, "kms_key_name", cfg.KMSKeyName);
  ReadText(settings, "customer_supplied_key", cfg.CustomerSuppliedKey);
  ReadBool(settings, "uniform_bucket_access", cfg.UniformBucketAccess);
  ReadBool(settings, "enable_object_locking", cfg.EnableObjectLocking);
  ReadNumber(settings, "timeout_seconds", cfg.Timeout);
  ReadNumber(settings, "max_retries", cfg.MaxRetries);
  ReadBool(settings, "enable_gzip_compression", cfg.EnableGzipCompression);
  ReadNumber(settings, "chunk_size_mb", cfg.ChunkSize);
  ReadText(settings, "endpoint", cfg.Endpoint, true);
  ReadBool(settings, "use_private_endpoint", cfg.UsePrivateEndpoint);
  ReadText(settings, "vpc_connector", cfg.VPCConnector);
  ReadBool(settings, "enable_request_logging", cfg.EnableRequestLogging);
  ReadBool(settings, "enable_access_logging", cfg.EnableAccessLogging);
  ReadBool(settings, "enable_audit_logging", cfg.EnableAuditLogging);
  ReadBool(settings, "enable_versioning", cfg.EnableVersioning);
  ReadWholeOfFloat(settings, "retention_period", cfg.RetentionPeriod);
  ReadBool(settings, "retention_policy_lock", cfg.RetentionPolicyLock);

  // The three names are checked in this order, so only the first missing one is reported.
  if (cfg.ProjectID.empty()) return base::Error(MissingSetting("project_id", "project_id"));
  if (cfg.BucketName.empty()) return base::Error(MissingSetting("bucket_name", "bucket_name"));
  if (cfg.ObjectName.empty()) return base::Error(MissingSetting("object_name", "object_name"));
  const bool otherCredential = !cfg.ServiceAccountKey.empty() || !cfg.ServiceAccountKeyContent.empty() ||
                               cfg.UseDefaultCredentials || cfg.UseWorkloadIdentity || cfg.UseMetadataServer;
  // This is reached only when no credential setting is given at all. Any other credential without
  // a token fails at the next check instead, with UNSUPPORTED_AUTHENTICATION.
  if (!otherCredential && cfg.OAuth2Token.empty()) {
    return base::Error(StateError{"authentication required: provide service_account_key, use_default_credentials, "
                                  "use_workload_identity, use_metadata_server, or oauth2_token",
                                  "MISSING_AUTHENTICATION", ""});
  }
  // No request could carry those credentials.
  if (cfg.OAuth2Token.empty()) {
    return base::Error(StateError{"only oauth2_token authentication is supported", "UNSUPPORTED_AUTHENTICATION", ""});
  }
  if (!OneOf(kStorageClasses, cfg.StorageClass)) {
    return base::Error(InvalidSetting("storage_class", kStorageClasses));
  }
  // Metadata keys and values are sent as x-goog-meta-* headers in Save, so a line break or NUL in
  // a value, or an odd character in a key, is rejected here rather than at upload.
  for (const auto& [key, value] : cfg.CustomMetadata) {
    if (!MetadataKey(key)) {
      return base::Error(StateError{"invalid custom_metadata", "INVALID_CUSTOM_METADATA",
                                    fmt::format("key {} may hold only letters, digits, \"-\" and \"_\"",
                                                base::Quote(key))});
    }
    if (!HeaderValueSafe(value)) {
      return base::Error(StateError{"invalid custom_metadata", "INVALID_CUSTOM_METADATA",
                                    fmt::format("value of {} holds a line break or NUL", base::Quote(key))});
    }
  }
  // The token and the KMS key name also travel in request headers. The error codes come from the
  // names, for example INVALID_OAUTH2_TOKEN and INVALID_KMS_KEY_NAME.
  for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"oauth2_token", &cfg.OAuth2Token},
                                   {"kms_key_name", &cfg.KMSKeyName}}) {
    if (!HeaderValueSafe(*value)) {
      return base::Error(StateError{fmt::format("invalid {}", key), "INVALID_" + base::ToUpperASCII(key),
                                    "holds a line break or NUL"});
    }
  }
  if (!cfg.CustomerSuppliedKey.empty()) {
    auto key = base::Base64Decode(cfg.CustomerSuppliedKey);
    // The key must decode to exactly 32 bytes. Text that is not base64 and keys of other lengths
    // give the same error.
    if (!key.ok() || key->size() != 32) {
      return base::Error(StateError{"invalid customer_supplied_key", "INVALID_CUSTOMER_SUPPLIED_KEY",
                                    "must be a 256-bit AES key in base64"});
    }
  }
  return cfg;
}

GCSBackend::GCSBackend() = default;
GCSBackend::~GCSBackend() = default;

std::unique_ptr<GCSBackend> NewGCSBackend() { return std::make_unique<GCSBackend>(); }

base::Error GCSBackend::Configure(const base::Context& ctx, const base::Value::Map& settings) {
  log::Debug("Configuring Google Cloud Storage backend");
  auto cfg = ParseGCSConfig(settings);
  if (!cfg.ok()) return base::Error::Wrap(cfg.error(), "invalid GCS configuration");
  // The new config replaces the old one before the bucket is checked. configured_ is set only
  // after that check answers 200.
  config_ = std::make_unique<GCSConfig>(std::move(cfg).value());
  customerKeySHA256_.clear();
  if (!config_->CustomerSuppliedKey.empty()) {
    // ParseGCSConfig has already checked that this decodes to 32 bytes.
    const std::string key = *base::Base64Decode(config_->CustomerSuppliedKey);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The digest is taken over the raw key bytes, not their base64 text, and is sent
    // base64-encoded with every request that carries the key.
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    customerKeySHA256_ = base::Base64Encode(std::string(reinterpret_cast<char*>(digest), sizeof digest));
  }
  gcs::ClientConfig cc;
  if (!config_->Endpoint.empty()) cc.endpoint = config_->Endpoint;
  cc.token = config_->OAuth2Token;
  // A negative timeout is raised to 0, which the header documents as no timeout.
  cc.timeout = std::chrono::seconds(std::max<std::int64_t>(config_->Timeout, 0));
  client_ = std::make_unique<gcs::StorageClient>(std::move(cc));
  if (auto err = ValidateBucket(ctx)) return base::Error::Wrap(err, "GCS bucket validation failed");
  configured_ = true;
  log::Info("Google Cloud Storage backend configured successfully");
  return {};
}

base::Error GCSBackend::ValidateBucket(const base::Context& ctx) {
  auto r = client_->Send(ctx, "GET", client_->BucketURL(config_->BucketName));
  if (!r.ok()) return base::Error::Wrap(r.error(), "bucket validation failed");
  switch (r->status) {
    case 200: return {};
    // Only 200, 403 and 404 have their own results. Any other status, including redirects, fails
    // with the number.
    case 403: return StateError{"insufficient permissions for bucket", "ACCESS_DENIED", ""};
    case 404: return StateError{"bucket not found", "BUCKET_NOT_FOUND", ""};
    default: return base::Error::Format("bucket validation failed with status {}", r->status);
  }
}

void GCSBackend::AddCustomerKey(Headers& h) const {
  // All three headers go together or not at all. Only Load and Save call this, so the lock object
  // is written and read without the key.
  if (config_->CustomerSuppliedKey.empty()) return;
  h.emplace_back("x-goog-encryption-algorithm", "AES256");
  h.emplace_back("x-goog-encryption-key", config_->CustomerSuppliedKey);
  h.emplace_back("x-goog-encryption-key-sha256", customerKeySHA256_);
}

base::Result<State> GCSBackend::Load(const base::Context& ctx) {
  if (!configured_) return base::Error(ErrNotConfigured);
  log::Debug("Loading state from GCS");
  Headers h;
  // Gzip is still detected from the bytes themselves below, so an object stored compressed is read
  // correctly either way.
  if (config_->EnableGzipCompression) h.emplace_back("Accept-Encoding", "gzip");
  AddCustomerKey(h);
  // The state is inflated (when the body is gzip; plain JSON stored under a
  // gzip label is read as it is) and decoded as it arrives. Any answer but
  // 200 is kept whole for its error.
  IncrementalStateDecoder text;
  std::string other;
  std::string start;  // the first bytes, until they tell gzip from plain text
  bool started = false;
  std::optional<platform::cloud::GunzipStream> gunzip;
  base::Error unreadable;  // once inflating fails, the rest of the body is ignored
  // Pieces go straight to the decoder for plain text, or through the inflater. After the first
  // inflate error, later pieces are dropped, and that error is reported once the transfer ends.
  const auto take = [&](std::string_view piece) {
    if (!gunzip) {
      text.Append(piece);
    } else if (!unreadable) {
      unreadable = gunzip->Write(piece);
    }
  };
  auto r = client_->Send(
      ctx, "GET", client_->ObjectURL(config_->BucketName, config_->ObjectName, "alt=media"), std::move(h),
      [&](const platform::http::Response& head, std::string_view piece) -> base::Error {
        // The streaming callback gets the body of every answer. For any status but 200 the bytes
        // are only collected, to build the error afterwards.
        if (head.status != 200) {
          other.append(piece);
          return {};
        }
        if (started) {
          take(piece);
          return {};
        }
        start.append(piece);
        // Fewer than two bytes cannot yet tell gzip from plain text, so they wait in `start` for
        // the next piece.
        if (start.size() < 2) return {};
        started = true;
        const std::uint64_t length = head.ContentLength();
        if (platform::cloud::LooksGzipped(start)) {
          // Inflated text is many times longer than what comes; room taken
          // early costs only address space until it is written.
          text.Reserve(std::clamp<std::uint64_t>(length * 256, 64 << 10, 16 << 20));
          // The inflater writes into the decoder's own buffer: it asks for room for n bytes, then
          // reports how many it filled.
          gunzip.emplace([&text](std::size_t n) { return text.Room(n); }, [&text](std::size_t n) { text.Grow(n); });
        } else {
          text.Reserve(length);
        }
        // The buffered first bytes take the same path as every later piece, so nothing is decoded
        // twice or skipped.
        take(start);
        return {};
      });
  if (!r.ok()) return base::Error::Wrap(r.error(), "failed to load state from GCS");
  // A missing object is reported as ErrStateNotFound before any other status is turned into an
  // error.
  if (r->status == 404) return base::Error(ErrStateNotFound);
  if (r->status != 200) {
    // The body went to the callback, so the collected bytes are put back for ErrorResponse to
    // read.
    r->body = std::move(other);
    return ErrorResponse(*r);
  }
  // A 200 body shorter than two bytes never reached `take`, so it is handed to the decoder as
  // plain text.
  if (!started) {
    text.Append(start);
  } else if (gunzip && !unreadable) {
    unreadable = gunzip->Finish();
  }
  if (unreadable) return base::Error::Wrap(unreadable, "failed to read state data");
  auto state = text.Decode(text.Text());
  if (!state.ok()) return base::Error::Wrap(state.error(), "failed to parse state JSON");
  // The object's update time wins over the document's own only when the header parses as RFC 3339.
  if (auto updated = base::ParseRFC3339(r->Header("x-goog-updated")); updated.ok()) state->UpdatedAt = *updated;
  log::Debug("State loaded successfully from GCS");
  return state;
}

base::Error GCSBackend::Save(const base::Context& ctx, const State& state) {
  if (!configured_) return ErrNotConfigured;
  log::Debug("Saving state to GCS");
  std::string body;
  if (config_->EnableGzipCompression) {
    auto packed = GzipState(state);
    if (!packed.ok()) return base::Error::Wrap(packed.error(), "failed to serialize state");
    body = std::move(packed).value();
  } else {
    body = EncodeState(state);
  }
  // The Content-Type stays JSON even when gzip is on. The length is that of the body actually
  // sent, compressed or not.
  Headers h{{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}};
  if (!config_->StorageClass.empty()) h.emplace_back("x-goog-storage-class", config_->StorageClass);
  if (!config_->KMSKeyName.empty()) h.emplace_back("x-goog-encryption-kms-key-name", config_->KMSKeyName);
  AddCustomerKey(h);
  // The state's own three replace a user entry of the same name in any case.
  const std::map<std::string, std::string> own{{"quodra-version", state.Quodra},
                                               {"quodra-serial", std::to_string(state.Serial)},
                                               {"quodra-lineage", state.Lineage}};
  for (const auto& [key, value] : config_->CustomMetadata) {
    // The name is compared in lower case, so a user key such as "Quodra-Serial" is dropped in
    // favour of the state's own.
    if (!own.contains(base::ToLowerASCII(key))) h.emplace_back("x-goog-meta-" + key, MetadataHeaderValue(value));
  }
  for (const char* key : {"quodra-version", "quodra-serial", "quodra-lineage"}) {
    // The state's three entries always come last, in this fixed order.
    h.emplace_back(std::string("x-goog-meta-") + key, MetadataHeaderValue(own.at(key)));
  }
  if (config_->EnableGzipCompression) h.emplace_back("Content-Encoding", "gzip");
  auto r = client_->Send(ctx, "POST", client_->UploadURL(config_->BucketName, config_->ObjectName), std::move(h),
                         std::move(body));
  if (!r.ok()) return base::Error::Wrap(r.error(), "failed to save state to GCS");
  // Only 200 counts as a successful upload.
  if (r->status != 200) return ErrorResponse(*r);
  log::Debug("State saved successfully to GCS");
  return {};
}

base::Error GCSBackend::Lock(const base::Context& ctx, const LockInfo& info) {
  if (!configured_) return ErrNotConfigured;
  // With object locking off, Lock succeeds without creating anything, so nothing stops two
  // writers.
  if (!config_->EnableObjectLocking) {
    log::Info("State locking not available without object locking enabled");
    return {};
  }
  log::Debug("Acquiring state lock: %s", info.ID);
  // Created only when no lock object exists.
  auto r = client_->Send(ctx, "POST", client_->UploadURL(config_->BucketName, LockObjectName(), "ifGenerationMatch=0"),
                         {{"Content-Type", "application/json"}}, EncodeLockInfo(info));
  if (!r.ok()) return base::Error::Wrap(r.error(), "failed to acquire lock");
  // A 412 means the precondition failed because a lock object already exists.
  if (r->status == 412) return base::Error(ErrStateLocked);
  if (r->status != 200) return ErrorResponse(*r);
  log::Debug("State lock acquired successfully: %s", info.ID);
  return {};
}

base::Result<std::optional<GCSBackend::LockObject>> GCSBackend::ReadLock(const base::Context& ctx) {
  auto r = client_->Send(ctx, "GET", client_->ObjectURL(config_->BucketName, LockObjectName(), "alt=media"));
  if (!r.ok()) return base::Error::Wrap(r.error(), "failed to read lock");
  // A missing lock object is not an error: the result is an empty optional.
  if (r->status == 404) return std::optional<LockObject>();
  if (r->status != 200) return ErrorResponse(*r);
  auto info = DecodeLockInfo(r->body);
  if (!info.ok()) return base::Error::Wrap(info.error(), "failed to parse lock info");
  // If the generation header is absent, the generation is empty, and Unlock then leaves the object
  // alone.
  return std::optional<LockObject>(LockObject{std::move(info).value(), r->Header("x-goog-generation")});
}

base::Error GCSBackend::Unlock(const base::Context& ctx, const std::string& id) {
  if (!configured_) return ErrNotConfigured;
  if (!config_->EnableObjectLocking) return {};
  log::Debug("Releasing state lock: %s", id);
  auto lock = ReadLock(ctx);
  if (!lock.ok()) return base::Error::Wrap(lock.error(), "failed to release lock");
  // A missing lock, another holder's id or an unknown generation is logged and treated as success,
  // so unlocking twice is harmless.
  if (!lock->has_value() || (*lock)->info.ID != id || (*lock)->generation.empty()) {
    log::Info("Lock not found or ID mismatch when attempting to release: %s", id);
    return {};
  }
  // Only the object read: a lock taken again meanwhile stays.
  auto r = client_->Send(ctx, "DELETE",
                         client_->ObjectURL(config_->BucketName, LockObjectName(),
                                            "ifGenerationMatch=" + platform::cloud::URIEncode((*lock)->generation, false)));
  if (!r.ok()) return base::Error::Wrap(r.error(), "failed to release lock");
  // A 412 means the object changed since it was read, because another holder took the lock again.
  // It is left in place and the call succeeds.
  if (r->status == 412) {
    log::Info("Lock not found or ID mismatch when attempting to release: %s", id);
    return {};
  }
  // A 404 counts as released, since the object is already gone.
  if (r->status != 204 && r->status != 404) return ErrorResponse(*r);
  return {};
}

base::Error GCSBackend::Delete(const base::Context& ctx) {
  if (!configured_) return ErrNotConfigured;
  log::Debug("Deleting state from GCS");
  // Only the state object is removed. Any lock object stays.
  auto r = client_->Send(ctx, "DELETE", client_->ObjectURL(config_->BucketName, config_->ObjectName));
  if (!r.ok()) return base::Error::Wrap(r.error(), "failed to delete state from GCS");
  if (r->status != 204 && r->status != 404) return ErrorResponse(*r);
  return {};
}

base::Result<bool> GCSBackend::Exists(const base::Context& ctx) {
  if (!configured_) return base::Error(ErrNotConfigured);
  auto r = client_->Send(ctx, "HEAD", client_->ObjectURL(config_->BucketName, config_->ObjectName));
  if (!r.ok()) return base::Error::Wrap(r.error(), "failed to check state existence");
  // The HEAD answer decides alone: 200 means present, 404 absent, and anything else is an error.
  if (r->status == 200) return true;
  if (r->status == 404) return false;
  return ErrorResponse(*r);
}

base::Error GCSBackend::Validate(const base::Context& ctx) {
  if (!configured_) return ErrNotConfigured;
  if (auto err = ValidateBucket(ctx)) return base::Error::Wrap(err, "bucket validation failed");
  return {};
}

std::string GCSBackend::LockName() const {
  // config_ is null only before the first Configure, when there are no names to show.
  if (config_ == nullptr) return "Cloud Storage lock object";
  return fmt::format("lock object '{}' in bucket '{}'", LockObjectName(), config_->BucketName);
}

base::Result<std::optional<LockInfo>> GCSBackend::LockHolder(const base::Context& ctx) {
  if (!configured_) return base::Error(ErrNotConfigured);
  auto lock = ReadLock(ctx);
  if (!lock.ok()) return lock.error();
  if (!lock->has_value()) return std::optional<LockInfo>();
  // The generation kept in the lock object is dropped here, and only the holder's LockInfo is
  // returned.
  return std::optional<LockInfo>((*lock)->info);
}

}  // namespace quodra::state::backends
