// Helpers shared by the plug-in tests: a temporary directory for scripts and
// databases, the built plug-in executables and a started provider plug-in.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/plugin/client.h"
#include "rpc/provider_plugin.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace quodra::rpc::testing {

// A temporary directory removed with its contents.
class TempDir : public quodra::testing::TempDir {
 public:
  std::string Path(const std::string& name) const { return (path() / name).string(); }

  // Writes an executable shell script and returns its path.
  std::string Script(const std::string& name, const std::string& body) const {
    std::string p = Write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }
};

inline std::string SQLitePlugin() {
  return quodra::testing::BuiltProgram("plugins/quodra-provider-sqlite");
}
inline std::string ManagerKeyPlugin() {
  return quodra::testing::BuiltProgram("plugins/quodra-provider-sqlite-manager-key");
}
// The SQLite plug-in without "exec_transactions", as an older plug-in.
inline std::string ExecOnlyPlugin() {
  return quodra::testing::BuiltProgram("plugins/quodra-provider-sqlite-exec-only");
}
inline std::string HostilePlugin() {
  return quodra::testing::BuiltProgram("plugins/quodra-test-hostile-plugin");
}

// The launch settings of the plug-in manager for `path`.
inline platform::plugin::ClientConfig ProviderConfig(const std::string& path,
                                                     std::string_view cookieKey = kManagerCookieKey) {
  platform::plugin::ClientConfig config;
  config.Handshake = Handshake(cookieKey);
  config.Plugins = NewPluginMap();
  config.Path = path;
  return config;
}

struct StartedProvider {
  std::shared_ptr<platform::plugin::Client> client;
  std::shared_ptr<Provider> provider;
};

// Starts the plug-in and dispenses "provider"; fails the test on error.
inline StartedProvider StartProvider(platform::plugin::ClientConfig config) {
  StartedProvider s;
  s.client = std::make_shared<platform::plugin::Client>(std::move(config));
  auto dispensed = s.client->Dispense(kProviderPluginName);
  EXPECT_TRUE(dispensed.ok()) << dispensed.error().message();
  if (dispensed.ok()) s.provider = std::any_cast<std::shared_ptr<Provider>>(*dispensed);
  return s;
}

// True when `pid` is neither running nor a zombie waiting to be reaped.
inline bool Reaped(pid_t pid) {
  if (pid <= 0) return false;
  errno = 0;
  return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD && ::kill(pid, 0) == -1;
}

}  // namespace quodra::rpc::testing
