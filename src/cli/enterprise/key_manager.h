// The key manager of command authentication: generates the Ed25519 key pair
// and its key state file, loads the private key from QUODRA_PRIVATE_KEY,
// checks a guarded operation's permission level, signs and verifies the
// operation, and records audit events in the key state file.
//
// The private key lives only in the environment (and, during one run, in the
// manager's memory, wiped when the manager goes); the key state file keeps
// the public key's fingerprint, the granted level, two times and the audit
// trail. Every read-modify-write of the key state file is done under an
// exclusive lock on "quodra-keys.json.lock" beside it, and every write
// replaces the file atomically with mode 0600, so that guarded commands run
// at once neither lose events nor read a half-written file.
//
// A manager belongs to one command run and one thread.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "base/time.h"
#include "cli/enterprise/key_state.h"
#include "log/run_log.h"

namespace quodra::cli::enterprise {

// The record of one signed operation, held in memory only.
struct AuthOperationSignature {
  std::string Operation;
  base::Time Timestamp;  // UTC
  std::string Nonce;      // 32 lower-case hexadecimal digits
  std::string Signature;  // standard base64 of the 64-byte signature
  std::string PublicKey;  // standard base64 of the 32-byte public key
};

// The message that is signed: "OPERATION|UNIX_SECONDS|NONCE".
std::string OperationText(std::string_view operation, std::int64_t unixSeconds,
                          std::string_view nonce);

// A signature older than this is refused; one exactly this old still counts.
inline constexpr std::int64_t kSignatureMaxAgeSeconds = 300;

// The exclusive lock on a key state file, released when destroyed. It holds
// no lock when the file's directory does not exist (then there is no key
// state to protect).
class KeyStateLock {
 public:
  KeyStateLock() = default;
  ~KeyStateLock();
  KeyStateLock(KeyStateLock&& other) noexcept;
  KeyStateLock& operator=(KeyStateLock&& other) noexcept;
  KeyStateLock(const KeyStateLock&) = delete;
  KeyStateLock& operator=(const KeyStateLock&) = delete;

  // Waits for the lock on STATE_FILE.lock. Error:
  // "failed to lock key state file: open PATH: REASON" (or "flock ...").
  static base::Result<KeyStateLock> Acquire(const std::string& stateFile);

 private:
  int fd_ = -1;
};

// What key generation writes besides the key state file.
struct KeyGenerationOptions {
  // Where the new private key is written (created exclusively, mode 0600);
  // empty: "quodra-private-key-" and the fingerprint's first 16 characters
  // in the key state file's directory.
  std::string keyFile;
  // Also print the private key itself as a shell export line.
  bool showPrivateKey = false;
};

// The outcome of key generation.
struct GeneratedKeys {
  KeyState state;
  std::string keyFile;  // the path the private key was written to
};

class KeyManager {
 public:
  // `logger` may be null; `clock` must outlive the manager. Reads no file.
  KeyManager(log::RunLogger* logger, std::string stateFile,
             const base::Clock& clock = base::SystemClock());
  ~KeyManager();
  KeyManager(const KeyManager&) = delete;
  KeyManager& operator=(const KeyManager&) = delete;

  const std::string& StateFile() const { return stateFile_; }
  bool Authenticated() const { return authenticated_; }

  // Generates a key pair from the strong random source, writes its private
  // key to the key file (see KeyGenerationOptions; an existing file is an
  // error), replaces the key state file with a new state (level
  // "emergency", one "key_generation" event) and prints the key block to
  // `out`. A failed save removes the key file again; nothing of the key is
  // printed on failure. The caller holds the key state lock. Errors:
  // "failed to generate Ed25519 key pair: %w", "failed to write key file:
  // %w", "failed to save key state: %w".
  base::Result<GeneratedKeys> GenerateKeyPair(std::ostream& out,
                                              const KeyGenerationOptions& options = {});

  // Loads QUODRA_PRIVATE_KEY, matches it against the stored fingerprint,
  // keeps it, sets last_used and appends an "authentication_success" event.
  // Takes the key state lock. Errors as in CheckEnvironmentKey, a failed
  // lock, or the check's own; a failed save is only logged.
  base::Error LoadPrivateKey();

  // Whether QUODRA_PRIVATE_KEY holds the key of `state`, checked as key
  // loading checks it, without changing anything. Errors:
  // "QUODRA_PRIVATE_KEY environment variable not set - required for secure
  // operations", "invalid QUODRA_PRIVATE_KEY format (must be base64): %w",
  // "invalid private key size: expected 64 bytes, got %d", "private key does
  // not match stored public key fingerprint - potential security breach".
  base::Error CheckEnvironmentKey(const KeyState& state) const;

  // The authentication check of a guarded operation: loads the key unless
  // already loaded, compares the stored level with `required`, signs and
  // verifies the operation and records it. Level none succeeds at once and
  // touches nothing. A failure after the key state could be read is recorded
  // as a failed event (key-load failures as "authentication_failure" at
  // level "none"). The whole check holds the key state lock.
  base::Error RequireAuth(std::string_view operation, AuthLevel required);

  // Signs OperationText(operation, now, fresh nonce) with the loaded key.
  // Error: "not authenticated".
  base::Result<AuthOperationSignature> SignOperation(std::string_view operation);

  // Whether `sig` is at most 5 minutes old, carries the loaded key's public
  // key and holds a valid signature of its operation text.
  bool VerifySignature(const AuthOperationSignature& sig);

  // Reads the key state file. Errors: "key state file not found - run
  // 'quodra keys init' to generate keys", "failed to read key state file:
  // %w", "failed to parse key state: %w".
  base::Result<KeyState> loadKeyState() const;

  // Writes the key state file atomically with mode 0600, creating its
  // directory with mode 0700. Errors: "failed to create state directory:
  // %w", "failed to write key state file: %w".
  base::Error saveKeyState(const KeyState& state) const;

  // 16 random bytes as 32 lower-case hexadecimal digits.
  base::Result<std::string> generateNonce() const;

  // Appends an event (now), keeps the newest kMaxAuditEvents and saves; a
  // failed save is ignored.
  void logAuthEvent(KeyState& state, std::string_view operation, std::string_view level,
                    bool success, std::string_view reason) const;

 private:
  // LoadPrivateKey without taking the lock.
  base::Error loadPrivateKeyLocked();
  // Records a failed check on the key state, when it can be read.
  void recordFailure(std::string_view operation, std::string_view level,
                     const base::Error& failure) const;

  log::RunLogger* logger_;
  std::string stateFile_;
  const base::Clock& clock_;
  std::string publicKeyHash_;
  std::string privateKey_;  // 64 bytes once loaded
  bool authenticated_ = false;
};

}  // namespace quodra::cli::enterprise
