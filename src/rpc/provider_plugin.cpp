/*
 * Builds both ends of the provider plug-in. The host side turns a plug-in connection into a
 * Provider through the RPC client. The plug-in side wraps its implementation in an RPC server
 * whose authentication comes from the environment, and ServeProvider runs it under the shared
 * handshake.
 */
#include "rpc/provider_plugin.h"

#include <stdlib.h>

#include "base/strings.h"
#include "rpc/client.h"
#include "rpc/server.h"

namespace quodra::rpc {

// Version 1 and the cookie value here match what ServeProvider configures, so a child served that
// way accepts a host using this handshake.
platform::plugin::HandshakeConfig Handshake(std::string_view cookieKey) {
  return {1, std::string(cookieKey), std::string(kHandshakeCookieValue)};
}

std::any ProviderPlugin::Client(std::shared_ptr<platform::plugin::CallClient> calls) {
  // Converted to shared_ptr<Provider> before boxing because std::any_cast succeeds only for the
  // exact stored type, so a host casting to shared_ptr<Provider> would fail on a
  // shared_ptr<ProviderRPCClient>.
  return std::shared_ptr<Provider>(std::make_shared<ProviderRPCClient>(std::move(calls)));
}

std::shared_ptr<platform::plugin::Service> ProviderPlugin::Server() {
  const char* url = ::getenv(std::string(kEnvPluginJWKSURL).c_str());
  const char* issuers = ::getenv(std::string(kEnvPluginAllowedIssuers).c_str());
  std::string jwksURL = url != nullptr ? url : "";
  std::vector<std::string> allowed;
  if (issuers != nullptr) {
    // Entries are trimmed and blanks dropped, so " a, ,b " yields {"a", "b"}; an unset or
    // all-blank variable leaves the list empty.
    for (const auto& i : base::Split(issuers, ",")) {
      auto trimmed = base::TrimSpace(i);
      if (!trimmed.empty()) allowed.emplace_back(trimmed);
    }
  }
  // Without a key set no token could ever be accepted, so authentication is
  // on exactly when a key-set URL is configured; otherwise the private
  // socket directory is the access control.
  bool requireAuth = !jwksURL.empty();
  return std::make_shared<ProviderService>(
      std::make_shared<ProviderRPCServer>(Impl, requireAuth, jwksURL, std::move(allowed)));
}

platform::plugin::PluginSet NewPluginMap(std::shared_ptr<Provider> impl) {
  platform::plugin::PluginSet set;
  set.emplace(std::string(kProviderPluginName), std::make_shared<ProviderPlugin>(std::move(impl)));
  return set;
}

int ServeProvider(std::shared_ptr<Provider> impl, std::vector<std::string> cookieKeys) {
  platform::plugin::ServeConfig config;
  config.ProtocolVersion = 1;
  config.CookieKeys = std::move(cookieKeys);
  config.CookieValue = std::string(kHandshakeCookieValue);
  config.Plugins = NewPluginMap(std::move(impl));
  return platform::plugin::Serve(config);
}

bool PluginClient::IsRunning() const { return pluginClient != nullptr && !pluginClient->Exited(); }

base::Error PluginClient::Close() {
  std::vector<std::string> errors;
  // A close error is only recorded, so the child is still killed when the provider's close fails.
  if (base::Error err = provider->Close()) errors.push_back(err.message());
  if (pluginClient) pluginClient->Kill();
  if (errors.empty()) return {};
  return base::Error::Format("errors closing plugin client: [{}]", base::Join(errors, " "));
}

std::shared_ptr<PluginClient> NewPluginClient(
    std::shared_ptr<Provider> provider, std::shared_ptr<platform::plugin::Client> pluginClient,
    std::string name, base::Value::Map config) {
  return std::make_shared<PluginClient>(std::move(provider), std::move(pluginClient),
                                        std::move(name), std::move(config));
}

}  // namespace quodra::rpc
