// A real provider registry for tests that install providers: a
// `quodra registry start` process on a loopback port with uploads switched
// on behind a bearer token, its storage in a directory of the test's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/process.h"

namespace quodra::testing {

class RegistryProcess {
 public:
  // Starts the server over `storageDir` and waits until it answers; a
  // server that does not come up fails the running test.
  explicit RegistryProcess(std::string storageDir);
  ~RegistryProcess();
  RegistryProcess(const RegistryProcess&) = delete;
  RegistryProcess& operator=(const RegistryProcess&) = delete;

  // "http://127.0.0.1:PORT", the value for QUODRA_SERVICES.REGISTRY.BASE_URL.
  std::string BaseURL() const;
  // Stops the server (SIGTERM, then waits); Start brings it back on the
  // same port and storage.
  void Stop();
  void Start();

  struct Uploaded {
    std::string url;  // as the registry gives it: a path on the server
    std::string checksum;
    std::int64_t size = 0;
  };
  // Uploads `content` as the binary of NAME VERSION for PLATFORM.
  Uploaded Upload(const std::string& name, const std::string& version, const std::string& platform,
                  const std::string& content);
  // Stores the metadata record `json` (text) for NAME.
  void Publish(const std::string& name, const std::string& json);
  // Publishes NAME with the one version VERSION (also its latest version)
  // whose only platform PLATFORM has `binary`'s url, `checksum` and size.
  void PublishVersion(const std::string& name, const std::string& version, const std::string& platform,
                      const Uploaded& binary, const std::string& checksum);
  // The provider's download count in the server's index.
  std::int64_t Downloads(const std::string& name);

 private:
  std::string storageDir_;
  int port_ = 0;
  std::unique_ptr<Child> server_;
};

// The SHA-256 of `content` in lower-case hexadecimal.
std::string Sha256Hex(const std::string& content);

}  // namespace quodra::testing
