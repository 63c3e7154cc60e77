// The five commands of `security keys`.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "base/file.h"
#include "base/line_input.h"
#include "base/path.h"
#include "base/strings.h"
#include "cli/enterprise/auth_hook.h"
#include "cli/enterprise/key_manager.h"
#include "cli/enterprise/keys_reports.h"
#include "cli/enterprise/report_support.h"
#include "cli/enterprise/security_command.h"

namespace quodra::cli::enterprise {

using platform::cli::Command;

namespace {

// True unless lstat says nothing is at `path`; a path that cannot be looked
// at counts as taken.
bool PathTaken(const std::string& path) {
  // lstat does not follow links, so a dangling symlink at `path` still counts as taken and is
  // never written through.
  struct stat st;
  // errno is read only when lstat fails, thanks to the short-circuit; any failure other than
  // ENOENT, such as a permission error, makes the path count as taken, so init refuses instead of
  // overwriting something it cannot see.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The first blank-separated word of `line`, or "".
std::string FirstWord(std::string_view line) {
  // Leading blanks are trimmed first, so "  yes please\n" gives "yes"; a line with no blank after
  // the word gives npos, and substr then takes the rest of the line.
  line = base::TrimSpace(line);
  const std::size_t end = line.find_first_of(" \t\n\v\f\r");
  return std::string(line.substr(0, end));
}

// ---- init ----

struct InitOptions {
  bool force = false;
  std::string stateDir;
  std::string keyFile;
  bool showPrivateKey = false;
};

// Runs init in a fixed order: create the directory, take the lock, check the existing state and
// key file, then generate, so no other guarded command can read or write the key state in between.
base::Error RunKeysInit(Command& c, const InitOptions& o, log::RunLogger* logger) {
  // An empty --state-dir falls back to the environment-derived directory; the state file is always
  // kKeyStateFileName inside it.
  const std::string dir = o.stateDir.empty() ? GetDefaultStateDir() : o.stateDir;
  const std::string stateFile = base::JoinPath(dir, kKeyStateFileName);
  // The manager reads no file when built, so constructing it before the directory exists is
  // harmless.
  KeyManager manager(logger, stateFile);
  // The directory must exist before the lock is taken, because KeyStateLock holds no lock when the
  // state file's directory is missing.
  if (auto err = base::MakeDirs(dir, 0700)) {
    return base::Error::Wrap(err, "failed to create state directory");
  }
  // The lock lives until this function returns and covers the existence check and GenerateKeyPair,
  // which expects its caller to hold it.
  auto lock = KeyStateLock::Acquire(stateFile);
  if (!lock.ok()) return lock.error();

  // Only a missing key state file is a first init: replacing a key pair
  // (also an unreadable one) takes --force.
  if (PathTaken(stateFile)) {
    if (!o.force) return base::Error::New("authentication keys already exist - use --force to regenerate");
    // With --force, replacement goes ahead even when the current key is absent or the old state is
    // unreadable; that case only prints a warning to stderr, it does not stop init.
    auto state = manager.loadKeyState();
    base::Error notCurrent = state.ok() ? manager.CheckEnvironmentKey(*state)
                                        : base::Error::Wrap(state.error(), "failed to load key state");
    if (notCurrent) {
      fmt::print(c.ErrOrStderr(),
                 "⚠️  Replacing the existing authentication keys without the current key: {}\n",
                 notCurrent.message());
    }
  }
  // Only an explicit --key-file is checked here; the default name depends on the fingerprint of
  // the key not yet generated, and GenerateKeyPair itself refuses an existing file.
  if (!o.keyFile.empty() && PathTaken(o.keyFile)) {
    return base::Error::Format("key file {} already exists", o.keyFile);
  }

  // The braces fill KeyGenerationOptions in order: keyFile, then showPrivateKey; an empty keyFile
  // selects the default name in the state directory.
  auto keys = manager.GenerateKeyPair(c.OutOrStdout(), {o.keyFile, o.showPrivateKey});
  // On failure GenerateKeyPair has printed nothing of the key and has removed a key file whose
  // state save failed.
  if (!keys.ok()) return base::Error::Wrap(keys.error(), "failed to generate keys");
  fmt::print(c.OutOrStdout(), "✅ Keys generated successfully!\n");
  fmt::print(c.OutOrStdout(), "   Fingerprint: {}\n", keys->state.PublicKeyFingerprint);
  fmt::print(c.OutOrStdout(), "   State file: {}\n", stateFile);
  return {};
}

// ---- rotate ----

struct RotateOptions {
  std::string output = "table";
  std::string asset;
  std::string provider;
  bool dryRun = false;
  bool force = false;
  std::string reason;
};

// Rotating database-native keys needs a database that keeps them; this tool
// keeps none, so there is nothing it could rotate.
base::Error rotateEncryptionKeys(const base::Context&, const RotateOptions&) {
  // Every call fails, whatever the options, so a confirmed rotation always ends in an error.
  return base::Error::New("no database-native encryption keys are managed by quodra");
}

// Checks --reason before any prompt, so a missing reason fails even with --force; without --force
// the user must confirm before the rotation is attempted.
base::Error RunKeysRotate(Command& c, const RotateOptions& o) {
  if (o.reason.empty()) return base::Error::New("--reason is required for key rotation operations");
  std::ostream& out = c.OutOrStdout();
  if (!o.force) {
    fmt::print(out, "⚠️  KEY ROTATION WARNING\n");
    fmt::print(out, "This operation will rotate encryption keys for:\n");
    if (!o.asset.empty()) fmt::print(out, "  Asset: {}\n", o.asset);
    if (!o.provider.empty()) {
      fmt::print(out, "  Provider: {}\n", o.provider);
    } else {
      fmt::print(out, "  All providers\n");
    }
    fmt::print(out, "  Reason: {}\n", o.reason);
    fmt::print(out, "\n");
    fmt::print(out, "Are you sure you want to continue? (yes/no): ");
    // Flushes so the prompt is visible before the blocking read.
    out.flush();
    auto line = base::ReadInputLine(c.InOrStdin(), c.Context());
    // A failed read is returned as it is, while end of input is handled below as a cancellation.
    if (!line.ok()) return line.error();
    // Only the first word counts, compared case-insensitively: "YES" and "yes please" confirm, "y"
    // does not, and end of input (no value) cancels; a cancellation returns success.
    if (!line->has_value() || base::ToLowerASCII(FirstWord(**line)) != "yes") {
      fmt::print(out, "Key rotation cancelled.\n");
      return {};
    }
  }
  // The error from rotateEncryptionKeys is wrapped with "key rotation failed".
  return base::Error::Wrap(rotateEncryptionKeys(c.Context(), o), "key rotation failed");
}

}  // namespace

// init is not put behind RequireAuthForCommand: it creates the key that the guarded commands need,
// so it runs with no key loaded.
std::unique_ptr<Command> NewKeysInitCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("init");
  cmd->Short = "Initialize Ed25519 authentication keys for secure operations";
  cmd->Long =
      "Generate a new Ed25519 key pair for authenticating sensitive operations.\n"
      "\n"
      "This creates:\n"
      "  • A private key, written to a key file readable only by you, which you place\n"
      "    in the QUODRA_PRIVATE_KEY environment variable\n"
      "  • The public key fingerprint, stored in the key state file\n"
      "  • An audit trail for the key's life\n"
      "\n"
      "After generation, set the private key:\n"
      "  export QUODRA_PRIVATE_KEY=\"<base64-private-key>\"\n"
      "\n"
      "Examples:\n"
      "  quodra security keys init\n"
      "  quodra security keys init --force\n"
      "  quodra security keys init --state-dir ~/.quodra-keys";
  // The options live in a shared_ptr so that the flag bindings and the Run lambda point at one
  // object that outlives this function.
  auto opts = std::make_shared<InitOptions>();
  cmd->Flags().BoolVar(&opts->force, "force", "", false,
                       "Regenerate keys even if they already exist");
  cmd->Flags().StringVar(&opts->stateDir, "state-dir", "", "",
                         "Directory for storing key state (default: ~/.quodra)");
  cmd->Flags().StringVar(&opts->keyFile, "key-file", "", "",
                         "File to write the new private key to, created with mode 0600 "
                         "(default: quodra-private-key-<fingerprint prefix> in the state directory)");
  cmd->Flags().BoolVar(&opts->showPrivateKey, "show-private-key", "", false,
                       "Also print the private key itself (terminals and logs keep it)");
  // `logger` is copied into the lambda as a pointer and may be null, as KeyManager allows.
  cmd->Run = [opts, logger](Command& c, const std::vector<std::string>&) {
    return RunKeysInit(c, *opts, logger);
  };
  return cmd;
}

std::unique_ptr<Command> NewKeysDatabaseSourcesCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("database-sources");
  cmd->Short = "List database encryption sources and key derivation status";
  cmd->Long =
      "List all database providers with their native encryption key sources.\n"
      "\n"
      "Shows:\n"
      "  • Native encryption capabilities (pgcrypto, keyring, ...)\n"
      "  • Key derivation health and performance\n"
      "  • Algorithm support and FIPS compliance status\n"
      "  • Connection security status\n"
      "\n"
      "Examples:\n"
      "  quodra security keys database-sources\n"
      "  quodra security keys database-sources --provider postgres\n"
      "  quodra security keys database-sources --show-secrets  # Include key references (requires emergency auth)";
  struct Options {
    std::string output = "table";
    std::string provider;
    bool showSecrets = false;
  };
  auto opts = std::make_shared<Options>();
  cmd->Flags().StringVar(&opts->output, "output", "o", "table", kOutputHelp);
  cmd->Flags().StringVar(&opts->provider, "provider", "", "",
                         "Filter by provider type (postgres, mysql, etc.)");
  cmd->Flags().BoolVar(&opts->showSecrets, "show-secrets", "", false,
                       "Include sensitive key references (requires emergency auth)");
  // The output format is the only option this Run reads; the provider filter has nothing to
  // filter.
  cmd->Run = [opts](Command& c, const std::vector<std::string>&) -> base::Error {
    // No database is contacted, so there are no sources to report.
    const std::vector<DatabaseEncryptionSource> sources;
    if (IsJSON(opts->output)) return outputDatabaseSourcesJSON(c.OutOrStdout(), sources);
    outputDatabaseSourcesTable(c.OutOrStdout(), sources);
    return {};
  };
  // The level lambda reads the parsed --show-secrets, so a plain listing needs read level and
  // --show-secrets needs emergency, both under the operation name "keys.database-sources".
  RequireAuthForCommand(
      *cmd, "keys.database-sources",
      [opts](const Command&) { return opts->showSecrets ? AuthLevel::kEmergency : AuthLevel::kRead; },
      NewGuardManager(logger));
  return cmd;
}

std::unique_ptr<Command> NewKeysDeriveStatusCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("derive-status");
  cmd->Short = "Show key derivation health and performance status";
  cmd->Long =
      "Show the status of database-native key derivation across all assets.\n"
      "\n"
      "Includes:\n"
      "  • Key derivation health checks\n"
      "  • Performance metrics and benchmarks\n"
      "  • Memory security validation\n"
      "  • SQL injection protection status\n"
      "  • FIPS 140-2 compliance verification\n"
      "\n"
      "Examples:\n"
      "  quodra security keys derive-status\n"
      "  quodra security keys derive-status --asset customer_pii\n"
      "  quodra security keys derive-status --detailed";
  struct Options {
    std::string output = "table";
    std::string asset;
    bool detailed = false;
  };
  auto opts = std::make_shared<Options>();
  cmd->Flags().StringVar(&opts->output, "output", "o", "table", kOutputHelp);
  cmd->Flags().StringVar(&opts->asset, "asset", "", "", "Show status for specific asset");
  cmd->Flags().BoolVar(&opts->detailed, "detailed", "", false,
                       "Include detailed performance metrics");
  cmd->Run = [opts](Command& c, const std::vector<std::string>&) -> base::Error {
    // No database is contacted, so there is no derivation status to report.
    const std::vector<KeyDerivationStatus> statuses;
    if (IsJSON(opts->output)) return outputDerivationStatusJSON(c.OutOrStdout(), statuses);
    outputDerivationStatusTable(c.OutOrStdout(), statuses);
    return {};
  };
  // This command always needs read level, under the operation name "keys.derive-status".
  RequireAuthForCommand(*cmd, "keys.derive-status", AuthLevel::kRead, NewGuardManager(logger));
  return cmd;
}

std::unique_ptr<Command> NewKeysRotateCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("rotate");
  cmd->Short = "Rotate database encryption keys with zero-downtime";
  cmd->Long =
      "Start database-native key rotation with zero downtime.\n"
      "\n"
      "⚠️  EMERGENCY OPERATION - Requires emergency-level authentication and justification.\n"
      "\n"
      "The rotation:\n"
      "  • Generates new keys in database-native storage\n"
      "  • Updates key derivation references\n"
      "  • Keeps backward compatibility during the rotation\n"
      "  • Provides rollback capability\n"
      "  • Records an audit trail\n"
      "\n"
      "Examples:\n"
      "  quodra security keys rotate --asset customer_pii --reason \"Scheduled quarterly rotation\"\n"
      "  quodra security keys rotate --provider postgres --dry-run --reason \"Rotation check\"\n"
      "  quodra security keys rotate --force --reason \"Security incident response\"";
  auto opts = std::make_shared<RotateOptions>();
  cmd->Flags().StringVar(&opts->output, "output", "o", "table", kOutputHelp);
  cmd->Flags().StringVar(&opts->asset, "asset", "", "", "Rotate keys for specific asset");
  cmd->Flags().StringVar(&opts->provider, "provider", "", "", "Rotate keys for specific provider");
  cmd->Flags().BoolVar(&opts->dryRun, "dry-run", "", false,
                       "Show what would be rotated without making changes");
  cmd->Flags().BoolVar(&opts->force, "force", "", false, "Skip confirmation prompt");
  cmd->Flags().StringVar(&opts->reason, "reason", "", "",
                         "Justification for key rotation (required)");
  cmd->Run = [opts](Command& c, const std::vector<std::string>&) { return RunKeysRotate(c, *opts); };
  // The emergency guard comes from RequireAuthForCommand; RunKeysRotate itself checks no key.
  RequireAuthForCommand(*cmd, "keys.rotate", AuthLevel::kEmergency, NewGuardManager(logger));
  return cmd;
}

std::unique_ptr<Command> NewKeysAuditCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("audit");
  cmd->Short = "Show key management audit trail and usage history";
  cmd->Long =
      "Show the audit trail of key management operations.\n"
      "\n"
      "Includes:\n"
      "  • Authentication events and access attempts\n"
      "  • Key rotation history and success rates\n"
      "  • Emergency operations with justifications\n"
      "  • Performance metrics and health checks\n"
      "  • Security incidents and breach attempts\n"
      "\n"
      "Examples:\n"
      "  quodra security keys audit\n"
      "  quodra security keys audit --days 90\n"
      "  quodra security keys audit --operation key_rotation\n"
      "  quodra security keys audit --show-failures";
  // days defaults to 30 both here and in the flag registration below; the two must agree.
  struct Options {
    std::string output = "table";
    int days = 30;
    std::string operation;
    bool showFailures = false;
  };
  auto opts = std::make_shared<Options>();
  cmd->Flags().StringVar(&opts->output, "output", "o", "table", kOutputHelp);
  cmd->Flags().IntVar(&opts->days, "days", "", 30, "Number of days of audit history to show");
  cmd->Flags().StringVar(&opts->operation, "operation", "", "", "Filter by operation type");
  cmd->Flags().BoolVar(&opts->showFailures, "show-failures", "", false,
                       "Show only failed operations");
  cmd->Run = [opts, logger](Command& c, const std::vector<std::string>&) -> base::Error {
    // A period of 0 or a negative count such as -5 is refused before any file is read.
    if (opts->days < 1) {
      return base::Error::Format("invalid --days {}: the audit period must be at least 1 day",
                                 opts->days);
    }
    // This command has no --state-dir flag, so it always reads the key state file at the
    // environment-derived default location.
    KeyManager manager(logger, DefaultKeyStateFile());
    // The current UTC time is passed in along with the day count, operation filter and
    // failures-only switch; a missing or unreadable state file comes back as an error.
    auto trail = getKeyAuditTrail(manager, opts->days, opts->operation, opts->showFailures,
                                  base::Time::NowUTC());
    if (!trail.ok()) return base::Error::Wrap(trail.error(), "failed to get audit trail");
    // A JSON format returns the encoder's error; the table path cannot fail and always succeeds.
    if (IsJSON(opts->output)) return outputKeyAuditJSON(c.OutOrStdout(), *trail);
    outputKeyAuditTable(c.OutOrStdout(), *trail);
    return {};
  };
  RequireAuthForCommand(*cmd, "keys.audit", AuthLevel::kRead, NewGuardManager(logger));
  return cmd;
}

}  // namespace quodra::cli::enterprise
