/*
 * Computes AWS Signature Version 4 with OpenSSL hashes and HMACs. The request URL is split into
 * host, path and query. Headers are lower-cased, merged and sorted, and together these form the
 * canonical request, whose SHA-256 goes into the string to sign. SignRequest first appends the
 * date, S3 payload-hash and session-token headers so that they are signed too. It then derives the
 * signing key by chaining HMAC-SHA256 over date, region, service and "aws4_request", and appends
 * Authorization last. Because every added header goes to the end of the list, truncating the list
 * to its earlier size strips a signature.
 */
#include "platform/cloud/aws/sigv4.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/cloud/encoding.h"

namespace quodra::platform::cloud::aws {

namespace {

// The same algorithm name starts both the string to sign and the Authorization value.
constexpr char kAlgorithm[] = "AWS4-HMAC-SHA256";

// Produces two lower-case digits per byte, high nibble first; for example, byte 0xAB becomes "ab".
std::string Hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

struct URLParts {
  std::string host;  // with ":port" when the URL names one
  std::string path;
  std::string query;
};

URLParts SplitURL(std::string_view url) {
  URLParts parts;
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  // The host ends at the first "/" or "?", so a query directly after the host still splits off.
  auto slash = rest.find_first_of("/?");
  parts.host = std::string(rest.substr(0, slash));
  if (slash == std::string_view::npos) {
    parts.path = "/";
    return parts;
  }
  rest = rest.substr(slash);
  auto q = rest.find('?');
  parts.path = std::string(rest.substr(0, q));
  // A URL such as "h?x=1" has an empty path, which is signed as "/".
  if (parts.path.empty()) parts.path = "/";
  if (q != std::string_view::npos) parts.query = std::string(rest.substr(q + 1));
  // A default port is not part of the Host header curl sends.
  std::string lower = base::ToLowerASCII(url.substr(0, scheme == std::string_view::npos ? 0 : scheme));
  if ((lower == "https" && parts.host.ends_with(":443")) || (lower == "http" && parts.host.ends_with(":80"))) {
    parts.host.erase(parts.host.rfind(':'));
  }
  return parts;
}

// Each key and value is decoded and then re-encoded with "/" escaped, so "a=b/c" and "a=b%2fc"
// both become "a=b%2Fc". Empty items, as from "&&", are skipped, and a key without "=" gets an
// empty value.
std::string CanonicalQuery(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> params;
  for (const std::string& item : base::Split(query, "&")) {
    if (item.empty()) continue;
    auto eq = item.find('=');
    std::string key = URIDecode(item.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : URIDecode(item.substr(eq + 1));
    params.emplace_back(URIEncode(key, false), URIEncode(value, false));
  }
  // Pairs sort by key, then by value, so repeated keys come out ordered by their values.
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += k + "=" + v;
  }
  return out;
}

// Trims the value and folds runs of spaces into one.
std::string CanonicalHeaderValue(std::string_view value) {
  value = base::TrimSpace(value);
  std::string out;
  bool space = false;
  for (char c : value) {
    // Only spaces and tabs fold; other characters, line breaks included, are kept.
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    // The value is already trimmed, so a blank is emitted only between words: "a   b" becomes "a
    // b".
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

struct Canonical {
  std::string request;
  std::string signedHeaders;
};

// The std::map sorts header names. Names that repeat after lower-casing join their values with
// commas in order of appearance; for example, X-A: p and x-a: q give "x-a:p,q".
Canonical BuildCanonical(const http::Request& request, bool s3) {
  URLParts url = SplitURL(request.url);
  std::map<std::string, std::string> headers;
  headers["host"] = url.host;
  for (const auto& [name, value] : request.headers) {
    std::string key = base::ToLowerASCII(name);
    std::string v = CanonicalHeaderValue(value);
    auto [it, added] = headers.emplace(key, v);
    if (!added) it->second += "," + v;
  }
  std::string canonicalHeaders, signedHeaders;
  for (const auto& [name, value] : headers) {
    canonicalHeaders += name + ":" + value + "\n";
    if (!signedHeaders.empty()) signedHeaders.push_back(';');
    signedHeaders += name;
  }
  // S3 signs the path as sent, while other services encode it again with slashes kept, so "/a%20b"
  // becomes "/a%2520b".
  std::string path = s3 ? url.path : URIEncode(url.path, true);
  auto payload = headers.find("x-amz-content-sha256");
  // A payload hash already in the headers is used as is; otherwise the body is hashed here.
  std::string payloadHash = payload != headers.end() ? payload->second : SHA256Hex(request.body);
  return {fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, path, CanonicalQuery(url.query),
                      canonicalHeaders, signedHeaders, payloadHash),
          signedHeaders};
}

// Keeps the first eight characters, "YYYYMMDD", of the timestamp.
std::string DateOf(std::int64_t unixSeconds) { return AmzDate(unixSeconds).substr(0, 8); }

std::string Scope(const SigningScope& scope) {
  return fmt::format("{}/{}/{}/aws4_request", DateOf(scope.unixSeconds), scope.region, scope.service);
}

}  // namespace

// Only the secret and the token are overwritten; the access key ID is left as it is.
Credentials::~Credentials() {
  OPENSSL_cleanse(SecretAccessKey.data(), SecretAccessKey.size());
  OPENSSL_cleanse(SessionToken.data(), SessionToken.size());
}

std::string SHA256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return Hex(digest, sizeof digest);
}

std::string AmzDate(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // gmtime_r converts to UTC, so the date does not depend on the process's time zone.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string CanonicalRequest(const http::Request& request, bool s3) { return BuildCanonical(request, s3).request; }

std::string StringToSign(const std::string& canonicalRequest, const SigningScope& scope) {
  return fmt::format("{}\n{}\n{}\n{}", kAlgorithm, AmzDate(scope.unixSeconds), Scope(scope),
                     SHA256Hex(canonicalRequest));
}

void SignRequest(http::Request& request, const Credentials& credentials, const SigningScope& scope) {
  // Anonymous credentials add no headers at all, so the request goes out unsigned.
  if (credentials.Anonymous()) return;
  const bool s3 = scope.service == "s3";
  // These headers are appended before the canonical request is built, so they appear in
  // SignedHeaders.
  request.headers.emplace_back("X-Amz-Date", AmzDate(scope.unixSeconds));
  if (s3) request.headers.emplace_back("x-amz-content-sha256", SHA256Hex(request.body));
  if (!credentials.SessionToken.empty()) {
    request.headers.emplace_back("X-Amz-Security-Token", credentials.SessionToken);
  }
  Canonical canonical = BuildCanonical(request, s3);
  // Each HMAC's output is the key for the next: date, then region, then service, then the fixed
  // terminator.
  std::string key = HMACSHA256("AWS4" + credentials.SecretAccessKey, DateOf(scope.unixSeconds));
  key = HMACSHA256(key, scope.region);
  key = HMACSHA256(key, scope.service);
  key = HMACSHA256(key, "aws4_request");
  std::string mac = HMACSHA256(key, StringToSign(canonical.request, scope));
  // The derived key is overwritten once the signature has been made.
  OPENSSL_cleanse(key.data(), key.size());
  // Authorization is added after the canonical request was built, so it is not itself among the
  // signed headers.
  request.headers.emplace_back(
      "Authorization",
      fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm, credentials.AccessKeyID,
                  Scope(scope), canonical.signedHeaders,
                  Hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size())));
}

}  // namespace quodra::platform::cloud::aws
