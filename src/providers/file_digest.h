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

// Standard base64 (RFC 4648, padded).
std::string EncodeBase64(std::string_view bytes);
// Decodes standard padded base64; line breaks (CR, LF) anywhere are
// ignored. Any other character outside the alphabet, misplaced padding or a
// length that is not a multiple of four fails with "illegal base64 data".
base::Result<std::string> DecodeBase64(std::string_view text);

}  // namespace quodra::providers
