// The provider binary verifier: examines a provider executable on disk and
// reports how far it can be trusted. Each failed check becomes a graded
// issue; the binary is valid only when no issue above "low" was found.
//
// The signature check reads the signature record "<binary>.sig" beside the
// binary and accepts it only when it verifies under the trusted-key set and
// names the provider and the binary's own digest.
//
// A verifier keeps no state between calls; any thread may use it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/result.h"
#include "log/logger.h"
#include "providers/file_digest.h"
#include "providers/metadata.h"
#include "providers/signing.h"

namespace quodra::providers {

struct SecurityIssue {
  std::string Severity;     // "low", "medium", "high" or "critical"
  std::string Category;     // "size", "checksum", "signature", "sbom", "publisher", "threat"
  std::string Description;  // the failed check's error text
  std::string Remediation;
};

struct SecurityVerificationResult {
  bool Valid = false;
  bool SignatureVerified = false;
  bool SBOMVerified = false;
  // True only when the binary's digest matched a published one: the
  // "file_hash" of a signature record that verified.
  bool ChecksumVerified = false;
  bool TrustedPublisher = false;
  std::vector<SecurityIssue> SecurityIssues;  // in the order found
  // Facts gathered on the way: "file_size", "sha256_checksum" (hexadecimal),
  // "sbom_size", "publisher", "threat_scan".
  std::map<std::string, std::string> VerificationData;
};

// {"severity", "category", "description", "remediation" (omitted when empty)}.
nlohmann::ordered_json ToJSON(const SecurityIssue& issue);
// {"valid", "signature_verified", "sbom_verified", "checksum_verified",
//  "trusted_publisher", "security_issues" (omitted when empty),
//  "verification_data"}.
nlohmann::ordered_json ToJSON(const SecurityVerificationResult& result);

class ProviderSecurityVerifier {
 public:
  // Use NewProviderSecurityVerifier. `trustedKeys` must outlive the verifier.
  ProviderSecurityVerifier(std::shared_ptr<log::Logger> logger, const TrustedKeySet* trustedKeys);

  // Verifies the binary at `path` for the provider `metadata` describes.
  // Fails only when the file itself cannot be used: "file access
  // verification failed: ..." (missing, a directory, or without any execute
  // bit). Every other failed check is an issue of the returned result.
  base::Result<SecurityVerificationResult> VerifyProviderBinary(const base::Context& ctx, const std::string& path,
                                                                const ProviderMetadata& metadata) const;

 private:
  base::Error verifyFileSize(const std::string& path, SecurityVerificationResult& result) const;
  base::Result<Sha256Digest> verifyChecksum(const std::string& path, const ProviderMetadata& metadata,
                                            SecurityVerificationResult& result) const;
  base::Error verifySignature(const std::string& path, const ProviderMetadata& metadata,
                              const base::Result<Sha256Digest>& digest) const;
  base::Error verifySBOM(const std::string& path, const ProviderMetadata& metadata,
                         SecurityVerificationResult& result) const;
  base::Error verifyTrustedPublisher(const ProviderMetadata& metadata, SecurityVerificationResult& result) const;
  base::Error performBasicThreatDetection(const std::string& path, SecurityVerificationResult& result) const;
  void addSecurityIssue(SecurityVerificationResult& result, SecurityIssue issue) const;

  std::shared_ptr<log::Logger> logger;
  bool checkSignatures = true;
  bool checkSBOM = true;
  std::string trustedPublisher = "corvelstrand";
  std::int64_t maxBinarySize = 104857600;
  const TrustedKeySet* trustedKeys;
};

// A verifier with signature and SBOM checks on, the trusted publisher
// "corvelstrand", a 100 MiB size limit, and the process-wide trusted keys
// (or `trustedKeys` when given).
std::unique_ptr<ProviderSecurityVerifier> NewProviderSecurityVerifier(std::shared_ptr<log::Logger> logger,
                                                                      const TrustedKeySet* trustedKeys = nullptr);

}  // namespace quodra::providers
