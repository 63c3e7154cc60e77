// The host's end of a plug-in connection, and the interfaces through which a
// plug-in definition plugs into both ends.
//
// Calls are multiplexed: each request carries a sequence number, and the
// waiting callers take turns at reading: one reads responses and hands each
// to the call waiting for it until its own has come, then passes reading on.
// So one connection (and every CallClient on it) may be used from several
// threads at once, and a lone caller reads its reply itself, with no thread
// switch in between. A call without a deadline waits until its response
// arrives or the connection fails: a plug-in that stays alive and never
// answers blocks its caller until someone closes the connection.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "platform/plugin/codec.h"
#include "platform/plugin/message.h"

namespace quodra::platform::plugin {

class CallClient;

// The plug-in side of one plug-in definition: answers its procedures.
// Several calls may run at once, each on its own thread.
class Service {
 public:
  virtual ~Service() = default;
  // Answers `method` ("Plugin.Configure", ...) with the reply record. An
  // error is a failure of the call itself (unknown method, undecodable
  // arguments) and reaches the host as the call's transport error.
  virtual base::Result<RecordWriter> Call(std::string_view method, const RecordReader& args) = 0;
};

// A plug-in definition, registered under a name in a PluginSet on both ends.
class Plugin {
 public:
  virtual ~Plugin() = default;
  // Host side: the object handed out when the plug-in is dispensed, talking
  // to the plug-in through `calls`.
  virtual std::any Client(std::shared_ptr<CallClient> calls) = 0;
  // Plug-in side: the service that answers the dispensed plug-in's calls.
  virtual std::shared_ptr<Service> Server() = 0;
};

using PluginSet = std::map<std::string, std::shared_ptr<Plugin>, std::less<>>;

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes ownership of the connected socket `fd`.
  Connection(int fd, PluginSet plugins);
  // Closes the connection (see Close).
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one request to the dispensed plug-in `plugin` ("" = the
  // connection's control procedures) and waits for its response, at most
  // until `deadline` when one is given. Fails with the transport error of
  // the response, "connection is shut down" after Close, "connection to
  // plugin lost: REASON" when the peer went away or sent garbage, or
  // "timed out waiting for the plugin to answer METHOD".
  base::Result<RecordReader> Call(std::string_view plugin, std::string_view method,
                                  const RecordWriter& args,
                                  std::optional<Clock::time_point> deadline = std::nullopt);

  // Asks the plug-in for the plug-in definition `name` and returns what the
  // definition's Client hook makes of it. The connection must be owned by
  // `self` (the hook's CallClient keeps it alive).
  static base::Result<std::any> Dispense(const std::shared_ptr<Connection>& self,
                                         std::string_view name,
                                         std::optional<Clock::time_point> deadline = std::nullopt);

  // Sends the quit request without waiting for its answer; errors are ignored.
  void RequestQuit();

  // Shuts the socket down: calls in flight and later calls fail with
  // "connection is shut down". Idempotent; any thread.
  void Close();

 private:
  struct Pending {
    std::condition_variable cv;  // signalled when done or when reading is free
    std::optional<Message> response;
    base::Error error;
    bool done = false;
  };

  // Ends every waiting call with `err`; later calls fail with it. Holds mu_.
  void FailAllLocked(const base::Error& err);
  // Lets one waiting caller take over reading. Holds mu_.
  void PassReadingLocked();

  int fd_;
  PluginSet plugins_;
  std::mutex writeMu_;  // one frame at a time on the socket
  std::mutex mu_;       // guards the fields below
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending_;
  std::uint64_t nextSeq_ = 1;
  base::Error broken_;    // why no further call can succeed
  bool reading_ = false;  // a caller is reading responses
};

// One dispensed plug-in's procedures on a connection. Thread-safe.
class CallClient {
 public:
  CallClient(std::shared_ptr<Connection> conn, std::string plugin)
      : conn_(std::move(conn)), plugin_(std::move(plugin)) {}

  // Calls `method` with `args` and waits for the reply (no time-out).
  base::Result<RecordReader> Call(std::string_view method, const RecordWriter& args) {
    return conn_->Call(plugin_, method, args);
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::string plugin_;
};

// Control procedures (plug-in name "").
inline constexpr std::string_view kControlDispense = "Control.Dispense";
inline constexpr std::string_view kControlQuit = "Control.Quit";

}  // namespace quodra::platform::plugin
