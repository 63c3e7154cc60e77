#include "platform/cloud/encoding.h"
#include "base/crc32.h"
#include "base/hex.h"
#include "base/large_buffer.h"
#include "base/parallel.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace quodra::platform::cloud {

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

using base::HexValue;

}  // namespace

std::string URIDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string URIEncode(std::string_view s, bool keepSlash) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c) || (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string HMACSHA256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  std::string mac(reinterpret_cast<char*>(out), len);
  OPENSSL_cleanse(out, sizeof out);
  return mac;
}

std::string FormatHTTPDate(std::int64_t unixSeconds) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Day and month names in English whatever the process's locale.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<base::Time> ParseHTTPDate(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (end == nullptr) return std::nullopt;
  return base::Time::FromUnix(timegm(&tm), 0);
}

bool LooksGzipped(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b;
}

namespace {

// Data per block, and the history a block is primed with (deflate's window).
constexpr std::size_t kGzipBlock = 256 * 1024;
constexpr std::size_t kGzipWindow = 32 * 1024;
// zlib's fastest level: on state documents it deflates two to three times
// as fast as the default level for output about a tenth larger (measured on
// generated states and on a mix of real JSON files), and the compression
// runs while the caller waits for the whole body.
constexpr int kGzipLevel = Z_BEST_SPEED;
// Idle block buffers kept for later writers, so that a save does not touch
// fresh memory (a page fault per page) for every block.
constexpr std::size_t kSpareBlocks = 16;
// The most room a thread keeps for writing the pieces of later members.
constexpr std::size_t kKeptPieceRoom = 4u << 20;

// A raw deflate stream kept for the life of its thread and reset per block:
// setting one up allocates and clears a few hundred kilobytes.
class Deflater {
 public:
  Deflater() { ok_ = deflateInit2(&zs_, kGzipLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Deflates `data` as a part of a longer stream whose preceding data ends
  // with `history`: no header, no final block, ending on a byte boundary
  // (a sync flush). False when zlib fails.
  bool Deflate(std::string_view data, std::string_view history, std::string& out) {
    if (!ok_ || deflateReset(&zs_) != Z_OK) return false;
    if (!history.empty() &&
        deflateSetDictionary(&zs_, reinterpret_cast<const Bytef*>(history.data()), static_cast<uInt>(history.size())) !=
            Z_OK) {
      return false;
    }
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    // The scratch room is reused from block to block; only the deflated
    // bytes are copied out.
    if (scratch_.size() < deflateBound(&zs_, data.size()) + 64) scratch_.resize(deflateBound(&zs_, data.size()) + 64);
    while (true) {
      zs_.next_out = reinterpret_cast<Bytef*>(scratch_.data() + zs_.total_out);
      zs_.avail_out = static_cast<uInt>(scratch_.size() - zs_.total_out);
      const int rc = deflate(&zs_, Z_SYNC_FLUSH);
      if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
      if (zs_.avail_in == 0 && zs_.avail_out > 0) break;
      scratch_.resize(scratch_.size() * 2);
    }
    out.assign(scratch_.data(), zs_.total_out);
    return true;
  }

  static Deflater& OfThisThread() {
    thread_local Deflater deflater;
    return deflater;
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
  std::string scratch_;
};

// The process's compression workers: a fixed set of threads, started on
// first use, that run the compression jobs of every writer in the order
// they come, and the spare block buffers the writers share.
class Workers {
 public:
  static Workers& Get() {
    static Workers workers;
    return workers;
  }

  // Runs `job` on a worker.
  void Submit(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

  // An empty buffer with room for a block.
  std::string TakeBuffer() {
    {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        std::string s = std::move(spare_.back());
        spare_.pop_back();
        return s;
      }
    }
    std::string s;
    s.reserve(kGzipBlock);
    return s;
  }

  void GiveBuffer(std::string s) {
    if (s.capacity() < kGzipBlock) return;
    s.clear();
    std::lock_guard lock(mu_);
    if (spare_.size() < kSpareBlocks) spare_.push_back(std::move(s));
  }

 private:
  Workers() {
    // Up to eight threads deflate at once, the caller's among them (it
    // deflates the last block itself).
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned count = std::clamp(cores, 2u, 8u) - 1;
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~Workers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  void Run() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::string> spare_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

// One block of a writer: its data, the history before it, and once deflated
// the raw deflate bytes and the data's CRC.
struct GzipWriter::Block {
  std::string data;
  std::string history;
  std::string bytes;
  uLong crc = 0;
  std::size_t size = 0;
  bool ok = false;
  bool done = false;

  void Deflate() {
    size = data.size();
    crc = base::Crc32(0, data.data(), data.size());
    ok = Deflater::OfThisThread().Deflate(data, history, bytes);
  }
};

// Where a writer waits for its blocks; shared with the jobs in the queue,
// so a writer destroyed early leaves its blocks to finish on their own.
struct GzipWriter::Waiter {
  std::mutex mu;
  std::condition_variable cv;

  void Done(Block& block) {
    {
      std::lock_guard lock(mu);
      block.done = true;
    }
    cv.notify_all();
  }
  void Wait(const Block& block) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&block] { return block.done; });
  }
};

GzipWriter::GzipWriter() : waiter_(std::make_shared<Waiter>()) {}

GzipWriter::~GzipWriter() = default;

void GzipWriter::Dispatch(bool last) {
  auto block = std::make_shared<Block>();
  block->data = std::move(pending_);
  pending_.clear();
  block->history = std::move(history_);
  // The history of the next block: the last window of data so far.
  const std::string& data = block->data;
  const std::size_t keep = std::min(data.size(), kGzipWindow);
  history_.assign(data, data.size() - keep, keep);
  if (keep < kGzipWindow) {
    const std::string& before = block->history;
    history_.insert(0, before, before.size() - std::min(before.size(), kGzipWindow - keep));
  }
  blocks_.push_back(block);
  if (last) {
    // The last block is deflated by the caller, who waits for it anyway.
    block->Deflate();
    block->done = true;
    Workers::Get().GiveBuffer(std::move(block->data));
  } else {
    Workers::Get().Submit([block = std::move(block), waiter = waiter_] {
      block->Deflate();
      Workers::Get().GiveBuffer(std::move(block->data));
      waiter->Done(*block);
    });
  }
}

base::Error GzipWriter::Write(std::string_view piece) {
  if (finished_) return base::Error::New("gzip compression already finished");
  while (!piece.empty()) {
    if (pending_.empty() && pending_.capacity() < kGzipBlock) pending_ = Workers::Get().TakeBuffer();
    const std::size_t take = std::min(piece.size(), kGzipBlock - pending_.size());
    pending_.append(piece.substr(0, take));
    piece.remove_prefix(take);
    if (pending_.size() == kGzipBlock) Dispatch(false);
  }
  return {};
}

namespace {

// A gzip member's header: deflate, no name, no time, made on Unix.
constexpr std::string_view kGzipHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);

// Ends a member whose deflate blocks are in `out`: an empty final block
// ends the stream, and the trailer holds the CRC and the size modulo 2^32,
// least significant byte first.
void EndMember(std::string& out, uLong crc, std::uint64_t size) {
  out.append("\x03\x00", 2);
  for (std::uint64_t v : {static_cast<std::uint64_t>(crc), size}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
}

}  // namespace

base::Result<std::string> GzipWriter::Finish() {
  if (finished_) return base::Error::New("gzip compression already finished");
  finished_ = true;
  if (!pending_.empty() || blocks_.empty()) Dispatch(true);
  std::string out(kGzipHeader);
  uLong crc = crc32(0, nullptr, 0);
  std::uint64_t size = 0;
  bool ok = true;
  for (const auto& block : blocks_) {
    waiter_->Wait(*block);
    ok = ok && block->ok;
    out += block->bytes;
    crc = crc32_combine(crc, block->crc, static_cast<z_off_t>(block->size));
    size += block->size;
  }
  blocks_.clear();
  if (!ok) return base::Error::New("failed to compress data with gzip");
  EndMember(out, crc, size);
  return out;
}

base::Result<std::string> GzipPieces(std::size_t count, const PieceWriter& write) {
  struct Piece {
    std::string bytes;
    uLong crc = 0;
    std::size_t size = 0;
    bool ok = false;
  };
  std::vector<Piece> pieces(std::max<std::size_t>(count, 1));
  // Each piece is written into its thread's reused buffers, then deflated
  // from there.
  base::ParallelFor(
      pieces.size(),
      [&](std::size_t i) {
        thread_local std::string text, before;
        Piece& piece = pieces[i];
        text.clear();
        before.clear();
        if (count > 0) write(i, text, before);
        const std::size_t history = std::min(before.size(), kGzipWindow);
        piece.size = text.size();
        piece.crc = base::Crc32(0, text.data(), text.size());
        piece.ok = Deflater::OfThisThread().Deflate(text, std::string_view(before).substr(before.size() - history),
                                                    piece.bytes);
        if (text.capacity() > kKeptPieceRoom) std::string().swap(text);
        if (before.capacity() > kKeptPieceRoom) std::string().swap(before);
      },
      1);
  std::size_t total = kGzipHeader.size() + 10;
  for (const Piece& piece : pieces) total += piece.bytes.size();
  std::string out;
  out.reserve(total);
  out += kGzipHeader;
  uLong crc = crc32(0, nullptr, 0);
  std::uint64_t size = 0;
  for (const Piece& piece : pieces) {
    if (!piece.ok) return base::Error::New("failed to compress data with gzip");
    out += piece.bytes;
    crc = crc32_combine(crc, piece.crc, static_cast<z_off_t>(piece.size));
    size += piece.size;
  }
  EndMember(out, crc, size);
  return out;
}

base::Result<std::string> Gzip(std::string_view data) {
  GzipWriter writer;
  if (auto err = writer.Write(data)) return err;
  return writer.Finish();
}

// The inflated bytes go out in pieces of this size at most.
constexpr std::size_t kInflatePiece = 64 * 1024;
// A member's trailer: the CRC of its data and its size modulo 2^32, least
// significant byte first.
constexpr std::size_t kTrailer = 8;

std::uint32_t ReadLE32(std::string_view bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  return v;
}

struct GunzipStream::Inflater {
  Room room;
  Grew grew;
  z_stream zs{};
  bool ready = false;
  bool memberEnded = false;  // the last member read ended; more may follow
  bool stopped = false;      // the data after a member cannot be read: ignored
  base::Error failure;
  // zlib is told to leave each member's check to this stream, which takes
  // the CRC of the data about three times as fast (zlib then also skips the
  // optional CRC of a header, which guards the header alone): the CRC and
  // size so far, and the last bytes zlib took, which hold the trailer once
  // a member ends.
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  char taken[kTrailer] = {};

  base::Error Fail() {
    failure = base::Error::New(std::string("invalid gzip data: ") + (zs.msg != nullptr ? zs.msg : "truncated data"));
    return failure;
  }

  // Keeps the last of the `n` bytes zlib took from `from`.
  void Took(const Bytef* from, std::size_t n) {
    if (n >= kTrailer) {
      std::memcpy(taken, from + n - kTrailer, kTrailer);
    } else {
      std::memmove(taken, taken + n, kTrailer - n);
      std::memcpy(taken + kTrailer - n, from, n);
    }
  }

  // The checks of the member just ended against its trailer, in zlib's words.
  base::Error Check() {
    const std::string_view trailer(taken, kTrailer);
    if (ReadLE32(trailer.substr(0, 4)) != crc) {
      failure = base::Error::New("invalid gzip data: incorrect data check");
    } else if (ReadLE32(trailer.substr(4)) != (size & 0xffffffff)) {
      failure = base::Error::New("invalid gzip data: incorrect length check");
    }
    crc = 0;
    size = 0;
    return failure;
  }
};

GunzipStream::GunzipStream(Room room, Grew grew) : inflater_(std::make_unique<Inflater>()) {
  inflater_->room = std::move(room);
  inflater_->grew = std::move(grew);
  inflater_->ready = inflateInit2(&inflater_->zs, 15 + 16) == Z_OK && inflateValidate(&inflater_->zs, 0) == Z_OK;
  if (!inflater_->ready) inflater_->failure = base::Error::New("invalid gzip data: cannot start inflating");
}

GunzipStream::~GunzipStream() {
  if (inflater_->ready) inflateEnd(&inflater_->zs);
}

base::Error GunzipStream::Write(std::string_view bytes) {
  Inflater& f = *inflater_;
  if (f.failure || f.stopped) return f.failure;
  z_stream& zs = f.zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  bool full = false;  // the last call filled its room: more data may be waiting
  for (;;) {
    if (f.memberEnded) {
      // Concatenated members decode to the concatenation of their data.
      if (zs.avail_in == 0) return {};
      if (inflateReset(&zs) != Z_OK) {
        f.stopped = true;
        return {};
      }
      f.memberEnded = false;
    }
    if (zs.avail_in == 0 && !full) return {};
    char* const out = f.room(kInflatePiece);
    const Bytef* const in = zs.next_in;
    zs.next_out = reinterpret_cast<Bytef*>(out);
    zs.avail_out = kInflatePiece;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t made = kInflatePiece - zs.avail_out;
    f.Took(in, static_cast<std::size_t>(zs.next_in - in));
    f.crc = base::Crc32(f.crc, out, made);
    f.size += made;
    f.grew(made);
    full = zs.avail_out == 0;
    if (rc == Z_STREAM_END) {
      f.memberEnded = true;
      if (auto err = f.Check()) return err;
    } else if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      return {};  // more bytes needed
    } else if (rc != Z_OK) {
      return f.Fail();
    }
  }
}

base::Error GunzipStream::Finish() {
  Inflater& f = *inflater_;
  if (f.failure || f.stopped || f.memberEnded) return f.failure;
  return f.Fail();
}

base::Result<std::string> Gunzip(std::string_view data) {
  std::string out;
  // Room for the data at once, as the trailer of a single member gives its
  // size (modulo 2^32, and bounded by deflate's highest ratio, so that a
  // false size cannot claim much); more members grow it further. Growing a
  // large text step by step would copy it, into fresh memory each time.
  if (data.size() >= 18) {
    const std::uint64_t size = ReadLE32(data.substr(data.size() - 4));
    base::ReserveBuffer(out, static_cast<std::size_t>(std::min<std::uint64_t>(size, data.size() * 1032ull)));
  }
  auto buf = std::make_unique_for_overwrite<char[]>(kInflatePiece);
  GunzipStream stream([&buf](std::size_t) { return buf.get(); },
                      [&](std::size_t n) {
                        base::MakeRoom(out, n);
                        out.append(buf.get(), n);
                      });
  if (auto err = stream.Write(data)) return err;
  if (auto err = stream.Finish()) return err;
  return out;
}

}  // namespace quodra::platform::cloud
