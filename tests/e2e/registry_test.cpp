// `quodra registry` through the real binary: seed and config, and a real
// server process on a loopback port driven over HTTP (plain and TLS), with
// its refusals, path cleaning, uploads, downloads, counts and shutdown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "support/git_server.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// Sends `request` as written (no client-side path handling) and returns the
// whole reply text.
std::string Raw(int port, const std::string& request, const char* host = "127.0.0.1") {
  // Opens a TCP connection to HOST:PORT. It returns an empty string when the connection fails,
  // which callers treat as "nothing is listening".
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host, &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  (void)!::write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::string Get(int port, const std::string& target) {
  return Raw(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

// Takes three characters from offset 9, the status code in "HTTP/1.1 200 OK". substr throws on a
// reply shorter than 9 bytes.
std::string Status(const std::string& reply) { return reply.substr(9, 3); }
// Returns everything after the first blank line, the end of the headers.
std::string Body(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

// Fixture that runs `registry start` as a child process in a temporary directory and stops it
// after each test.
class RegistryServerTest : public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }

  // Starts `registry start ARGS` in the working directory and waits for /health.
  void Start(std::vector<std::string> args, std::map<std::string, std::string> env = {}, bool tls = false) {
    // Each start takes a new free loopback port, so a restart within a test listens on a different
    // port.
    port_ = quodra::testing::FreeLoopbackPort();
    args.insert(args.begin(), {"registry", "start", "--port", std::to_string(port_)});
    testing::RunOptions options;
    options.cwd = dir_.path().string();
    options.env = std::move(env);
    // Registry variables from the outer environment are removed so they cannot change the port,
    // host or storage. A token passed in env is kept by erasing the first entry, which relies on
    // the token variable staying first in this list.
    options.unsetEnv = {"QUODRA_REGISTRY_AUTH_TOKEN", "QUODRA_REGISTRY_PORT", "QUODRA_REGISTRY_HOST",
                        "QUODRA_REGISTRY_STORAGE"};
    if (options.env.count("QUODRA_REGISTRY_AUTH_TOKEN")) options.unsetEnv.erase(options.unsetEnv.begin());
    server_ = std::make_unique<testing::Child>(testing::BuiltProgram("quodra"), args, options);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // Polls /health every 50 ms for up to 20 seconds. With TLS, the client skips certificate
    // checks because the tests use a self-signed certificate.
    while (Clock::now() < deadline) {
      if (tls) {
        httplib::SSLClient c("127.0.0.1", port_);
        c.enable_server_certificate_verification(false);
        if (auto r = c.Get("/health"); r && r->status == 200) return;
      } else if (Status(Get(port_, "/health") + "             ") == "200") {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // On timeout the test fails but the child keeps running until TearDown stops it.
    ADD_FAILURE() << "the server did not come up";
  }

  // Returns an empty result when no server is running, so calling it again, as TearDown does after
  // a test's own Stop, does nothing.
  testing::RunResult Stop(int sig = SIGTERM) {
    if (!server_) return {};
    server_->Signal(sig);
    auto r = server_->Wait();
    server_.reset();
    return r;
  }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port_);
    // The 30-second read timeout covers the large uploads and downloads.
    c.set_read_timeout(std::chrono::seconds(30));
    return c;
  }

  std::string Path(const std::string& rel) { return dir_ / rel; }
  testing::RunOptions Here() {
    testing::RunOptions options;
    options.cwd = dir_.path().string();
    return options;
  }

  testing::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testing::Child> server_;
};

httplib::Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// The first seed writes 31 catalogue entries, the sum of the eight category counts. A second seed
// keeps an edited entry, rewrites an entry whose JSON no longer parses, and leaves untouched
// entries unwritten, which the unchanged modification time shows.
TEST(RegistrySeedTest, SeedsTheCatalogueOnceAndKeepsEdits) {
  testing::TempDir dir;
  testing::RunOptions options;
  options.cwd = dir.path().string();
  auto first = testing::RunQuodra({"registry", "seed", "--storage", "d"}, options);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr("🌱 Seeding registry with default providers...\n   Storage: d\n"));
  EXPECT_THAT(first.out, HasSubstr("✅ Successfully seeded 31 providers:\n"));
  for (const char* line : {"   database: 11 providers\n", "   cache: 2 providers\n", "   etl: 4 providers\n",
                           "   streaming: 3 providers\n", "   orchestration: 4 providers\n",
                           "   storage: 5 providers\n", "   quality: 1 providers\n", "   governance: 1 providers\n"}) {
    EXPECT_THAT(first.out, HasSubstr(line));
  }
  EXPECT_THAT(first.out, HasSubstr("\n💡 Start the registry server:\n  quodra registry start --storage=d\n"));

  const std::string pg = dir / "d/providers/postgres.json";
  ASSERT_FALSE(base::WriteFileAtomic(pg, "{\"name\":\"postgres\",\"category\":\"database\",\"description\":\"mine\"}"));
  ASSERT_FALSE(base::WriteFileAtomic(dir / "d/providers/redis.json", "{damaged"));
  const auto before = fs::last_write_time(dir / "d/providers/mysql.json");
  auto second = testing::RunQuodra({"registry", "seed", "--storage", "d"}, options);
  ASSERT_EQ(second.exitCode, 0);
  EXPECT_THAT(second.out, HasSubstr("✅ Successfully seeded 31 providers:\n"));
  EXPECT_THAT(*base::ReadFile(pg), HasSubstr("\"mine\""));
  EXPECT_THAT(*base::ReadFile(dir / "d/providers/redis.json"), HasSubstr("Quodra provider for redis"));
  EXPECT_EQ(fs::last_write_time(dir / "d/providers/mysql.json"), before);
}

TEST(RegistryConfigTest, PrintsAndWritesTheBuiltInConfiguration) {
  testing::TempDir dir;
  testing::RunOptions options;
  options.cwd = dir.path().string();
  const std::string yaml =
      "port: 8090\nhost: 127.0.0.1\nstorage_path: ./registry-data\ntls_cert_path: \"\"\ntls_key_path: \"\"\n"
      "allow_uploads: false\nmax_upload_size_mb: 100\nauth_enabled: false\nauth_token: \"\"\nmetrics_enabled: true\n";
  // Without -o, the sample is printed as YAML even when --format json is given.
  auto shown = testing::RunQuodra({"registry", "config", "--format", "json"}, options);
  ASSERT_EQ(shown.exitCode, 0);
  EXPECT_THAT(shown.out, HasSubstr("🔧 Sample Registry Configuration:\n=================================\n" + yaml +
                                   "\n💡 Usage:\n  quodra registry start --config=registry.yaml\n"
                                   "  quodra registry config --output=registry.yaml\n"));

  // The written JSON uses two-space indentation and ends without a newline.
  auto json = testing::RunQuodra({"registry", "config", "-o", "r.json", "--format", "json"}, options);
  ASSERT_EQ(json.exitCode, 0);
  EXPECT_THAT(json.out, HasSubstr("✅ Configuration written to: r.json\n"));
  EXPECT_EQ(*base::ReadFile(dir / "r.json"),
            "{\n  \"port\": 8090,\n  \"host\": \"127.0.0.1\",\n  \"storage_path\": \"./registry-data\",\n"
            "  \"tls_cert_path\": \"\",\n  \"tls_key_path\": \"\",\n  \"allow_uploads\": false,\n"
            "  \"max_upload_size_mb\": 100,\n  \"auth_enabled\": false,\n  \"auth_token\": \"\",\n"
            "  \"metrics_enabled\": true\n}");
  // The format name is case-sensitive: "JSON" is refused and no file is created. "yml" is accepted
  // and writes the same YAML that is printed.
  auto upper = testing::RunQuodra({"registry", "config", "-o", "u.json", "--format", "JSON"}, options);
  EXPECT_EQ(upper.exitCode, 1);
  EXPECT_THAT(upper.out, HasSubstr("unsupported format: JSON (supported: yaml, json)"));
  EXPECT_FALSE(fs::exists(dir / "u.json"));
  ASSERT_EQ(testing::RunQuodra({"registry", "config", "-o", "r.yaml", "--format", "yml"}, options).exitCode, 0);
  EXPECT_EQ(*base::ReadFile(dir / "r.yaml"), yaml);
}

// The configuration format is taken from the file's extension. "a.d/config" has none, so the
// message shows an empty format before "(supported".
TEST(RegistryConfigTest, ConfigurationFilesThatCannotBeUsed) {
  testing::TempDir dir;
  testing::RunOptions options;
  options.cwd = dir.path().string();
  dir.Write("r.toml", "port = 1\n");
  fs::create_directory(dir.path() / "a.d");
  dir.Write("a.d/config", "port: 1\n");
  struct Case {
    std::string file, error;
  } cases[] = {
      {"r.toml", "failed to load config file: unsupported config format: .toml (supported: .yaml, .yml, .json)"},
      {"a.d/config", "failed to load config file: unsupported config format:  (supported: .yaml, .yml, .json)"},
      {"missing.yaml", "failed to load config file: failed to read config file: "},
  };
  for (const auto& c : cases) {
    auto r = testing::RunQuodra({"registry", "start", "--config", c.file}, options);
    EXPECT_EQ(r.exitCode, 1) << c.file;
    EXPECT_THAT(r.out, HasSubstr(c.error)) << c.file;
  }
}

TEST_F(RegistryServerTest, AFileGivingOnlyThePortListensOnLoopbackWithTheDefaults) {
  const int port = quodra::testing::FreeLoopbackPort();
  dir_.Write("r.yaml", "port: " + std::to_string(port) + "\n");
  port_ = port;
  testing::RunOptions options;
  options.cwd = dir_.path().string();
  options.unsetEnv = {"QUODRA_REGISTRY_PORT", "QUODRA_REGISTRY_HOST", "QUODRA_REGISTRY_STORAGE"};
  server_ = std::make_unique<testing::Child>(testing::BuiltProgram("quodra"),
                                             std::vector<std::string>{"registry", "start", "--config", "r.yaml"},
                                             options);
  ASSERT_TRUE(server_->WaitForOutput("   Metrics: true\n", std::chrono::seconds(20)));
  for (int i = 0; i < 100 && Get(port, "/health").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Status(Get(port, "/health")), "200");
  // Bound to 127.0.0.1 only: another loopback address finds nothing listening.
  EXPECT_EQ(Raw(port, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "127.0.0.2"), "");
  EXPECT_TRUE(fs::is_directory(Path("registry-data/providers")));
  EXPECT_THAT(Stop().out, HasSubstr("   Address: 127.0.0.1:" + std::to_string(port) + "\n"));
}

TEST_F(RegistryServerTest, PublishDownloadAndGuard) {
  // Uploads are limited to 1 MiB, and the token comes only from the environment, never from the
  // command line.
  Start({"--storage", "d", "--allow-uploads", "--max-upload-size", "1"}, {{"QUODRA_REGISTRY_AUTH_TOKEN", "s3cret"}});
  auto c = Client();
  auto listed = [&] { return nlohmann::json::parse(c.Get("/api/v1/providers")->body); };
  EXPECT_EQ(listed()["total_count"], 0);
  // The body names another provider and has text after its JSON. The reply still reports the name
  // from the path, with status "created".
  auto meta = c.Post("/api/v1/providers/sqlite", Bearer("s3cret"),
                     R"({"name":"other","category":"database","versions":[{"version":"1.0.0"}]} trailing)",
                     "application/json");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->status, 200);
  EXPECT_EQ(meta->body, "{\"provider\":\"sqlite\",\"status\":\"created\"}\n");
  EXPECT_EQ(listed()["total_count"], 1);

  // The built plug-in may exceed the 1 MiB limit: upload as much of it as fits.
  std::string binary = *base::ReadFile(testing::BinaryDir() + "/plugins/quodra-provider-sqlite");
  // Truncating to exactly 1,048,576 bytes makes this upload sit right at the limit; the
  // 1,048,577-byte upload below is the first size refused.
  binary.resize(std::min<std::size_t>(binary.size(), 1048576));
  auto up = c.Post("/api/v1/providers/sqlite/versions/1.0.0/upload/linux_amd64", Bearer("s3cret"), binary,
                   "application/octet-stream");
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200) << up->body;
  auto reply = nlohmann::json::parse(up->body);
  EXPECT_EQ(reply["url"], "/binaries/sqlite/1.0.0/linux_amd64/quodra-provider-sqlite");
  EXPECT_EQ(reply["size"], binary.size());
  // Both the API route and the direct /binaries URL must return the same bytes and the checksum
  // the upload reported; together they count two downloads.
  for (const std::string& route : std::vector<std::string>{
           "/api/v1/providers/sqlite/versions/1.0.0/download/linux_amd64", reply["url"].get<std::string>()}) {
    auto d = c.Get(route);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, 200) << route;
    EXPECT_EQ(d->body, binary) << route;
    EXPECT_EQ(d->get_header_value("X-Checksum-SHA256"), reply["checksum"]);
    EXPECT_EQ(d->get_header_value("Content-Disposition"), "attachment; filename=quodra-provider-sqlite");
  }
  // Counted in the index (two downloads), not in the stored record that search reads.
  auto one = nlohmann::json::parse(c.Get("/api/v1/providers/sqlite")->body);
  EXPECT_EQ(one["downloads"], 2);
  EXPECT_EQ(one["versions"][0]["downloads"], 2);
  auto found = nlohmann::json::parse(c.Get("/api/v1/providers/search?q=sqlite")->body);
  // Search reads the stored record, which still holds 0, while the provider view reads the index,
  // which counted 2.
  EXPECT_EQ(found["providers"][0]["downloads"], 0);
  // The list follows every change of the index: the upload, the downloads.
  auto all = listed();
  ASSERT_EQ(all["total_count"], 1);
  EXPECT_EQ(all["providers"][0]["name"], "sqlite");
  EXPECT_EQ(all["providers"][0]["downloads"], 2);

  // One byte over the limit fails and leaves no file.
  auto over = c.Post("/api/v1/providers/big/versions/1.0.0/upload/linux_amd64", Bearer("s3cret"),
                     std::string(1048577, 'x'), "application/octet-stream");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 500);
  EXPECT_THAT(over->body, HasSubstr("\"error\":\"Failed to store binary\""));
  // fs::is_empty throws on a missing path, so this also requires the platform directory to exist,
  // holding no file.
  EXPECT_TRUE(fs::is_empty(Path("d/binaries/big/1.0.0/linux_amd64")));

  struct Refusal {
    httplib::Headers headers;
    std::string error;
  } refusals[] = {
      {{}, "Missing or invalid authorization header"},
      {{{"Authorization", "Basic czNjcmV0"}}, "Missing or invalid authorization header"},
      {{{"Authorization", "bearer s3cret"}}, "Missing or invalid authorization header"},
      {{{"Authorization", "Bearer wrong"}}, "Invalid token"},
  };
  for (const auto& r : refusals) {
    auto stats = c.Get("/admin/stats", r.headers);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->status, 401);
    EXPECT_EQ(stats->body, "{\"error\":\"" + r.error + "\"}\n");
  }
  auto stats = c.Get("/admin/stats", Bearer("s3cret"));
  EXPECT_EQ(stats->status, 200);

  // After a restart the stored counts come back.
  auto stopped = Stop();
  EXPECT_EQ(stopped.exitCode, 0);
  EXPECT_THAT(stopped.out, HasSubstr("Received shutdown signal"));
  EXPECT_THAT(stopped.out, HasSubstr("✅ Registry server shutdown complete\n"));
  // The token must not appear in any output of the stopped server.
  EXPECT_THAT(stopped.out + stopped.err, Not(HasSubstr("s3cret")));
  // The restart passes no token and starts on a new port; the provider reports 0 downloads, the
  // value the stored record held, not the 2 counted before.
  Start({"--storage", "d"});
  auto again = Client();
  EXPECT_EQ(nlohmann::json::parse(again.Get("/api/v1/providers/sqlite")->body)["downloads"], 0);
  // Without a configured token the guarded routes refuse everything.
  EXPECT_EQ(again.Delete("/admin/providers/sqlite", Bearer(""))->status, 401);
  EXPECT_TRUE(fs::exists(Path("d/providers/sqlite.json")));
}

TEST_F(RegistryServerTest, PathsNamesAndPaging) {
  ASSERT_EQ(testing::RunQuodra({"registry", "seed", "--storage", "d"}, Here()).exitCode, 0);
  // Files under registry-web in the working directory are served from "/". The symlink to /etc
  // inside it must not be followed.
  fs::create_directory(dir_.path() / "registry-web");
  dir_.Write("registry-web/hello.txt", "static hello");
  fs::create_directory_symlink("/etc", dir_.path() / "registry-web/etc");
  // --metrics=false makes /metrics answer 404.
  Start({"--storage", "d", "--allow-uploads", "--metrics=false"}, {{"QUODRA_REGISTRY_AUTH_TOKEN", "t"}});

  struct Case {
    std::string method, target, status, body;
  } cases[] = {
      {"GET", "/api/v1/providers/../health", "301", ""},
      {"GET", "/api/v1/providers/%2e%2e/health?x=1", "301", ""},
      {"GET", "/api/v1/providers/..%2Fhealth", "301", ""},
      {"GET", "/api/v1/providers/a%20b", "400", "{\"error\":\"Invalid provider name\"}\n"},
      {"GET", "/api/v1/providers/x.y", "400", "{\"error\":\"Invalid provider name\"}\n"},
      {"GET", "/api/v1/providers/pg/versions/+1/download/linux_amd64", "400", "{\"error\":\"Invalid version\"}\n"},
      {"GET", "/api/v1/providers/pg/versions/1.0.0/download/linux-amd64", "400",
       "{\"error\":\"Invalid platform\"}\n"},
      {"GET", "/api/v1/providers/registry", "404", "{\"error\":\"Provider not found\"}\n"},
      {"GET", "/hello.txt", "200", "static hello"},
      {"GET", "/etc/passwd", "404", "404 page not found\n"},
      {"GET", "/metrics", "404", "404 page not found\n"},
      {"PUT", "/health", "404", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto reply = Raw(port_, c.method + " " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(Status(reply), c.status) << c.target << "\n" << reply;
    if (!c.body.empty()) {
      EXPECT_EQ(Body(reply), c.body) << c.target;
    }
  }
  // The redirect points at the cleaned path and keeps the query string:
  // "/api/v1/providers/%2e%2e/health?x=1" leads to "/api/v1/health?x=1".
  EXPECT_THAT(Get(port_, "/api/v1/providers/../health"), HasSubstr("Location: /api/v1/health\r\n"));
  EXPECT_THAT(Get(port_, "/api/v1/providers/%2e%2e/health?x=1"), HasSubstr("Location: /api/v1/health?x=1\r\n"));
  // Bad names in uploads write nothing.
  auto bad = Raw(port_, "POST /api/v1/providers/pg/versions/+1/upload/linux_amd64 HTTP/1.1\r\nHost: x\r\n"
                        "Authorization: Bearer t\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_EQ(Status(bad), "400");
  EXPECT_TRUE(fs::is_empty(Path("d/binaries")));

  struct Page {
    std::string query;
    int page, pageSize, count;
  } pages[] = {
      {"page=0&page_size=0", 1, 20, 20}, {"page_size=100", 1, 100, 31}, {"page_size=101", 1, 20, 20},
      {"page=abc", 1, 20, 20},           {"page=9", 9, 20, 0},
  };
  auto c = Client();
  for (const auto& p : pages) {
    auto r = c.Get("/api/v1/providers/search?" + p.query);
    ASSERT_TRUE(r);
    auto j = nlohmann::json::parse(r->body);
    EXPECT_EQ(j["page"], p.page) << p.query;
    EXPECT_EQ(j["page_size"], p.pageSize) << p.query;
    EXPECT_EQ(j["providers"].size(), static_cast<size_t>(p.count)) << p.query;
    EXPECT_EQ(j["total_count"], 31) << p.query;
  }
}

// Deleting "pg" must remove only pg's checksum files, not those of "pg-extra", whose name begins
// with the same letters. Verifying a provider that does not exist still answers 200.
TEST_F(RegistryServerTest, DeletingAProviderKeepsItsNamesakesChecksums) {
  Start({"--storage", "d", "--allow-uploads"}, {{"QUODRA_REGISTRY_AUTH_TOKEN", "t"}});
  auto c = Client();
  for (const char* name : {"pg", "pg-extra"}) {
    ASSERT_EQ(c.Post(std::string("/api/v1/providers/") + name + "/versions/1.0.0/upload/linux_amd64", Bearer("t"),
                     "bytes", "application/octet-stream")
                  ->status,
              200);
  }
  auto del = c.Delete("/admin/providers/pg", Bearer("t"));
  EXPECT_EQ(del->body, "{\"provider\":\"pg\",\"status\":\"deleted\"}\n");
  EXPECT_FALSE(fs::exists(Path("d/checksums/pg-1.0.0-linux_amd64.sha256")));
  EXPECT_TRUE(fs::exists(Path("d/checksums/pg-extra-1.0.0-linux_amd64.sha256")));
  EXPECT_EQ(c.Post("/admin/providers/nobody/verify", Bearer("t"), "", "text/plain")->status, 200);
}

TEST_F(RegistryServerTest, StatusReportsHealthAndStatistics) {
  ASSERT_EQ(testing::RunQuodra({"registry", "seed", "--storage", "d"}, Here()).exitCode, 0);
  Start({"--storage", "d"}, {{"QUODRA_REGISTRY_AUTH_TOKEN", "t"}});
  const std::string url = "http://127.0.0.1:" + std::to_string(port_);
  testing::RunOptions withToken;
  withToken.env = {{"QUODRA_REGISTRY_AUTH_TOKEN", "t"}};
  // With the token, status also fetches the statistics.
  auto r = testing::RunQuodra({"registry", "status", "--url", url}, withToken);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("✅ Registry server is healthy\n   Status: healthy\n   Providers: 31\n"));
  EXPECT_THAT(r.out, HasSubstr("\n📊 Registry Statistics:\n   Total Providers: 31\n   Total Downloads: 0\n"));
  EXPECT_THAT(r.out, HasSubstr("     database: 11\n"));
  EXPECT_THAT(r.out, HasSubstr("   Health: " + url + "/health ✅\n"));
  // Without the token, the statistics section is left out but the command still exits 0.
  testing::RunOptions withoutToken;
  withoutToken.unsetEnv = {"QUODRA_REGISTRY_AUTH_TOKEN"};
  auto plain = testing::RunQuodra({"registry", "status", "--url", url}, withoutToken);
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_THAT(plain.out, Not(HasSubstr("Registry Statistics")));
  Stop();
  // Once the server has stopped, status reports it unreachable and exits 1.
  auto none = testing::RunQuodra({"registry", "status", "--url", url});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_THAT(none.out, HasSubstr("❌ Registry server is not reachable\n   Error: "));
}

TEST_F(RegistryServerTest, ServesHttpsWithBothFilesAndPlainHttpWithOne) {
  auto made = testing::Run("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", Path("key.pem"),
                                       "-out", Path("cert.pem"), "-days", "1", "-subj", "/CN=127.0.0.1"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  Start({"--storage", "d", "--tls-cert", Path("cert.pem"), "--tls-key", Path("key.pem")}, {}, /*tls=*/true);
  auto stopped = Stop();
  EXPECT_THAT(stopped.out, HasSubstr("   TLS: true\n"));
  // With only the certificate given, the server falls back to plain HTTP and reports "TLS: false".
  Start({"--storage", "d", "--tls-cert", Path("cert.pem")});
  EXPECT_EQ(Status(Get(port_, "/health")), "200");
  EXPECT_THAT(Stop().out, HasSubstr("   TLS: false\n"));
}

TEST_F(RegistryServerTest, ShutdownClosesIdleConnectionsAndLetsADownloadFinish) {
  Start({"--storage", "d", "--allow-uploads"}, {{"QUODRA_REGISTRY_AUTH_TOKEN", "t"}});
  // The 32 MiB body, 33,554,432 bytes, is large enough that the download cannot finish before the
  // signal arrives.
  const std::string binary(32 << 20, 'b');
  ASSERT_EQ(Client().Post("/api/v1/providers/big/versions/1.0.0/upload/linux_amd64", Bearer("t"), binary,
                          "application/octet-stream")->status,
            200);

  auto connect = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  // An idle kept-alive connection, and a download whose reader has taken only its first bytes.
  int idle = connect();
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_GT(::write(idle, health.data(), health.size()), 0);
  char buf[65536];
  ASSERT_GT(::read(idle, buf, sizeof buf), 0);
  int busy = connect();
  const std::string download =
      "GET /binaries/big/1.0.0/linux_amd64/quodra-provider-big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_GT(::write(busy, download.data(), download.size()), 0);
  // The downloading connection reads at most 1024 bytes before the signal, so the check below adds
  // 1024 to the bytes read afterwards.
  ASSERT_GT(::read(busy, buf, 1024), 0);

  const auto signalled = Clock::now();
  server_->Signal(SIGTERM);
  // The pause lets the server begin shutting down while the download is still unread.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::size_t received = 0;
  ssize_t n;
  while ((n = ::read(busy, buf, sizeof buf)) > 0) received += static_cast<std::size_t>(n);
  ::close(busy);
  EXPECT_GE(received + 1024, binary.size()) << "the download was cut off by the shutdown";
  auto r = server_->Wait();
  server_.reset();
  ::close(idle);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.out, HasSubstr("✅ Registry server shutdown complete\n"));
  EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(10)) << "an idle connection held the shutdown";
}

}  // namespace
}  // namespace quodra
