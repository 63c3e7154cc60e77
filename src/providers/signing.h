// Ed25519 signatures of provider binaries: the process-wide set of trusted
// public keys, the signature record, its check against the trusted keys, and
// the signer that makes records with a key pair kept in a key directory.
//
// Signed message: "PROVIDER:VERSION:PLATFORM:FILE_HASH", where FILE_HASH is
// the padded standard base64 of the binary's SHA-256 digest. A record's own
// "signing_key" is informational and never trusted.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "base/time.h"
#include "log/logger.h"

namespace quodra::providers {

// Key identifier -> public key in standard base64: the 32 raw bytes of an
// Ed25519 key, or (the development key) its DER SubjectPublicKeyInfo.
using TrustedKeySet = std::map<std::string, std::string>;

// The key trusted in development mode (QUODRA_DEV_MODE=true with no keys
// configured), as DER SubjectPublicKeyInfo in base64. Its private half was
// discarded when it was made, so nothing verifies under it.
inline constexpr char kDevelopmentPublicKey[] = "MCowBQYDK2VwAyEARg/q8O7/S9cIhbXi7KDw9ycXOE4//Cm/QhNSwFIlVcU=";

// Reads the trusted keys from the JSON object in QUODRA_TRUSTED_KEYS and
// the file named by QUODRA_TRUSTED_KEYS_FILE (file entries replace
// environment entries of the same identifier), adds the development key
// under "dev" when none was found and QUODRA_DEV_MODE is exactly "true",
// and logs the outcome through the component logger "providers.signing".
// Malformed input is ignored without a message; never fails.
TrustedKeySet loadTrustedPublicKeys();

// Loads the process-wide set. Called once by the entry sequence on the
// start-up thread, before the command line is read and before any other
// thread starts; the set does not change afterwards.
void InitTrustedPublicKeys();
// The process-wide set (empty before InitTrustedPublicKeys).
const TrustedKeySet& TrustedPublicKeys();

// True when `text` is standard base64 of exactly 32 bytes.
bool isValidEd25519PublicKey(std::string_view text);

// The signature record, written as JSON in this key order.
struct ProviderSignature {
  std::string Provider;    // "provider"
  std::string Version;     // "version"
  std::string Platform;    // "platform", e.g. linux_amd64
  std::string FileHash;    // "file_hash": base64 SHA-256 of the binary
  std::string Signature;   // "signature": base64 of the 64-byte signature
  std::string SigningKey;  // "signing_key": the signer's public key file, as read
  base::Time SignedAt;     // "signed_at": RFC 3339, whole seconds
  std::string SignerID;    // "signer_id"
};

nlohmann::ordered_json ToJSON(const ProviderSignature& sig);
// Reads a record from JSON text. Missing keys stay empty (the time at the
// zero time); a key of the wrong type or a malformed time fails.
base::Result<ProviderSignature> ParseProviderSignature(std::string_view text);

// Checks that the record's "signature" is a valid Ed25519 signature, by one
// of `keys`, of the message built from the record's own provider, version,
// platform and file hash. Returns the identifier of the key that verified.
// Callers holding the file must also compare "file_hash" with the file's
// digest (calculateFileHash). Errors: "no trusted public keys loaded",
// "invalid signature encoding: ...", "invalid signature size",
// "signature does not match any trusted key".
base::Result<std::string> VerifyProviderSignature(const ProviderSignature& sig, const TrustedKeySet& keys);

// The padded standard base64 of the SHA-256 digest of the file at `path`.
// Errors: "failed to open file: ...", "failed to hash file: ...".
base::Result<std::string> calculateFileHash(const std::string& path);

// Signs provider binaries with the key pair "provider_signing.key" (base64
// of the 32-byte seed followed by the 32-byte public key) and
// "provider_signing.pub" (any text, copied into each record) of a key
// directory. The key files are read anew on every signing. No mutable state:
// any thread may use a signer.
class ProviderSigner {
 public:
  // Use NewProviderSigner.
  ProviderSigner(std::string publicKeyPath, std::string privateKeyPath, std::shared_ptr<log::Logger> logger);

  // Signs the binary at `binaryPath` for provider, version and platform.
  // Errors: "failed to calculate file hash: ...", "failed to load private
  // key: ...", "failed to get public key: ...".
  base::Result<ProviderSignature> SignProvider(const std::string& binaryPath, const std::string& provider,
                                               const std::string& version, const std::string& platform) const;

  // Writes the record as JSON indented by two spaces, without a trailing
  // line break, with mode 0600 (the directory must exist). Errors: "failed
  // to write signature file: ...".
  base::Error SaveSignatureFile(const ProviderSignature& sig, const std::string& path) const;

  // The public key file's whole content. Errors: "failed to read public key
  // file: ...".
  base::Result<std::string> getPublicKeyB64() const;
  // The 64-byte private key (seed, then public key). Errors: "failed to read
  // private key file: ...", "failed to decode private key: ...", "invalid
  // private key size", "invalid private key: public half does not match the
  // seed".
  base::Result<std::string> loadPrivateKey() const;

 private:
  std::string publicKeyPath;
  std::string privateKeyPath;
  std::shared_ptr<log::Logger> logger;
};

// A signer for the key files inside `keyDir`; nothing is read yet.
std::unique_ptr<ProviderSigner> NewProviderSigner(const std::string& keyDir, std::shared_ptr<log::Logger> logger);

}  // namespace quodra::providers
