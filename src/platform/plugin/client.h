// The host's handle of one plug-in: its child process and its connection.
//
// Connect() starts the executable with the tool's environment plus the
// handshake variables (the cookie, PLUGIN_MIN_PORT, PLUGIN_MAX_PORT,
// PLUGIN_PROTOCOL_VERSIONS), waits at most the start time-out for the
// handshake line, and connects to the Unix or TCP address it names. Any
// failure kills and reaps the child before it is reported. Kill() asks the
// plug-in to quit, closes the connection, waits up to 2 seconds for the
// child to exit and then ends it forcibly; the child is always reaped.
#pragma once

#include <sys/types.h>

#include <any>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/plugin/child.h"
#include "platform/plugin/connection.h"
#include "platform/plugin/handshake.h"

namespace quodra::platform::plugin {

struct ClientConfig {
  HandshakeConfig Handshake;
  PluginSet Plugins;
  // The executable, started with `Args` and no others.
  std::string Path;
  std::vector<std::string> Args;
  // Variables set in the child's environment beside the handshake ones.
  std::vector<std::pair<std::string, std::string>> Env;
  std::vector<std::string> AllowedProtocols{std::string(kProtocolNetRPC)};
  std::chrono::milliseconds StartTimeout{std::chrono::seconds(30)};
  // Where the child's standard error lines (and any standard output after
  // the handshake line) are copied; must stay open while the child runs.
  int Stderr = STDERR_FILENO;
  // Cancelling it ends the wait for the handshake line: the child is killed
  // and Connect fails with the context's error.
  base::Context Context = base::Context::Background();
};

class Client {
 public:
  explicit Client(ClientConfig config) : config_(std::move(config)) {}
  // Kills the child if it runs.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the plug-in on the first call and returns its connection; later
  // calls return the same connection, or the first call's error.
  base::Result<std::shared_ptr<Connection>> Connect();

  // Asks the connected plug-in for the definition `name` of the plug-in set
  // (the start time-out bounds the wait for its answer) and returns what the
  // definition's Client hook makes of it.
  base::Result<std::any> Dispense(std::string_view name);

  // True once the child has exited (or was never started successfully).
  bool Exited() const;
  // The child's process id; -1 before a successful start.
  pid_t Pid() const;
  // Stops the plug-in (see above). Idempotent; any thread.
  void Kill();

 private:
  base::Error Start();

  ClientConfig config_;
  mutable std::mutex mu_;
  bool started_ = false;
  base::Error startError_;
  std::unique_ptr<ChildProcess> child_;
  std::shared_ptr<Connection> conn_;
};

// Connects to a handshake address ("unix" path or "tcp" host:port) before
// `deadline`; the socket is close-on-exec.
base::Result<int> DialAddress(std::string_view network, std::string_view address,
                              std::chrono::steady_clock::time_point deadline);

}  // namespace quodra::platform::plugin
