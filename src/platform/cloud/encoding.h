// The small encodings the cloud storage clients share: percent-encoding of
// URL parts, HMAC-SHA256, HTTP dates and gzip bodies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace quodra::platform::cloud {

// Percent-encodes every byte but the unreserved ones (A-Z a-z 0-9 - _ . ~),
// keeping '/' when `keepSlash`.
std::string URIEncode(std::string_view s, bool keepSlash);

// Decodes %XX escapes; a malformed escape stays as it is.
std::string URIDecode(std::string_view s);

// The raw (binary) HMAC-SHA256 of `data` under `key`.
std::string HMACSHA256(std::string_view key, std::string_view data);

// "Sun, 06 Nov 1994 08:49:37 GMT" for the instant `unixSeconds`.
std::string FormatHTTPDate(std::int64_t unixSeconds);
// The instant of an HTTP date in that form; nullopt when it does not parse.
std::optional<base::Time> ParseHTTPDate(const std::string& text);

// A gzip member holding `data` (compressed as GzipWriter does).
base::Result<std::string> Gzip(std::string_view data);

// A gzip member written piece by piece: the data is compressed as it comes,
// in blocks of a quarter megabyte deflated by a fixed set of worker threads
// while more data arrives (each block primed with the 32 KiB before it, so
// the ratio stays close to one stream's), and joined into one member. The
// whole of the data never needs to be in memory at once.
// Gzip(a + b) and Write(a), Write(b), Finish() decode to the same data.
class GzipWriter {
 public:
  GzipWriter();
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  base::Error Write(std::string_view piece);
  // The whole member; the writer takes no more pieces afterwards.
  base::Result<std::string> Finish();

 private:
  struct Block;
  struct Waiter;
  void Dispatch(bool last);
  std::shared_ptr<Waiter> waiter_;
  std::vector<std::shared_ptr<Block>> blocks_;  // in the order of the data
  std::string pending_;  // data not yet handed to a block
  std::string history_;  // the last data handed to a block, up to a window
  bool finished_ = false;
};
// A gzip member holding data made in `count` consecutive pieces, written
// and compressed on several threads at once: `write(i, out, before)` appends
// the i-th piece to `out` (empty on entry; it may run on any thread, for
// pieces in any order). It may also put into `before` (empty on entry) the
// last bytes of the data before the piece, exactly those, up to 32 KiB:
// they prime the piece's compression, which otherwise starts without
// history. The member decodes to the pieces in order. An exception thrown
// by `write` is rethrown here once no piece is being worked on.
using PieceWriter = std::function<void(std::size_t index, std::string& out, std::string& before)>;
base::Result<std::string> GzipPieces(std::size_t count, const PieceWriter& write);

// The data of one or more gzip members. Errors: "invalid gzip data: <zlib's
// reason>".
base::Result<std::string> Gunzip(std::string_view data);
// Gunzip for data that arrives in pieces: each piece is inflated as it
// comes, into a buffer the caller keeps and grows.
class GunzipStream {
 public:
  // room(n): a place for n more bytes after the data so far; grew(k): the
  // first k bytes of that place now hold data.
  using Room = std::function<char*(std::size_t bytes)>;
  using Grew = std::function<void(std::size_t bytes)>;
  GunzipStream(Room room, Grew grew);
  ~GunzipStream();
  GunzipStream(const GunzipStream&) = delete;
  GunzipStream& operator=(const GunzipStream&) = delete;

  // Inflates the next bytes. Errors as Gunzip's; after one, every call
  // returns it again.
  base::Error Write(std::string_view bytes);
  // The bytes have ended: the error Gunzip gives for data that ends inside
  // a member ("truncated data"), or the error met before.
  base::Error Finish();

 private:
  struct Inflater;
  std::unique_ptr<Inflater> inflater_;
};

// True when `data` starts with the gzip magic bytes.
bool LooksGzipped(std::string_view data);

}  // namespace quodra::platform::cloud
