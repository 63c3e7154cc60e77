/*
 * Computes streamed SHA-256 digests of open descriptors or named files through OpenSSL's EVP
 * interface, and renders a 32-byte digest as lower-case hexadecimal or base64 text. SHA256OfFile
 * opens the file and hands the descriptor to SHA256OfFd, which reads it to end of file.
 */
#include "providers/file_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "base/base64.h"

namespace quodra::providers {

namespace {

// One mebibyte per read, held in a heap vector rather than on the stack.
constexpr std::size_t kReadBufferSize = 1 << 20;

}  // namespace

base::Result<Sha256Digest> SHA256OfFd(int fd, const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::Error::New("sha256: cannot initialise digest");
  }
  std::vector<char> buf(kReadBufferSize);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal is retried, so only real read errors end the digest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::Format("read {}: {}", path, std::strerror(errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  Sha256Digest digest;
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);
  return digest;
}

base::Result<Sha256Digest> SHA256OfFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::Format("open {}: {}", path, std::strerror(errno));
  // The descriptor is closed whatever SHA256OfFd returned.
  auto digest = SHA256OfFd(fd, path);
  ::close(fd);
  return digest;
}

std::string HexDigest(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    // High nibble first: byte 0xa7 becomes "a7", so 32 bytes always give 64 digits.
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

std::string Base64Digest(const Sha256Digest& digest) {
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace quodra::providers
