// The plug-in definition "provider" that both launchers and every provider
// plug-in register, the handshake settings they share, and PluginClient,
// the handle of one launched plug-in.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plugin/client.h"
#include "platform/plugin/connection.h"
#include "platform/plugin/handshake.h"
#include "platform/plugin/server.h"
#include "rpc/plugin.h"

namespace quodra::rpc {

// The cookie value by which a plug-in knows that the tool started it; the
// same for both launchers.
inline constexpr std::string_view kHandshakeCookieValue = "d3f1a8c2e9b7405";
// The cookie key of the plug-in manager and of the executor used by `init`.
inline constexpr std::string_view kManagerCookieKey = "QUODRA_PROVIDER_PLUGIN";
inline constexpr std::string_view kExecutorCookieKey = "OEAEIE_MWCZSH";
// The name of the plug-in definition in every plug-in map.
inline constexpr std::string_view kProviderPluginName = "provider";

// The plug-in side reads its authentication settings from these variables:
// authentication is required exactly when a key-set URL is set; the issuers
// are a comma-separated list (empty: any issuer).
inline constexpr std::string_view kEnvPluginJWKSURL = "QUODRA_PLUGIN_JWKS_URL";
inline constexpr std::string_view kEnvPluginAllowedIssuers = "QUODRA_PLUGIN_ALLOWED_ISSUERS";

// The handshake of protocol version 1 under `cookieKey`.
platform::plugin::HandshakeConfig Handshake(std::string_view cookieKey);

class ProviderPlugin : public platform::plugin::Plugin {
 public:
  ProviderPlugin() = default;
  explicit ProviderPlugin(std::shared_ptr<Provider> impl) : Impl(std::move(impl)) {}

  // Host side: a std::shared_ptr<rpc::Provider> (a ProviderRPCClient).
  std::any Client(std::shared_ptr<platform::plugin::CallClient> calls) override;
  // Plug-in side: a ProviderRPCServer around Impl, with the authentication
  // settings of the environment.
  std::shared_ptr<platform::plugin::Service> Server() override;

  std::shared_ptr<Provider> Impl;  // empty on the host side
};

// The plug-in map with the single entry "provider".
platform::plugin::PluginSet NewPluginMap(std::shared_ptr<Provider> impl = nullptr);

// What a plug-in's main runs: serves `impl` under protocol version 1 to a
// host that set one of `cookieKeys` to the cookie value. Returns the exit
// status.
int ServeProvider(std::shared_ptr<Provider> impl, std::vector<std::string> cookieKeys);

// One plug-in launched by the executor: its provider, the host-library
// client of its process (may be absent), its name and a configuration map.
class PluginClient {
 public:
  PluginClient(std::shared_ptr<Provider> provider,
               std::shared_ptr<platform::plugin::Client> pluginClient, std::string name,
               base::Value::Map config)
      : provider(std::move(provider)),
        pluginClient(std::move(pluginClient)),
        name(std::move(name)),
        config(std::move(config)) {}

  // True while the host-library client is present and its child runs.
  bool IsRunning() const;
  base::Result<std::optional<ProviderSchema>> Schema() { return provider->Schema(); }
  // Calls the provider's close procedure, then kills the child whether or
  // not that failed; "errors closing plugin client: [CAUSE]" on failure.
  base::Error Close();

  const std::shared_ptr<rpc::Provider>& GetProvider() const { return provider; }
  const std::string& GetName() const { return name; }
  const base::Value::Map& GetConfig() const { return config; }

 private:
  std::shared_ptr<rpc::Provider> provider;
  std::shared_ptr<platform::plugin::Client> pluginClient;
  std::string name;
  base::Value::Map config;
};

std::shared_ptr<PluginClient> NewPluginClient(
    std::shared_ptr<Provider> provider, std::shared_ptr<platform::plugin::Client> pluginClient,
    std::string name, base::Value::Map config);

}  // namespace quodra::rpc
