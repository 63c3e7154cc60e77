/*
 * Discovers the provider plug-ins through a plug-in manager, then connects each name of the fixed
 * supported list that discovery reported, in list order. The manager goes into the result's Owner
 * next to the connected providers. A name that was not discovered is warned about and skipped, and
 * a failed connection is logged and skipped. The call can therefore succeed with an empty map.
 * Discovered plug-ins outside the fixed list are never connected.
 */
#include "cli/shared/providers.h"

#include <algorithm>

#include "providers/project_plugins.h"

namespace quodra::cli::shared {

namespace {

base::Value Names(const std::vector<std::string>& names) {
  base::Value::List list(names.begin(), names.end());
  return base::Value(std::move(list));
}

}  // namespace

// The function-local static is built once on first use and shared by reference with every caller.
const std::vector<std::string>& SupportedProviderNames() {
  static const std::vector<std::string> names = {"postgres", "mysql", "sqlite", "mongodb",
                                                 "kafka",    "s3",    "redis"};
  return names;
}

base::Result<RPCProviders> DiscoverRPCProviders(log::RunLogger* logger) {
  if (logger) logger->Info("Discovering RPC providers from configuration");
  RPCProviders result;
  result.Owner = providers::NewProjectPluginManager();
  rpc::Client client = rpc::NewClient(result.Owner);
  QUODRA_ASSIGN_OR_RETURN(auto discovered, client.DiscoverProviders());
  // An empty discovery is the only failure this function adds; connection errors never fail it.
  if (discovered.empty()) return base::Error::New("no RPC provider plugins found");
  if (logger) {
    logger->Info("Found RPC providers", {{"count", static_cast<std::int64_t>(discovered.size())},
                                         {"providers", Names(discovered)}});
  }
  for (const auto& name : SupportedProviderNames()) {
    if (std::find(discovered.begin(), discovered.end(), name) == discovered.end()) {
      if (logger) {
        logger->Warn("Provider not available", {{"provider", name}, {"available", Names(discovered)}});
      }
      continue;
    }
    if (logger) logger->Info("Connecting to RPC provider", {{"provider", name}});
    auto provider = client.Connect(name);
    if (!provider.ok()) {
      if (logger) {
        logger->Error("Failed to connect to provider", {{"provider", name}, {"error", provider.error()}});
      }
      continue;
    }
    // The supported list holds no duplicates, so each entry is written at most once.
    result.Providers[name] = *provider;
  }
  if (logger) {
    logger->Info("Successfully loaded RPC providers",
                 {{"count", static_cast<std::int64_t>(result.Providers.size())}});
  }
  return result;
}

}  // namespace quodra::cli::shared
