// The plug-in side of the connection: the serve loop a plug-in's main runs.
//
// Serve checks that a host started the process (one of the cookie keys set
// to the cookie value, and the host offering this protocol version), creates
// a Unix socket in a private temporary directory (mode 0700, so only this
// user reaches it) and writes the handshake line on standard output. It
// accepts one connection, the host's, and then removes the socket and its
// directory, so no other process can connect and nothing stays on disk. It
// serves calls on worker threads, so calls may overlap, and returns when the
// host hangs up or asks it to quit, after the calls in progress finished.
#pragma once

#include <string>
#include <vector>

#include "platform/plugin/connection.h"

namespace quodra::platform::plugin {

struct ServeConfig {
  int ProtocolVersion = 1;
  // The process must find one of these variables set to CookieValue.
  std::vector<std::string> CookieKeys;
  std::string CookieValue;
  PluginSet Plugins;
};

// Runs the plug-in until the host is done with it. SIGINT is ignored (the
// host stops its plug-ins itself) and so is SIGPIPE. Returns the process's
// exit status: 0 after a normal end, 1 when not started by a host or when
// the socket cannot be set up (the reason is written to standard error).
int Serve(const ServeConfig& config);

}  // namespace quodra::platform::plugin
