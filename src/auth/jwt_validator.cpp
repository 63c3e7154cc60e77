/*
 * Validates a JWT in stages: it splits and decodes the header and claims, lifts the standard
 * claims into the result, then checks timing, issuer and audience. After that it verifies the
 * signature against an RSA key from a JWKS document, and finally checks scopes. The first stage
 * that fails ends validation, and that stage's name prefixes the error text. Key sets are fetched
 * over HTTP with libcurl and kept in a per-URL map of shared sets guarded by jwksCacheMux. Parsed
 * public keys are written back into the cached set's entries on first use. Keys are built with
 * OpenSSL from the decoded modulus and exponent, and checked with EVP digest verification.
 */
#include "auth/jwt_validator.h"

#include <curl/curl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/duration.h"
#include "base/strings.h"
#include "log/logger.h"

namespace quodra::auth {

// Owns `pkey`, which the destructor frees. The code hands instances around only through
// shared_ptr<const RSAPublicKey>.
struct RSAPublicKey {
  std::string modulus;         // big-endian bytes of "n"
  // Packed most significant byte first: the bytes 0x01 0x00 0x01 give 65537. With more than eight
  // bytes, the earliest ones are shifted out.
  std::uint64_t exponent = 0;  // big-endian bytes of "e"
  EVP_PKEY* pkey = nullptr;    // null when the numbers make no usable key

  ~RSAPublicKey() { EVP_PKEY_free(pkey); }
};

namespace {

using nlohmann::json;

// ---- time helpers ----

base::Time Plus(base::Time t, Duration d) {
  // Division and remainder truncate toward zero, so a negative duration can leave negative nanos,
  // and a borrow corrects it. For example, {10 s, 200,000,000 ns} plus -500 ms gives nanos
  // -300,000,000, which becomes {9 s, 700,000,000 ns}.
  auto ns = d.count();
  t.unixSeconds += ns / 1000000000;
  std::int64_t nanos = static_cast<std::int64_t>(t.nanos) + ns % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    t.unixSeconds -= 1;
  } else if (nanos >= 1000000000) {
    nanos -= 1000000000;
    t.unixSeconds += 1;
  }
  t.nanos = static_cast<std::int32_t>(nanos);
  return t;
}

// A NumericDate claim: seconds since the epoch, fraction cut toward zero.
base::Time FromClaimSeconds(double seconds) {
  // For example, 1.9 becomes 1 and -1.9 becomes -1. Values beyond ±9.2e18 are clamped to fit in
  // int64. NaN fails the first comparison and takes the lower bound.
  double s = std::trunc(seconds);
  std::int64_t whole;
  if (!(s > -9.2e18)) {
    whole = static_cast<std::int64_t>(-9.2e18);
  } else if (!(s < 9.2e18)) {
    whole = static_cast<std::int64_t>(9.2e18);
  } else {
    whole = static_cast<std::int64_t>(s);
  }
  return base::Time::FromUnix(whole).Local();
}

// For example, {"a","b"} gives "[a b]".
std::string ListText(const std::vector<std::string>& list) {
  return "[" + base::Join(list, " ") + "]";
}

// ---- JSON helpers ----

// Claims keep every number as a 64-bit float.
base::Value ClaimValue(const json& j) {
  // Integers become doubles, so integers above 2^53 lose precision. Null and any other kind become
  // an empty Value. Object members keep their keys in the map.
  switch (j.type()) {
    case json::value_t::boolean: return base::Value(j.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return base::Value(j.get<double>());
    case json::value_t::string: return base::Value(j.get<std::string>());
    case json::value_t::array: {
      base::Value::List list;
      for (const auto& e : j) list.push_back(ClaimValue(e));
      return base::Value(std::move(list));
    }
    case json::value_t::object: {
      base::Value::Map map;
      for (auto it = j.begin(); it != j.end(); ++it) map[it.key()] = ClaimValue(it.value());
      return base::Value(std::move(map));
    }
    default: return base::Value();
  }
}

// Every numeric kind, and any kind not listed, is reported as "number".
const char* JSONTypeName(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "number";
  }
}

// Parsing runs without exceptions, so bad text shows up as a discarded value. A document of just
// null is accepted and returned, and callers treat it as an empty object.
base::Result<json> ParseObject(std::string_view text) {
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return base::Error::New("invalid JSON document");
  if (!j.is_object() && !j.is_null()) {
    return base::Error::Format("cannot read a JSON {} as an object", JSONTypeName(j));
  }
  return j;
}

// Reads the text member `key` of `obj` into `out`; null or missing leaves it empty.
base::Error TextMember(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return base::Error::Format("cannot read a JSON {} as the text \"{}\"", JSONTypeName(*it), key);
  }
  out = it->get<std::string>();
  return {};
}

// ---- HTTP ----

struct CurlGlobal {
  // Constructed as a function-local static in HTTPGet, so curl_global_init runs once, on the first
  // fetch.
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct FetchState {
  std::string body;
  const base::Context* ctx;
};

// Returning the full byte count tells libcurl every byte was taken; any other count would abort
// the transfer.
std::size_t WriteBody(char* p, std::size_t size, std::size_t n, void* user) {
  static_cast<FetchState*>(user)->body.append(p, size * n);
  return size * n;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // libcurl calls this during the transfer. Once the context is done, the transfer stops with
  // CURLE_ABORTED_BY_CALLBACK, which HTTPGet turns into the context's error.
  return static_cast<FetchState*>(user)->ctx->Done() ? 1 : 0;  // non-zero aborts
}

struct HTTPResponse {
  long status = 0;
  std::string body;
};

// Builds the request: only http and https URLs are fetched.
base::Error CheckURL(const std::string& url) {
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  base::Error err;
  if (rc != CURLUE_OK) {
    err = base::Error::New(curl_url_strerror(rc));
  } else {
    char* scheme = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    std::string s = scheme != nullptr ? base::ToLowerASCII(scheme) : "";
    curl_free(scheme);
    if (s != "http" && s != "https") {
      err = base::Error::Format("unsupported protocol scheme \"{}\"", s);
    }
  }
  curl_url_cleanup(u);
  return err;
}

// `createError` is set only for failures before the transfer starts. This lets getJWKS report them
// as request-creation errors rather than fetch errors.
base::Result<HTTPResponse> HTTPGet(const base::Context& ctx, const std::string& url,
                                   std::chrono::milliseconds timeout, base::Error& createError) {
  static CurlGlobal global;
  if (base::Error err = CheckURL(url)) {
    createError = err;
    return err;
  }
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - base::Context::Clock::now());
    // The time-out is clamped to the deadline. For example, 10 s with 300 ms left gives 300 ms. A
    // deadline already passed gives 1 ms rather than 0, which libcurl would read as no time-out at
    // all.
    timeout = std::max(std::chrono::milliseconds(1), std::min(timeout, left));
  }
  if (ctx.Done()) return ctx.Err();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    createError = base::Error::New("cannot create an HTTP request");
    return createError;
  }
  FetchState state{{}, &ctx};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for its time-outs, which matters when several threads fetch.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The same two protocols are enforced after each redirect as well. Redirects are followed up to
  // ten times, so the status read below is that of the last response.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  // Progress reporting must be on, or the XFERINFOFUNCTION that watches the context is never
  // called.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(curl);
  HTTPResponse resp;
  // The status is read before cleanup, because cleanup frees the handle. It stays 0 when no
  // response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    // An abort caused by the context reports the context's error. Any other failure reports
    // libcurl's detailed buffer if it was filled, else the generic text for the code.
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return ctx.Err();
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return base::Error::Format("Get \"{}\": {}", url, text);
  }
  // A completed transfer counts as success whatever its status; getJWKS checks for 200.
  resp.body = std::move(state.body);
  return resp;
}

// ---- RSA ----

const EVP_MD* DigestFor(std::string_view alg) {
  if (alg == "RS256") return EVP_sha256();
  if (alg == "RS384") return EVP_sha384();
  if (alg == "RS512") return EVP_sha512();
  return nullptr;
}

// Builds a public-only RSA key through OSSL_PARAM from the big-endian modulus and the exponent.
// Any failed step leaves the result null. Every intermediate is freed on both paths, since the
// free functions accept null. The OpenSSL error queue is cleared so failures leave nothing behind
// for later calls on this thread.
EVP_PKEY* BuildRSAKey(const std::string& modulus, std::uint64_t exponent) {
  BIGNUM* n = BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()),
                        static_cast<int>(modulus.size()), nullptr);
  BIGNUM* e = BN_new();
  EVP_PKEY* pkey = nullptr;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* pctx = nullptr;
  if (n != nullptr && e != nullptr && bld != nullptr && BN_set_word(e, exponent) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
      (pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
      EVP_PKEY_fromdata_init(pctx) == 1) {
    if (EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) pkey = nullptr;
  }
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  ERR_clear_error();
  return pkey;
}

}  // namespace

// ---- public helpers ----

base::Result<std::string> DecodeBase64URL(std::string_view text) {
  // Decodes text in the raw URL form of base64 that JWT segments use.
  return base::Base64Decode(text, base::Base64Form::kRawURL);
}

// Formats in the process's local time zone and drops the nanoseconds. If strftime does not fit in
// the buffer it returns 0, which gives empty text.
std::string FormatTimeText(const base::Time& t) {
  time_t secs = static_cast<time_t>(t.unixSeconds);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[128];
  std::size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return std::string(buf, n);
}

// ---- JWTValidator ----

JWTValidator::JWTValidator(const base::Clock& clock)
    : clock_(clock), logger(log::ForComponent("auth.jwt_validator")) {}

JWTValidator::~JWTValidator() = default;

// With null options, signature, expiration and not-before checks are on and the member skew
// applies. Issuer and audience are then not checked, and no scopes are required. The cheap claim
// checks come before the signature, so a token that fails them never triggers a JWKS fetch.
std::pair<JWTValidationResult, base::Error> JWTValidator::ValidateToken(
    const base::Context& ctx, std::string_view token, std::string_view jwksURL,
    const JWTValidationOptions* options) {
  JWTValidationOptions defaults;
  if (options == nullptr) {
    defaults.VerifySignature = true;
    defaults.VerifyExpiration = true;
    defaults.VerifyNotBefore = true;
    defaults.ClockSkew = clockSkew;
    options = &defaults;
  }
  JWTValidationResult result;
  // Marks the result invalid and returns it together with the error. The prefix is omitted when
  // empty, as for the issuer mismatch.
  auto fail = [&](std::string_view prefix, const base::Error& err) {
    result.Valid = false;
    result.Error = prefix.empty() ? err.message() : fmt::format("{}: {}", prefix, err.message());
    return std::make_pair(std::move(result), err);
  };

  std::string signature;
  if (base::Error err = parseJWT(token, result.Header, result.Claims, signature)) {
    return fail("failed to parse JWT", err);
  }
  extractStandardClaims(result);
  if (base::Error err = validateTimingClaims(result, *options)) {
    return fail("timing validation failed", err);
  }
  // An empty RequiredIssuer skips the check even when VerifyIssuer is set.
  if (options->VerifyIssuer && !options->RequiredIssuer.empty() &&
      result.Issuer != options->RequiredIssuer) {
    return fail("", base::Error::Format("invalid issuer: expected {}, got {}",
                                        options->RequiredIssuer, result.Issuer));
  }
  if (options->VerifyAudience) {
    if (base::Error err = validateAudience(result, *options)) {
      return fail("audience validation failed", err);
    }
  }
  if (options->VerifySignature) {
    if (base::Error err = validateSignature(ctx, token, result.Header, signature, jwksURL)) {
      return fail("signature validation failed", err);
    }
  }
  // Scopes are checked whenever any are required; no flag turns this off.
  if (!options->RequiredScopes.empty()) {
    if (base::Error err = validateScopes(result, *options)) {
      return fail("scope validation failed", err);
    }
  }
  result.Valid = true;
  logger->Info("JWT validation successful", "subject", result.Subject, "issuer", result.Issuer,
               "expires_at",
               FormatTimeText(result.ExpiresAt ? *result.ExpiresAt : base::Time()));
  return {std::move(result), base::Error()};
}

base::Error JWTValidator::parseJWT(std::string_view token, JWTHeader& header,
                                   base::Value::Map& claims, std::string& signature) const {
  // The token must have exactly three dot-separated parts. For example, "a.b" fails with "got 2",
  // and "a.b.c.d" fails with "got 4".
  std::vector<std::string> parts = base::Split(token, ".");
  if (parts.size() != 3) {
    return base::Error::Format("invalid JWT format: expected 3 parts, got {}", parts.size());
  }
  auto headerBytes = DecodeBase64URL(parts[0]);
  if (!headerBytes.ok()) return base::Error::Wrap(headerBytes.error(), "failed to decode header");
  auto headerJSON = ParseObject(*headerBytes);
  base::Error herr = headerJSON.error();
  // A header that decodes to JSON null leaves Algorithm, Type and KeyID empty. A wrong-typed alg,
  // typ or kid stops at the first one, in that order.
  if (!herr && headerJSON->is_object()) {
    if (!(herr = TextMember(*headerJSON, "alg", header.Algorithm)) &&
        !(herr = TextMember(*headerJSON, "typ", header.Type))) {
      herr = TextMember(*headerJSON, "kid", header.KeyID);
    }
  }
  if (herr) return base::Error::Wrap(herr, "failed to parse header");

  auto payload = DecodeBase64URL(parts[1]);
  if (!payload.ok()) return base::Error::Wrap(payload.error(), "failed to decode payload");
  auto claimsJSON = ParseObject(*payload);
  if (!claimsJSON.ok()) return base::Error::Wrap(claimsJSON.error(), "failed to parse claims");
  // A null payload gives no claims. The signature is kept encoded and decoded only if the
  // signature is verified.
  if (claimsJSON->is_object()) {
    for (auto it = claimsJSON->begin(); it != claimsJSON->end(); ++it) {
      claims[it.key()] = ClaimValue(it.value());
    }
  }
  signature = parts[2];
  return {};
}

void JWTValidator::extractStandardClaims(JWTValidationResult& result) const {
  const auto& c = result.Claims;
  auto find = [&](const char* key) -> const base::Value* {
    auto it = c.find(key);
    return it == c.end() ? nullptr : &it->second;
  };
  // "sub" and "iss" are taken only when they are text; any other kind is ignored without error.
  if (const auto* sub = find("sub"); sub != nullptr && sub->is_string()) {
    result.Subject = sub->as_string();
  }
  if (const auto* iss = find("iss"); iss != nullptr && iss->is_string()) {
    result.Issuer = iss->as_string();
  }
  // "aud" may be one string or a list. List elements that are not strings are dropped.
  if (const auto* aud = find("aud")) {
    if (aud->is_list()) {
      for (const auto& e : aud->as_list()) {
        if (e.is_string()) result.Audience.push_back(e.as_string());
      }
    } else if (aud->is_string()) {
      result.Audience.push_back(aud->as_string());
    }
  }
  auto timeClaim = [&](const char* key, std::optional<base::Time>& out) {
    // ClaimValue stores every number as a double, so this accepts integer and fractional
    // NumericDates alike. Non-numeric values leave the field unset.
    if (const auto* v = find(key); v != nullptr && v->is_double()) {
      out = FromClaimSeconds(v->as_double());
    }
  };
  timeClaim("exp", result.ExpiresAt);
  timeClaim("iat", result.IssuedAt);
  timeClaim("nbf", result.NotBefore);
}

base::Error JWTValidator::validateTimingClaims(const JWTValidationResult& result,
                                               const JWTValidationOptions& options) const {
  base::Time now = clock_.Now();
  // A zero ClockSkew in the options falls back to the member skew, so zero skew cannot be
  // requested this way.
  Duration skew = options.ClockSkew.count() != 0 ? options.ClockSkew : clockSkew;
  // For example, with exp 1000 and a 60 s skew, the token is expired once now passes 1060. With
  // nbf 2000, it is refused while now is before 1940. A missing claim passes its check.
  if (options.VerifyExpiration && result.ExpiresAt && Plus(*result.ExpiresAt, skew) < now) {
    return base::Error::Format("token has expired at {}", FormatTimeText(*result.ExpiresAt));
  }
  if (options.VerifyNotBefore && result.NotBefore && now < Plus(*result.NotBefore, -skew)) {
    return base::Error::Format("token not valid until {}", FormatTimeText(*result.NotBefore));
  }
  // For example, with iat 1000, MaxAge 300 s and skew 60 s, the token is too old after 1360. A
  // MaxAge of zero or less turns this check off.
  if (options.MaxAge.count() > 0 && result.IssuedAt &&
      Plus(Plus(*result.IssuedAt, options.MaxAge), skew) < now) {
    return base::Error::Format("token is too old: issued at {}, max age {}",
                               FormatTimeText(*result.IssuedAt),
                               base::FormatDuration(options.MaxAge));
  }
  return {};
}

base::Error JWTValidator::validateAudience(const JWTValidationResult& result,
                                           const JWTValidationOptions& options) const {
  const auto& aud = result.Audience;
  // An empty audience fails whenever audience checking is on, even with no required or allowed
  // values.
  if (aud.empty()) return base::Error::New("no audience claim found");
  auto has = [&](const std::string& a) { return std::find(aud.begin(), aud.end(), a) != aud.end(); };
  // The two rules add up: RequiredAudience must be present, and if AllowedAudiences is non-empty,
  // at least one of them must appear too.
  if (!options.RequiredAudience.empty() && !has(options.RequiredAudience)) {
    return base::Error::Format("required audience {} not found in {}", options.RequiredAudience,
                               ListText(aud));
  }
  if (!options.AllowedAudiences.empty() &&
      std::none_of(options.AllowedAudiences.begin(), options.AllowedAudiences.end(), has)) {
    return base::Error::Format("no allowed audience found in {}", ListText(aud));
  }
  return {};
}

base::Error JWTValidator::validateScopes(const JWTValidationResult& result,
                                         const JWTValidationOptions& options) const {
  auto it = result.Claims.find("scope");
  if (it == result.Claims.end()) return base::Error::New("no scope claim found");
  std::vector<std::string> scopes;
  if (it->second.is_list()) {
    for (const auto& e : it->second.as_list()) {
      if (e.is_string()) scopes.push_back(e.as_string());
    }
  } else if (it->second.is_string()) {
    // A string claim is split on single spaces. A list keeps only its string elements, and any
    // other kind is refused.
    scopes = base::Split(it->second.as_string(), " ");
  } else {
    return base::Error::New("invalid scope claim type");
  }
  for (const auto& required : options.RequiredScopes) {
    if (std::find(scopes.begin(), scopes.end(), required) == scopes.end()) {
      return base::Error::Format("required scope {} not found", required);
    }
  }
  return {};
}

base::Error JWTValidator::validateSignature(const base::Context& ctx, std::string_view token,
                                            const JWTHeader& header, std::string_view signature,
                                            std::string_view jwksURL) {
  if (jwksURL.empty()) return base::Error::New("no JWKS URL configured");
  auto set = getJWKS(ctx, jwksURL);
  if (!set.ok()) return base::Error::Wrap(set.error(), "failed to get JWKS");

  // `index` survives the loop so a parsed key can be written back into the same entry of the
  // cached set.
  std::size_t index = 0;
  JWK key;
  bool found = false;
  {
    std::shared_lock lock(jwksCacheMux);
    const auto& keys = (*set)->Keys;
    for (; index < keys.size(); ++index) {
      const JWK& k = keys[index];
      // The first key that matches wins. A token without kid matches any key id, and a key without
      // alg matches any algorithm.
      if ((header.KeyID.empty() || k.KeyID == header.KeyID) &&
          (k.Algorithm.empty() || k.Algorithm == header.Algorithm)) {
        // The key is copied under the shared lock, so parsing below runs without holding the lock.
        key = k;
        found = true;
        break;
      }
    }
  }
  if (!found) {
    return base::Error::Format("no matching key found for kid={}, alg={}", header.KeyID,
                               header.Algorithm);
  }
  std::shared_ptr<const RSAPublicKey> publicKey = key.PublicKey;
  if (!publicKey) {
    auto parsed = parsePublicKey(key);
    if (!parsed.ok()) return base::Error::Wrap(parsed.error(), "failed to parse public key");
    publicKey = *parsed;
    // Another caller may have stored a key meanwhile; the first stored key is kept. The write goes
    // to this set object even if the cache entry has since been replaced.
    std::unique_lock lock(jwksCacheMux);
    auto& slot = (*set)->Keys[index].PublicKey;
    if (!slot) slot = publicKey;
  }
  auto sig = DecodeBase64URL(signature);
  if (!sig.ok()) return base::Error::Wrap(sig.error(), "failed to decode signature");
  // The signed data is the header and payload text up to the last dot, exactly as received.
  std::string_view signedData = token.substr(0, token.rfind('.'));
  const std::string& alg = header.Algorithm;
  // The algorithm is checked only after a key is found and parsed. An unsupported one therefore
  // surfaces after any fetch and parse errors.
  if (alg != "RS256" && alg != "RS384" && alg != "RS512") {
    return base::Error::Format("unsupported algorithm: {}", alg);
  }
  return verifyRSASignature(*publicKey, alg, signedData, *sig);
}

base::Result<std::shared_ptr<JWKSet>> JWTValidator::getJWKS(const base::Context& ctx,
                                                           std::string_view url) {
  Duration timeout;
  {
    std::shared_lock lock(jwksCacheMux);
    auto it = jwksCache.find(url);
    // A cached set is served while now is strictly before its ExpiresAt. The timeout is read under
    // the same lock and applies to a set fetched now.
    if (it != jwksCache.end() && clock_.Now() < it->second->ExpiresAt) return it->second;
    timeout = cacheTimeout;
  }
  // The fetch runs without the lock. Two callers that miss at once each fetch, and the last one to
  // store replaces the entry.
  logger->Info("Fetching JWKS", "url", url);
  base::Error createError;
  auto resp = HTTPGet(ctx, std::string(url), httpTimeout, createError);
  if (!resp.ok()) {
    if (createError) return base::Error::Wrap(createError, "failed to create JWKS request");
    return base::Error::Wrap(resp.error(), "failed to fetch JWKS");
  }
  // Only 200 is accepted; redirects have already been followed, so this is the final status.
  if (resp->status != 200) {
    return base::Error::Format("JWKS request failed with status: {}", resp->status);
  }
  auto doc = ParseObject(resp->body);
  auto set = std::make_shared<JWKSet>();
  base::Error perr = doc.error();
  // A null document, or one without "keys", gives an empty set that is still cached, so signature
  // checks then find no key until it expires.
  if (!perr && doc->is_object()) {
    auto keys = doc->find("keys");
    if (keys != doc->end() && !keys->is_null()) {
      if (!keys->is_array()) {
        perr = base::Error::Format("cannot read a JSON {} as the list \"keys\"", JSONTypeName(*keys));
      }
      for (std::size_t i = 0; !perr && i < keys->size(); ++i) {
        const json& k = (*keys)[i];
        JWK jwk;
        // A null entry becomes an empty JWK instead of being skipped, so positions match the
        // document.
        if (k.is_null()) {
          set->Keys.push_back(std::move(jwk));
          continue;
        }
        // One entry that is not an object fails the whole set, and nothing is cached.
        if (!k.is_object()) {
          perr = base::Error::Format("cannot read a JSON {} as a key", JSONTypeName(k));
          break;
        }
        std::pair<const char*, std::string*> fields[] = {
            {"kty", &jwk.KeyType}, {"use", &jwk.Use},      {"kid", &jwk.KeyID},
            {"alg", &jwk.Algorithm}, {"n", &jwk.Modulus}, {"e", &jwk.Exponent},
            {"crv", &jwk.Curve},   {"x", &jwk.X},         {"y", &jwk.Y}};
        for (auto& [name, out] : fields) {
          // Fields are read in the order listed, and the first wrong-typed one stops parsing. A
          // non-array "x5c" is ignored, and its non-string elements are dropped.
          if ((perr = TextMember(k, name, *out))) break;
        }
        if (!perr) {
          auto x5c = k.find("x5c");
          if (x5c != k.end() && x5c->is_array()) {
            for (const auto& c : *x5c) {
              if (c.is_string()) jwk.X509CertChain.push_back(c.get<std::string>());
            }
          }
        }
        set->Keys.push_back(std::move(jwk));
      }
    }
  }
  if (perr) return base::Error::Wrap(perr, "failed to parse JWKS");
  set->CachedAt = clock_.Now();
  // For example, with a 5-minute timeout, a set cached at 12:00 is served until just before 12:05.
  set->ExpiresAt = Plus(set->CachedAt, timeout);
  std::size_t count = set->Keys.size();
  {
    std::unique_lock lock(jwksCacheMux);
    jwksCache[std::string(url)] = set;
  }
  logger->Info("JWKS cached", "url", url, "keys", count);
  return set;
}

base::Result<std::shared_ptr<const RSAPublicKey>> JWTValidator::parsePublicKey(
    const JWK& key) const {
  // Only the exact type "RSA" is accepted; any other type fails at first use of the key.
  if (key.KeyType != "RSA") return base::Error::Format("unsupported key type: {}", key.KeyType);
  return parseRSAPublicKey(key);
}

base::Result<std::shared_ptr<const RSAPublicKey>> JWTValidator::parseRSAPublicKey(
    const JWK& key) const {
  auto n = DecodeBase64URL(key.Modulus);
  if (!n.ok()) return base::Error::Wrap(n.error(), "failed to decode modulus");
  auto e = DecodeBase64URL(key.Exponent);
  if (!e.ok()) return base::Error::Wrap(e.error(), "failed to decode exponent");
  auto pk = std::make_shared<RSAPublicKey>();
  pk->modulus = std::move(*n);
  // Each exponent byte is shifted in from the low end; bytes 0x01 0x00 0x01 give 65537.
  for (unsigned char b : *e) pk->exponent = (pk->exponent << 8) | b;
  // Leading zero bytes do not make a modulus.
  bool hasModulus = std::any_of(pk->modulus.begin(), pk->modulus.end(), [](char c) { return c != 0; });
  // A key is built only from a non-zero modulus and exponent. The parse still succeeds without
  // one, and the stored key then fails at verification.
  if (hasModulus && pk->exponent != 0) pk->pkey = BuildRSAKey(pk->modulus, pk->exponent);
  // An all-zero modulus is cleared, so verifyRSASignature reports it as an invalid key.
  if (!hasModulus) pk->modulus.clear();
  return std::shared_ptr<const RSAPublicKey>(std::move(pk));
}

base::Error JWTValidator::verifyRSASignature(const RSAPublicKey& key, std::string_view algorithm,
                                             std::string_view signedData,
                                             std::string_view signature) const {
  if (key.modulus.empty() || key.exponent == 0) return base::Error::New("invalid RSA public key");
  const EVP_MD* md = DigestFor(algorithm);
  if (md == nullptr) return base::Error::Format("unsupported RSA algorithm: {}", algorithm);
  bool ok = false;
  // A key whose numbers OpenSSL rejected has no pkey. It then fails as a verification error rather
  // than as an invalid key.
  if (key.pkey != nullptr) {
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    // EVP_DigestVerify returns 1 only for a valid signature. Both a mismatch (0) and an error
    // (negative) are treated as failure.
    ok = mctx != nullptr &&
         EVP_DigestVerifyInit(mctx, nullptr, md, nullptr, key.pkey) == 1 &&
         EVP_DigestVerify(mctx, reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(),
                          reinterpret_cast<const unsigned char*>(signedData.data()),
                          signedData.size()) == 1;
    EVP_MD_CTX_free(mctx);
    ERR_clear_error();
  }
  if (!ok) {
    // Every failure gets the same "verification error" text; OpenSSL's reason has already been
    // cleared.
    base::Error err = base::Error::New("verification error");
    logger->Warn("RSA signature verification failed", "algorithm", algorithm, "error", err);
    return base::Error::Wrap(err, "RSA signature verification failed");
  }
  logger->Debug("RSA signature verification successful", "algorithm", algorithm);
  return {};
}

void JWTValidator::ClearCache() {
  std::unique_lock lock(jwksCacheMux);
  // Only the map entries are dropped. A set a caller still holds through its shared_ptr stays
  // alive.
  jwksCache.clear();
  logger->Info("JWKS cache cleared");
}

void JWTValidator::SetCacheTimeout(Duration timeout) {
  std::unique_lock lock(jwksCacheMux);
  // Affects only sets fetched afterwards; cached sets keep their ExpiresAt.
  cacheTimeout = timeout;
}

base::Value::Map JWTValidator::GetCacheStats() const {
  std::shared_lock lock(jwksCacheMux);
  base::Time now = clock_.Now();
  std::int64_t valid = 0, expired = 0;
  for (const auto& [url, set] : jwksCache) {
    // Expired sets stay in the map until refetched or cleared, so they are counted here. The same
    // strict comparison as getJWKS decides whether an entry is valid.
    if (now < set->ExpiresAt) {
      ++valid;
    } else {
      ++expired;
    }
  }
  base::Value::Map stats;
  stats["cache_size"] = base::Value(static_cast<std::int64_t>(jwksCache.size()));
  stats["cache_timeout"] = base::Value(base::FormatDuration(cacheTimeout));
  stats["valid_entries"] = base::Value(valid);
  stats["expired_entries"] = base::Value(expired);
  return stats;
}

}  // namespace quodra::auth
