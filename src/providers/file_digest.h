// SHA-256 digests of files, streamed, and the two text forms the provider
// code writes: 64 lower-case hexadecimal digits (installer, verifier) and
// padded standard base64 (signature records, bundle checksums).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quodra::providers {

using Sha256Digest = std::array<unsigned char, 32>;

// The digest of everything readable from `fd` from its current position on.
// `path` only names the file in errors: "read PATH: REASON".
base::Result<Sha256Digest> SHA256OfFd(int fd, const std::string& path);

// Opens `path` and digests it. Errors: "open PATH: REASON", or as SHA256OfFd.
base::Result<Sha256Digest> SHA256OfFile(const std::string& path);

std::string HexDigest(const Sha256Digest& digest);
std::string Base64Digest(const Sha256Digest& digest);

}  // namespace quodra::providers
