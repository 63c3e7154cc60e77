// A thin Azure Blob Storage REST client: builds the URLs of containers and
// blobs and authorises each request, with Shared Key (the account key) or a
// shared access signature, for service version 2020-04-08. Requests are
// sent once; every status is handed back to the caller.
//
// The account key and the signature never appear in an error text: a
// transport failure names the URL without its query.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/http/client.h"

namespace quodra::platform::cloud::azure {

inline constexpr char kServiceVersion[] = "2020-04-08";

// The parts of a storage connection string the client uses
// ("Key=Value;..." pairs, keys compared without regard to letter case).
struct ConnectionString {
  std::string AccountName;
  std::string AccountKey;
  std::string SharedAccessSignature;
  std::string BlobEndpoint;
  std::string DefaultEndpointsProtocol;
  std::string EndpointSuffix;
};

// Errors: "invalid connection_string: ..." naming the malformed part, never
// a value.
base::Result<ConnectionString> ParseConnectionString(const std::string& text);

struct ClientConfig {
  // The account URL ("https://<account>.blob.core.windows.net", or an
  // emulator's "http://127.0.0.1:10000/devstoreaccount1"), without a
  // trailing slash.
  std::string accountURL;
  std::string account;
  // The account key in base64: requests are signed with Shared Key.
  std::string accountKey;
  // A shared access signature (one leading "?" allowed): its parameters are
  // added to every request's query. Wins over the key.
  std::string sasToken;
  // 0: no time-out.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

class BlobClient {
 public:
  // Fails with "account key is not valid base64" when the key does not decode.
  static base::Result<std::unique_ptr<BlobClient>> New(ClientConfig config);
  ~BlobClient();

  // The URL of `container`, or of `blob` in it: each name percent-encoded,
  // the "/" separators of a blob name kept; `query` ("comp=lease") appended.
  std::string URL(const std::string& container, const std::string& blob, const std::string& query) const;

  // Sends one request to `container` (and `blob`, when not empty) with
  // `query`, authorised, with "x-ms-version". Headers set later replace
  // earlier ones of the same name. Any status is a response; a failure to
  // talk to the service is an error.
  base::Result<http::Response> Send(const base::Context& ctx, const std::string& method,
                                    const std::string& container, const std::string& blob,
                                    const std::string& query,
                                    std::vector<std::pair<std::string, std::string>> headers = {},
                                    std::string body = {}) const;

  // The Shared Key "Authorization" value of `request` (which carries its
  // x-ms-date) for `account`, signed with the decoded `key`.
  static std::string SharedKeyAuthorization(const http::Request& request, const std::string& account,
                                            const std::string& key);

 private:
  BlobClient(ClientConfig config, std::string key);

  ClientConfig config_;
  std::string key_;  // decoded account key; empty with a SAS or no key
  std::unique_ptr<http::Client> http_;
};

}  // namespace quodra::platform::cloud::azure
