/*
 * Every name first gets "unknown"; those with an executable are registered with one private
 * plug-in manager and queried on threads of their own. All processes are stopped before the map is
 * returned.
 */
#include "providers/reported_versions.h"

#include <thread>

#include "rpc/plugin_manager.h"

namespace quodra::providers {

namespace {

// A failure to connect, a failed schema call or an empty version all give kUnknownVersion. The
// connection is closed once the schema call has returned, whatever it gave.
std::string VersionOf(rpc::PluginManager& manager, const std::string& name, const base::Context& ctx) {
  auto provider = manager.Connect(name, ctx);
  if (!provider.ok()) return kUnknownVersion;
  auto schema = (*provider)->Schema();
  (void)(*provider)->Close();
  if (!schema.ok() || !*schema || (*schema)->Version.empty()) return kUnknownVersion;
  return (*schema)->Version;
}

}  // namespace

base::Result<std::map<std::string, std::string>> ReportedProviderVersions(
    const ProviderDownloader& downloader, const std::vector<std::string>& names,
    const base::Context& ctx) {
  std::map<std::string, std::string> versions;
  rpc::PluginManager manager;  // stops whatever still runs when it goes
  std::vector<std::string> startable;
  for (const auto& name : names) {
    versions[name] = kUnknownVersion;
    auto path = downloader.GetProviderPath(name);
    if (!path.ok()) continue;
    manager.RegisterPluginPath(name, *path);
    startable.push_back(name);
  }
  std::vector<std::string> found(startable.size());
  {
    // The jthreads join when this block ends, so found is complete before the providers are
    // stopped; each worker writes only its own slot.
    std::vector<std::jthread> workers;
    workers.reserve(startable.size());
    for (std::size_t i = 0; i < startable.size(); ++i) {
      workers.emplace_back([&, i] { found[i] = VersionOf(manager, startable[i], ctx); });
    }
  }
  (void)manager.StopAllProviders();
  // Tested only after all workers finished and the providers were stopped, so a cancelled context
  // discards every version found.
  if (ctx.Done()) return ctx.Err();
  for (std::size_t i = 0; i < startable.size(); ++i) versions[startable[i]] = found[i];
  return versions;
}

}  // namespace quodra::providers
