// The framing of a plug-in connection. Each message is one frame: a 4-byte
// big-endian payload length, then the payload: a MessagePack header array
// followed by the encoded record (codec.h).
//
//   request:  header [0, seq, plug-in name, method], then the argument record
//   response: header [1, seq, transport error], then the reply record
//
// The sequence number matches a response to its request, so many calls may
// be in flight on one connection. The plug-in name selects a dispensed
// plug-in; the empty name addresses the connection's own control procedures.
// A transport error is a failure of the call itself (unknown method,
// undecodable record); an operation's own failure travels inside the reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "platform/plugin/codec.h"

namespace quodra::platform::plugin {

// The largest payload either side sends or accepts: above a 10 MiB function
// input plus its record, so a plug-in's own size check is what refuses such
// an input. A peer announcing more is treated as broken.
constexpr std::size_t kMaxFrameSize = 64u << 20;

struct Message {
  enum class Type { Request = 0, Response = 1 };
  Type type = Type::Request;
  std::uint64_t seq = 0;
  std::string plugin;  // requests: the dispensed plug-in ("" = control)
  std::string method;  // requests: "Plugin.Configure", "Control.Dispense", ...
  std::string error;   // responses: the transport error, empty on success
  // The record after the header: its bytes are body->substr(bodyOffset).
  std::shared_ptr<const std::string> body;
  std::size_t bodyOffset = 0;

  // The record of the message.
  base::Result<RecordReader> Record() const;
};

// The whole frame of a request or response, length prefix included. Fails
// when the frame would exceed kMaxFrameSize.
base::Result<std::string> EncodeRequest(std::uint64_t seq, std::string_view plugin,
                                        std::string_view method, std::string_view record);
base::Result<std::string> EncodeResponse(std::uint64_t seq, std::string_view error,
                                         std::string_view record);

// Reads one message from a connected socket, blocking. Fails with "EOF" when
// the peer closed the connection cleanly between messages, and with another
// error for a truncated frame, an oversized length or an undecodable header.
// With a deadline it fails with "timeout" when no byte of a message arrived
// by then (the stream stays in step), and with "timed out in the middle of a
// message" when a message began but did not end (the stream is lost).
base::Result<Message> ReadMessage(
    int fd, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Writes all of `data` to a connected socket (no SIGPIPE on a closed peer).
base::Error WriteAll(int fd, std::string_view data);

}  // namespace quodra::platform::plugin
