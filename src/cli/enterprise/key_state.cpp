/*
 * Maps permission levels to and from their stored names, turns a KeyState into and out of the key
 * state file's JSON text through the field tables of key_state_json.h, and picks that file's
 * location from QUODRA_STATE_DIR, then HOME, then the working directory.
 */
#include "cli/enterprise/key_state.h"

#include <stdlib.h>

#include "base/json.h"
#include "base/path.h"
#include "cli/enterprise/key_state_json.h"

namespace quodra::cli::enterprise {

std::string_view AuthLevelName(AuthLevel level) {
  switch (level) {
    case AuthLevel::kRead:
      return "read";
    case AuthLevel::kWrite:
      return "write";
    case AuthLevel::kEmergency:
      return "emergency";
    // kNone and any value outside the enum both land here, so a cast integer like 7 prints as
    // "none" and never as an unknown name.
    default:
      return "none";
  }
}

AuthLevel ParseAuthLevel(std::string_view text) {
  if (text == "read") return AuthLevel::kRead;
  if (text == "write") return AuthLevel::kWrite;
  if (text == "emergency") return AuthLevel::kEmergency;
  // Matching is exact, so "Write" or " read" grants no level, and a missing or corrupt
  // permission_level cannot satisfy any requirement above none.
  return AuthLevel::kNone;
}

std::string EncodeKeyState(const KeyState& state) {
  return base::WriteJSON(base::EncodeJSON(state), 2);
}

base::Result<KeyState> DecodeKeyState(std::string_view text) {
  return base::DecodeText<KeyState>(text);
}

std::string GetDefaultStateDir() {
  const char* dir = ::getenv("QUODRA_STATE_DIR");
  // An empty QUODRA_STATE_DIR counts as unset and falls through to HOME, and an empty HOME falls
  // through to the relative ".quodra".
  if (dir != nullptr && *dir != '\0') return dir;
  const char* home = ::getenv("HOME");
  if (home != nullptr && *home != '\0') return base::JoinPath(home, ".quodra");
  return ".quodra";
}

std::string DefaultKeyStateFile() {
  return base::JoinPath(GetDefaultStateDir(), kKeyStateFileName);
}

}  // namespace quodra::cli::enterprise
