// The cryptography of command authentication, over OpenSSL: pure Ed25519
// (RFC 8032, no context, no pre-hashing), SHA-256 fingerprints and random
// bytes from the system's strong source. Keys and signatures are raw bytes
// held in strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quodra::cli::enterprise {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
// The RFC 8032 storage form: the seed followed by the public key.
inline constexpr std::size_t kEd25519PrivateKeySize = 64;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// `n` bytes from the strong random source. Error: "random source failed".
base::Result<std::string> RandomBytes(std::size_t n);

// The 64-byte private key (seed, public key) of a 32-byte seed.
base::Result<std::string> Ed25519PrivateKeyFromSeed(std::string_view seed);

// The signature of `message` under the seed of `privateKey` (its first 32
// bytes; the public half is not consulted).
base::Result<std::string> Ed25519Sign(std::string_view privateKey, std::string_view message);

// Whether `signature` is a valid signature of `message` under the 32-byte
// `publicKey`; false for keys or signatures of the wrong size.
bool Ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);

// Lower-case hexadecimal text of `bytes`.
std::string HexEncode(std::string_view bytes);

// Overwrites the bytes of `s` before it is released.
void Wipe(std::string& s);

}  // namespace quodra::cli::enterprise
