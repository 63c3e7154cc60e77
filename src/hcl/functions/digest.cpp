/*
 * Builds the digest functions on OpenSSL's one-shot EVP_Digest. DigestFunction binds an EVP_MD
 * getter to a one-string-parameter function, and HexDigest turns the raw digest into lower-case
 * hex. The deprecated functions share that signature but never compute anything.
 */
#include "hcl/functions/digest.h"

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "hcl/functions/params.h"
#include "log/logger.h"

namespace quodra::hcl::functions {

namespace {

Outcome<Value> HexDigest(const EVP_MD* md, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The engine argument is nullptr, so the default implementation is used. On success size holds
  // the digest length, e.g. 32 bytes for SHA-256, giving 64 hex characters.
  if (EVP_Digest(data.data(), data.size(), digest, &size, md, nullptr) != 1) {
    return Error::New("computing the digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // The high nibble comes first, so byte 0x3A becomes "3a".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return Value::StringVal(hex);
}

cty::Function DigestFunction(const char* description, const EVP_MD* (*md)()) {
  // The getter is called on each invocation rather than once at creation.
  return MakeFunction(description, {Param("string", Type::String())}, std::nullopt, Type::String(),
                      [md](const Args& args, const Type&) { return HexDigest(md(), args[0].AsString()); });
}

}  // namespace

cty::Function createSHA256Func() { return DigestFunction("Returns the SHA-256 digest of a string in hexadecimal.", EVP_sha256); }

cty::Function createSHA384Func() { return DigestFunction("Returns the SHA-384 digest of a string in hexadecimal.", EVP_sha384); }

cty::Function createSHA512Func() { return DigestFunction("Returns the SHA-512 digest of a string in hexadecimal.", EVP_sha512); }

cty::Function createDeprecatedHashFunc(std::string_view name, std::string_view warning) {
  return MakeFunction(
      fmt::format("DEPRECATED: {} (security warning: {})", base::ToUpperASCII(name), warning),
      {Param("string", Type::String())}, std::nullopt, Type::String(),
      [name = std::string(name), warning = std::string(warning)](const Args&, const Type&) -> Outcome<Value> {
        // Each call logs the warning and then fails, whatever the argument.
        log::ForComponent("functions.deprecated")
            ->Warn(fmt::format("SECURITY WARNING: Using deprecated {} hash function. {}", name, warning));
        return Error::Format("SECURITY ERROR: {} hash function is deprecated and unsafe. {}", name, warning);
      });
}

}  // namespace quodra::hcl::functions
