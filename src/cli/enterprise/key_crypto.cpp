/*
 * Wraps OpenSSL's EVP interface to build Ed25519 keys from seeds, sign, verify, hash with SHA-256,
 * hex-encode, draw random bytes and wipe secrets. Keys and signatures pass in and out as raw byte
 * strings of the fixed sizes in the header. OpenSSL objects are held by unique_ptr deleters, so
 * every early return frees them.
 */
#include "cli/enterprise/key_crypto.h"

#include <memory>
#include <new>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace quodra::cli::enterprise {

namespace {

// Deleter that lets Pkey free the OpenSSL key on every return path.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Views string bytes as the unsigned buffers OpenSSL expects, without copying them.
const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

base::Result<std::string> RandomBytes(std::size_t n) {
  // The buffer starts as n zero bytes and RAND_bytes overwrites all of it.
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return base::Error::New("random source failed");
  }
  return out;
}

base::Result<std::string> Ed25519PrivateKeyFromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) return base::Error::New("invalid Ed25519 seed size");
  // A null key is checked together with the public-key extraction below.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(seed), seed.size()));
  std::string out(seed);
  // Grows the seed copy to 64 bytes. The public key is then written directly into bytes 32 to 63,
  // giving the storage form of seed followed by public key.
  out.resize(kEd25519PrivateKeySize);
  std::size_t size = kEd25519PublicKeySize;
  if (!key || EVP_PKEY_get_raw_public_key(
                  key.get(), reinterpret_cast<unsigned char*>(out.data()) + kEd25519SeedSize,
                  &size) != 1 ||
      size != kEd25519PublicKeySize) {
    // The buffer already holds the seed, so it is wiped before the error is returned.
    Wipe(out);
    return base::Error::New("deriving the Ed25519 public key failed");
  }
  return out;
}

base::Result<std::string> Ed25519Sign(std::string_view privateKey, std::string_view message) {
  if (privateKey.size() != kEd25519PrivateKeySize) {
    return base::Error::New("invalid Ed25519 private key size");
  }
  // Only the first 32 bytes, the seed, are passed in. OpenSSL recomputes the public half from
  // them.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(privateKey),
                                        kEd25519SeedSize));
  MdCtx ctx(EVP_MD_CTX_new());
  std::string signature(kEd25519SignatureSize, '\0');
  // size is both the room available and the length written. A result other than 64 bytes is
  // treated as a failure.
  std::size_t size = signature.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     Bytes(message), message.size()) != 1 ||
      size != kEd25519SignatureSize) {
    return base::Error::New("Ed25519 signing failed");
  }
  return signature;
}

bool Ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  // Bad sizes are rejected before any OpenSSL object is created.
  if (publicKey.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(publicKey),
                                       publicKey.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(message),
                          message.size()) == 1;
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A digest over memory fails only when the library cannot allocate.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string HexEncode(std::string_view bytes) {
  // Each byte becomes two digits, high nibble first. For example, 0xA7 gives "a7".
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

void Wipe(std::string& s) {
  // OPENSSL_cleanse performs the overwrite in a way the compiler cannot drop as a dead store.
  // clear() then leaves the string empty.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace quodra::cli::enterprise
