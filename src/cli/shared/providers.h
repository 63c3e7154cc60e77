// Live providers for the commands that need them (plan, state refresh,
// state import): discovery, then a connection to each provider of a fixed
// list that discovery found.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "log/run_log.h"
#include "rpc/plugin.h"
#include "rpc/plugin_manager.h"

namespace quodra::cli::shared {

// The providers connected for one command run. The map's providers run in
// processes that `Owner` stops when the last copy of it goes, so a caller
// keeps this value for as long as it uses the providers.
struct RPCProviders {
  std::map<std::string, std::shared_ptr<rpc::UniversalProvider>> Providers;
  std::shared_ptr<rpc::PluginManager> Owner;
};

// The provider names that are connected, in order: postgres, mysql, sqlite,
// mongodb, kafka, s3, redis.
const std::vector<std::string>& SupportedProviderNames();

// Discovers the plug-ins and connects each supported name that discovery
// found, logging each step to `logger` (may be null). A plug-in that fails
// to start is logged and left out; the map may come back empty. Fails only
// with "no RPC provider plugins found" when discovery finds nothing.
base::Result<RPCProviders> DiscoverRPCProviders(log::RunLogger* logger);

// The provider set does not depend on the configuration or the context:
// the same executables on disk give the same map for every caller.
template <typename Config>
const std::vector<std::string>& ExtractProvidersFromConfig(const Config& /*config*/) {
  return SupportedProviderNames();
}
template <typename Config>
base::Result<RPCProviders> DiscoverRPCProvidersFromConfig(const base::Context& /*ctx*/,
                                                          const Config& /*config*/,
                                                          log::RunLogger* logger) {
  return DiscoverRPCProviders(logger);
}

}  // namespace quodra::cli::shared
