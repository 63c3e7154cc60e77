// The backend factory: turns the tool configuration's `state` section into a
// configured backend that has been reached once.
//
// A factory is made per command run. It lower-cases `state.backend`, builds
// the backend's settings map from the configuration (BackendSettings),
// checks it (ValidateBackendConfig), creates the backend through the
// registry, configures it within 30 seconds and loads the state once within
// 10 seconds to prove the storage can be reached (a missing state, and only
// that, passes). Backends it produced are kept by pool key and handed out
// again, unconfigured and untested, to a later call of the same factory.
//
// Kinds: "file" and "local" (the local file backend), "postgres" and
// "postgresql", "mysql", "sqlite", "s3", "dynamodb", "gcs", "azure" and
// "corvelstrand". A kind whose backend is not built into this binary fails
// at once with the registry's "backend not found" error instead of being
// retried.
//
// A factory is used by one thread. It owns a second pool whose cleanup task
// runs on a background thread until the factory is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/value.h"
#include "state/backend.h"

namespace quodra::config {
struct Config;
}

namespace quodra::state {

struct BackendValidationConfig {
  bool EnableConnectivityTest = true;
  std::chrono::nanoseconds ConnectionTimeout = std::chrono::seconds(10);
  bool ValidateCredentials = true;  // recorded; no check reads it
  bool StrictValidation = false;
};

// Recorded settings; nothing reads them.
struct PerformanceConfig {
  bool EnableCaching = true;
  int CacheSize = 50;
  std::chrono::nanoseconds CacheTTL = std::chrono::minutes(10);
  bool EnableMetrics = true;
  bool EnableBatching = false;
  int BatchSize = 10;
  std::chrono::nanoseconds BatchTimeout = std::chrono::seconds(1);
};

// The backends a factory produced, by pool key.
struct ConnectionPool {
  int maxConnections = 10;  // not enforced
  std::map<std::string, std::shared_ptr<Backend>> connections;
};

struct PooledBackend {
  std::shared_ptr<state::Backend> Backend;
  std::string Key;
  base::Time CreatedAt;
  base::Time LastUsed;
  std::int64_t UseCount = 0;
  bool InUse = false;
  mutable std::shared_mutex mu;
};

struct PoolStats {
  std::int64_t TotalConnections = 0;
  std::int64_t ActiveConnections = 0;
  std::int64_t IdleConnections = 0;
  std::int64_t PoolHits = 0;
  std::int64_t PoolMisses = 0;
  std::int64_t CreationCount = 0;
  std::int64_t CleanupCount = 0;
  base::Time LastCleanup;
  double AverageUseCount = 0;
};

struct PoolSettings {
  int MaxConnections = 20;  // not enforced
  std::chrono::nanoseconds MaxIdleTime = std::chrono::minutes(30);
  std::chrono::nanoseconds CleanupInterval = std::chrono::minutes(5);
};

// A pool of backends with an idle-cleanup task. The task wakes every cleanup
// interval and removes entries not in use and idle for longer than the
// maximum idle time; its wait ends at once when the pool is stopped or
// destroyed, so it never keeps a process alive. Thread-safe.
class BackendConnectionPool {
 public:
  // Starts the cleanup task; `clock` (which must outlive the pool) dates the
  // entries and the passes.
  explicit BackendConnectionPool(std::optional<PoolSettings> settings = std::nullopt,
                                 const base::Clock& clock = base::SystemClock());
  ~BackendConnectionPool();
  BackendConnectionPool(const BackendConnectionPool&) = delete;
  BackendConnectionPool& operator=(const BackendConnectionPool&) = delete;

  // Removes the entry under `key`, when there is one, and adjusts the
  // counters. The backend is not closed.
  void RemoveBackend(const std::string& key);
  // One cleanup pass; the number of entries removed.
  int CleanupIdleConnections();
  // Stops the cleanup task and waits for it; later calls do nothing.
  void StopCleanup();

  PoolStats Stats() const;
  const PoolSettings& settings() const { return settings_; }

 private:
  void CleanupLoop(std::stop_token stop);

  PoolSettings settings_;
  const base::Clock& clock_;
  mutable std::shared_mutex connectionsMux_;
  std::map<std::string, std::unique_ptr<PooledBackend>> connections_;
  mutable std::shared_mutex statsMux_;
  PoolStats stats_;
  std::mutex waitMu_;
  std::condition_variable_any wake_;
  std::once_flag cleanupOnce_;
  std::jthread cleanup_;
};

// The settings map for the configuration's backend kind: "path" and
// "workspace" from `state.path` and `state.workspace` when not empty, then
// the kind's own keys (database settings for the SQL kinds, the named
// `state.config` keys for the others), then, for every kind but "file" and
// "local", every other non-null key of `state.config` not set so far.
base::Value::Map BackendSettings(const config::Config& cfg);

// The key a produced backend is kept under: the lower-cased kind, then ":"
// and the value for each of "host", "database" and "bucket" that the
// settings hold as text.
std::string BackendPoolKey(std::string_view kind, const base::Value::Map& settings);

class BackendManager {
 public:
  BackendManager();
  ~BackendManager();
  BackendManager(const BackendManager&) = delete;
  BackendManager& operator=(const BackendManager&) = delete;

  // A configured, reached backend for `cfg`'s state section. Errors, in the
  // order of the checks: "invalid backend configuration: ...", the
  // registry's "backend not found: ..." for a kind not built in, "failed to
  // create backend after 4 attempts: ...", "failed to configure backend:
  // ...", "backend connectivity validation failed: connectivity test failed:
  // ...". A failed call keeps nothing.
  base::Result<std::shared_ptr<Backend>> CreateBackend(const base::Context& ctx,
                                                       const config::Config& cfg);

  // Checks `settings` for backend kind `kind` (lower-cased here); the first
  // failing rule's error. Strict rules apply when the validation settings
  // ask for them.
  base::Error ValidateBackendConfig(std::string_view kind, const base::Value::Map& settings) const;

  // The document the connectivity test of the last successful CreateBackend
  // call loaded, handed over once; nullopt when none was stored, the test
  // did not run or it was taken. Lets a reader skip a second load.
  std::optional<State> TakeTestedState();

  BackendValidationConfig& validationConfig() { return validationConfig_; }
  BackendConnectionPool& advancedPool() { return *advancedPool_; }
  // How the pause between creation attempts is spent (a sleep by default);
  // for tests.
  void SetPause(std::function<void(std::chrono::nanoseconds)> pause) { pause_ = std::move(pause); }

 private:
  base::Result<std::unique_ptr<Backend>> CreateOnce(const std::string& kind,
                                                    const config::Config& cfg) const;
  base::Error TestConnectivity(const base::Context& ctx, Backend& backend);

  std::chrono::nanoseconds connectionTimeout_ = std::chrono::seconds(30);
  int retryAttempts_ = 3;
  std::chrono::nanoseconds retryDelay_ = std::chrono::seconds(2);
  BackendValidationConfig validationConfig_;
  ConnectionPool connectionPool_;
  std::unique_ptr<BackendConnectionPool> advancedPool_;
  PerformanceConfig performanceConfig_;
  std::function<void(std::chrono::nanoseconds)> pause_;
  std::optional<State> tested_;
};

// A new factory; its advanced pool's cleanup task starts now and stops when
// the factory is destroyed.
std::unique_ptr<BackendManager> NewBackendFactory();

}  // namespace quodra::state
