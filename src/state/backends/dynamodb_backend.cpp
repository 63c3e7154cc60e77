/*
 * Keeps a workspace's state document in one DynamoDB table and its lock in a second, both keyed by
 * workspace_key. Configure parses the settings, builds the client and checks that both tables
 * answer; every other operation returns ErrNotConfigured until one of the constructors or
 * Configure has set configured_. Save stores the JSON inline when the item fits, else writes
 * UTF-8-safe chunks under a fresh generation and then a conditional state item naming them; Load
 * reverses this, fetching the chunks concurrently and joining them in order. Lock and Unlock are
 * conditional writes on the lock table, and LockHolder reads the item back through LockInfoOf.
 */
#include "state/backends/dynamodb_backend.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "base/large_buffer.h"
#include "base/parallel.h"
#include "base/time.h"
#include "log/logger.h"
#include "state/backends/settings.h"
#include "state/errors.h"
#include "state/state_json.h"
#include "state/uuid.h"

namespace quodra::state::backends {

namespace aws = platform::cloud::aws;
using aws::AttributeValue;
using aws::Item;
using security::types::AccessPolicy;
using security::types::SecureString;

namespace {

// The error name the client gives when a condition expression rejects a write; Save, Lock and
// Unlock each treat it as an expected outcome, not a plain failure.
constexpr char kConditionFailed[] = "ConditionalCheckFailedException";
// The write passes when no state item exists yet or the stored serial is not above the new one, so
// an equal serial overwrites: stored 7, saving 7 passes; stored 8, saving 7 is refused.
constexpr char kSaveCondition[] = "attribute_not_exists(workspace_key) OR serial <= :serial";

// Points into the item's own value, valid only while the item lives unchanged; null means the
// attribute is absent, which callers use to tell inline items from chunked ones.
const std::string* Text(const Item& item, const std::string& name) {
  auto it = item.find(name);
  return it == item.end() ? nullptr : &it->second.value;
}

// Chunk keys live in the state table beside the state item; workspace "default", generation g and
// n 2 give "default#chunk#g#2".
std::string ChunkKey(const std::string& workspaceKey, const std::string& generation, std::int64_t n) {
  return fmt::format("{}#chunk#{}#{}", workspaceKey, generation, n);
}

// Pieces of at most `size` bytes, never splitting a UTF-8 sequence (a
// DynamoDB string must be valid UTF-8).
std::vector<std::string_view> Chunks(std::string_view text, std::size_t size) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // An end on a continuation byte (10xxxxxx) steps back to its sequence's lead byte, so the
    // sequence goes whole into the next piece: size 4 over "abc" plus a 3-byte character gives
    // "abc", then the character. The end > pos + 1 bound keeps each piece at least one byte so pos
    // always advances. The views point into `text`, which must outlive them.
    std::size_t end = std::min(pos + size, text.size());
    while (end < text.size() && end > pos + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// Measures an item as the byte lengths of its attribute names plus values, the same measure
// kMaxItemBytes is stated in.
std::size_t ItemBytes(const Item& item) {
  std::size_t n = 0;
  for (const auto& [name, v] : item) n += name.size() + v.value.size();
  return n;
}

// Absent settings keep the DynamoDBConfig defaults; only table and lock_table must be given. The
// null policies give the keys the default policy.
base::Result<std::unique_ptr<DynamoDBConfig>> ParseDynamoDBConfig(const base::Value::Map& settings) {
  auto cfg = std::make_unique<DynamoDBConfig>();
  ReadText(settings, "region", cfg->Region);
  ReadText(settings, "table", cfg->Table);
  ReadText(settings, "lock_table", cfg->LockTable);
  ReadText(settings, "workspace_key", cfg->WorkspaceKey);
  ReadBool(settings, "encrypt", cfg->Encrypt);
  ReadText(settings, "kms_key_id", cfg->KMSKeyID);
  ReadNumber(settings, "max_retries", cfg->MaxRetries);
  ReadBool(settings, "skip_credentials", cfg->SkipCredentials);
  ReadText(settings, "profile", cfg->Profile);
  QUODRA_RETURN_IF_ERROR(cfg->Keys.Read(settings, nullptr, nullptr));
  ReadText(settings, "endpoint", cfg->Endpoint);
  if (cfg->Table.empty()) return base::Error(MissingSetting("table", "table name"));
  if (cfg->LockTable.empty()) return base::Error(MissingSetting("lock_table", "lock table name"));
  return cfg;
}

// An absent or empty setting leaves `out` untouched and succeeds. The plain copy is wiped with
// OPENSSL_cleanse once SecureString::New returns, whether or not it succeeded.
base::Error ReadKey(const base::Value::Map& settings, const char* key, const char* what,
                    std::shared_ptr<AccessPolicy> policy, std::unique_ptr<SecureString>& out) {
  std::string value;
  ReadText(settings, key, value);
  if (value.empty()) return {};
  auto secure = SecureString::New(value, std::move(policy));
  OPENSSL_cleanse(value.data(), value.size());
  if (!secure.ok()) return base::Error::Wrapf(secure.error(), "failed to create secure AWS {}", what);
  out = std::move(secure).value();
  return {};
}

}  // namespace

// Stops at the first failing key; keys read before it stay set.
base::Error AWSKeys::Read(const base::Value::Map& settings, std::shared_ptr<AccessPolicy> keyPolicy,
                          std::shared_ptr<AccessPolicy> tokenPolicy) {
  QUODRA_RETURN_IF_ERROR(ReadKey(settings, "access_key", "access key", keyPolicy, AccessKey));
  QUODRA_RETURN_IF_ERROR(ReadKey(settings, "secret_key", "secret key", keyPolicy, SecretKey));
  return ReadKey(settings, "session_token", "session token", tokenPolicy, SessionToken);
}

// Missing either key yields an empty optional rather than an error, leaving the client to
// environment credentials; a session token without both keys is ignored, and no token gives an
// empty one.
base::Result<std::optional<aws::Credentials>> AWSKeys::Credentials() {
  if (!AccessKey || !SecretKey) return std::optional<aws::Credentials>();
  auto id = AccessKey->Get();
  if (!id.ok()) return base::Error::Wrap(id.error(), "failed to access AWS access key");
  auto secret = SecretKey->Get();
  if (!secret.ok()) return base::Error::Wrap(secret.error(), "failed to access AWS secret key");
  std::string token;
  if (SessionToken) {
    auto read = SessionToken->Get();
    if (!read.ok()) return base::Error::Wrap(read.error(), "failed to access AWS session token");
    token = std::move(read).value();
  }
  std::optional<aws::Credentials> creds(std::in_place, std::move(id).value(), std::move(secret).value(),
                                        std::move(token));
  return creds;
}

// ttl counts an hour from the current UTC time when the item is built, not from info.Created, and
// is the only number attribute.
Item LockItem(const LockInfo& info, const std::string& workspaceKey) {
  return {{"workspace_key", AttributeValue::S(workspaceKey)},
          {"lock_id", AttributeValue::S(info.ID)},
          {"operation", AttributeValue::S(info.Operation)},
          {"info", AttributeValue::S(info.Info)},
          {"who", AttributeValue::S(info.Who)},
          {"version", AttributeValue::S(info.Version)},
          {"created_at", AttributeValue::S(base::FormatRFC3339Nano(info.Created))},
          {"path", AttributeValue::S(info.Path)},
          {"ttl", AttributeValue::N(std::to_string(base::Time::NowUTC().unixSeconds + 3600))}};
}

// Absent attributes become empty strings and an unparsable created_at leaves Created at its
// default, so a partial lock item still yields a LockInfo.
LockInfo LockInfoOf(const Item& item) {
  auto text = [&](const char* name) {
    const std::string* v = Text(item, name);
    return v != nullptr ? *v : std::string();
  };
  LockInfo info;
  info.ID = text("lock_id");
  info.Operation = text("operation");
  info.Info = text("info");
  info.Who = text("who");
  info.Version = text("version");
  if (auto created = base::ParseRFC3339(text("created_at")); created.ok()) info.Created = *created;
  info.Path = text("path");
  return info;
}

DynamoDBBackend::DynamoDBBackend() = default;

DynamoDBBackend::DynamoDBBackend(std::shared_ptr<aws::DynamoDBClient> client, std::string lockTable,
                                 std::string workspaceKey)
    : client_(std::move(client)), config_(std::make_unique<DynamoDBConfig>()), configured_(true) {
  config_->LockTable = std::move(lockTable);
  config_->WorkspaceKey = std::move(workspaceKey);
}

DynamoDBBackend::~DynamoDBBackend() = default;

std::unique_ptr<DynamoDBBackend> NewDynamoDBBackend() { return std::make_unique<DynamoDBBackend>(); }

// configured_ is set only after both tables answer, but config_ and client_ are replaced before
// that check.
base::Error DynamoDBBackend::Configure(const base::Context& ctx, const base::Value::Map& settings) {
  log::Debug("Configuring DynamoDB backend");
  auto cfg = ParseDynamoDBConfig(settings);
  if (!cfg.ok()) return base::Error::Wrap(cfg.error(), "invalid DynamoDB configuration");
  config_ = std::move(cfg).value();
  aws::ClientConfig client;
  client.region = config_->Region;
  client.endpoint = config_->Endpoint;
  // Capped at 100 attempts; 250 becomes 100, 3 stays 3, and zero or less keeps the client's
  // default.
  if (config_->MaxRetries > 0) client.maxAttempts = static_cast<int>(std::min<std::int64_t>(config_->MaxRetries, 100));
  client.anonymous = config_->SkipCredentials;
  // With skip_credentials no key is read and requests go unsigned; an empty optional from
  // Credentials leaves the environment's credentials.
  if (!client.anonymous) {
    auto creds = config_->Keys.Credentials();
    if (!creds.ok()) return base::Error::Wrap(creds.error(), "failed to load AWS configuration");
    client.credentials = std::move(creds).value();
  }
  client_ = std::make_shared<aws::DynamoDBClient>(client);
  if (auto err = ValidateTables(ctx)) return base::Error::Wrap(err, "table validation failed");
  configured_ = true;
  log::Info("DynamoDB backend configured successfully");
  return {};
}

// The state table is checked first, so when both are missing the error names it.
base::Error DynamoDBBackend::ValidateTables(const base::Context& ctx) {
  if (auto err = client_->DescribeTable(ctx, config_->Table)) {
    return base::Error::Wrapf(err, "state table '{}' not accessible", config_->Table);
  }
  if (auto err = client_->DescribeTable(ctx, config_->LockTable)) {
    return base::Error::Wrapf(err, "lock table '{}' not accessible", config_->LockTable);
  }
  return {};
}

base::Result<State> DynamoDBBackend::Load(const base::Context& ctx) {
  if (!configured_) return base::Error(ErrNotConfigured);
  log::Debug("Loading state from DynamoDB");
  const std::string& wk = config_->WorkspaceKey;
  auto got = client_->GetItem(ctx, {config_->Table, {{"workspace_key", AttributeValue::S(wk)}}, true, ""});
  if (!got.ok()) return base::Error::Wrap(got.error(), "failed to load state from DynamoDB");
  // A missing state item is ErrStateNotFound, kept apart from a failed read.
  if (!got->has_value()) return base::Error(ErrStateNotFound);
  const Item& item = **got;

  std::string assembled;
  // An inline item holds state_data; a chunked one holds chunk_generation and chunk_count instead,
  // and an item with neither fails.
  const std::string* data = Text(item, "state_data");
  if (data == nullptr) {
    const std::string* generation = Text(item, "chunk_generation");
    const std::string* countText = Text(item, "chunk_count");
    if (generation == nullptr || countText == nullptr) {
      return base::Error::Wrap(base::Error::New("the item has no state_data"), "failed to unmarshal DynamoDB item");
    }
    // A count of 3 fetches keys #0, #1 and #2 of the generation; non-numeric text parses as 0, and
    // a negative count is treated as 0.
    std::int64_t count = std::strtoll(countText->c_str(), nullptr, 10);
    // The chunks are read at once, each into its place.
    std::vector<base::Result<std::optional<Item>>> chunks(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)),
                                                          std::optional<Item>());
    // Each task writes only its own slot, so results stay in chunk order however the reads finish.
    base::ParallelFor(
        chunks.size(),
        [&](std::size_t n) {
          chunks[n] = client_->GetItem(
              ctx, {config_->Table,
                    {{"workspace_key", AttributeValue::S(ChunkKey(wk, *generation, static_cast<std::int64_t>(n)))}},
                    true,
                    ""});
        },
        1);
    // The first pass checks every chunk and sums their sizes so the buffer is reserved once; a
    // missing third chunk of 5 is reported as "chunk 3 of 5".
    std::size_t size = 0;
    for (std::size_t n = 0; n < chunks.size(); ++n) {
      auto& chunk = chunks[n];
      if (!chunk.ok()) return base::Error::Wrap(chunk.error(), "failed to load state from DynamoDB");
      const std::string* piece = chunk->has_value() ? Text(**chunk, "data") : nullptr;
      if (piece == nullptr) {
        return base::Error::Format("failed to load state from DynamoDB: chunk {} of {} of generation {} is missing",
                                   n + 1, count, *generation);
      }
      size += piece->size();
    }
    base::ReserveBuffer(assembled, size);
    // Safe to dereference here because the first pass proved each chunk present with data; each
    // chunk is dropped right after copying to keep peak memory near one copy of the document.
    for (auto& chunk : chunks) {
      assembled += *Text(**chunk, "data");
      chunk = std::optional<Item>();  // its text is no longer needed
    }
    data = &assembled;
  }
  auto state = DecodeState(*data);
  if (!state.ok()) return base::Error::Wrap(state.error(), "failed to parse state JSON");
  // The timestamps come from the state item's attributes, written by Save beside the JSON, and
  // overwrite the decoded values; a parse failure fails the whole load.
  for (auto [name, field] : {std::pair{"created_at", &state->CreatedAt}, std::pair{"updated_at", &state->UpdatedAt}}) {
    const std::string* text = Text(item, name);
    auto parsed = base::ParseRFC3339(text != nullptr ? *text : "");
    if (!parsed.ok()) return base::Error::Wrap(parsed.error(), "failed to unmarshal DynamoDB item");
    *field = *parsed;
  }
  log::Debug("State loaded successfully from DynamoDB");
  return state;
}

base::Error DynamoDBBackend::DeleteChunks(const base::Context& ctx, const std::string& generation,
                                          std::int64_t count) {
  // Deleted at once; the first failure in chunk order is reported.
  std::vector<base::Error> errors(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  // Every delete is attempted even when others fail, since each task records only its own slot; a
  // count of zero or less deletes nothing.
  base::ParallelFor(
      errors.size(),
      [&](std::size_t n) {
        auto deleted = client_->DeleteItem(
            ctx,
            {config_->Table,
             {{"workspace_key",
               AttributeValue::S(ChunkKey(config_->WorkspaceKey, generation, static_cast<std::int64_t>(n)))}},
             "",
             {},
             false});
        if (!deleted.ok()) errors[n] = deleted.error();
      },
      1);
  for (base::Error& err : errors) {
    if (err) return err;
  }
  return {};
}

base::Error DynamoDBBackend::Save(const base::Context& ctx, const State& state) {
  if (!configured_) return ErrNotConfigured;
  log::Debug("Saving state to DynamoDB");
  // One serial text serves as both the stored attribute and the condition value, so they cannot
  // disagree.
  const std::string json = EncodeState(state);
  const std::string serial = std::to_string(state.Serial);
  Item item{{"workspace_key", AttributeValue::S(config_->WorkspaceKey)},
            {"serial", AttributeValue::N(serial)},
            {"lineage", AttributeValue::S(state.Lineage)},
            {"created_at", AttributeValue::S(base::FormatRFC3339Nano(state.CreatedAt))},
            {"updated_at", AttributeValue::S(base::FormatRFC3339Nano(state.UpdatedAt))}};

  // Too large for one item: the chunks go first, under a generation no
  // other save uses, so no reader ever sees them before the state item
  // names them.
  std::string generation;
  std::int64_t count = 0;
  // Counts the five fixed attributes, the state_data name and the JSON: a 300 KB document stays
  // inline under the 399 KB limit, while a 500 KB one becomes two chunks of at most 350 KB.
  if (ItemBytes(item) + std::string_view("state_data").size() + json.size() <= kMaxItemBytes) {
    item["state_data"] = AttributeValue::S(json);
  } else {
    // A fresh UUID per save keeps a retry or a concurrent writer from overwriting chunks a stored
    // state item may still name.
    generation = NewUUID();
    // The chunks are written at once: none is read before the state item
    // names their generation, which is written after all of them.
    const std::vector<std::string_view> pieces = Chunks(json, kChunkBytes);
    count = static_cast<std::int64_t>(pieces.size());
    std::vector<base::Error> errors(pieces.size());
    base::ParallelFor(
        pieces.size(),
        [&](std::size_t n) {
          Item chunk{{"workspace_key",
                      AttributeValue::S(ChunkKey(config_->WorkspaceKey, generation, static_cast<std::int64_t>(n)))},
                     {"data", AttributeValue::S(std::string(pieces[n]))}};
          auto written = client_->PutItem(ctx, {config_->Table, std::move(chunk), "", {}, false});
          if (!written.ok()) errors[n] = written.error();
        },
        1);
    // On the first failed chunk in order, every key of this generation is deleted, written or not,
    // and that error returned; a failed cleanup is only logged.
    for (const base::Error& err : errors) {
      if (!err) continue;
      if (auto cleanup = DeleteChunks(ctx, generation, count)) log::Info("Failed to delete state chunks: %v", cleanup);
      return base::Error::Wrap(err, "failed to save state to DynamoDB");
    }
    item["chunk_generation"] = AttributeValue::S(generation);
    item["chunk_count"] = AttributeValue::N(std::to_string(count));
  }

  // The state item goes last and conditionally; the item it replaced comes back in put->old for
  // the cleanup below.
  auto put = client_->PutItem(ctx, {config_->Table, std::move(item), kSaveCondition,
                                    {{":serial", AttributeValue::N(serial)}}, true});
  if (!put.ok()) {
    if (base::Is(put.error(), kConditionFailed)) {
      // Refused: the stored item is another writer's, never ours, so the
      // chunks just written are nobody's.
      if (count > 0) {
        if (auto err = DeleteChunks(ctx, generation, count)) log::Info("Failed to delete state chunks: %v", err);
      }
      // Returned as a StateError with code NEWER_STATE_EXISTS, not wrapped, so the code reaches
      // the caller as is.
      return StateError{"newer state exists", "NEWER_STATE_EXISTS", ""};
    }
    // Whether the item was written is unknown: the chunks stay.
    return base::Error::Wrap(put.error(), "failed to save state to DynamoDB");
  }
  // The chunks of the document this save replaced, unless a retried write
  // replaced its own first attempt.
  if (put->old) {
    const std::string* oldGeneration = Text(*put->old, "chunk_generation");
    const std::string* oldCount = Text(*put->old, "chunk_count");
    // An inline old item has no chunk attributes, so nothing is deleted; a failed cleanup is only
    // logged and Save still succeeds.
    if (oldGeneration != nullptr && oldCount != nullptr && *oldGeneration != generation) {
      if (auto err = DeleteChunks(ctx, *oldGeneration, std::strtoll(oldCount->c_str(), nullptr, 10))) {
        log::Info("Failed to delete state chunks: %v", err);
      }
    }
  }
  log::Debug("State saved successfully to DynamoDB");
  return {};
}

base::Error DynamoDBBackend::Lock(const base::Context& ctx, const LockInfo& info) {
  if (!configured_) return ErrNotConfigured;
  log::Debug("Acquiring state lock: %s", info.ID);
  // The client reports through this how many times the put was sent; above 1, an earlier send may
  // have written the item unseen.
  int attempts = 1;
  auto put = client_->PutItem(ctx, {config_->LockTable, LockItem(info, config_->WorkspaceKey),
                                    "attribute_not_exists(workspace_key)", {}, false},
                              &attempts);
  if (put.ok()) {
    log::Debug("State lock acquired successfully: %s", info.ID);
    return {};
  }
  if (!base::Is(put.error(), kConditionFailed)) return base::Error::Wrap(put.error(), "failed to acquire lock");
  // A retry after a lost answer finds the item its first attempt wrote.
  if (attempts > 1) {
    auto holder = LockHolder(ctx);
    // Only a lock found under this same ID counts as acquired; a failed read of the holder falls
    // through to ErrStateLocked.
    if (holder.ok() && holder->has_value() && (*holder)->ID == info.ID) return {};
  }
  return ErrStateLocked;
}

base::Error DynamoDBBackend::Unlock(const base::Context& ctx, const std::string& id) {
  if (!configured_) return ErrNotConfigured;
  log::Debug("Releasing state lock: %s", id);
  auto deleted = client_->DeleteItem(ctx, {config_->LockTable,
                                           {{"workspace_key", AttributeValue::S(config_->WorkspaceKey)}},
                                           "lock_id = :lock_id",
                                           {{":lock_id", AttributeValue::S(id)}},
                                           false});
  if (deleted.ok()) {
    log::Debug("State lock released successfully: %s", id);
    return {};
  }
  // A failed condition means no lock item with this id, either none or another holder's; both
  // count as released, so Unlock never removes someone else's lock.
  if (base::Is(deleted.error(), kConditionFailed)) {
    log::Info("Lock not found when attempting to release: %s", id);
    return {};
  }
  return base::Error::Wrap(deleted.error(), "failed to release lock");
}

// Deleting a missing state item succeeds; the lock item is untouched, and old chunks are removed
// only when the returned old item names a generation, with failures only logged.
base::Error DynamoDBBackend::Delete(const base::Context& ctx) {
  if (!configured_) return ErrNotConfigured;
  log::Debug("Deleting state from DynamoDB");
  auto deleted = client_->DeleteItem(
      ctx, {config_->Table, {{"workspace_key", AttributeValue::S(config_->WorkspaceKey)}}, "", {}, true});
  if (!deleted.ok()) return base::Error::Wrap(deleted.error(), "failed to delete state from DynamoDB");
  if (deleted->old) {
    const std::string* generation = Text(*deleted->old, "chunk_generation");
    const std::string* count = Text(*deleted->old, "chunk_count");
    if (generation != nullptr && count != nullptr) {
      if (auto err = DeleteChunks(ctx, *generation, std::strtoll(count->c_str(), nullptr, 10))) {
        log::Info("Failed to delete state chunks: %v", err);
      }
    }
  }
  log::Debug("State deleted successfully from DynamoDB");
  return {};
}

base::Result<bool> DynamoDBBackend::Exists(const base::Context& ctx) {
  if (!configured_) return base::Error(ErrNotConfigured);
  log::Debug("Checking if state exists in DynamoDB");
  // Only workspace_key is fetched; a chunked state counts as existing once its state item does,
  // without its chunks being checked.
  auto got = client_->GetItem(
      ctx, {config_->Table, {{"workspace_key", AttributeValue::S(config_->WorkspaceKey)}}, false, "workspace_key"});
  if (!got.ok()) return base::Error::Wrap(got.error(), "failed to check state existence");
  log::Debug("State exists in DynamoDB: %v", got->has_value());
  return got->has_value();
}

// Repeats Configure's table check on the existing client.
base::Error DynamoDBBackend::Validate(const base::Context& ctx) {
  if (!configured_) return ErrNotConfigured;
  log::Debug("Validating DynamoDB backend");
  if (auto err = ValidateTables(ctx)) return base::Error::Wrap(err, "table validation failed");
  log::Debug("DynamoDB backend validation successful");
  return {};
}

std::string DynamoDBBackend::LockName() const {
  // Gives a generic name before configuration; the lock-only constructor already has both names.
  if (config_ == nullptr) return "DynamoDB lock table";
  return fmt::format("item '{}' of DynamoDB table '{}'", config_->WorkspaceKey, config_->LockTable);
}

// No lock item means unlocked; Lock uses this to recognise its own lock after a resent put.
base::Result<std::optional<LockInfo>> DynamoDBBackend::LockHolder(const base::Context& ctx) {
  if (!configured_) return base::Error(ErrNotConfigured);
  auto got = client_->GetItem(
      ctx, {config_->LockTable, {{"workspace_key", AttributeValue::S(config_->WorkspaceKey)}}, true, ""});
  if (!got.ok()) return base::Error::Wrap(got.error(), "failed to read lock");
  if (!got->has_value()) return std::optional<LockInfo>();
  return std::optional<LockInfo>(LockInfoOf(**got));
}

}  // namespace quodra::state::backends
