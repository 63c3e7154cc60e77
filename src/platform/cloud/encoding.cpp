#include "platform/cloud/encoding.h"
#include "base/hex.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <future>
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

struct DeflatedBlock {
  std::string bytes;  // raw deflate data ending on a byte boundary (a sync flush)
  uLong crc = 0;
  std::size_t size = 0;  // of the data
  bool ok = false;
};

// Deflates `data` as a part of a longer stream whose preceding data ends
// with `history`: no header, no final block.
DeflatedBlock DeflateBlock(std::string data, std::string history) {
  DeflatedBlock out;
  out.size = data.size();
  out.crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return out;
  if (!history.empty() &&
      deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(history.data()), static_cast<uInt>(history.size())) !=
          Z_OK) {
    deflateEnd(&zs);
    return out;
  }
  zs.next_in = reinterpret_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  // Room grows with the output: compressed JSON is a small part of its text.
  out.bytes.resize(data.size() / 4 + 1024);
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(out.bytes.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(out.bytes.size() - zs.total_out);
    const int rc = deflate(&zs, Z_SYNC_FLUSH);
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    if (zs.avail_in == 0 && zs.avail_out > 0) {
      out.ok = true;
      break;
    }
    out.bytes.resize(out.bytes.size() * 2);
  }
  out.bytes.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

struct GzipWriter::Blocks {
  std::vector<std::future<DeflatedBlock>> parts;
  std::string history;  // the last data handed to a block, up to a window
};

GzipWriter::GzipWriter() : blocks_(std::make_unique<Blocks>()) {}

// Waits for the blocks still being deflated.
GzipWriter::~GzipWriter() = default;

void GzipWriter::Dispatch(bool last) {
  std::string data = std::move(pending_);
  pending_.clear();
  std::string history = std::move(blocks_->history);
  const std::size_t keep = std::min(data.size(), kGzipWindow);
  blocks_->history.assign(data, data.size() - keep, keep);
  if (keep < kGzipWindow) blocks_->history.insert(0, history, history.size() - std::min(history.size(), kGzipWindow - keep));
  // The last block is deflated by the caller, who waits for it anyway.
  blocks_->parts.push_back(std::async(last ? std::launch::deferred : std::launch::async, DeflateBlock,
                                      std::move(data), std::move(history)));
}

base::Error GzipWriter::Write(std::string_view piece) {
  if (finished_) return base::Error::New("gzip compression already finished");
  while (!piece.empty()) {
    if (pending_.empty()) pending_.reserve(kGzipBlock);
    const std::size_t take = std::min(piece.size(), kGzipBlock - pending_.size());
    pending_.append(piece.substr(0, take));
    piece.remove_prefix(take);
    if (pending_.size() == kGzipBlock) Dispatch(false);
  }
  return {};
}

base::Result<std::string> GzipWriter::Finish() {
  if (finished_) return base::Error::New("gzip compression already finished");
  finished_ = true;
  if (!pending_.empty() || blocks_->parts.empty()) Dispatch(true);
  // The gzip header: deflate, no name, no time, made on Unix.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  uLong crc = crc32(0, nullptr, 0);
  std::uint64_t size = 0;
  bool ok = true;
  for (auto& part : blocks_->parts) {
    DeflatedBlock b = part.get();
    ok = ok && b.ok;
    out += b.bytes;
    crc = crc32_combine(crc, b.crc, static_cast<z_off_t>(b.size));
    size += b.size;
  }
  blocks_->parts.clear();
  if (!ok) return base::Error::New("failed to compress data with gzip");
  // An empty final block ends the stream; the trailer holds the CRC and the
  // size modulo 2^32, least significant byte first.
  out.append("\x03\x00", 2);
  for (std::uint64_t v : {static_cast<std::uint64_t>(crc), size}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  return out;
}

base::Result<std::string> Gzip(std::string_view data) {
  GzipWriter writer;
  if (auto err = writer.Write(data)) return err;
  return writer.Finish();
}

base::Result<std::string> Gunzip(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return base::Error::New("invalid gzip data: cannot start inflating");
  std::string out;
  char buf[64 * 1024];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) {
      // Concatenated members decode to the concatenation of their data.
      if (zs.avail_in == 0) break;
      if (inflateReset(&zs) != Z_OK) break;
      continue;
    }
    if (rc != Z_OK) break;
  }
  const std::string reason = zs.msg != nullptr ? zs.msg : "truncated data";
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Error::New("invalid gzip data: " + reason);
  return out;
}

}  // namespace quodra::platform::cloud
