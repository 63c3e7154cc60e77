#include "platform/cloud/encoding.h"
#include "base/hex.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>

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

struct GzipWriter::Stream {
  z_stream zs{};
  bool open = false;
  ~Stream() {
    if (open) deflateEnd(&zs);
  }
};

GzipWriter::GzipWriter() : stream_(std::make_unique<Stream>()) {
  // 15 window bits + 16: a gzip header and trailer around the deflate data.
  if (deflateInit2(&stream_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    failed_ = base::Error::New("failed to start gzip compression");
    return;
  }
  stream_->open = true;
}

GzipWriter::~GzipWriter() = default;

base::Error GzipWriter::Deflate(std::string_view piece, bool finish) {
  if (failed_) return failed_;
  if (!stream_->open) return failed_ = base::Error::New("gzip compression already finished");
  z_stream& zs = stream_->zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  while (true) {
    // zlib counts input in 32 bits: a larger piece goes in parts.
    const std::size_t consumed = reinterpret_cast<const char*>(zs.next_in) - piece.data();
    const std::size_t left = piece.size() - consumed;
    zs.avail_in = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    const bool last = zs.avail_in == left;
    if (out_.size() - zs.total_out < 16 * 1024) {
      // Room grows with the output: compressed JSON is a small part of its text.
      out_.resize(std::max<std::size_t>(out_.size() * 2, 64 * 1024));
    }
    zs.next_out = reinterpret_cast<Bytef*>(out_.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(out_.size() - zs.total_out, 1u << 30));
    const int rc = deflate(&zs, finish && last ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_END) return {};
    if (rc != Z_OK && rc != Z_BUF_ERROR) return failed_ = base::Error::New("failed to compress data with gzip");
    // Done with this piece once zlib took all of it and had room to spare.
    if (!finish && last && zs.avail_in == 0 && zs.avail_out > 0) return {};
  }
}

base::Error GzipWriter::Write(std::string_view piece) { return Deflate(piece, false); }

base::Result<std::string> GzipWriter::Finish() {
  if (auto err = Deflate({}, true)) return err;
  out_.resize(stream_->zs.total_out);
  deflateEnd(&stream_->zs);
  stream_->open = false;
  return std::move(out_);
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
