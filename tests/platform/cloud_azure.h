// azurite's blob service of the service-backed tests (started by
// scripts/test-services.sh), found through the environment, the
// containers the tests make on it and the account signatures they use.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "base/base64.h"
#include "base/context.h"
#include "platform/cloud/azure/blob.h"
#include "platform/cloud/encoding.h"
#include "platform/cloud_services.h"

namespace quodra::testing::azuresvc {

namespace azure = platform::cloud::azure;

inline std::string Endpoint() { return sqlsvc::Env("QUODRA_TEST_AZURE_BLOB_ENDPOINT"); }
inline std::string Account() { return sqlsvc::Env("QUODRA_TEST_AZURE_ACCOUNT"); }
inline std::string Key() { return sqlsvc::Env("QUODRA_TEST_AZURE_KEY"); }

inline std::unique_ptr<azure::BlobClient> Client() {
  azure::ClientConfig c;
  c.accountURL = Endpoint();
  c.account = Account();
  c.accountKey = Key();
  return std::move(azure::BlobClient::New(c)).value();
}

// A new container, empty on success.
inline base::Error CreateContainer(const std::string& name) {
  auto r = Client()->Send(base::Context::Background(), "PUT", name, "", "restype=container");
  if (!r.ok()) return r.error();
  if (r->status != 201) return base::Error::Format("create container {}: HTTP {} {}", name, r->status, r->body);
  return {};
}

// An account signature for the blob service, all resource types, read,
// write, delete, list, add and create, valid for a day; without "?".
inline std::string AccountSAS() {
  const std::string expiry = [] {
    std::time_t t = std::time(nullptr) + 86400;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buf);
  }();
  const std::string version = azure::kServiceVersion, permissions = "rwdlacup";
  const std::string toSign = Account() + "\n" + permissions + "\nb\nsco\n\n" + expiry + "\n\nhttps,http\n" +
                             version + "\n";
  const std::string sig =
      base::Base64Encode(platform::cloud::HMACSHA256(*base::Base64Decode(Key()), toSign));
  return "sv=" + version + "&ss=b&srt=sco&sp=" + permissions + "&se=" + platform::cloud::URIEncode(expiry, false) +
         "&spr=https,http&sig=" + platform::cloud::URIEncode(sig, false);
}

}  // namespace quodra::testing::azuresvc
