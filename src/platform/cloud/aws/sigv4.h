// AWS Signature Version 4: signs an HTTP request with an access key pair
// (and a session token) for one service and region.
//
// Every header the request carries is signed, with the host taken from the
// URL; curl's own headers (Accept, Content-Length) are added after signing
// and stay unsigned. S3 requests also sign the payload's hash in the
// x-amz-content-sha256 header, and S3's canonical path is the path as sent,
// where other services encode it once more.
//
// Nothing here logs: canonical requests, keys and signatures are never
// written anywhere by this code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/cloud/encoding.h"
#include "platform/http/client.h"

namespace quodra::platform::cloud::aws {

// An access key pair with its optional session token. Empty keys mean
// anonymous: the request is sent unsigned.
struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;

  Credentials() = default;
  Credentials(std::string id, std::string secret, std::string token = {})
      : AccessKeyID(std::move(id)), SecretAccessKey(std::move(secret)), SessionToken(std::move(token)) {}
  Credentials(const Credentials&) = default;
  Credentials& operator=(const Credentials&) = default;
  // Overwrites the secret and the token before their memory is released.
  ~Credentials();

  bool Anonymous() const { return AccessKeyID.empty() || SecretAccessKey.empty(); }
};

struct SigningScope {
  std::string region;
  std::string service;  // "s3", "dynamodb", ...
  std::int64_t unixSeconds = 0;  // the signing time
};

using cloud::URIEncode;

// Lower-case hex SHA-256 of `data`.
std::string SHA256Hex(std::string_view data);

// "20150830T123600Z" for the signing time.
std::string AmzDate(std::int64_t unixSeconds);

// The canonical request of `request` as signing sees it; the request must
// already carry its X-Amz-Date (and, for S3, x-amz-content-sha256) header.
std::string CanonicalRequest(const http::Request& request, bool s3);

// The string to sign for a canonical request within `scope`.
std::string StringToSign(const std::string& canonicalRequest, const SigningScope& scope);

// Adds X-Amz-Date, X-Amz-Security-Token (with a token), x-amz-content-sha256
// (S3) and Authorization to `request`. Anonymous credentials leave the
// request as it is.
void SignRequest(http::Request& request, const Credentials& credentials, const SigningScope& scope);

}  // namespace quodra::platform::cloud::aws
