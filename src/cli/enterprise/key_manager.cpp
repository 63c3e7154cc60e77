/*
 * Creates and uses the Ed25519 key that authorizes commands. GenerateKeyPair writes the base64
 * private key to a new mode-0600 file, and saves a key state holding the public key's fingerprint,
 * a permission level and an audit trail. Later runs read the private key from QUODRA_PRIVATE_KEY
 * and accept it only when its public half hashes to the stored fingerprint. RequireAuth then
 * checks the stored level, and signs and verifies an "operation|seconds|nonce" text as a proof
 * that the key works. Reads and writes of the state that run through LoadPrivateKey and
 * RequireAuth hold an exclusive flock on a ".lock" file next to the state file.
 * loadPrivateKeyLocked must only be called while that lock is held, and SignOperation fails until
 * a key is loaded.
 */
#include "cli/enterprise/key_manager.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <ostream>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "base/base64.h"
#include "base/duration.h"
#include "base/file.h"
#include "base/path.h"
#include "cli/enterprise/key_crypto.h"

namespace quodra::cli::enterprise {

namespace {

// The name comes from a string literal, so data() is null-terminated and safe to pass to getenv.
constexpr std::string_view kPrivateKeyVariable = "QUODRA_PRIVATE_KEY";
// 16 random bytes become a 32-character hex nonce.
constexpr std::size_t kNonceBytes = 16;

// Produces messages such as "open <path>: <strerror text>".
base::Error SystemError(std::string_view step, const std::string& path, int err) {
  return base::Error::Format("{} {}: {}", step, path, std::strerror(err));
}

// The private key of QUODRA_PRIVATE_KEY: 64 bytes, seed then public key.
base::Result<std::string> PrivateKeyFromEnvironment() {
  const char* text = ::getenv(kPrivateKeyVariable.data());
  if (text == nullptr || *text == '\0') {
    return base::Error::New(
        "QUODRA_PRIVATE_KEY environment variable not set - required for secure operations");
  }
  // Error::Wrap adds the format hint on top of the decoder's own error.
  auto key = base::Base64Decode(text);
  if (!key.ok()) {
    return base::Error::Wrap(key.error(), "invalid QUODRA_PRIVATE_KEY format (must be base64)");
  }
  if (key->size() != kEd25519PrivateKeySize) {
    // The size is saved first because Wipe also clears the string.
    const std::size_t size = key->size();
    Wipe(*key);
    return base::Error::Format("invalid private key size: expected {} bytes, got {}",
                               kEd25519PrivateKeySize, size);
  }
  return key;
}

// The fingerprint of a 64-byte private key's public half. The seed is not
// compared with it: a swapped seed shows when its signature fails.
std::string FingerprintOfPrivateKey(std::string_view key) {
  // The public half is bytes 32 to 63, so the fingerprint is the 64 hex digits of their SHA-256.
  return Sha256Hex(key.substr(kEd25519SeedSize));
}

base::Error MatchFingerprint(const std::string& fingerprint, const KeyState& state) {
  if (fingerprint != state.PublicKeyFingerprint) {
    return base::Error::New(
        "private key does not match stored public key fingerprint - potential security breach");
  }
  return {};
}

// Creates `path` exclusively with mode 0600 and writes `data` to it; an
// existing file (or link) at that path is an error. Nothing is left behind
// on failure.
base::Error WriteNewPrivateFile(const std::string& path, std::string_view data) {
  QUODRA_RETURN_IF_ERROR(base::CheckPathText(path));
  // O_EXCL makes creation fail if anything already exists at the path. O_NOFOLLOW refuses a
  // symbolic link as the final component.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return SystemError("open", path, errno);
  base::Error err;
  // Sets the mode to exactly 0600, independent of the umask applied at open.
  if (::fchmod(fd, 0600) != 0) err = SystemError("chmod", path, errno);
  // Loops because write may write only part of the buffer, and retries when a signal interrupts
  // it.
  for (std::size_t done = 0; !err && done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = SystemError("write", path, errno);
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  // Syncs the file so the key reaches the disk before the file is reported as written.
  if (!err && ::fsync(fd) != 0) err = SystemError("fsync", path, errno);
  // The descriptor is always closed. A close error is reported only when no earlier step has
  // failed.
  if (::close(fd) != 0 && !err) err = SystemError("close", path, errno);
  // On any failure the partly written file is removed.
  if (err) ::unlink(path.c_str());
  return err;
}

// A path as one shell word: unchanged when it holds only characters that
// need no quoting, else in single quotes.
std::string ShellWord(const std::string& path) {
  // For example, /home/u/key stays unchanged, and the empty path becomes ''. For a'b, each quote
  // closes the single-quoted word, adds an escaped quote and reopens, giving 'a'\''b'.
  const bool plain = !path.empty() && path.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_./-+,:@%") == std::string::npos;
  if (plain) return path;
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string StateDirectory(const std::string& stateFile) {
  std::string dir = std::filesystem::path(stateFile).parent_path().string();
  // A bare file name such as "keys.json" has no parent path, so the current directory "." is used.
  return dir.empty() ? "." : dir;
}

void PrintKeyBlock(std::ostream& out, const GeneratedKeys& keys, std::string_view privateKey,
                   bool showPrivateKey) {
  fmt::print(out, "\n");
  fmt::print(out, "🔐 Quodra Authentication Keys Generated Successfully!\n");
  fmt::print(out, "\n");
  fmt::print(out, "Public Key Fingerprint: {}\n", keys.state.PublicKeyFingerprint);
  // The shareable public key is the base64 of bytes 32 to 63 of the private key.
  fmt::print(out, "Public Key (for sharing): {}\n",
             base::Base64Encode(privateKey.substr(kEd25519SeedSize)));
  fmt::print(out, "\n");
  fmt::print(out, "⚠️  SECURITY CRITICAL: Set your private key as an environment variable:\n");
  fmt::print(out, "\n");
  fmt::print(out, "Private key file (mode 0600): {}\n", keys.keyFile);
  // Only with showPrivateKey is the secret printed. Otherwise the export line reads the key from
  // the file through a quoted path.
  if (showPrivateKey) {
    fmt::print(out, "export QUODRA_PRIVATE_KEY=\"{}\"\n", base::Base64Encode(privateKey));
  } else {
    fmt::print(out, "export QUODRA_PRIVATE_KEY=\"$(cat {})\"\n", ShellWord(keys.keyFile));
  }
  fmt::print(out, "\n");
  fmt::print(out, "🛡️  Security Notes:\n");
  fmt::print(out, "  • Store private key in secure environment variable only\n");
  fmt::print(out, "  • Never commit private key to version control\n");
  fmt::print(out, "  • Public key fingerprint is stored in state file\n");
  fmt::print(out, "  • Key required for: encryption ops, key management, emergency commands\n");
  fmt::print(out, "\n");
}

// now - then, saturated at the ends of the nanosecond range.
std::chrono::nanoseconds Since(const base::Time& now, const base::Time& then) {
  // INT64_MAX / 1e9 is 9223372036. One less leaves room to add the nanosecond difference. For
  // example, a gap of 9223372036 seconds saturates to max instead of overflowing.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  const std::int64_t seconds = now.unixSeconds - then.unixSeconds;
  if (seconds > kMaxSeconds) return std::chrono::nanoseconds::max();
  if (seconds < -kMaxSeconds) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(seconds * 1'000'000'000 + (now.nanos - then.nanos));
}

}  // namespace

std::string OperationText(std::string_view operation, std::int64_t unixSeconds,
                          std::string_view nonce) {
  // For example, operation "op", 100 seconds and nonce "ab12" give "op|100|ab12". The signer and
  // the verifier must build exactly this text.
  return fmt::format("{}|{}|{}", operation, unixSeconds, nonce);
}

// ---- KeyStateLock ----

KeyStateLock::~KeyStateLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

// The source is left at -1 so that only one object ever closes the descriptor.
KeyStateLock::KeyStateLock(KeyStateLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

KeyStateLock& KeyStateLock::operator=(KeyStateLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

base::Result<KeyStateLock> KeyStateLock::Acquire(const std::string& stateFile) {
  const std::string path = stateFile + ".lock";
  KeyStateLock lock;
  // The lock file is separate from the state file, so replacing the state file atomically does not
  // drop the lock.
  lock.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock.fd_ < 0) {
    // The returned lock holds no descriptor, so its destructor does nothing. The key-state read
    // that follows reports the missing file.
    if (errno == ENOENT) return KeyStateLock();  // no directory, so no key state yet
    return base::Error::Wrap(SystemError("open", path, errno), "failed to lock key state file");
  }
  // flock blocks until the lock is free, and is retried when a signal interrupts it.
  while (::flock(lock.fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      return base::Error::Wrap(SystemError("flock", path, errno), "failed to lock key state file");
    }
  }
  return lock;
}

// ---- KeyManager ----

KeyManager::KeyManager(log::RunLogger* logger, std::string stateFile, const base::Clock& clock)
    : logger_(logger), stateFile_(std::move(stateFile)), clock_(clock) {}

// Wiping privateKey_ keeps a loaded key from lingering in freed memory.
KeyManager::~KeyManager() { Wipe(privateKey_); }

base::Result<GeneratedKeys> KeyManager::GenerateKeyPair(std::ostream& out,
                                                        const KeyGenerationOptions& options) {
  if (logger_) logger_->Info("Generating new Ed25519 key pair for Quodra authentication");
  auto seed = RandomBytes(kEd25519SeedSize);
  if (!seed.ok()) return base::Error::Wrap(seed.error(), "failed to generate Ed25519 key pair");
  auto privateKey = Ed25519PrivateKeyFromSeed(*seed);
  // The seed is no longer needed once the 64-byte key exists.
  Wipe(*seed);
  if (!privateKey.ok()) {
    return base::Error::Wrap(privateKey.error(), "failed to generate Ed25519 key pair");
  }
  // From here on, every return path wipes the decoded private key.
  struct WipeOnExit {
    std::string& key;
    ~WipeOnExit() { Wipe(key); }
  } wipeKey{*privateKey};

  GeneratedKeys keys;
  const base::Time now = clock_.NowUTC();
  keys.state.PublicKeyFingerprint = FingerprintOfPrivateKey(*privateKey);
  keys.state.KeyGeneratedAt = now;
  keys.state.LastUsed = now;
  // A new key starts at the emergency level, and its first audit event records the generation.
  keys.state.PermissionLevel = std::string(AuthLevelName(AuthLevel::kEmergency));
  keys.state.AuditTrail.push_back(
      {now, "key_generation", std::string(AuthLevelName(AuthLevel::kEmergency)), true, "", "", ""});

  keys.keyFile = options.keyFile;
  if (keys.keyFile.empty()) {
    const std::string dir = StateDirectory(stateFile_);
    if (auto err = base::MakeDirs(dir, 0700)) {
      return base::Error::Wrap(base::Error::Wrap(err, "failed to create state directory"),
                               "failed to write key file");
    }
    // The default name has 16 fingerprint hex digits, for example
    // dir/quodra-private-key-0123456789abcdef. A second key from the same pair would collide under
    // O_EXCL.
    keys.keyFile = base::JoinPath(
        dir, "quodra-private-key-" + keys.state.PublicKeyFingerprint.substr(0, 16));
  }
  std::error_code ec;
  // When absolute() fails, the path is kept as given.
  const auto absolute = std::filesystem::absolute(keys.keyFile, ec);
  if (!ec) keys.keyFile = absolute.lexically_normal().string();

  std::string keyText = base::Base64Encode(*privateKey) + "\n";
  base::Error err = WriteNewPrivateFile(keys.keyFile, keyText);
  Wipe(keyText);
  if (err) return base::Error::Wrap(err, "failed to write key file");
  // If the state cannot be saved, the key file is removed so no key is left without a matching
  // state.
  if (auto saveErr = saveKeyState(keys.state)) {
    ::unlink(keys.keyFile.c_str());
    return base::Error::Wrap(saveErr, "failed to save key state");
  }
  // The key block is printed only after both files are written.
  PrintKeyBlock(out, keys, *privateKey, options.showPrivateKey);
  return keys;
}

// Checks the environment key against a given state without keeping the key and without reading,
// locking or writing the state file.
base::Error KeyManager::CheckEnvironmentKey(const KeyState& state) const {
  auto key = PrivateKeyFromEnvironment();
  if (!key.ok()) return key.error();
  const std::string fingerprint = FingerprintOfPrivateKey(*key);
  Wipe(*key);
  return MatchFingerprint(fingerprint, state);
}

// The lock is held only for the duration of this call.
base::Error KeyManager::LoadPrivateKey() {
  auto lock = KeyStateLock::Acquire(stateFile_);
  if (!lock.ok()) return lock.error();
  return loadPrivateKeyLocked();
}

// Caller must hold KeyStateLock. The key is stored in the manager only after the fingerprint check
// passes, and every rejected key is wiped.
base::Error KeyManager::loadPrivateKeyLocked() {
  auto key = PrivateKeyFromEnvironment();
  if (!key.ok()) return key.error();
  const std::string fingerprint = FingerprintOfPrivateKey(*key);
  auto state = loadKeyState();
  if (!state.ok()) {
    Wipe(*key);
    return base::Error::Wrap(state.error(), "failed to load key state");
  }
  if (auto err = MatchFingerprint(fingerprint, *state)) {
    Wipe(*key);
    return err;
  }
  // Any previously loaded key is wiped before it is replaced.
  Wipe(privateKey_);
  privateKey_ = std::move(*key);
  publicKeyHash_ = fingerprint;
  authenticated_ = true;

  const base::Time now = clock_.NowUTC();
  state->LastUsed = now;
  state->AuditTrail.push_back(
      {now, "authentication_success", state->PermissionLevel, true, "", "", ""});
  // Failing to record last-use only logs a warning, and authentication still succeeds.
  if (auto err = saveKeyState(*state)) {
    if (logger_) logger_->Warn("Failed to update key state", {{"error", err}});
  }
  if (logger_) {
    logger_->Info("Successfully authenticated with Ed25519 key",
                  {{"fingerprint", fingerprint.substr(0, 16) + "..."},
                   {"permission_level", state->PermissionLevel}});
  }
  return {};
}

base::Error KeyManager::RequireAuth(std::string_view operation, AuthLevel required) {
  // kNone skips the lock, the environment key and the audit trail entirely.
  if (required == AuthLevel::kNone) return {};
  auto lock = KeyStateLock::Acquire(stateFile_);
  if (!lock.ok()) return lock.error();

  // The key is loaded only once per manager. Later calls reuse privateKey_.
  if (!authenticated_) {
    if (auto err = loadPrivateKeyLocked()) {
      // A failed load is audited with level none, because no permission check has happened yet.
      recordFailure("authentication_failure", AuthLevelName(AuthLevel::kNone), err);
      return base::Error::Wrapf(err, "authentication required for '{}'", operation);
    }
  }
  // The state is read again after the load, so the events appended below follow the load's own
  // success entry.
  auto state = loadKeyState();
  if (!state.ok()) return base::Error::Wrap(state.error(), "failed to verify permissions");

  const std::string_view level = AuthLevelName(required);
  // Every rejection below is written to the audit trail with the error message as its reason.
  auto fail = [&](base::Error err) {
    logAuthEvent(*state, operation, level, false, err.message());
    return err;
  };
  // The comparison relies on the order of the AuthLevel values.
  if (ParseAuthLevel(state->PermissionLevel) < required) {
    return fail(base::Error::Format("insufficient permissions for '{}': requires {}, have {}",
                                    operation, level, state->PermissionLevel));
  }
  // Signing with the loaded seed and verifying against its public half shows that the seed and the
  // fingerprinted public key belong together.
  auto signature = SignOperation(operation);
  if (!signature.ok()) return fail(base::Error::Wrap(signature.error(), "failed to sign operation"));
  if (!VerifySignature(*signature)) {
    return fail(base::Error::New("operation signature verification failed"));
  }
  logAuthEvent(*state, operation, level, true, "");
  return {};
}

void KeyManager::recordFailure(std::string_view operation, std::string_view level,
                               const base::Error& failure) const {
  auto state = loadKeyState();
  if (state.ok()) logAuthEvent(*state, operation, level, false, failure.message());
}

// Only whole seconds of the timestamp enter the signed text, so verification must rebuild it from
// unixSeconds.
base::Result<AuthOperationSignature> KeyManager::SignOperation(std::string_view operation) {
  if (!authenticated_) return base::Error::New("not authenticated");
  AuthOperationSignature sig;
  sig.Operation = std::string(operation);
  sig.Timestamp = clock_.NowUTC();
  auto nonce = generateNonce();
  if (!nonce.ok()) return nonce.error();
  sig.Nonce = std::move(*nonce);
  auto signature = Ed25519Sign(
      privateKey_, OperationText(sig.Operation, sig.Timestamp.unixSeconds, sig.Nonce));
  if (!signature.ok()) return signature.error();
  sig.Signature = base::Base64Encode(*signature);
  // The public key sent with the signature is bytes 32 to 63 of the loaded private key.
  sig.PublicKey = base::Base64Encode(std::string_view(privateKey_).substr(kEd25519SeedSize));
  return sig;
}

bool KeyManager::VerifySignature(const AuthOperationSignature& sig) {
  // Since saturates instead of overflowing, so even a very old timestamp reads as too old.
  const auto age = Since(clock_.NowUTC(), sig.Timestamp);
  if (age > std::chrono::seconds(kSignatureMaxAgeSeconds)) {
    if (logger_) {
      logger_->Warn("Operation signature expired",
                    {{"operation", sig.Operation}, {"age", base::FormatDuration(age)}});
    }
    return false;
  }
  auto publicKey = base::Base64Decode(sig.PublicKey);
  auto signature = base::Base64Decode(sig.Signature);
  if (!publicKey.ok() || !signature.ok()) return false;
  // The public key carried in the signature must hash to the fingerprint stored when the key was
  // loaded.
  if (Sha256Hex(*publicKey) != publicKeyHash_) {
    if (logger_) logger_->Warn("Public key fingerprint mismatch in signature verification");
    return false;
  }
  return Ed25519Verify(*publicKey,
                       OperationText(sig.Operation, sig.Timestamp.unixSeconds, sig.Nonce),
                       *signature);
}

base::Result<KeyState> KeyManager::loadKeyState() const {
  struct stat st;
  // Only a missing file gets the hint to run keys init. Other stat failures fall through to
  // ReadFile, which reports them.
  if (::stat(stateFile_.c_str(), &st) != 0 && errno == ENOENT) {
    return base::Error::New("key state file not found - run 'quodra keys init' to generate keys");
  }
  auto text = base::ReadFile(stateFile_);
  if (!text.ok()) return base::Error::Wrap(text.error(), "failed to read key state file");
  auto state = DecodeKeyState(*text);
  if (!state.ok()) return base::Error::Wrap(state.error(), "failed to parse key state");
  return state;
}

base::Error KeyManager::saveKeyState(const KeyState& state) const {
  if (auto err = base::MakeDirs(StateDirectory(stateFile_), 0700)) {
    return base::Error::Wrap(err, "failed to create state directory");
  }
  // The state is written atomically with mode 0600.
  if (auto err = base::WriteFileAtomic(stateFile_, EncodeKeyState(state), 0600)) {
    return base::Error::Wrap(err, "failed to write key state file");
  }
  return {};
}

base::Result<std::string> KeyManager::generateNonce() const {
  auto bytes = RandomBytes(kNonceBytes);
  if (!bytes.ok()) return base::Error::Wrap(bytes.error(), "failed to generate nonce");
  return HexEncode(*bytes);
}

void KeyManager::logAuthEvent(KeyState& state, std::string_view operation,
                              std::string_view level, bool success,
                              std::string_view reason) const {
  // The event's three empty strings fill the same middle fields that every other audit entry in
  // this file leaves empty.
  state.AuditTrail.push_back({clock_.NowUTC(), std::string(operation), std::string(level), success,
                              "", "", std::string(reason)});
  if (state.AuditTrail.size() > kMaxAuditEvents) {
    // Erases the oldest events so that only the newest kMaxAuditEvents remain. With one event over
    // the cap, only the first is dropped.
    state.AuditTrail.erase(state.AuditTrail.begin(),
                           state.AuditTrail.end() - static_cast<std::ptrdiff_t>(kMaxAuditEvents));
  }
  (void)saveKeyState(state);  // a lost event must not fail the command it records
}

}  // namespace quodra::cli::enterprise
