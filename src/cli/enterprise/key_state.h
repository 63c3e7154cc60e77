// The command-authentication key state: permission levels, the key state
// file with its audit trail, and where that file lives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace quodra::cli::enterprise {

// Permission levels, ordered: a higher level satisfies every lower
// requirement.
enum class AuthLevel : int {
  kNone = 0,
  kRead = 1,
  kWrite = 2,
  kEmergency = 3,
};

// "none", "read", "write" or "emergency"; any other value is "none".
std::string_view AuthLevelName(AuthLevel level);

// The level a stored permission text grants: "read", "write" and
// "emergency" compared exactly (case-sensitive); every other text, also
// "Emergency" and "", grants none.
AuthLevel ParseAuthLevel(std::string_view text);

// One entry of the audit trail.
struct KeyAuditEvent {
  base::Time Timestamp;
  // "key_generation", "authentication_success", "authentication_failure"
  // or the name of a guarded operation.
  std::string Operation;
  std::string AuthLevel;  // a level name
  bool Success = false;
  std::string IPAddress;    // never filled; left out of the JSON when empty
  std::string UserAgent;    // never filled; left out of the JSON when empty
  std::string ErrorReason;  // the failure's message for failed events; left out when empty
};

// The key state file's document.
struct KeyState {
  std::string PublicKeyFingerprint;
  base::Time KeyGeneratedAt;
  base::Time LastUsed;
  std::string PermissionLevel;
  std::vector<KeyAuditEvent> AuditTrail;  // oldest first
};

// The most events the audit trail keeps; recording an event drops the
// oldest ones beyond it.
inline constexpr std::size_t kMaxAuditEvents = 100;

// The file's text: two-space indentation, no final line break, times in
// RFC 3339 with their fraction of a second.
std::string EncodeKeyState(const KeyState& state);
// The document of `text`; unknown keys are ignored and missing keys keep
// their zero values. Fails with the JSON reader's message.
base::Result<KeyState> DecodeKeyState(std::string_view text);

// The key state file's name inside the key-state directory.
inline constexpr std::string_view kKeyStateFileName = "quodra-keys.json";

// The key-state directory: QUODRA_STATE_DIR when set and not empty, else
// ".quodra" in the home directory ($HOME), else ".quodra" relative to the
// working directory. Touches no file.
std::string GetDefaultStateDir();

// GetDefaultStateDir() joined with kKeyStateFileName.
std::string DefaultKeyStateFile();

}  // namespace quodra::cli::enterprise
