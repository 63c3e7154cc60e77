// The provider registry's HTTP server: provider listing, search, metadata,
// versions and binary downloads for anyone; uploads (when switched on),
// deletion, verification and statistics behind a bearer token; health and
// metrics for monitoring.
//
// Listing, one-provider, statistics, health and metrics replies come from an
// in-memory index loaded from the storage at construction and never re-read;
// search, versions and downloads go to the storage on every request.
// Requests are served concurrently; the index is guarded by one
// readers/writer lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "log/logger.h"
#include "registry/config.h"
#include "registry/storage.h"

namespace quodra::platform::http {
class ServerRequest;
struct ServerResponse;
}  // namespace quodra::platform::http

namespace quodra::registry {

class RegistryServer {
 public:
  RegistryServer(RegistryConfig config, std::unique_ptr<Storage> storage, std::shared_ptr<log::Logger> logger);

  // Serves until `ctx` ends, then lets requests under way finish for up to
  // 10 s and returns. "server failed to start: %w" when it cannot listen.
  base::Error Start(const base::Context& ctx);

  // Called with the bound port once listening (for callers on port 0).
  void SetOnListening(std::function<void(int)> fn) { onListening_ = std::move(fn); }

  // Answers one request (the whole routing table).
  void Handle(const platform::http::ServerRequest& req, platform::http::ServerResponse& res);

 private:
  void HandleList(platform::http::ServerResponse& res);
  void HandleSearch(const platform::http::ServerRequest& req, platform::http::ServerResponse& res);
  void HandleGet(const std::string& name, platform::http::ServerResponse& res);
  void HandleVersions(const std::string& name, platform::http::ServerResponse& res);
  void HandleDownload(const std::string& name, const std::string& version, const std::string& platform,
                      platform::http::ServerResponse& res);
  void HandleUpload(const platform::http::ServerRequest& req, const std::string& name,
                    platform::http::ServerResponse& res);
  void HandleUploadBinary(const platform::http::ServerRequest& req, const std::string& name,
                          const std::string& version, const std::string& platform,
                          platform::http::ServerResponse& res);
  void HandleDelete(const std::string& name, platform::http::ServerResponse& res);
  void HandleVerify(const std::string& name, platform::http::ServerResponse& res);
  void HandleStats(platform::http::ServerResponse& res);
  void HandleHealth(platform::http::ServerResponse& res);
  void HandleMetrics(platform::http::ServerResponse& res);
  // False (and the 401 written) when the request lacks the right token.
  bool Authorized(const platform::http::ServerRequest& req, platform::http::ServerResponse& res);
  void WriteError(platform::http::ServerResponse& res, int status, const std::string& message,
                  const base::Error& cause = {});

  RegistryConfig config_;
  std::unique_ptr<Storage> storage_;
  std::shared_ptr<log::Logger> logger_;
  std::function<void(int)> onListening_;
  std::map<std::string, ProviderMetadata> providers_;  // guarded by mu_
  // The reply of the provider list, built on first use after each change of
  // providers_ (every writer of providers_ clears listFresh_).
  std::string listBody_;    // guarded by mu_
  bool listFresh_ = false;  // guarded by mu_
  std::shared_mutex mu_;
};

// Makes the storage over `config.StoragePath` ("failed to initialize
// storage: %w") and loads the index from it.
base::Result<std::unique_ptr<RegistryServer>> NewRegistryServer(const RegistryConfig& config,
                                                                std::shared_ptr<log::Logger> logger);

}  // namespace quodra::registry
