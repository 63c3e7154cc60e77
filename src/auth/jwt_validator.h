// Validation of JSON Web Tokens signed with RSA keys (RS256, RS384, RS512)
// against a key set (JWKS) fetched over HTTP and cached per URL.
//
// The validator parses and checks tokens itself; OpenSSL supplies the
// digests and the RSA PKCS#1 v1.5 verification, libcurl the HTTP client.
// Any thread may validate at once: one readers/writer lock guards the cache,
// the fetch runs without it (concurrent validations of one URL may each
// fetch; the last store wins), and a key's parsed public key is kept with
// the cached key and reused.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/value.h"

namespace quodra::log {
class Logger;
}

namespace quodra::auth {

using Duration = std::chrono::nanoseconds;

// The token's first part.
struct JWTHeader {
  std::string Algorithm;  // "alg"
  std::string Type;       // "typ"
  std::string KeyID;      // "kid"
};

// A parsed RSA public key (OpenSSL), shared between validations.
struct RSAPublicKey;

// One key of a key set. Validation consults KeyType, KeyID, Algorithm,
// Modulus and Exponent only.
struct JWK {
  std::string KeyType;    // "kty"
  std::string Use;        // "use"
  std::string KeyID;      // "kid"
  std::string Algorithm;  // "alg"
  std::string Modulus;    // "n", base64url
  std::string Exponent;   // "e", base64url
  std::string Curve;      // "crv"
  std::string X;          // "x"
  std::string Y;          // "y"
  std::vector<std::string> X509CertChain;  // "x5c"
  // Parsed on first use; never read from or written to JSON.
  std::shared_ptr<const RSAPublicKey> PublicKey;
};

struct JWKSet {
  std::vector<JWK> Keys;  // document order
  base::Time CachedAt;
  base::Time ExpiresAt;
};

struct JWTValidationOptions {
  std::string RequiredIssuer;
  std::string RequiredAudience;
  std::vector<std::string> AllowedAudiences;
  std::vector<std::string> RequiredScopes;
  Duration MaxAge{0};
  Duration ClockSkew{0};  // zero: the validator's clock skew
  bool VerifySignature = false;
  bool VerifyExpiration = false;
  bool VerifyNotBefore = false;
  bool VerifyIssuer = false;
  bool VerifyAudience = false;
};

struct JWTValidationResult {
  bool Valid = false;
  base::Value::Map Claims;  // numbers as 64-bit floats
  JWTHeader Header;
  std::string Subject;
  std::string Issuer;
  std::vector<std::string> Audience;
  // Unset when the claim is missing; held in the local time zone.
  std::optional<base::Time> ExpiresAt;
  std::optional<base::Time> IssuedAt;
  std::optional<base::Time> NotBefore;
  std::string Error;  // the failure with its step's prefix
};

class JWTValidator {
 public:
  // NewJWTValidator: an empty cache, a 30-second HTTP time-out, a 1-hour
  // cache time-out, a 5-minute clock skew and a 24-hour maximum token age
  // (kept, not consulted: validation takes the maximum age from its options).
  // `clock` decides expiry of tokens and cached key sets; it must outlive
  // the validator.
  explicit JWTValidator(const base::Clock& clock = base::SystemClock());
  ~JWTValidator();
  JWTValidator(const JWTValidator&) = delete;
  JWTValidator& operator=(const JWTValidator&) = delete;

  // Validates `token` (compact form, no "Bearer " prefix) against the key
  // set at `jwksURL`; `options` nullptr means signature, expiry and
  // not-before verified with the validator's clock skew. Always returns a
  // result: on success Valid is set and the error is empty; on failure the
  // result's Error holds "PREFIX: REASON" and the error is the step's own
  // REASON. `ctx` bounds only the key-set fetch.
  std::pair<JWTValidationResult, base::Error> ValidateToken(const base::Context& ctx,
                                                            std::string_view token,
                                                            std::string_view jwksURL,
                                                            const JWTValidationOptions* options);

  // Forgets every cached key set.
  void ClearCache();
  // The cache time-out for key sets fetched from now on.
  void SetCacheTimeout(Duration timeout);
  // "cache_size", "cache_timeout" (as "1h0m0s"), "valid_entries", "expired_entries".
  base::Value::Map GetCacheStats() const;

 private:
  base::Error parseJWT(std::string_view token, JWTHeader& header, base::Value::Map& claims,
                       std::string& signature) const;
  void extractStandardClaims(JWTValidationResult& result) const;
  base::Error validateTimingClaims(const JWTValidationResult& result,
                                   const JWTValidationOptions& options) const;
  base::Error validateAudience(const JWTValidationResult& result,
                               const JWTValidationOptions& options) const;
  base::Error validateScopes(const JWTValidationResult& result,
                             const JWTValidationOptions& options) const;
  base::Error validateSignature(const base::Context& ctx, std::string_view token,
                                const JWTHeader& header, std::string_view signature,
                                std::string_view jwksURL);
  base::Result<std::shared_ptr<JWKSet>> getJWKS(const base::Context& ctx, std::string_view url);
  base::Result<std::shared_ptr<const RSAPublicKey>> parsePublicKey(const JWK& key) const;
  base::Result<std::shared_ptr<const RSAPublicKey>> parseRSAPublicKey(const JWK& key) const;
  base::Error verifyRSASignature(const RSAPublicKey& key, std::string_view algorithm,
                                 std::string_view signedData, std::string_view signature) const;

  const base::Clock& clock_;
  std::shared_ptr<log::Logger> logger;
  std::chrono::seconds httpTimeout{30};
  std::map<std::string, std::shared_ptr<JWKSet>, std::less<>> jwksCache;
  mutable std::shared_mutex jwksCacheMux;  // guards jwksCache, the cached keys and cacheTimeout
  Duration cacheTimeout = std::chrono::hours(1);
  Duration clockSkew = std::chrono::minutes(5);
  Duration maxTokenAge = std::chrono::hours(24);
};

// Base64url without padding, as tokens use it. Fails with
// "illegal base64 data at input byte N" (line breaks are skipped).
base::Result<std::string> DecodeBase64URL(std::string_view text);

// A point in time as "2006-01-02 15:04:05 -0700 MST" in the local zone.
std::string FormatTimeText(const base::Time& t);

}  // namespace quodra::auth
