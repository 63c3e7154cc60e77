/*
 * Implements the Azure Blob client. It parses connection strings, decodes the account key once in
 * New, and builds percent-encoded container and blob URLs. Send appends any shared access
 * signature to the query and sets x-ms-version. With a key and no signature, it also sets
 * x-ms-date and a Shared Key Authorization computed from the request as it will be sent. SetHeader
 * replaces same-named headers regardless of letter case, and each request is issued once.
 * Transport errors are rewritten so that their text shows the URL without the signature's
 * parameters.
 */
#include "platform/cloud/azure/blob.h"

#include <algorithm>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/strings.h"
#include "platform/cloud/encoding.h"

namespace quodra::platform::cloud::azure {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sets `name` to `value`, replacing a header of the same name.
void SetHeader(Headers& headers, const std::string& name, std::string value) {
  // Every header with this name in any letter case is removed. For example, a caller's "X-Ms-Date"
  // is replaced, and the new header goes last with the spelling given here.
  const std::string lower = base::ToLowerASCII(name);
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& h) { return base::ToLowerASCII(h.first) == lower; }),
                headers.end());
  headers.emplace_back(name, std::move(value));
}

// The first match wins. A missing header yields "", which the string to sign needs as an empty
// line.
std::string HeaderOf(const Headers& headers, std::string_view lowerName) {
  for (const auto& [name, value] : headers) {
    if (base::ToLowerASCII(name) == lowerName) return value;
  }
  return "";
}

// Runs of blanks become one blank; leading and trailing blanks go.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : base::TrimSpace(v)) {
    // Carriage returns and line feeds fold like blanks: "a \r\n b" becomes "a b".
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blank = true;
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

// Splits on ";" and skips blank parts, such as after a trailing ";". Keys are trimmed and
// lower-cased, unknown keys are ignored, and a later duplicate overwrites an earlier one.
base::Result<ConnectionString> ParseConnectionString(const std::string& text) {
  ConnectionString cs;
  for (const std::string& part : base::Split(text, ";")) {
    if (base::TrimSpace(part).empty()) continue;
    // The split is at the first "=", so the value keeps any later ones.
    const auto eq = part.find('=');
    if (eq == std::string::npos) {
      return base::Error::New("invalid connection_string: a part is not of the form Key=Value");
    }
    const std::string key = base::ToLowerASCII(base::TrimSpace(std::string_view(part).substr(0, eq)));
    // A signature's own "=" signs stay in its value.
    std::string value(base::TrimSpace(std::string_view(part).substr(eq + 1)));
    if (key == "accountname") cs.AccountName = std::move(value);
    else if (key == "accountkey") cs.AccountKey = std::move(value);
    else if (key == "sharedaccesssignature") cs.SharedAccessSignature = std::move(value);
    else if (key == "blobendpoint") cs.BlobEndpoint = std::move(value);
    else if (key == "defaultendpointsprotocol") cs.DefaultEndpointsProtocol = std::move(value);
    else if (key == "endpointsuffix") cs.EndpointSuffix = std::move(value);
  }
  return cs;
}

base::Result<std::unique_ptr<BlobClient>> BlobClient::New(ClientConfig config) {
  std::string key;
  // The key is decoded only when no signature is set, since the signature wins. An empty decoding
  // is rejected, as an empty key_ would disable signing.
  if (!config.accountKey.empty() && config.sasToken.empty()) {
    auto decoded = base::Base64Decode(config.accountKey);
    if (!decoded.ok() || decoded->empty()) return base::Error::New("account key is not valid base64");
    key = std::move(decoded).value();
  }
  while (config.accountURL.ends_with("/")) config.accountURL.pop_back();
  // One leading "?" is dropped, so "?sv=x" becomes "sv=x", ready to join a query with "&".
  if (!config.sasToken.empty() && config.sasToken.front() == '?') config.sasToken.erase(0, 1);
  return std::unique_ptr<BlobClient>(new BlobClient(std::move(config), std::move(key)));
}

// http_ reads config_.timeout, which is already set because config_ is declared before http_.
BlobClient::BlobClient(ClientConfig config, std::string key)
    : config_(std::move(config)),
      key_(std::move(key)),
      http_(std::make_unique<http::Client>(http::ClientOptions{config_.timeout})) {}

// Zeroes the decoded key and the stored key and signature before their memory is released.
BlobClient::~BlobClient() {
  std::fill(key_.begin(), key_.end(), '\0');
  std::fill(config_.accountKey.begin(), config_.accountKey.end(), '\0');
  std::fill(config_.sasToken.begin(), config_.sasToken.end(), '\0');
}

std::string BlobClient::URL(const std::string& container, const std::string& blob,
                            const std::string& query) const {
  // The container name is encoded with "/" escaped, while blob names keep their slashes. For
  // example, container "c", blob "a b/x" and query "comp=lease" give ".../c/a%20b/x?comp=lease".
  std::string url = config_.accountURL + "/" + URIEncode(container, false);
  if (!blob.empty()) url += "/" + URIEncode(blob, true);
  if (!query.empty()) url += "?" + query;
  return url;
}

std::string BlobClient::SharedKeyAuthorization(const http::Request& request, const std::string& account,
                                               const std::string& key) {
  const Headers& h = request.headers;
  std::string length = HeaderOf(h, "content-length");
  // Without a Content-Length header, the body's size is used.
  if (length.empty() && !request.body.empty()) length = std::to_string(request.body.size());
  // A length of 0 is signed as an empty line, the same as no body.
  if (length == "0") length.clear();
  // The lines follow a fixed order: the method, content-encoding, content-language, the length,
  // then the eight standard headers. Each absent header is an empty line.
  std::string toSign = request.method + "\n";
  for (std::string_view name : {"content-encoding", "content-language"}) toSign += HeaderOf(h, name) + "\n";
  toSign += length + "\n";
  for (std::string_view name : {"content-md5", "content-type", "date", "if-modified-since", "if-match",
                                "if-none-match", "if-unmodified-since", "range"}) {
    toSign += HeaderOf(h, name) + "\n";
  }
  std::map<std::string, std::string> msHeaders;
  for (const auto& [name, value] : h) {
    std::string lower = base::ToLowerASCII(name);
    // x-ms- headers are lower-cased and sorted by the map. For a repeated name, the last value
    // wins.
    if (lower.starts_with("x-ms-")) msHeaders[lower] = CanonicalValue(value);
  }
  for (const auto& [name, value] : msHeaders) toSign += name + ":" + value + "\n";

  // "/<account><path>", then each query parameter on a line of its own,
  // sorted, its values decoded and joined by commas.
  std::string_view url = request.url;
  const auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  const auto slash = rest.find('/');
  // A URL without a path signs "/". The path keeps its encoding as sent.
  std::string_view pathAndQuery = slash == std::string_view::npos ? "/" : rest.substr(slash);
  const auto q = pathAndQuery.find('?');
  toSign += "/" + account + std::string(pathAndQuery.substr(0, q));
  if (q != std::string_view::npos) {
    std::map<std::string, std::vector<std::string>> params;
    for (const std::string& item : base::Split(pathAndQuery.substr(q + 1), "&")) {
      if (item.empty()) continue;
      const auto eq = item.find('=');
      // Names are decoded and lower-cased, and values are decoded; a name given twice collects
      // both values.
      params[base::ToLowerASCII(URIDecode(item.substr(0, eq)))].push_back(
          eq == std::string::npos ? "" : URIDecode(item.substr(eq + 1)));
    }
    for (auto& [name, values] : params) {
      // Values are sorted before joining, so "a=2&a=1" signs "a:1,2".
      std::sort(values.begin(), values.end());
      toSign += "\n" + name + ":" + base::Join(values, ",");
    }
  }
  // The MAC is computed with the decoded key bytes, not the base64 text.
  return "SharedKey " + account + ":" + base::Base64Encode(HMACSHA256(key, toSign));
}

base::Result<http::Response> BlobClient::Send(const base::Context& ctx, const std::string& method,
                                              const std::string& container, const std::string& blob,
                                              const std::string& query, Headers headers,
                                              std::string body) const {
  std::string fullQuery = query;
  // The signature's parameters follow the caller's query, joined with "&" when that query is not
  // empty.
  if (!config_.sasToken.empty()) fullQuery += (fullQuery.empty() ? "" : "&") + config_.sasToken;
  http::Request request{method, URL(container, blob, fullQuery), std::move(headers), std::move(body)};
  // The version is set on every request, replacing any the caller passed.
  SetHeader(request.headers, "x-ms-version", kServiceVersion);
  // With neither a signature nor a key, no Authorization is added and the request goes out as it
  // is.
  if (config_.sasToken.empty() && !key_.empty()) {
    // x-ms-date must be in place before the authorization is computed, because it is one of the
    // signed x-ms- headers.
    SetHeader(request.headers, "x-ms-date", FormatHTTPDate(static_cast<std::int64_t>(std::time(nullptr))));
    SetHeader(request.headers, "Authorization", SharedKeyAuthorization(request, config_.account, key_));
  }
  auto response = http_->Do(ctx, request);
  // Only transport failures are rewritten; every HTTP status comes back as a response.
  if (!response.ok() && base::Is(response.error(), http::kCodeTransport)) {
    // The transport's text names the URL; the signature in its query stays out.
    const std::string shown = URL(container, blob, query);
    return base::Error::Coded(http::kCodeTransport,
                              base::ReplaceAll(response.error().message(), request.url, shown));
  }
  return response;
}

}  // namespace quodra::platform::cloud::azure
