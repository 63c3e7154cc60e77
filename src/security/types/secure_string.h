// SecureString: a sensitive text (a password, an access key) kept in a
// locked memory region of the process-wide secure allocator.
//
// The stored form of a value of n bytes is n (4 bytes, little-endian), a
// 32-byte random pad drawn anew on every write, and the value masked by the
// pad (byte i XOR pad[i mod 32]). Reads are counted against the string's
// AccessPolicy (and the region's own limit of 1000); an audited read writes
// one whole line to standard output:
//   AUDIT: SecureString accessed - Purpose: secure_string, Classification: secret, Count: 1
// The value never appears in the text, debug or JSON form, and a string can
// never be read back from JSON.
//
// Expiry: a string whose policy has a positive ExpirationTime expires that
// long after creation. One shared timer thread serves every string; it
// sleeps interruptibly, never keeps the process from ending, and never acts
// on a string that was destroyed. Destroying a string frees its region
// (wipe, unlock, unmap).
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace quodra::security::types {

// The sensitivity of a value: "confidential" (the default policy) or
// "secret" (the state backends' credentials).
using SecurityClassification = std::string;
inline constexpr char kClassificationConfidential[] = "confidential";
inline constexpr char kClassificationSecret[] = "secret";

struct AccessPolicy {
  // Successful reads allowed; 0 or less: no limit of the string's own.
  std::int64_t MaxAccessCount = 1000;
  // Time after creation at which the string expires; 0 or less: never.
  std::chrono::nanoseconds ExpirationTime = std::chrono::hours(24);
  bool RequireAudit = true;        // every successful read writes the audit line
  bool AllowSerialization = false;  // the JSON form may show the metadata
  SecurityClassification Classification = kClassificationConfidential;
};

// A new policy with the defaults above.
std::shared_ptr<AccessPolicy> DefaultAccessPolicy();

struct SensitiveDataMetadata {
  std::string Purpose = "secure_string";
  SecurityClassification Classification;
  base::Time CreatedAt;
  base::Time LastAccessed;  // last successful read or update
  std::int64_t AccessCount = 0;
  std::string Source;
  std::string DataType = "string";
};

class SecureString {
 public:
  struct Impl;

  // A string holding `value` under `policy` (a new default policy when
  // null). The policy object is shared, not copied: the string and its
  // clones read the caller's object. Errors: "failed to allocate secure
  // memory for SecureString: ...", "failed to write encrypted data to memory
  // region: ...".
  static base::Result<std::unique_ptr<SecureString>> New(
      std::string_view value, std::shared_ptr<AccessPolicy> policy = nullptr);
  ~SecureString();
  SecureString(const SecureString&) = delete;
  SecureString& operator=(const SecureString&) = delete;

  // The value; one access. Errors: "secure string has expired", "secure
  // string access limit exceeded" (the string then expires), "failed to
  // access secure memory region: ...", "failed to decrypt string data: ...".
  base::Result<std::string> Get();
  // Replaces the value in the same region with a new pad; not an access.
  // Errors: "cannot update expired secure string", "failed to write new
  // encrypted data: ..." (the old value stays).
  base::Error Set(std::string_view value);

  bool IsExpired() const;
  void Expire();
  SensitiveDataMetadata GetMetadata() const;
  // 0 when expired, else the length given at creation (Set keeps it).
  std::int64_t Len() const;
  bool IsEmpty() const { return Len() <= 0; }
  // A new string with the same value and policy object; reads the value
  // once. Error: "failed to get plaintext for cloning: ...".
  base::Result<std::unique_ptr<SecureString>> Clone();

  // "[REDACTED]" as a JSON string, or, when the policy allows serialisation,
  // {"classification":...,"created_at":...,"is_expired":...,"type":"secure_string"}.
  std::string MarshalJSON() const;
  // Always fails: a secure string is never read from JSON.
  static base::Error UnmarshalJSON(std::string_view json);
  // "[SecureString:secure_string:classification=secret:expired=false]"; also
  // the debug form.
  std::string String() const;

  // The bytes written to the region for `value` (stored form above); for
  // inspection by tests.
  static std::vector<std::uint8_t> EncryptStringData(std::string_view value);
  static base::Result<std::string> DecryptStringData(const std::vector<std::uint8_t>& data);

 private:
  explicit SecureString(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
  std::uint64_t timerToken_ = 0;
};

base::Result<std::unique_ptr<SecureString>> NewSecureString(
    std::string_view value, std::shared_ptr<AccessPolicy> policy = nullptr);

}  // namespace quodra::security::types
