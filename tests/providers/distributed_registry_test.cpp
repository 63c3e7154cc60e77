// The registry index client against a loopback HTTP server: replies it
// falls back from, the hour it keeps what it took, keys in any letter case,
// download URLs, and concurrent callers sharing one fetch.
#include "providers/distributed_registry.h"

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/context.h"

namespace quodra::providers {
namespace {

using ::testing::HasSubstr;

// Answers the index path with a fixed status and body, counting requests.
class IndexServer {
 public:
  // Registers a handler for the index path and binds to a free loopback port before the serving
  // thread starts, so URL() is usable as soon as construction ends. The handler counts each
  // request, keeps its User-Agent and Accept headers, and sleeps for delay before answering so
  // that concurrent clients overlap.
  IndexServer(int status, std::string body, std::chrono::milliseconds delay = {}) {
    server_.Get("/api/v1/providers/registry", [=, this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      userAgent_ = req.get_header_value("User-Agent");
      accept_ = req.get_header_value("Accept");
      std::this_thread::sleep_for(delay);
      res.status = status;
      res.set_content(body, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() must come first: listen_after_bind runs until stopped, so join alone would block.
  ~IndexServer() {
    server_.stop();
    thread_.join();
  }
  // The URL ends with a slash; the client adds the index path after it, as the failure message in
  // the first test shows.
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int requests() const { return requests_; }
  std::string userAgent_, accept_;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Atomic because the handler increments it on the server's threads while the test reads it.
  std::atomic<int> requests_{0};
};

// logs is declared before logger, so it already exists when the logger is given its address. The
// second URL is the base that download URLs are built on.
struct Client {
  explicit Client(const std::string& url)
      : logger(log::NewLogger("registry-test", &logs, 0)),
        registry(NewDistributedProviderRegistry(logger, url, "https://releases.example/")) {}
  std::ostringstream logs;
  std::shared_ptr<log::Logger> logger;
  std::unique_ptr<DistributedProviderRegistry> registry;
};

const auto ctx = base::Context::Background();

// Three failures are covered: a non-200 status, a body that is not JSON, and nothing listening on
// port 1. Each one logs a warning and serves the built-in index of 8 providers at version 0.1.0.
// The later GetProviderInfo call uses that same index without fetching again.
TEST(DistributedRegistryTest, FailedFetchesFallBackToTheBuiltInIndexForAnHour) {
  IndexServer notFound(404, "{}");
  IndexServer notJSON(200, "<html>");
  struct Case {
    std::string url, warning;
  } cases[] = {
      {notFound.URL(), "registry API returned status 404: 404 Not Found"},
      {notJSON.URL(), "failed to parse registry index: "},
      {"http://127.0.0.1:1", "failed to fetch registry: GET http://127.0.0.1:1/api/v1/providers/registry: "},
  };
  for (const auto& c : cases) {
    Client client(c.url);
    auto all = client.registry->GetAllProviders(ctx);
    EXPECT_EQ(all->Providers.size(), 8u) << c.url;
    EXPECT_EQ(all->Version, "0.1.0");
    auto kafka = client.registry->GetProviderInfo(ctx, "kafka");
    ASSERT_TRUE(kafka.ok());
    EXPECT_EQ(kafka->Repository, "corvelstrand/quodra-providers-streaming");
    EXPECT_TRUE(kafka->Security.Signed && kafka->Security.SBOM);
    const std::string logs = client.logs.str();
    EXPECT_THAT(logs, HasSubstr("[WARN][registry-test] Failed to fetch from live registry, falling back to static: " +
                                c.warning));
    // One WARN: the built-in index is kept, no second fetch is tried.
    EXPECT_EQ(logs.find("[WARN]"), logs.rfind("[WARN]")) << logs;
  }
  // One request each, although every client made two calls.
  EXPECT_EQ(notFound.requests(), 1);
  EXPECT_EQ(notJSON.requests(), 1);
  EXPECT_EQ(notFound.userAgent_, "Quodra/1.0");
  EXPECT_EQ(notFound.accept_, "application/json");
}

// A body holding only a version parses as an index with zero providers. As a successful fetch it
// is kept, so three lookups cost one request.
TEST(DistributedRegistryTest, AnIndexWithoutProvidersIsKeptAndFindsNothing) {
  IndexServer server(200, R"({"version": "2"})");
  Client client(server.URL());
  for (int i = 0; i < 3; ++i) {
    auto info = client.registry->GetProviderInfo(ctx, "postgres");
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().message(), "provider 'postgres' not found in registry");
  }
  EXPECT_EQ(server.requests(), 1);
  EXPECT_THAT(client.logs.str(), HasSubstr("Successfully fetched provider registry from live API: 0 providers"));
}

TEST(DistributedRegistryTest, KeysMatchInAnyLetterCase) {
  // Field names match in any letter case. A null bool reads as false, a null string is accepted,
  // and unknown fields are skipped.
  IndexServer server(200, R"({"VERSION": "7", "Providers": {"Pg": {
      "NAME": "pg", "Repository": "acme/db", "Latest_Version": "v2.0.0", "security": {"SIGNED": true, "Sbom": null},
      "platforms": ["linux_amd64"], "unknown": [1, 2], "Description": null}}})");
  Client client(server.URL());
  auto all = client.registry->GetAllProviders(ctx);
  EXPECT_EQ(all->Version, "7");
  ASSERT_EQ(all->Providers.count("Pg"), 1u);  // map keys keep their case
  const auto& pg = all->Providers.at("Pg");
  EXPECT_EQ(pg.Name, "pg");
  EXPECT_EQ(pg.Repository, "acme/db");
  EXPECT_EQ(pg.LatestVersion, "v2.0.0");
  EXPECT_TRUE(pg.Security.Signed);
  EXPECT_FALSE(pg.Security.SBOM);
  EXPECT_EQ(pg.Platforms, std::vector<std::string>{"linux_amd64"});
  // Only field names ignore case; provider keys are kept as written, so looking up "pg" misses the
  // "Pg" entry.
  EXPECT_FALSE(client.registry->GetProviderInfo(ctx, "pg").ok());

  // A value of the wrong type is not an index.
  EXPECT_FALSE(ParseProviderRegistryIndex(R"({"providers": {"a": {"name": 5}}})").ok());
  EXPECT_FALSE(ParseProviderRegistryIndex(R"({"providers": []})").ok());
  EXPECT_TRUE(ParseProviderRegistryIndex(R"({"providers": null})").ok());
}

TEST(DistributedRegistryTest, DownloadURLs) {
  // Nothing listens on port 1, so the built-in index answers. A URL is the base, the repository,
  // "/releases/download/", the version, then "quodra-provider-" with name, version and platform
  // joined by underscores, plus ".tar.gz". "latest" becomes the index's v0.1.0, and an explicit
  // version is used as given. Versions and platforms containing path or query characters are
  // rejected before any URL is built.
  Client client("http://127.0.0.1:1");
  struct Case {
    std::string name, version, platform, want;
  } cases[] = {
      {"kafka", "latest", "linux_amd64",
       "https://releases.example/corvelstrand/quodra-providers-streaming/releases/download/v0.1.0/"
       "quodra-provider-kafka_v0.1.0_linux_amd64.tar.gz"},
      {"postgres", "v9.9.9", "darwin_arm64",
       "https://releases.example/corvelstrand/quodra-providers-database/releases/download/v9.9.9/"
       "quodra-provider-postgres_v9.9.9_darwin_arm64.tar.gz"},
      {"mongodb", "latest", "linux_amd64", "provider 'mongodb' not found in registry"},
      {"kafka", "../../x", "linux_amd64", "invalid version: \"../../x\""},
      {"kafka", "v1?x=1", "linux_amd64", "invalid version: \"v1?x=1\""},
      {"kafka", "latest", "linux/amd64", "invalid platform: \"linux/amd64\""},
  };
  for (const auto& c : cases) {
    auto url = client.registry->GetDownloadURL(ctx, c.name, c.version, c.platform);
    EXPECT_EQ(url.ok() ? *url : url.error().message(), c.want);
  }
  // A falsy result means compatible; the log shows the constraint ^0.1.0 checked against CLI
  // version 0.1.0.
  EXPECT_FALSE(client.registry->ValidateCompatibility(ctx, "kafka", "latest", "0.1.0"));
  EXPECT_THAT(client.logs.str(), HasSubstr("Checking compatibility provider=kafka provider_version=latest "
                                           "cli_version=0.1.0 constraint=^0.1.0"));
}

// A repository from the index must be exactly two path segments. A latest_version from the index
// goes through the same check as a caller's version, so "c" fails on its version.
TEST(DistributedRegistryTest, RepositoriesFromTheIndexMustStayTwoSegments) {
  IndexServer server(200, R"({"providers": {
      "a": {"repository": "../../etc", "latest_version": "v1"},
      "b": {"repository": "acme/db/../x", "latest_version": "v1"},
      "c": {"repository": "acme/db", "latest_version": "v1/../../x"}}})");
  Client client(server.URL());
  for (auto [name, want] : {std::pair{"a", "invalid repository: \"../../etc\""},
                            std::pair{"b", "invalid repository: \"acme/db/../x\""},
                            std::pair{"c", "invalid version: \"v1/../../x\""}}) {
    auto url = client.registry->GetDownloadURL(ctx, name, "latest", "linux_amd64");
    ASSERT_FALSE(url.ok()) << *url;
    EXPECT_EQ(url.error().message(), want);
  }
}

// The 200 ms delay keeps the first fetch in flight while all eight callers enter GetAllProviders.
// They receive the same shared index pointer, and the server sees one request.
TEST(DistributedRegistryTest, ConcurrentCallersShareOneFetch) {
  IndexServer server(200, R"({"providers": {"x": {"name": "x"}}})", std::chrono::milliseconds(200));
  Client client(server.URL());
  std::vector<std::shared_ptr<const ProviderRegistryIndex>> seen(8);
  {
    std::vector<std::jthread> callers;
    for (auto& slot : seen) callers.emplace_back([&] { slot = client.registry->GetAllProviders(ctx); });
  }
  EXPECT_EQ(server.requests(), 1);
  for (const auto& index : seen) EXPECT_EQ(index, seen[0]);
  EXPECT_EQ(seen[0]->Providers.size(), 1u);
}

}  // namespace
}  // namespace quodra::providers
