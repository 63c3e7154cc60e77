/*
 * Signs provider binaries with Ed25519 and checks those signatures against a process-wide set of
 * trusted public keys. loadTrustedPublicKeys gathers keys from the environment and a key file, and
 * InitTrustedPublicKeys stores them in a function-local static. VerifyProviderSignature tries each
 * key against a message rebuilt from a record's provider, version, platform and file hash.
 * ProviderSigner hashes the binary, reads and checks the private key from its key directory, signs
 * that same message and fills in the record. ToJSON and ParseProviderSignature convert records to
 * and from JSON, and signing and verifying agree only because both build the message through
 * SignedMessage.
 */
#include "providers/signing.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/base64.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "providers/file_digest.h"

namespace quodra::providers {

namespace {

// Written into every record's "signer_id" by SignProvider; it is not part of the signed message.
constexpr char kSignerID[] = "corvelstrand";
// Raw Ed25519 sizes: a public key and a seed are 32 bytes each, the stored private key is the seed
// followed by the public key (64 bytes), and a signature is 64 bytes.
constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kPrivateKeySize = 64;
constexpr std::size_t kSignatureSize = 64;

// Deleters let unique_ptr release OpenSSL objects on every early return without explicit frees.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Views the text as the unsigned bytes the OpenSSL calls take; nothing is copied.
const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string Getenv(const char* name) {
  const char* v = ::getenv(name);
  // An unset variable reads as empty, so callers treat unset and set-to-empty alike.
  return v ? v : "";
}

// Adds the valid entries of a JSON object of texts to `keys`. Text that is
// not such an object adds nothing.
void AddKeysFromJSON(std::string_view text, TrustedKeySet& keys) {
  // Parsing without exceptions yields a discarded value on malformed JSON instead of throwing.
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // A JSON null is accepted and adds nothing, since iterating it yields no items.
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return;
  // One non-text value rejects the whole object: this first pass returns before any key is added,
  // so {"a": VALID, "b": 5} adds neither entry.
  for (const auto& [id, value] : doc.items()) {
    if (!value.is_string()) return;
  }
  for (const auto& [id, value] : doc.items()) {
    const auto& key = value.get_ref<const std::string&>();
    // Text values that are not base64 of 32 bytes are dropped silently; an identifier already in
    // `keys` is overwritten.
    if (isValidEd25519PublicKey(key)) keys[id] = key;
  }
}

// The Ed25519 key of a trusted entry: 32 raw bytes, or DER
// SubjectPublicKeyInfo. Null when the entry is neither.
Pkey PublicKeyOf(const std::string& encoded) {
  auto raw = base::Base64Decode(encoded);
  if (!raw.ok()) return nullptr;
  // Exactly 32 decoded bytes are taken as a raw key; any other length is parsed as DER
  // SubjectPublicKeyInfo instead.
  if (raw->size() == kPublicKeySize) {
    return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(*raw), raw->size()));
  }
  const unsigned char* p = Bytes(*raw);
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(raw->size())));
  // A DER key of another algorithm is refused, so only Ed25519 keys can verify.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
  return key;
}

// Provider "aws", version "1.2.0", platform "linux_amd64" and hash H give
// "aws:1.2.0:linux_amd64:H"; SigningKey, SignedAt and SignerID are not covered by the signature.
std::string SignedMessage(const ProviderSignature& sig) {
  return fmt::format("{}:{}:{}:{}", sig.Provider, sig.Version, sig.Platform, sig.FileHash);
}

bool VerifyWith(EVP_PKEY* key, std::string_view message, std::string_view signature) {
  MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 is one-shot: the digest argument must be null and the whole message goes to
  // EVP_DigestVerify in a single call rather than in updates.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(message), message.size()) == 1;
}

base::Error ReadText(const nlohmann::json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  // Absent or null leaves `out` as it was, so the record field stays empty.
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Error::Format("\"{}\" must be a string", key);
  out = it->get<std::string>();
  return {};
}

TrustedKeySet& processKeys() {
  // Constructed on first call and shared by InitTrustedPublicKeys and TrustedPublicKeys.
  static TrustedKeySet keys;
  return keys;
}

}  // namespace

bool isValidEd25519PublicKey(std::string_view text) {
  // Only the decoded length is checked, so any 32 bytes pass, while DER-encoded keys fail here.
  auto raw = base::Base64Decode(text);
  return raw.ok() && raw->size() == kPublicKeySize;
}

TrustedKeySet loadTrustedPublicKeys() {
  TrustedKeySet keys;
  // Environment entries go in first so the file's entries can replace them.
  if (std::string env = Getenv("QUODRA_TRUSTED_KEYS"); !env.empty()) AddKeysFromJSON(env, keys);
  if (std::string file = Getenv("QUODRA_TRUSTED_KEYS_FILE"); !file.empty()) {
    if (auto text = base::ReadFile(file); text.ok()) {
      TrustedKeySet fromFile;
      // Parsed into a separate set, so an unreadable or malformed file leaves the environment keys
      // untouched while its valid entries overwrite identifiers they share.
      AddKeysFromJSON(*text, fromFile);
      for (auto& [id, key] : fromFile) keys[id] = std::move(key);
    }
  }
  auto logger = log::ForComponent("providers.signing");
  // The development key is added only when nothing else was found, so configured keys keep dev
  // mode from taking effect.
  if (keys.empty() && Getenv("QUODRA_DEV_MODE") == "true") {
    logger->Warn("No trusted public keys configured, using development mode", "warning",
                 "This is INSECURE and should not be used in production");
    keys["dev"] = kDevelopmentPublicKey;
  }
  if (!keys.empty()) {
    logger->Info("Loaded trusted public keys for signature verification", "count",
                 static_cast<std::int64_t>(keys.size()));
  } else {
    logger->Error("No trusted public keys loaded - signature verification will fail", "suggestion",
                  "Set QUODRA_TRUSTED_KEYS or QUODRA_TRUSTED_KEYS_FILE environment variable");
  }
  return keys;
}

// Replaces the set wholesale; references returned earlier by TrustedPublicKeys point at the same
// static object.
void InitTrustedPublicKeys() { processKeys() = loadTrustedPublicKeys(); }

const TrustedKeySet& TrustedPublicKeys() { return processKeys(); }

// ordered_json keeps insertion order, so the written record lists keys in the order assigned here.
nlohmann::ordered_json ToJSON(const ProviderSignature& sig) {
  nlohmann::ordered_json j;
  j["provider"] = sig.Provider;
  j["version"] = sig.Version;
  j["platform"] = sig.Platform;
  j["file_hash"] = sig.FileHash;
  j["signature"] = sig.Signature;
  j["signing_key"] = sig.SigningKey;
  // Written as RFC 3339 text, which ParseProviderSignature reads back with ParseRFC3339.
  j["signed_at"] = base::FormatRFC3339(sig.SignedAt);
  j["signer_id"] = sig.SignerID;
  return j;
}

base::Result<ProviderSignature> ParseProviderSignature(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Error::New("invalid signature record: not valid JSON");
  if (!doc.is_object()) return base::Error::New("invalid signature record: not a JSON object");
  ProviderSignature sig;
  std::string signedAt;
  // Each pair maps a JSON key to the field it fills; "signed_at" goes to a text buffer first
  // because SignedAt is a time. The first key of the wrong type stops the parse.
  for (auto [key, field] : {std::pair{"provider", &sig.Provider}, {"version", &sig.Version},
                            {"platform", &sig.Platform}, {"file_hash", &sig.FileHash},
                            {"signature", &sig.Signature}, {"signing_key", &sig.SigningKey},
                            {"signed_at", &signedAt}, {"signer_id", &sig.SignerID}}) {
    if (auto err = ReadText(doc, key, *field)) return base::Error::Wrap(err, "invalid signature record");
  }
  // A missing or empty "signed_at" leaves SignedAt default-constructed.
  if (!signedAt.empty()) {
    auto t = base::ParseRFC3339(signedAt);
    if (!t.ok()) return base::Error::Wrap(t.error(), "invalid signature record");
    sig.SignedAt = *t;
  }
  return sig;
}

base::Result<std::string> VerifyProviderSignature(const ProviderSignature& sig, const TrustedKeySet& keys) {
  // An empty set fails up front instead of reporting a mismatch.
  if (keys.empty()) return base::Error::New("no trusted public keys loaded");
  auto signature = base::Base64Decode(sig.Signature);
  if (!signature.ok()) return base::Error::Wrap(signature.error(), "invalid signature encoding");
  if (signature->size() != kSignatureSize) return base::Error::New("invalid signature size");
  const std::string message = SignedMessage(sig);
  // Keys are tried in identifier order (std::map) and the first that verifies wins; entries that
  // do not decode to an Ed25519 key are skipped without an error.
  for (const auto& [id, encoded] : keys) {
    Pkey key = PublicKeyOf(encoded);
    if (key && VerifyWith(key.get(), message, *signature)) return id;
  }
  return base::Error::New("signature does not match any trusted key");
}

base::Result<std::string> calculateFileHash(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by child processes started while it is
  // open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::Error::Wrap(base::Error::Format("open {}: {}", path, std::strerror(errno)), "failed to open file");
  }
  // The descriptor is closed right after hashing, whether or not hashing succeeded.
  auto digest = SHA256OfFd(fd, path);
  ::close(fd);
  if (!digest.ok()) return base::Error::Wrap(digest.error(), "failed to hash file");
  // Base64 is the form stored in FileHash and placed in the signed message.
  return Base64Digest(*digest);
}

ProviderSigner::ProviderSigner(std::string publicKeyPath, std::string privateKeyPath,
                               std::shared_ptr<log::Logger> logger)
    : publicKeyPath(std::move(publicKeyPath)), privateKeyPath(std::move(privateKeyPath)), logger(std::move(logger)) {}

// Only paths are joined here; neither key file is read until signing.
std::unique_ptr<ProviderSigner> NewProviderSigner(const std::string& keyDir, std::shared_ptr<log::Logger> logger) {
  return std::make_unique<ProviderSigner>(base::JoinPath(keyDir, "provider_signing.pub"),
                                          base::JoinPath(keyDir, "provider_signing.key"), std::move(logger));
}

base::Result<std::string> ProviderSigner::getPublicKeyB64() const {
  auto text = base::ReadFile(publicKeyPath);
  if (!text.ok()) return base::Error::Wrap(text.error(), "failed to read public key file");
  // The text is returned as read, including any line break, and is never decoded or compared with
  // the private key.
  return std::move(*text);
}

base::Result<std::string> ProviderSigner::loadPrivateKey() const {
  auto text = base::ReadFile(privateKeyPath);
  if (!text.ok()) return base::Error::Wrap(text.error(), "failed to read private key file");
  // The file holds base64 of 64 bytes: the 32-byte seed, then the 32-byte public key.
  auto key = base::Base64Decode(*text);
  if (!key.ok()) return base::Error::Wrap(key.error(), "failed to decode private key");
  if (key->size() != kPrivateKeySize) return base::Error::New("invalid private key size");
  // A key whose second half is not the seed's public key would sign under a
  // key nobody holds; refuse it rather than write records that never verify.
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(*key), kPublicKeySize));
  unsigned char pub[kPublicKeySize];
  std::size_t pubSize = sizeof pub;
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pub, &pubSize) != 1 ||
      std::memcmp(pub, key->data() + kPublicKeySize, kPublicKeySize) != 0) {
    return base::Error::New("invalid private key: public half does not match the seed");
  }
  return std::move(*key);
}

base::Result<ProviderSignature> ProviderSigner::SignProvider(const std::string& binaryPath,
                                                            const std::string& provider,
                                                            const std::string& version,
                                                            const std::string& platform) const {
  logger->Info(fmt::format("Signing provider provider={} version={} path={}", provider, version, binaryPath));
  ProviderSignature sig;
  sig.Provider = provider;
  sig.Version = version;
  sig.Platform = platform;
  // The binary is hashed before the key is read, so a bad binary path is reported even when the
  // key files are also unusable.
  auto hash = calculateFileHash(binaryPath);
  if (!hash.ok()) return base::Error::Wrap(hash.error(), "failed to calculate file hash");
  sig.FileHash = std::move(*hash);

  auto privateKey = loadPrivateKey();
  if (!privateKey.ok()) return base::Error::Wrap(privateKey.error(), "failed to load private key");
  // Only the first 32 bytes, the seed, are passed; loadPrivateKey has already checked that the
  // second half matches it.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(*privateKey), kPublicKeySize));
  MdCtx ctx(EVP_MD_CTX_new());
  // Built once FileHash is set; the later fields are not in the message, so filling them
  // afterwards does not change what is signed.
  const std::string message = SignedMessage(sig);
  unsigned char signature[kSignatureSize];
  std::size_t signatureSize = sizeof signature;
  // Same one-shot Ed25519 form as VerifyWith, with a null digest and the whole message in one
  // call; signatureSize comes back as 64.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &signatureSize, Bytes(message), message.size()) != 1) {
    return base::Error::New("failed to sign provider: signing failed");
  }
  sig.Signature = base::Base64Encode(std::string_view(reinterpret_cast<const char*>(signature), signatureSize));

  // The public key file is read only after signing, so a failure here discards a signature already
  // made.
  auto publicKey = getPublicKeyB64();
  if (!publicKey.ok()) return base::Error::Wrap(publicKey.error(), "failed to get public key");
  sig.SigningKey = std::move(*publicKey);
  sig.SignedAt = base::Time::Now();
  // The sub-second part is dropped so the record carries whole seconds.
  sig.SignedAt.nanos = 0;
  sig.SignerID = kSignerID;
  logger->Info(fmt::format("Provider signed successfully provider={}", provider));
  return sig;
}

base::Error ProviderSigner::SaveSignatureFile(const ProviderSignature& sig, const std::string& path) const {
  // Written atomically, indented by two spaces, with owner-only mode 0600.
  if (auto err = base::WriteFileAtomic(path, base::WriteJSON(ToJSON(sig), 2), 0600)) {
    return base::Error::Wrap(err, "failed to write signature file");
  }
  logger->Info(fmt::format("Signature file saved path={}", path));
  return {};
}

}  // namespace quodra::providers
