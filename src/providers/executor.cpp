/*
 * Starts provider executables as plugin processes and keeps one client per provider name for
 * reuse. LaunchProvider looks the provider up through the manager, checks the file and its
 * recorded hash, and connects. It then dispenses the provider interface and confirms the provider
 * answers Schema before caching the client. The mutex guards the client map during launching and
 * stopping, and the destructor stops every cached client.
 */
#include "providers/executor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/strings.h"
#include "platform/plugin/client.h"

namespace quodra::providers {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(30);

}  // namespace

ProviderExecutor::ProviderExecutor(std::shared_ptr<ProviderManager> manager)
    : manager(std::move(manager)),
      handshake(rpc::Handshake(rpc::kExecutorCookieKey)),
      pluginMap(rpc::NewPluginMap()) {}

// Errors from stopping are dropped here; call StopAllProviders first to see them.
ProviderExecutor::~ProviderExecutor() { (void)StopAllProviders(); }

std::unique_ptr<ProviderExecutor> NewProviderExecutor(std::shared_ptr<ProviderManager> manager) {
  return std::make_unique<ProviderExecutor>(std::move(manager));
}

base::Result<std::shared_ptr<rpc::PluginClient>> ProviderExecutor::LaunchProvider(
    const base::Context& ctx, const std::string& name) {
  // The lock is held for the whole launch, so launches of different providers run one after
  // another.
  std::unique_lock lock(mu);
  // A cached client is reused only while its process runs; a dead one is relaunched and its entry
  // overwritten below.
  if (auto it = clients.find(name); it != clients.end() && it->second->IsRunning()) {
    return it->second;
  }
  auto record = manager->GetInstalledProvider(name);
  if (!record.ok()) return base::Error::Wrapf(record.error(), "provider {} not installed", name);
  const std::string path = (*record)->Path;
  // Path and hash both come from the installation record, so a file changed after install fails
  // here and is never started.
  if (base::Error err = validateBinary(path, (*record)->Hash)) {
    return base::Error::Wrap(err, "provider binary validation failed");
  }

  platform::plugin::ClientConfig config;
  config.Handshake = handshake;
  config.Plugins = pluginMap;
  config.Path = path;
  config.AllowedProtocols = {std::string(platform::plugin::kProtocolNetRPC)};
  config.StartTimeout = kStartTimeout;
  config.Stderr = STDERR_FILENO;
  auto host = std::make_shared<platform::plugin::Client>(std::move(config));
  if (auto conn = host->Connect(); !conn.ok()) {
    // Every failure after the host exists kills it, so a refused launch leaves no child process
    // running.
    host->Kill();
    return base::Error::Wrapf(conn.error(), "failed to connect to provider {}", name);
  }
  auto dispensed = host->Dispense(rpc::kProviderPluginName);
  if (!dispensed.ok()) {
    host->Kill();
    return base::Error::Wrapf(dispensed.error(), "failed to dispense provider {}", name);
  }
  // The pointer form of any_cast yields null when the dispensed object has another type, so a
  // mismatch is reported as an error rather than thrown.
  auto* provider = std::any_cast<std::shared_ptr<rpc::Provider>>(&*dispensed);
  if (provider == nullptr || *provider == nullptr) {
    host->Kill();
    return base::Error::Format("provider {} does not implement Provider interface", name);
  }
  auto client = rpc::NewPluginClient(*provider, host, name, base::Value::Map{});
  if (base::Error err = testProviderConnectivity(ctx, *client)) {
    (void)client->Close();
    return base::Error::Wrap(err, "provider connectivity test failed");
  }
  // Only a client that answered the Schema check is cached.
  clients[name] = client;
  return client;
}

base::Error ProviderExecutor::validateBinary(const std::string& path, const std::string& hash) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return base::Error::Format("binary not found: stat {}: {}", path, std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return base::Error::Format("binary path is not a regular file: {}", path);
  // Any one of the owner, group or other execute bits is enough.
  if ((st.st_mode & 0111) == 0) return base::Error::Format("binary is not executable: {}", path);
  // The installer checked the download against this hash; a file without
  // one was never checked, and a file that no longer matches it was changed
  // after installation: neither is run.
  if (hash.empty()) return base::Error::Format("no recorded hash for {}", path);
  return VerifyFileHash(path, hash);
}

base::Error ProviderExecutor::testProviderConnectivity(const base::Context& /*ctx*/,
                                                       rpc::PluginClient& client) {
  auto schema = client.Schema();
  if (!schema.ok()) return base::Error::Wrap(schema.error(), "Schema() call failed");
  return {};
}

base::Result<ProviderClient> ProviderExecutor::GetProviderWithSchema(const base::Context& ctx,
                                                                     const std::string& name) {
  QUODRA_ASSIGN_OR_RETURN(auto client, LaunchProvider(ctx, name));
  // Schema is asked again after LaunchProvider's check, and the record is read afresh, so the
  // version returned is the one installed at this moment.
  auto schema = client->Schema();
  if (!schema.ok()) {
    return base::Error::Wrapf(schema.error(), "failed to get schema from provider {}", name);
  }
  auto record = manager->GetInstalledProvider(name);
  if (!record.ok()) return base::Error::Wrap(record.error(), "failed to get provider installation info");
  return ProviderClient{name, (*record)->Version, client, std::move(*schema)};
}

base::Error ProviderExecutor::StopAllProviders() {
  std::unique_lock lock(mu);
  std::vector<std::string> errors;
  for (const auto& [name, client] : clients) {
    if (base::Error err = client->Close()) {
      errors.push_back(fmt::format("failed to close provider {}: {}", name, err.message()));
    }
  }
  // The map is cleared even when some closes failed, so those clients are not tried again.
  clients.clear();
  if (errors.empty()) return {};
  // For example, two failures give "errors stopping providers: [failed to close provider a: X
  // failed to close provider b: Y]".
  return base::Error::Format("errors stopping providers: [{}]", base::Join(errors, " "));
}

}  // namespace quodra::providers
