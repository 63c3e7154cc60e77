// What a host and a plug-in agree on before the first call: the environment
// the host starts the plug-in with, and the one line the plug-in answers on
// its standard output: "CORE|APP|NETWORK|ADDRESS|PROTOCOL", for example
// "1|1|unix|/tmp/quodra-plugin-x/plugin.sock|netrpc" (a line without the
// fifth field means "netrpc").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quodra::platform::plugin {

// The version of the connection layer itself (the first field of the line).
constexpr int kCoreProtocolVersion = 1;
// The protocol name of synchronous calls with the record encoding.
inline constexpr std::string_view kProtocolNetRPC = "netrpc";

// The environment variables the host adds beside the cookie.
inline constexpr std::string_view kEnvMinPort = "PLUGIN_MIN_PORT";
inline constexpr std::string_view kEnvMaxPort = "PLUGIN_MAX_PORT";
inline constexpr std::string_view kEnvProtocolVersions = "PLUGIN_PROTOCOL_VERSIONS";
inline constexpr std::string_view kMinPort = "10000";
inline constexpr std::string_view kMaxPort = "25000";

// The application protocol version and the cookie by which a plug-in knows
// that its host started it.
struct HandshakeConfig {
  int ProtocolVersion = 1;
  std::string MagicCookieKey;
  std::string MagicCookieValue;
};

// A parsed handshake line.
struct HandshakeLine {
  int coreVersion = 0;
  int appVersion = 0;
  std::string network;  // "unix" or "tcp"
  std::string address;
  std::string protocol;  // "netrpc" when the line has no fifth field
};

// Parses and checks a line (a trailing "\r" or "\n" is ignored): the core
// version must be kCoreProtocolVersion, the application version
// `appVersion`, the network "unix" or "tcp", the address not empty and the
// protocol one of `allowedProtocols`. Errors read
// `invalid handshake line "LINE": REASON`.
base::Result<HandshakeLine> ParseHandshakeLine(std::string_view line, int appVersion,
                                               const std::vector<std::string>& allowedProtocols);

// The line a plug-in writes, newline included.
std::string FormatHandshakeLine(int appVersion, std::string_view network,
                                std::string_view address);

}  // namespace quodra::platform::plugin
