/*
 * Builds configured state backends from a tool configuration and hands them out, and keeps a
 * second pool of backend entries whose idle ones a background thread removes. BackendSettings
 * turns the configuration into a settings map, and BackendPoolKey names that map.
 * BackendManager::CreateBackend first validates the map. It then returns a backend already
 * produced under the same key, or creates one through the registry with retries, configures it and
 * may load the state once to prove the storage can be reached. BackendConnectionPool runs its
 * cleanup thread from construction until StopCleanup or destruction. Its map and its counters sit
 * behind separate locks that no method holds at the same time.
 */
#include "state/backend_factory.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "config/config.h"
#include "state/errors.h"

namespace quodra::state {

namespace {

// True only for a key holding a non-empty string; a present key with a number or an empty string
// fails the rule.
bool IsText(const base::Value::Map& settings, std::string_view key) {
  auto it = settings.find(key);
  return it != settings.end() && it->second.is_string() && !it->second.as_string().empty();
}

// Copies `from` of state.config into the settings as `to` when present and
// not null.
void CopyConfigKey(const base::Value::Map& stateConfig, base::Value::Map& settings,
                   std::string_view from, std::string_view to) {
  auto it = stateConfig.find(from);
  // insert_or_assign lets a later copy to the same target replace an earlier one, which is what
  // gives the ordered corvelstrand list its "later source wins" rule.
  if (it != stateConfig.end() && !it->second.is_null()) settings.insert_or_assign(std::string(to), it->second);
}

// Whole seconds are scaled to nanoseconds, and the nanosecond difference, which may be negative,
// is added: from {10 s, 900000000} to {12 s, 100000000} gives 2000000000 - 800000000 = 1200000000.
std::int64_t ElapsedNanos(const base::Time& from, const base::Time& to) {
  return (to.unixSeconds - from.unixSeconds) * 1'000'000'000LL + (to.nanos - from.nanos);
}

}  // namespace

// ---- BackendConnectionPool ----

BackendConnectionPool::BackendConnectionPool(std::optional<PoolSettings> settings,
                                             const base::Clock& clock)
    : settings_(settings.value_or(PoolSettings{})), clock_(clock) {
  // The thread starts in the body, after settings_ and clock_ are set, because CleanupLoop reads
  // both.
  cleanup_ = std::jthread([this](std::stop_token stop) { CleanupLoop(std::move(stop)); });
}

BackendConnectionPool::~BackendConnectionPool() { StopCleanup(); }

void BackendConnectionPool::StopCleanup() {
  // call_once turns a second call into a no-op instead of a second join, including the
  // destructor's call after an explicit StopCleanup.
  std::call_once(cleanupOnce_, [this] {
    cleanup_.request_stop();
    if (cleanup_.joinable()) cleanup_.join();
  });
}

void BackendConnectionPool::CleanupLoop(std::stop_token stop) {
  std::unique_lock lock(waitMu_);
  while (!stop.stop_requested()) {
    // Returns early, with the stop requested, the moment the pool stops.
    if (wake_.wait_for(lock, stop, settings_.CleanupInterval, [] { return false; })) break;
    // The predicate never holds, so the wait returns false on a timeout and on a stop alike; this
    // check is what ends the loop after a stop.
    if (stop.stop_requested()) break;
    lock.unlock();
    CleanupIdleConnections();
    lock.lock();
  }
}

void BackendConnectionPool::RemoveBackend(const std::string& key) {
  bool wasInUse = false;
  {
    std::unique_lock lock(connectionsMux_);
    auto it = connections_.find(key);
    // A key that is already gone, for example one removed between a cleanup scan and this call,
    // changes nothing, the counters included.
    if (it == connections_.end()) return;
    {
      // The entry's lock is read while the map is held exclusively; the map lock is released
      // before statsMux_ is taken.
      std::shared_lock entry(it->second->mu);
      wasInUse = it->second->InUse;
    }
    connections_.erase(it);
  }
  std::unique_lock stats(statsMux_);
  --stats_.TotalConnections;
  // An entry counts as either active or idle, so exactly one of the two counters is lowered along
  // with the total.
  if (wasInUse) {
    --stats_.ActiveConnections;
  } else {
    --stats_.IdleConnections;
  }
}

int BackendConnectionPool::CleanupIdleConnections() {
  const base::Time now = clock_.NowUTC();
  std::vector<std::string> idle;
  {
    std::shared_lock lock(connectionsMux_);
    for (const auto& [key, entry] : connections_) {
      std::shared_lock e(entry->mu);
      // The idle time must be strictly longer than MaxIdleTime. With the 30-minute default, an
      // entry last used 31 minutes ago (1860000000000 ns against 1800000000000) goes, and one used
      // exactly 30 minutes ago stays.
      if (!entry->InUse && ElapsedNanos(entry->LastUsed, now) > settings_.MaxIdleTime.count()) {
        idle.push_back(key);
      }
    }
  }
  // Keys are gathered under the shared lock and removed afterwards, because RemoveBackend needs
  // the exclusive lock; it looks each key up again.
  for (const auto& key : idle) RemoveBackend(key);
  std::unique_lock stats(statsMux_);
  stats_.CleanupCount += static_cast<std::int64_t>(idle.size());
  stats_.LastCleanup = now;
  return static_cast<int>(idle.size());
}

PoolStats BackendConnectionPool::Stats() const {
  std::shared_lock stats(statsMux_);
  return stats_;
}

// ---- settings ----

base::Value::Map BackendSettings(const config::Config& cfg) {
  // Lower-casing lets "S3" or "Postgres" select the same branch as "s3" or "postgres".
  const std::string kind = base::ToLowerASCII(cfg.State.Backend);
  const base::Value::Map& sc = cfg.State.Config;
  const config::DatabaseConfig& db = cfg.Database;
  base::Value::Map s;
  // These are set first, so for most kinds the pass-through below cannot replace them with a
  // same-named state.config key; only the corvelstrand branch overwrites workspace.
  if (!cfg.State.Path.empty()) s["path"] = cfg.State.Path;
  if (!cfg.State.Workspace.empty()) s["workspace"] = cfg.State.Workspace;

  if (kind == "s3") {
    for (const char* k : {"bucket", "key", "region"}) CopyConfigKey(sc, s, k, k);
  } else if (kind == "gcs") {
    for (const char* k : {"bucket", "prefix"}) CopyConfigKey(sc, s, k, k);
    // The Cloud Storage backend names its bucket "bucket_name".
    if (!sc.contains("bucket_name")) CopyConfigKey(sc, s, "bucket", "bucket_name");
  } else if (kind == "azure") {
    for (const char* k : {"storage_account", "container_name", "blob_name"}) CopyConfigKey(sc, s, k, k);
  } else if (kind == "dynamodb") {
    for (const char* k : {"table", "lock_table", "region"}) CopyConfigKey(sc, s, k, k);
  } else if (kind == "postgres" || kind == "postgresql" || kind == "mysql") {
    // The SQL kinds take their connection details from the database section, not from
    // state.config; the pass-through's contains check then keeps out any state.config key of the
    // same name.
    s["host"] = db.Host;
    s["port"] = db.Port;
    s["database"] = db.Name;
    s["username"] = db.Username;
    s["password"] = db.Password;
    if (kind != "mysql") s["ssl_mode"] = db.SSLMode;
  } else if (kind == "sqlite") {
    s["database_url"] = db.URL;
  } else if (kind == "corvelstrand") {
    // Later sources replace earlier ones: endpoint wins over api_url,
    // organization over environment_id, state.config's workspace over
    // state.workspace.
    const std::pair<const char*, const char*> order[] = {
        {"api_key", "api_key"},         {"api_url", "api_url"},
        {"environment_id", "environment_id"}, {"business_id", "business_id"},
        {"base_url", "base_url"},       {"endpoint", "api_url"},
        {"organization", "environment_id"},   {"project_id", "project_id"},
        {"workspace", "workspace"}};
    // If both api_url "a" and endpoint "e" are present, api_url is first set to "a" and then
    // replaced by "e".
    for (const auto& [from, to] : order) CopyConfigKey(sc, s, from, to);
  }

  if (kind != "file" && kind != "local") {
    // Everything else the backend may need (endpoints, credentials, object
    // names) passes through; backends ignore keys they do not know.
    for (const auto& [key, value] : sc) {
      // Keys already set win, and null values are dropped, as in CopyConfigKey.
      if (!value.is_null() && !s.contains(key)) s.emplace(key, value);
    }
  }
  return s;
}

std::string BackendPoolKey(std::string_view kind, const base::Value::Map& settings) {
  std::string key = base::ToLowerASCII(kind);
  for (const char* part : {"host", "database", "bucket"}) {
    auto it = settings.find(part);
    // Kind "Postgres" with host "db1" and database "q" gives "postgres:db1:q"; a part that is
    // missing or not text adds nothing, not even its colon.
    if (it != settings.end() && it->second.is_string()) key += ":" + it->second.as_string();
  }
  return key;
}

// ---- BackendManager ----

BackendManager::BackendManager()
    : advancedPool_(std::make_unique<BackendConnectionPool>()),
      pause_([](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }) {}

BackendManager::~BackendManager() = default;

std::unique_ptr<BackendManager> NewBackendFactory() { return std::make_unique<BackendManager>(); }

base::Error BackendManager::ValidateBackendConfig(std::string_view kindName,
                                                  const base::Value::Map& s) const {
  const std::string kind = base::ToLowerASCII(kindName);
  const bool strict = validationConfig_.StrictValidation;
  // A strict-only key is skipped outside strict mode. The "postgresql" spelling is reported as
  // "postgres", e.g. "postgres backend requires 'host' configuration".
  auto require = [&](const char* key, bool strictOnly = false) -> base::Error {
    if (strictOnly && !strict) return {};
    if (IsText(s, key)) return {};
    const std::string name = kind == "postgresql" ? "postgres" : kind;
    return base::Error::Format("{} backend requires '{}' configuration{}", name, key,
                               strictOnly ? " in strict mode" : "");
  };
  auto portRule = [&](const char* name) -> base::Error {
    if (!strict) return {};
    auto it = s.find("port");
    // An absent or non-integer port passes; in strict mode 0 or 70000 fails and 5432 passes.
    if (it == s.end() || !it->second.is_int()) return {};
    const std::int64_t port = it->second.as_int();
    if (port < 1 || port > 65535) return base::Error::Format("{} port must be between 1 and 65535", name);
    return {};
  };

  if (kind == "s3") {
    QUODRA_RETURN_IF_ERROR(require("bucket"));
    QUODRA_RETURN_IF_ERROR(require("key"));
    QUODRA_RETURN_IF_ERROR(require("region", true));
    if (strict) {
      // at and as_string cannot miss here, because require("bucket") has already returned for a
      // bucket that is absent or not a non-empty string.
      const std::string& bucket = s.at("bucket").as_string();
      if (bucket.size() < 3 || bucket.size() > 63) {
        return base::Error::Wrap(
            base::Error::New("bucket name must be between 3 and 63 characters"),
            "invalid S3 bucket name");
      }
      if (bucket.find('_') != std::string::npos) {
        return base::Error::Wrap(base::Error::New("bucket name cannot contain underscores"),
                                 "invalid S3 bucket name");
      }
    }
    return {};
  }
  if (kind == "dynamodb") {
    QUODRA_RETURN_IF_ERROR(require("table"));
    return require("lock_table");
  }
  if (kind == "gcs") return require("bucket");
  if (kind == "azure") {
    QUODRA_RETURN_IF_ERROR(require("storage_account"));
    QUODRA_RETURN_IF_ERROR(require("container_name"));
    return require("blob_name");
  }
  if (kind == "postgres" || kind == "postgresql" || kind == "mysql") {
    QUODRA_RETURN_IF_ERROR(require("host"));
    QUODRA_RETURN_IF_ERROR(require("database"));
    QUODRA_RETURN_IF_ERROR(require("username", true));
    QUODRA_RETURN_IF_ERROR(require("password", true));
    return portRule(kind == "mysql" ? "mysql" : "postgres");
  }
  if (kind == "sqlite") return require("database_url");
  if (kind == "corvelstrand") {
    QUODRA_RETURN_IF_ERROR(require("api_key"));
    // Any one of the four keys as non-empty text satisfies the rule; api_key is checked before
    // them.
    for (const char* k : {"environment_id", "project_id", "workspace", "organization"}) {
      if (IsText(s, k)) return {};
    }
    return base::Error::New(
        "corvelstrand backend requires 'environment_id' configuration (or legacy 'project_id', "
        "'workspace', or 'organization')");
  }
  if (kind == "file" || kind == "local") return {};
  return base::Error::Format("unknown backend type: {}", kindName);
}

base::Result<std::unique_ptr<Backend>> BackendManager::CreateOnce(const std::string& kind,
                                                                  const config::Config& cfg) const {
  const std::string& dbType = cfg.Database.Type;
  std::string registryName = kind;
  // "file" and "local" share the registry name "local". Unlisted kinds pass through unchanged, so
  // a name the registry lacks yields its not-found error.
  if (kind == "file" || kind == "local") {
    registryName = "local";
  } else if (kind == "postgres" || kind == "postgresql") {
    // Database.Type is compared exactly, while kind has already been lower-cased by the caller;
    // mysql and sqlite need Database.Type equal to the kind.
    if (dbType != "postgres" && dbType != "postgresql") {
      return base::Error::New("postgres backend only available when using postgres provider");
    }
    registryName = "postgres";
  } else if (kind == "mysql" || kind == "sqlite") {
    if (dbType != kind) {
      return base::Error::Format("{} backend only available when using {} provider", kind, kind);
    }
  }
  return state::CreateBackend(registryName);
}

std::optional<State> BackendManager::TakeTestedState() {
  // Moving out of an optional leaves it engaged, so the reset is what makes a second call return
  // nullopt.
  std::optional<State> taken = std::move(tested_);
  tested_.reset();
  return taken;
}

base::Error BackendManager::TestConnectivity(const base::Context& ctx, Backend& backend) {
  auto bounded = base::Context::WithTimeout(ctx, validationConfig_.ConnectionTimeout);
  auto loaded = backend.Load(bounded);
  // The context is cancelled as soon as Load returns, so its timeout is released at once.
  bounded.Cancel();
  if (loaded.ok()) {
    tested_ = std::move(loaded).value();
    return {};
  }
  // Only a missing state means the storage is reachable but empty; any other
  // failure (a missing table, a refused login) fails the test.
  if (base::Matches(loaded.error(), ErrStateNotFound)) return {};
  return base::Error::Wrap(loaded.error(), "connectivity test failed");
}

base::Result<std::shared_ptr<Backend>> BackendManager::CreateBackend(const base::Context& ctx,
                                                                     const config::Config& cfg) {
  const std::string kind = base::ToLowerASCII(cfg.State.Backend);
  const base::Value::Map settings = BackendSettings(cfg);
  if (auto err = ValidateBackendConfig(kind, settings)) {
    return base::Error::Wrap(err, "invalid backend configuration");
  }
  const std::string key = BackendPoolKey(kind, settings);
  // This is cleared before the pool lookup so that a pooled backend, which is not tested again,
  // leaves no earlier document to take.
  tested_.reset();
  if (auto it = connectionPool_.connections.find(key); it != connectionPool_.connections.end()) {
    return it->second;
  }

  // With 3 retries there are 4 attempts. Pauses of 2, 4 and 6 seconds come before attempts 2, 3
  // and 4, 12 seconds in all when every attempt fails.
  const int attempts = retryAttempts_ + 1;
  // Starting from an error means the result is never read unset; the first attempt replaces it.
  base::Result<std::unique_ptr<Backend>> created = base::Error::New("no attempt made");
  for (int n = 1; n <= attempts; ++n) {
    if (n > 1) pause_((n - 1) * retryDelay_);
    created = CreateOnce(kind, cfg);
    if (created.ok()) break;
    // A kind this build does not carry will not appear by waiting.
    if (base::Is(created.error(), kCodeBackendNotFound)) return created.error();
  }
  if (!created.ok()) {
    return base::Error::Wrapf(created.error(), "failed to create backend after {} attempts",
                              attempts);
  }
  std::shared_ptr<Backend> backend = std::move(created).value();

  // Configure gets the factory's 30-second bound; the connectivity test below gets the caller's
  // ctx and applies its own 10-second bound.
  auto bounded = base::Context::WithTimeout(ctx, connectionTimeout_);
  base::Error configured = backend->Configure(bounded, settings);
  bounded.Cancel();
  if (configured) return base::Error::Wrap(configured, "failed to configure backend");

  if (validationConfig_.EnableConnectivityTest) {
    if (auto err = TestConnectivity(ctx, *backend)) {
      return base::Error::Wrap(err, "backend connectivity validation failed");
    }
  }
  // The backend is stored only after every step has passed; the key is free here, since a hit
  // returned above.
  connectionPool_.connections.emplace(key, backend);
  return backend;
}

}  // namespace quodra::state
