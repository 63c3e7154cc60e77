// Ed25519 key pairs made for a test, and the key files a signer reads.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/base64.h"
#include "providers/file_digest.h"
#include "support/temp_dir.h"

namespace quodra::providers::testkeys {

struct KeyPair {
  std::string seed;  // 32 bytes
  std::string pub;   // 32 bytes
  std::string pubB64() const { return base::Base64Encode(pub); }
  // The private key file's text: base64 of seed and public key.
  std::string privateFileText() const { return base::Base64Encode(seed + pub); }
};

inline KeyPair NewKeyPair() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                         EVP_PKEY_free);
  KeyPair pair;
  pair.seed.resize(32);
  pair.pub.resize(32);
  std::size_t n = 32;
  EXPECT_EQ(EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(pair.seed.data()), &n), 1);
  n = 32;
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pair.pub.data()), &n), 1);
  return pair;
}

// Writes "provider_signing.key" and "provider_signing.pub" (the public key
// in base64 with a line break) into `keyDir`.
inline void WriteKeyFiles(const testing::TempDir& dir, const std::string& keyDir, const KeyPair& pair) {
  std::filesystem::create_directories(dir / keyDir);
  dir.Write(keyDir + "/provider_signing.key", pair.privateFileText());
  dir.Write(keyDir + "/provider_signing.pub", pair.pubB64() + "\n");
}

}  // namespace quodra::providers::testkeys
