/*
 * Finds provider plug-ins, starts each at most once, and keeps them running until they are
 * stopped. DiscoverProviders fills pluginPaths (name to executable) and pinnedChecks (name to
 * verification) under mutex. GetProvider launches a plug-in process on its first request, and
 * concurrent requests for the same name wait on a shared future held in starting. Started clients
 * and their Provider objects stay in plugins and providers until StopAllProviders, which the
 * destructor also runs, closes and kills them.
 */
#include "rpc/plugin_manager.h"

#include <sys/stat.h>

#include <any>
#include <chrono>
#include <mutex>

#include "rpc/discovery.h"
#include "rpc/provider_plugin.h"

namespace quodra::rpc {

namespace {

// Passed to each plug-in client as its StartTimeout.
constexpr auto kStartTimeout = std::chrono::seconds(30);

// The logger every manager gets unless a caller hands one in: drops all.
class stubLogger : public provider::Logger {
 public:
  void Debug(std::string_view, const std::vector<base::Value>&) override {}
  void Error(std::string_view, const std::vector<base::Value>&) override {}
  void Info(std::string_view, const std::vector<base::Value>&) override {}
  void Warn(std::string_view, const std::vector<base::Value>&) override {}
};

base::Value ListValue(const std::vector<std::string>& names) {
  base::Value::List list;
  for (const auto& n : names) list.emplace_back(n);
  return base::Value(std::move(list));
}

}  // namespace

PluginManager::PluginManager(std::shared_ptr<provider::Logger> logger, PinnedProviderSource pinned)
    : pinned(std::move(pinned)), logger(logger ? std::move(logger) : std::make_shared<stubLogger>()) {}

// Its error is discarded; StopAllProviders reports none in any case.
PluginManager::~PluginManager() { (void)StopAllProviders(); }

std::shared_ptr<PluginManager> NewPluginManager() { return std::make_shared<PluginManager>(); }

Client NewClient(std::shared_ptr<PluginManager> manager) { return Client(std::move(manager)); }

base::Result<std::vector<std::string>> PluginManager::DiscoverProviders() {
  // The lock is held for the whole scan, including the pinned source call, so discovery and
  // GetProvider never interleave.
  std::unique_lock lock(mutex);
  logger->Info("Discovering provider plugins");
  std::vector<std::string> found;
  // Directories are scanned in search order, and a later one overwrites pluginPaths for a repeated
  // name, so a PATH entry wins over "./bin". A name found twice also appears twice in the result.
  for (const auto& dir : ProviderSearchDirectories()) {
    auto names = discoverProvidersInPath(dir);
    if (!names.ok()) {
      logger->Warn("Failed to discover providers in path",
                   {"path", dir, "error", names.error().message()});
      continue;
    }
    found.insert(found.end(), names->begin(), names->end());
  }
  // Pinned entries are applied last, so they override any directory match of the same name and
  // keep their Verify check.
  if (pinned) {
    auto entries = pinned();
    if (!entries.ok()) {
      logger->Warn("Failed to discover pinned providers", {"error", entries.error().message()});
    } else {
      for (auto& entry : *entries) {
        pluginPaths[entry.Name] = entry.Path;
        pinnedChecks[entry.Name] = std::move(entry.Verify);
        found.push_back(entry.Name);
        logger->Debug("Discovered provider", {"provider", entry.Name, "path", entry.Path});
      }
    }
  }
  logger->Info("Provider discovery completed",
               {"count", static_cast<std::int64_t>(found.size()), "providers", ListValue(found)});
  return found;
}

base::Result<std::vector<std::string>> PluginManager::discoverProvidersInPath(
    const std::string& dir) {
  QUODRA_ASSIGN_OR_RETURN(auto matches, ListProviderBinaries(dir));
  std::vector<std::string> names;
  for (const auto& match : matches) {
    auto slash = match.rfind('/');
    std::string_view file = slash == std::string::npos ? std::string_view(match)
                                                       : std::string_view(match).substr(slash + 1);
    if (!file.starts_with(kProviderBinaryPrefix)) continue;
    if (!isBinaryExecutable(match)) continue;
    std::string name = ProviderNameFromPath(match);
    pluginPaths[name] = match;
    // A directory match drops any pinned check for the name, since the stored path is no longer
    // the pinned one.
    pinnedChecks.erase(name);
    names.push_back(name);
    logger->Debug("Discovered provider", {"provider", name, "path", match});
  }
  return names;
}

bool PluginManager::isBinaryExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // stat follows symlinks, so a link to an executable regular file counts. Any one of the owner,
  // group or other execute bits is enough.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

base::Result<std::shared_ptr<Provider>> PluginManager::Connect(const std::string& name,
                                                               const base::Context& ctx) {
  return GetProvider(name, ctx);
}

base::Result<std::shared_ptr<Provider>> PluginManager::GetProvider(const std::string& name,
                                                                   const base::Context& ctx) {
  std::promise<base::Result<std::shared_ptr<Provider>>> promise;
  std::string path;
  std::function<base::Error()> verify;
  {
    std::unique_lock lock(mutex);
    // An already started provider is returned at once.
    if (auto it = providers.find(name); it != providers.end()) return it->second;
    auto found = pluginPaths.find(name);
    if (found == pluginPaths.end()) return base::Error::Format("provider {} not found", name);
    // Another caller is already starting this name: wait on its shared future outside the lock so
    // that caller can take the lock again to store its result.
    if (auto it = starting.find(name); it != starting.end()) {
      auto pending = it->second;
      lock.unlock();
      return pending.get();
    }
    path = found->second;
    if (auto check = pinnedChecks.find(name); check != pinnedChecks.end()) verify = check->second;
    // Registered before unlocking, so concurrent callers find it and wait rather than launching a
    // second process.
    starting.emplace(name, promise.get_future().share());
  }
  // Runs without the lock, since launching can take up to kStartTimeout.
  auto started = startPlugin(name, path, verify, ctx);
  base::Result<std::shared_ptr<Provider>> result =
      started.ok() ? base::Result<std::shared_ptr<Provider>>(started->provider)
                   : base::Result<std::shared_ptr<Provider>>(
                         base::Error::Wrapf(started.error(), "failed to start provider {}", name));
  {
    std::unique_lock lock(mutex);
    // Failures are not cached: starting is erased either way, so the next GetProvider for the name
    // tries again.
    if (started.ok()) {
      plugins[name] = started->client;
      providers[name] = started->provider;
    }
    starting.erase(name);
  }
  // Set after the name leaves starting; callers already holding the future get this same result,
  // including a failure.
  promise.set_value(result);
  return result;
}

base::Result<PluginManager::Started> PluginManager::startPlugin(const std::string& name, const std::string& path,
                                                                const std::function<base::Error()>& verify,
                                                                const base::Context& ctx) {
  logger->Info("Starting provider plugin", {"provider", name, "path", path});
  // Verification runs before any process is launched, and a non-empty error stops the start.
  if (verify) {
    if (base::Error err = verify()) return base::Error::Wrap(err, "provider binary validation failed");
  }
  platform::plugin::ClientConfig config;
  config.Handshake = Handshake(kManagerCookieKey);
  config.Plugins = NewPluginMap();
  config.Path = path;
  config.AllowedProtocols = {std::string(platform::plugin::kProtocolNetRPC)};
  config.StartTimeout = kStartTimeout;
  config.Context = ctx;
  auto client = std::make_shared<platform::plugin::Client>(std::move(config));

  // Every failure after the client exists kills it, so no half-started process is left running.
  if (auto conn = client->Connect(); !conn.ok()) {
    client->Kill();
    return base::Error::Wrap(conn.error(), "failed to connect to plugin");
  }
  auto dispensed = client->Dispense(kProviderPluginName);
  if (!dispensed.ok()) {
    client->Kill();
    return base::Error::Wrap(dispensed.error(), "failed to dispense provider");
  }
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a wrong
  // type and a null provider end in the same error.
  auto* provider = std::any_cast<std::shared_ptr<Provider>>(&*dispensed);
  if (provider == nullptr || *provider == nullptr) {
    client->Kill();
    return base::Error::New("dispensed plugin does not implement Provider interface");
  }
  logger->Info("Provider plugin started successfully", {"provider", name});
  return Started{client, *provider};
}

base::Error PluginManager::StopAllProviders() {
  std::unique_lock lock(mutex);
  logger->Info("Stopping all provider plugins");
  std::vector<std::string> names;
  for (const auto& [name, client] : plugins) names.push_back(name);
  // Names are copied first because stopProviderUnsafe erases from plugins, which would break
  // iteration over it. Per-name errors are ignored, so this always returns no error.
  for (const auto& name : names) (void)stopProviderUnsafe(name);
  logger->Info("All provider plugins stopped");
  return {};
}

// Expects the caller to hold mutex, as StopAllProviders does. Close errors are only logged; the
// process is killed and both entries removed regardless, and a name with no client is a no-op.
base::Error PluginManager::stopProviderUnsafe(const std::string& name) {
  auto it = plugins.find(name);
  if (it == plugins.end()) return {};
  if (auto p = providers.find(name); p != providers.end()) {
    if (base::Error err = p->second->Close()) {
      logger->Warn("Error closing provider", {"provider", name, "error", err.message()});
    }
  }
  it->second->Kill();
  plugins.erase(it);
  providers.erase(name);
  return {};
}

std::optional<std::string> PluginManager::PluginPath(const std::string& name) {
  std::unique_lock lock(mutex);
  auto it = pluginPaths.find(name);
  if (it == pluginPaths.end()) return std::nullopt;
  return it->second;
}

void PluginManager::RegisterPluginPath(const std::string& name, const std::string& path) {
  std::unique_lock lock(mutex);
  pluginPaths[name] = path;
  // An explicitly set path drops any pinned check for the name, so GetProvider will not verify it.
  pinnedChecks.erase(name);
}

}  // namespace quodra::rpc
