// The provider executor: starts provider plug-ins that the project's
// installer recorded in its lock file, checks that each one answers, and
// stops them again. It does not search directories: the executable is the
// one the installation record names, and the file's SHA-256 must match the
// hash the record carries before anything is executed (a record without a
// hash is refused).
//
// The executor sets the handshake cookie key "OEAEIE_MWCZSH" (the plug-in
// manager sets another), so a plug-in that accepts only the manager's key
// cannot be started here.
//
// LaunchProvider and StopAllProviders take the executor's lock for writing
// (a launch holds it across the start, up to the 30-second start time-out).
// The context arguments are accepted but bound nothing. Destroying the
// executor stops every provider it still runs.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/plugin/connection.h"
#include "platform/plugin/handshake.h"
#include "providers/installer.h"
#include "rpc/plugin.h"
#include "rpc/provider_plugin.h"

namespace quodra::providers {

// A launched provider with the schema it reported.
struct ProviderClient {
  std::string Name;
  std::string Version;  // of the installation record
  std::shared_ptr<rpc::PluginClient> Client;
  std::optional<rpc::ProviderSchema> Schema;  // absent when it reported none
};

class ProviderExecutor {
 public:
  explicit ProviderExecutor(std::shared_ptr<ProviderManager> manager);
  ~ProviderExecutor();
  ProviderExecutor(const ProviderExecutor&) = delete;
  ProviderExecutor& operator=(const ProviderExecutor&) = delete;

  // The running client of `name`, or a newly started one whose Schema call
  // succeeded. Errors: "provider NAME not installed: CAUSE", "provider
  // binary validation failed: CAUSE" (missing, not a regular file, not
  // executable, no recorded hash ("no recorded hash for PATH") or a hash
  // mismatch; nothing is started), "failed to connect
  // to provider NAME: CAUSE", "failed to dispense provider NAME: CAUSE",
  // "provider NAME does not implement Provider interface" and "provider
  // connectivity test failed: CAUSE"; no process stays behind after any of
  // them. A client whose process has exited is replaced.
  base::Result<std::shared_ptr<rpc::PluginClient>> LaunchProvider(const base::Context& ctx,
                                                                  const std::string& name);

  // LaunchProvider, then the provider's schema and the installed version.
  // Errors after the launch ("failed to get schema from provider NAME:
  // CAUSE", "failed to get provider installation info: CAUSE") leave the
  // provider launched.
  base::Result<ProviderClient> GetProviderWithSchema(const base::Context& ctx,
                                                     const std::string& name);

  // Closes every launched client and forgets all of them, also those whose
  // close failed: "errors stopping providers: [failed to close provider
  // NAME: CAUSE ...]".
  base::Error StopAllProviders();

 private:
  base::Error validateBinary(const std::string& path, const std::string& hash);
  base::Error testProviderConnectivity(const base::Context& ctx, rpc::PluginClient& client);

  std::shared_ptr<ProviderManager> manager;
  std::map<std::string, std::shared_ptr<rpc::PluginClient>> clients;
  std::shared_mutex mu;
  platform::plugin::HandshakeConfig handshake;
  platform::plugin::PluginSet pluginMap;
};

std::unique_ptr<ProviderExecutor> NewProviderExecutor(std::shared_ptr<ProviderManager> manager);

}  // namespace quodra::providers
