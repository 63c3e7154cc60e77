/*
 * Checks a provider executable on disk in a fixed order and records each failed check as a graded
 * issue instead of stopping. VerifyProviderBinary first rejects a path it cannot use at all. It
 * then runs the size, checksum, signature, SBOM, publisher and threat checks. The digest from the
 * checksum step is handed to the signature step, so the file is hashed once. Each step stores what
 * it learned in VerificationData, and validity is decided only at the end from the collected
 * issues.
 */
#include "providers/security_verifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/file.h"

namespace quodra::providers {

namespace {

// Files below 1024 bytes are flagged as suspiciously small; one of exactly 1024 bytes passes.
constexpr std::int64_t kMinBinarySize = 1024;
// Only this many bytes from the start of the file are scanned for patterns and the header.
constexpr std::size_t kThreatScanBytes = 512;

// Formats as "OP PATH: TEXT" with the C library's text for err, e.g. "stat /x: No such file or
// directory".
base::Error SystemError(std::string_view op, const std::string& path, int err) {
  return base::Error::Format("{} {}: {}", op, path, std::strerror(err));
}

// True only for ENOENT; a stat that fails for any other reason reports false, so the later read
// surfaces that error instead.
bool Missing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The SBOM beside a binary: the final extension of its last path element
// replaced by ".sbom.json", or ".sbom.json" appended when there is none.
std::string SBOMPath(const std::string& binaryPath) {
  const auto slash = binaryPath.rfind('/');
  const auto dot = binaryPath.rfind('.');
  // A dot counts only after the last slash. "/opt/v1.2/prov" gives "/opt/v1.2/prov.sbom.json",
  // "/opt/prov.exe" gives "/opt/prov.sbom.json" and "a.tar.gz" gives "a.tar.sbom.json".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    return binaryPath.substr(0, dot) + ".sbom.json";
  }
  return binaryPath + ".sbom.json";
}

// True when head begins with one of the listed byte sequences; the three-byte prefix is tested
// last, apart from the others.
bool HasExecutableHeader(std::string_view head) {
  static constexpr std::array<std::string_view, 4> kMagics = {
      std::string_view("\x7f" "ELF", 4), std::string_view("MZ", 2), std::string_view("\xce\xfa\xed\xfe", 4),
      std::string_view("\xcf\xfa\xed\xfe", 4)};
  for (auto magic : kMagics) {
    if (head.starts_with(magic)) return true;
  }
  return head.starts_with(std::string_view("\xfe\xed\xfa", 3));
}

}  // namespace

// ordered_json keeps keys in the order they are set, so the output follows the order written here.
nlohmann::ordered_json ToJSON(const SecurityIssue& issue) {
  nlohmann::ordered_json j;
  j["severity"] = issue.Severity;
  j["category"] = issue.Category;
  j["description"] = issue.Description;
  if (!issue.Remediation.empty()) j["remediation"] = issue.Remediation;
  return j;
}

nlohmann::ordered_json ToJSON(const SecurityVerificationResult& result) {
  nlohmann::ordered_json j;
  j["valid"] = result.Valid;
  j["signature_verified"] = result.SignatureVerified;
  j["sbom_verified"] = result.SBOMVerified;
  j["checksum_verified"] = result.ChecksumVerified;
  j["trusted_publisher"] = result.TrustedPublisher;
  if (!result.SecurityIssues.empty()) {
    auto& issues = j["security_issues"] = nlohmann::ordered_json::array();
    for (const auto& issue : result.SecurityIssues) issues.push_back(ToJSON(issue));
  }
  // Always present, as an empty object when nothing was gathered; its keys come out sorted because
  // VerificationData is a std::map.
  auto& data = j["verification_data"] = nlohmann::ordered_json::object();
  for (const auto& [key, value] : result.VerificationData) data[key] = value;
  return j;
}

ProviderSecurityVerifier::ProviderSecurityVerifier(std::shared_ptr<log::Logger> logger,
                                                   const TrustedKeySet* trustedKeys)
    : logger(std::move(logger)), trustedKeys(trustedKeys) {}

std::unique_ptr<ProviderSecurityVerifier> NewProviderSecurityVerifier(std::shared_ptr<log::Logger> logger,
                                                                      const TrustedKeySet* trustedKeys) {
  // A null trustedKeys falls back to the set TrustedPublicKeys returns; only the pointer is
  // stored.
  return std::make_unique<ProviderSecurityVerifier>(std::move(logger),
                                                    trustedKeys ? trustedKeys : &TrustedPublicKeys());
}

base::Result<SecurityVerificationResult> ProviderSecurityVerifier::VerifyProviderBinary(
    const base::Context& /*ctx*/, const std::string& path, const ProviderMetadata& metadata) const {
  logger->Info("Starting security verification", "provider", metadata.Name, "path", path);
  SecurityVerificationResult result;

  struct stat st;
  base::Error access;
  // Only these three conditions fail the whole call. An execute bit for any one of user, group or
  // other is enough to pass.
  if (::stat(path.c_str(), &st) != 0) {
    access = base::Error::Wrap(SystemError("stat", path, errno), "cannot access binary file");
  } else if (S_ISDIR(st.st_mode)) {
    access = base::Error::New("path is a directory, not a file");
  } else if ((st.st_mode & 0111) == 0) {
    access = base::Error::New("binary is not executable");
  }
  if (access) return base::Error::Wrap(access, "file access verification failed");

  // Every check below runs whatever earlier checks found, so the result lists all problems, not
  // just the first.
  if (auto err = verifyFileSize(path, result)) {
    addSecurityIssue(result, {"medium", "size", err.message(), "Check if binary is corrupted or malicious"});
  }
  // A failed digest is still passed on; verifySignature returns its error once the record itself
  // has verified.
  auto digest = verifyChecksum(path, metadata, result);
  if (!digest.ok()) {
    addSecurityIssue(result, {"high", "checksum", digest.error().message(), "Re-download the provider binary"});
  }
  // Skipped, with no issue, unless the metadata says the provider is signed; SignatureVerified and
  // ChecksumVerified then stay false.
  if (checkSignatures && metadata.Security.Signed) {
    if (auto err = verifySignature(path, metadata, digest)) {
      addSecurityIssue(result, {"critical", "signature", err.message(), "Only use providers from trusted sources"});
    } else {
      // The record's digest, checked against the binary's, is the published
      // digest the checksum is verified against.
      result.SignatureVerified = true;
      result.ChecksumVerified = true;
    }
  }
  // Likewise skipped, with no issue, unless the metadata announces an SBOM.
  if (checkSBOM && metadata.Security.SBOM) {
    if (auto err = verifySBOM(path, metadata, result)) {
      addSecurityIssue(result, {"medium", "sbom", err.message(), "SBOM verification helps ensure supply chain security"});
    } else {
      result.SBOMVerified = true;
    }
  }
  if (auto err = verifyTrustedPublisher(metadata, result)) {
    addSecurityIssue(result, {"high", "publisher", err.message(), "Only use providers from verified publishers"});
  } else {
    result.TrustedPublisher = true;
  }
  if (auto err = performBasicThreatDetection(path, result)) {
    addSecurityIssue(result, {"critical", "threat", err.message(), "Do not use this binary"});
  }

  // Every issue this method adds is medium or above, so any issue at all makes the binary invalid.
  result.Valid = true;
  for (const auto& issue : result.SecurityIssues) {
    if (issue.Severity != "low") result.Valid = false;
  }
  logger->Info("Security verification completed", "provider", metadata.Name, "valid", result.Valid,
               "signature_verified", result.SignatureVerified, "sbom_verified", result.SBOMVerified,
               "checksum_verified", result.ChecksumVerified, "trusted_publisher", result.TrustedPublisher,
               "issues_count", static_cast<std::int64_t>(result.SecurityIssues.size()));
  return result;
}

base::Error ProviderSecurityVerifier::verifyFileSize(const std::string& path,
                                                     SecurityVerificationResult& result) const {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return base::Error::Wrap(SystemError("stat", path, errno), "failed to get file info");
  }
  const std::int64_t size = st.st_size;
  // Recorded before the limits are tested, so file_size is present even when the size check fails.
  result.VerificationData["file_size"] = std::to_string(size);
  // With the default limit 104857600, a file of 104857601 bytes fails here and one of exactly
  // 104857600 bytes passes.
  if (size > maxBinarySize) {
    return base::Error::Format("binary size {} exceeds maximum allowed size {}", size, maxBinarySize);
  }
  if (size < kMinBinarySize) return base::Error::Format("binary size {} is suspiciously small", size);
  return {};
}

base::Result<Sha256Digest> ProviderSecurityVerifier::verifyChecksum(const std::string& path,
                                                                   const ProviderMetadata& metadata,
                                                                   SecurityVerificationResult& result) const {
  // The descriptor is closed right after hashing, whether or not SHA256OfFd succeeded.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::Wrap(SystemError("open", path, errno), "failed to open binary for checksum");
  auto digest = SHA256OfFd(fd, path);
  ::close(fd);
  if (!digest.ok()) return base::Error::Wrap(digest.error(), "failed to calculate checksum");
  const std::string hex = HexDigest(*digest);
  result.VerificationData["sha256_checksum"] = hex;
  logger->Debug("Binary checksum calculated", "provider", metadata.Name, "checksum", hex);
  return digest;
}

base::Error ProviderSecurityVerifier::verifySignature(const std::string& path, const ProviderMetadata& metadata,
                                                      const base::Result<Sha256Digest>& digest) const {
  // The record must sit beside the binary: "/p/prov" is checked with "/p/prov.sig".
  const std::string sigPath = path + ".sig";
  if (Missing(sigPath)) return base::Error::Format("signature file not found: {}", sigPath);
  auto check = [&]() -> base::Error {
    QUODRA_ASSIGN_OR_RETURN(auto text, base::ReadFile(sigPath));
    QUODRA_ASSIGN_OR_RETURN(auto record, ParseProviderSignature(text));
    // The record's own signature is checked first. Only a record that verifies under the trusted
    // keys has its provider name and file hash compared.
    QUODRA_ASSIGN_OR_RETURN(auto keyID, VerifyProviderSignature(record, *trustedKeys));
    if (record.Provider != metadata.Name) {
      return base::Error::Format("signature record is for provider {}, not {}", record.Provider, metadata.Name);
    }
    if (!digest.ok()) return digest.error();
    // The record holds the digest in base64, so the binary's digest is encoded the same way before
    // the comparison.
    if (record.FileHash != Base64Digest(*digest)) {
      return base::Error::New("file hash in signature record does not match the binary");
    }
    logger->Debug("Signature verification successful", "provider", metadata.Name, "key", keyID);
    return {};
  };
  return base::Error::Wrap(check(), "signature verification failed");
}

base::Error ProviderSecurityVerifier::verifySBOM(const std::string& path, const ProviderMetadata& metadata,
                                                 SecurityVerificationResult& result) const {
  const std::string sbomPath = SBOMPath(path);
  if (Missing(sbomPath)) return base::Error::Format("SBOM file not found: {}", sbomPath);
  auto content = base::ReadFile(sbomPath);
  if (!content.ok()) return base::Error::Wrap(content.error(), "failed to read SBOM");
  // Only existence and non-emptiness are checked; the content is not parsed, and its byte count
  // becomes sbom_size.
  if (content->empty()) return base::Error::New("SBOM file is empty");
  const std::string size = std::to_string(content->size());
  result.VerificationData["sbom_size"] = size;
  logger->Debug("SBOM verification successful", "provider", metadata.Name, "size", size);
  return {};
}

base::Error ProviderSecurityVerifier::verifyTrustedPublisher(const ProviderMetadata& metadata,
                                                             SecurityVerificationResult& result) const {
  // The publisher is the Repository text before the first slash: "org/repo" gives "org". With no
  // slash, the whole text is used.
  const std::string publisher = metadata.Repository.substr(0, metadata.Repository.find('/'));
  if (publisher != trustedPublisher) {
    return base::Error::Format("provider from untrusted publisher: {} (expected: {})", publisher, trustedPublisher);
  }
  result.VerificationData["publisher"] = publisher;
  return {};
}

base::Error ProviderSecurityVerifier::performBasicThreatDetection(const std::string& path,
                                                                  SecurityVerificationResult& result) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::Error::Wrap(SystemError("open", path, errno), "failed to open binary for threat detection");
  }
  char buf[kThreatScanBytes];
  ssize_t n;
  // A single read, retried only when interrupted; only the bytes it returned are scanned.
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  // errno is saved before close, which may overwrite it.
  const int readErr = errno;
  ::close(fd);
  if (n < 0) return base::Error::Wrap(SystemError("read", path, readErr), "failed to read binary header");
  const std::string_view head(buf, static_cast<std::size_t>(n));

  static constexpr std::array<std::string_view, 6> kPatterns = {"<script>", "eval(", "exec(",
                                                                "system(", "cmd.exe", "/bin/sh -c"};
  // The first pattern found in the scanned head ends the check, and the message names that
  // pattern.
  for (auto pattern : kPatterns) {
    if (head.find(pattern) != std::string_view::npos) {
      return base::Error::Format("suspicious pattern detected in binary: {}", pattern);
    }
  }
  // A head shorter than 4 bytes skips the header test; a file that short is already flagged by the
  // size check.
  if (head.size() >= 4 && !HasExecutableHeader(head)) {
    return base::Error::New("binary does not have a valid executable header");
  }
  result.VerificationData["threat_scan"] = "passed";
  return {};
}

// Logs a warning, then appends, so issues are stored in the order the checks found them.
void ProviderSecurityVerifier::addSecurityIssue(SecurityVerificationResult& result, SecurityIssue issue) const {
  logger->Warn("Security issue detected", "severity", issue.Severity, "category", issue.Category, "description",
               issue.Description);
  result.SecurityIssues.push_back(std::move(issue));
}

}  // namespace quodra::providers
