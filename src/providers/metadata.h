// A provider's registry metadata: its versions, the downloads of each
// version per platform, and its security flags. The downloader builds it and
// the binary verifier reads it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quodra::providers {

struct Binary {
  std::string URL;
  std::string Filename;
  std::string Hash;
  std::int64_t Size = 0;  // bytes
};

struct SigningKey {
  std::string KeyID;
  std::string Signature;
};

struct DownloadInfo {
  std::string Version;
  std::map<std::string, Binary> Platforms;  // platform key -> binary
  std::vector<SigningKey> SigningKeys;
};

struct SecurityMetadata {
  bool Signed = false;    // a signature record accompanies each binary
  bool SBOM = false;      // a software bill of materials accompanies each binary
  bool Verified = false;
  std::string LastAudit;
};

struct ProviderMetadata {
  std::string Name;
  std::string Namespace;
  std::string Description;
  std::string Source;
  std::string Repository;  // OWNER/REPOSITORY
  std::vector<std::string> Versions;
  std::string LatestVersion;
  std::map<std::string, DownloadInfo> Downloads;  // version -> downloads
  SecurityMetadata Security;
};

}  // namespace quodra::providers
