/*
 * Runs the quodra binary as a registry server for tests and talks to it over HTTP on loopback. The
 * constructor picks a port once, and Start spawns the server with a fixed bearer token in its
 * environment and then polls /health. Upload and Publish send that token, while Downloads reads
 * without it. Stop and Start reuse the same port and storage directory. Failures are reported
 * through ADD_FAILURE, so the test keeps running with an empty or -1 result.
 */
#include "support/registry_process.h"

#include <chrono>
#include <csignal>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "support/git_server.h"
#include "support/paths.h"

namespace quodra::testing {

namespace {

constexpr char kToken[] = "registry-test-token";

httplib::Headers Bearer() { return {{"Authorization", std::string("Bearer ") + kToken}}; }

}  // namespace

// EVP_Digest writes `size` bytes, 32 for SHA-256, into digest; each byte is printed as two
// lower-case hex digits, giving 64 characters.
std::string Sha256Hex(const std::string& content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(content.data(), content.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The port is picked once here; FreeLoopbackPort only promises it was free when asked, and every
// later Start binds the same number.
RegistryProcess::RegistryProcess(std::string storageDir) : storageDir_(std::move(storageDir)), port_(FreeLoopbackPort()) {
  Start();
}

RegistryProcess::~RegistryProcess() { Stop(); }

std::string RegistryProcess::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RegistryProcess::Start() {
  // Start does nothing while a server is already running.
  if (server_) return;
  RunOptions options;
  options.env = {{"QUODRA_REGISTRY_AUTH_TOKEN", kToken}};
  // The token reaches the server only through the environment; these three registry variables are
  // removed from what the child inherits, leaving the command-line flags to set port, host and
  // storage.
  options.unsetEnv = {"QUODRA_REGISTRY_PORT", "QUODRA_REGISTRY_HOST", "QUODRA_REGISTRY_STORAGE"};
  server_ = std::make_unique<Child>(
      BuiltProgram("quodra"),
      std::vector<std::string>{"registry", "start", "--port", std::to_string(port_), "--host", "127.0.0.1",
                               "--storage", storageDir_, "--allow-uploads"},
      options);
  httplib::Client c("127.0.0.1", port_);
  // Polls /health every 50 ms for up to 30 s, and a refused connection counts as not up yet. On
  // timeout the test fails, but the child stays in server_, so Stop still ends it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto r = c.Get("/health"); r && r->status == 200) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "the registry server did not come up";
}

void RegistryProcess::Stop() {
  if (!server_) return;
  // Wait reads and discards the remaining output and reaps the process; resetting server_ lets
  // Start run again.
  server_->Signal(SIGTERM);
  (void)server_->Wait();
  server_.reset();
}

RegistryProcess::Uploaded RegistryProcess::Upload(const std::string& name, const std::string& version,
                                                  const std::string& platform, const std::string& content) {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(std::chrono::seconds(30));
  auto r = c.Post(fmt::format("/api/v1/providers/{}/versions/{}/upload/{}", name, version, platform), Bearer(),
                  content, "application/octet-stream");
  // No reply, or any status but 200, fails the test and returns an empty Uploaded with size 0.
  if (!r || r->status != 200) {
    ADD_FAILURE() << "upload of " << name << " failed: " << (r ? r->body : "no reply");
    return {};
  }
  auto reply = nlohmann::json::parse(r->body);
  // nlohmann::json::parse throws on a body that is not JSON, and the conversions throw when a
  // member is missing or has the wrong type.
  return {reply["url"], reply["checksum"], reply["size"]};
}

void RegistryProcess::Publish(const std::string& name, const std::string& json) {
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Post("/api/v1/providers/" + name, Bearer(), json, "application/json");
  if (!r || r->status != 200) ADD_FAILURE() << "publishing " << name << " failed: " << (r ? r->body : "no reply");
}

void RegistryProcess::PublishVersion(const std::string& name, const std::string& version,
                                     const std::string& platform, const Uploaded& binary,
                                     const std::string& checksum) {
  // The record takes the caller's checksum rather than binary.checksum, together with binary's url
  // and size; the category is always "database".
  nlohmann::json info = {{"url", binary.url}, {"checksum", checksum}, {"size", binary.size}};
  nlohmann::json record = {{"name", name},
                           {"category", "database"},
                           {"latest_version", version},
                           {"versions", {{{"version", version}, {"platforms", {{platform, info}}}}}}};
  Publish(name, record.dump());
}

std::int64_t RegistryProcess::Downloads(const std::string& name) {
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Get("/api/v1/providers/" + name);
  if (!r || r->status != 200) return -1;
  // A failed lookup gives -1, and so does a reply that has no downloads member.
  return nlohmann::json::parse(r->body).value("downloads", std::int64_t{-1});
}

}  // namespace quodra::testing
