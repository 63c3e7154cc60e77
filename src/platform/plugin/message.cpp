/*
 * Builds and reads length-prefixed frames. EncodeRequest and EncodeResponse pack a MessagePack
 * header into a StringBuffer, and Frame prepends the length. ReadMessage reads the prefix, then
 * the body into a shared string, and decodes the header with tight decoder limits. It keeps the
 * body and the header's end offset, so Record parses the record in place. ReadFull and
 * WaitReadable apply the optional deadline to every read, and WriteAll repeats send until every
 * byte is out.
 */
#include "platform/plugin/message.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include <msgpack.hpp>

namespace quodra::platform::plugin {

namespace {

// msgpack::packer needs a buffer with write(const char*, size_t); this one appends to a string.
struct StringBuffer {
  std::string data;
  void write(const char* p, std::size_t n) { data.append(p, n); }
};

void PackStr(msgpack::packer<StringBuffer>& pk, std::string_view s) {
  // pack_str writes only the length marker; pack_str_body then appends the bytes.
  pk.pack_str(static_cast<std::uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
}

// Prefixes the payload (header + record) with its length.
base::Result<std::string> Frame(StringBuffer header, std::string_view record) {
  std::size_t payload = header.data.size() + record.size();
  // The limit counts the payload without the 4-byte prefix.
  if (payload > kMaxFrameSize) {
    return base::Error::Format("message of {} bytes exceeds the maximum of {} bytes", payload,
                               kMaxFrameSize);
  }
  std::string out;
  out.reserve(4 + payload);
  // Writes the length as four big-endian bytes, so a 300-byte payload becomes 00 00 01 2C.
  // kMaxFrameSize is below 2^32, so the length always fits.
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((payload >> shift) & 0xff));
  }
  out += header.data;
  out.append(record);
  return out;
}

using Clock = std::chrono::steady_clock;

// Waits until `fd` is readable or the deadline passes; false on time-out.
bool WaitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    // Rounding up means 0.4 ms left waits 1 ms rather than polling with 0 and spinning.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // An elapsed deadline polls with 0, which just checks the socket once. The cap of 2^30 ms
    // keeps the timeout within int.
    int n = ::poll(&p, 1, left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    return n != 0;  // an error shows in the read that follows
  }
}

// Reads exactly n bytes; false with `err` set on failure. `first` marks the
// start of a message: a clean end of file or a time-out before its first
// byte reports "EOF" or "timeout".
bool ReadFull(int fd, char* p, std::size_t n, bool first,
              std::optional<Clock::time_point> deadline, base::Error& err) {
  std::size_t got = 0;
  while (got < n) {
    // The deadline is checked before every read, so a frame that trickles in must still finish in
    // time.
    if (deadline && !WaitReadable(fd, *deadline)) {
      // Only a time-out before the first prefix byte is "timeout"; later ones mean the stream has
      // lost its place.
      err = base::Error::New(first && got == 0 ? "timeout" : "timed out in the middle of a message");
      return false;
    }
    ssize_t r = ::read(fd, p + got, n - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      // Like "timeout", plain "EOF" is used only at the very start of a frame.
      err = base::Error::New(got == 0 && first ? "EOF" : "unexpected EOF");
    } else {
      err = base::Error::Format("read failed: {}", std::strerror(errno));
    }
    return false;
  }
  return true;
}

}  // namespace

base::Result<RecordReader> Message::Record() const {
  if (!body) return base::Error::New("message has no record");
  // The reader shares body and starts after the header.
  return RecordReader::Parse(body, bodyOffset, body->size() - bodyOffset);
}

base::Result<std::string> EncodeRequest(std::uint64_t seq, std::string_view plugin,
                                        std::string_view method, std::string_view record) {
  StringBuffer header;
  msgpack::packer<StringBuffer> pk(header);
  pk.pack_array(4);
  pk.pack_uint64(static_cast<std::uint64_t>(Message::Type::Request));
  pk.pack_uint64(seq);
  PackStr(pk, plugin);
  PackStr(pk, method);
  return Frame(std::move(header), record);
}

base::Result<std::string> EncodeResponse(std::uint64_t seq, std::string_view error,
                                         std::string_view record) {
  StringBuffer header;
  msgpack::packer<StringBuffer> pk(header);
  pk.pack_array(3);
  pk.pack_uint64(static_cast<std::uint64_t>(Message::Type::Response));
  pk.pack_uint64(seq);
  PackStr(pk, error);
  return Frame(std::move(header), record);
}

base::Result<Message> ReadMessage(int fd, std::optional<Clock::time_point> deadline) {
  unsigned char len[4];
  base::Error err;
  // Only the prefix read passes first=true, so EOF or a time-out inside the body gives the
  // mid-message errors.
  if (!ReadFull(fd, reinterpret_cast<char*>(len), 4, true, deadline, err)) return err;
  std::size_t size = (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) |
                     (std::size_t{len[2]} << 8) | std::size_t{len[3]};
  // The length is checked before allocating, so a garbage prefix cannot allocate more than
  // kMaxFrameSize.
  if (size > kMaxFrameSize) {
    return base::Error::Format("invalid message: length {} exceeds the maximum of {} bytes", size,
                               kMaxFrameSize);
  }
  auto body = std::make_shared<std::string>(size, '\0');
  if (!ReadFull(fd, body->data(), size, false, deadline, err)) return err;

  Message m;
  try {
    std::size_t off = 0;
    // A header is a handful of small items; limit the decoder accordingly.
    msgpack::unpack_limit limit(8, 0, size, 0, 0, 2);
    // off advances past the header only, and becomes bodyOffset.
    msgpack::object_handle h = msgpack::unpack(body->data(), size, off, nullptr, nullptr, limit);
    const msgpack::object& o = h.get();
    namespace mt = msgpack::type;
    // At least 3 elements are required before elements 0 and 1 are read.
    if (o.type != mt::ARRAY || o.via.array.size < 3 ||
        o.via.array.ptr[0].type != mt::POSITIVE_INTEGER ||
        o.via.array.ptr[1].type != mt::POSITIVE_INTEGER) {
      return base::Error::New("invalid message: malformed header");
    }
    auto str = [&](std::size_t i, std::string& out) {
      const auto& s = o.via.array.ptr[i];
      if (s.type != mt::STR) return false;
      out.assign(s.via.str.ptr, s.via.str.size);
      return true;
    };
    std::uint64_t type = o.via.array.ptr[0].via.u64;
    m.seq = o.via.array.ptr[1].via.u64;
    // str runs only after the size matches, so indexes 2 and 3 exist. Any type other than 0 or 1
    // is malformed.
    if (type == static_cast<std::uint64_t>(Message::Type::Request) && o.via.array.size == 4 &&
        str(2, m.plugin) && str(3, m.method)) {
      m.type = Message::Type::Request;
    } else if (type == static_cast<std::uint64_t>(Message::Type::Response) &&
               o.via.array.size == 3 && str(2, m.error)) {
      m.type = Message::Type::Response;
    } else {
      return base::Error::New("invalid message: malformed header");
    }
    m.bodyOffset = off;
  } catch (const std::exception& e) {
    // msgpack throws on truncated data or data over the limits.
    return base::Error::Format("invalid message: {}", e.what());
  }
  m.body = std::move(body);
  return m;
}

base::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // Partial sends loop until every byte is out; EINTR retries.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::Format("write failed: {}", std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace quodra::platform::plugin
