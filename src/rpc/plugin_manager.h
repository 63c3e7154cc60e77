// The plug-in manager: finds provider executables (see rpc/discovery.h),
// starts each one on first use as a child process, hands out the provider
// it serves, and stops the children again.
//
// Calling order: DiscoverProviders, then Connect for each wanted name (any
// number of times; a running provider is handed out again without a second
// process), and StopAllProviders when done. Connect never discovers: a name
// no discovery has seen is "provider NAME not found" even when its
// executable exists. A name found in several directories is listed once per
// directory, and the path found last (the last directory in search order)
// is the one that is started.
//
// The manager's lock guards its tables only and is never held across a
// start, so several plug-ins start at once from several threads; two
// Connects of one name share one start and one process. A start waits up to
// 30 seconds for the plug-in's handshake, or until the context it was given
// is cancelled. Calls on a handed-out provider do not take the lock.
//
// Destroying the manager stops every plug-in it still runs, so no process
// outlives its owner.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/plugin/client.h"
#include "provider/provider.h"
#include "rpc/plugin.h"

namespace quodra::rpc {

// A provider executable that the project pinned outside the search
// directories (for example one its installer recorded), with the check its
// file must pass each time just before it starts.
struct PinnedProvider {
  std::string Name;
  std::string Path;
  std::function<base::Error()> Verify;  // an error refuses the start
};

// Lists the pinned providers; an error adds none.
using PinnedProviderSource = std::function<base::Result<std::vector<PinnedProvider>>()>;

class PluginManager {
 public:
  // `logger` receives the progress messages; null: the stubLogger, which
  // drops them. `pinned`, when given, is asked by every discovery after the
  // search directories, so a pinned name is the one started.
  explicit PluginManager(std::shared_ptr<provider::Logger> logger = nullptr, PinnedProviderSource pinned = nullptr);
  ~PluginManager();
  PluginManager(const PluginManager&) = delete;
  PluginManager& operator=(const PluginManager&) = delete;

  // Scans the search directories in order and records the path of each
  // executable found, then records the pinned providers. Returns the names,
  // directory by directory, the pinned ones last (a name found twice is
  // listed twice). A directory that cannot be scanned, or pinned providers
  // that cannot be listed, are reported to the logger and skipped;
  // discovery itself never fails.
  base::Result<std::vector<std::string>> DiscoverProviders();

  // GetProvider under its protocol name.
  base::Result<std::shared_ptr<Provider>> Connect(const std::string& name,
                                                  const base::Context& ctx = base::Context::Background());

  // The running provider of `name`, or a newly started one; a start already
  // under way for the name (from another thread) is waited for. Errors:
  // "provider NAME not found" (never discovered) and "failed to start
  // provider NAME: CAUSE" (the child is gone again; CAUSE is the context's
  // error when `ctx` ended the start, or "provider binary validation failed:
  // ..." when a pinned provider's file fails its check and nothing ran).
  base::Result<std::shared_ptr<Provider>> GetProvider(const std::string& name,
                                                      const base::Context& ctx = base::Context::Background());

  // Closes every started provider (a failed close is reported to the
  // logger) and stops its process. Paths found by discovery are kept, so a
  // later Connect starts the executable again. Never fails.
  base::Error StopAllProviders();

  // The path recorded for `name` by discovery (the one Connect starts).
  std::optional<std::string> PluginPath(const std::string& name);

  // Records `path` as the executable of `name` without discovery, so that
  // Connect starts exactly that file. A later discovery that finds the name
  // replaces the path; a provider of the name already running stays.
  void RegisterPluginPath(const std::string& name, const std::string& path);

 private:
  base::Result<std::vector<std::string>> discoverProvidersInPath(const std::string& dir);
  bool isBinaryExecutable(const std::string& path);
  struct Started {
    std::shared_ptr<platform::plugin::Client> client;
    std::shared_ptr<Provider> provider;
  };
  // Runs without the lock.
  base::Result<Started> startPlugin(const std::string& name, const std::string& path,
                                    const std::function<base::Error()>& verify, const base::Context& ctx);
  // The caller holds the lock.
  base::Error stopProviderUnsafe(const std::string& name);

  std::map<std::string, std::shared_ptr<platform::plugin::Client>> plugins;
  std::map<std::string, std::shared_ptr<Provider>> providers;
  std::map<std::string, std::string> pluginPaths;
  // The check of each name whose recorded path is a pinned one.
  std::map<std::string, std::function<base::Error()>> pinnedChecks;
  PinnedProviderSource pinned;
  // Starts under way, by name, for the Connects that arrive meanwhile.
  std::map<std::string, std::shared_future<base::Result<std::shared_ptr<Provider>>>> starting;
  std::shared_mutex mutex;
  std::shared_ptr<provider::Logger> logger;
};

std::shared_ptr<PluginManager> NewPluginManager();

// The handle callers keep: forwards to its manager.
class Client {
 public:
  explicit Client(std::shared_ptr<PluginManager> manager) : manager(std::move(manager)) {}

  base::Result<std::vector<std::string>> DiscoverProviders() { return manager->DiscoverProviders(); }
  base::Result<std::shared_ptr<Provider>> Connect(const std::string& name,
                                                  const base::Context& ctx = base::Context::Background()) {
    return manager->Connect(name, ctx);
  }

 private:
  std::shared_ptr<PluginManager> manager;
};

Client NewClient(std::shared_ptr<PluginManager> manager);

}  // namespace quodra::rpc
