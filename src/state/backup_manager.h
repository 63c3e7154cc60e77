// State backups: copies of the state document and the governance document
// with an integrity digest, kept as files on the machine that made them.
//
// Each backup is one file BACKUP_DIR/<id>.json (by default
// ".quodra/backups" under the working directory, whatever the backend
// kind), written atomically. Its members, one per line: "reference" (the
// StateBackupReference), "metadata", "infrastructure" (the state document,
// or null) and "governance" (the governance document, or null), the
// documents as compact JSON. The digest covers the version "1.0" and the
// two documents' texts, so a backup edited after it was made fails
// verification. Only files named like a backup (a UUID and ".json") are
// read or removed; anything else in the directory is left alone.
//
// A manager is used by one thread. It takes no state lock: callers that
// write (RestoreBackup) hold the lock of the backend they pass.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "base/value.h"
#include "log/run_log.h"
#include "state/governance_backend.h"

namespace quodra::state {

inline constexpr char kBackupDir[] = ".quodra/backups";

struct BackupConfig {
  bool Enabled = true;
  std::chrono::hours RetentionPeriod = std::chrono::hours(24 * 30);
  int MaxBackups = 100;  // not enforced
  bool AutoCleanup = true;
  bool BackupMetadata = true;  // not read
};

struct StateBackupReference {
  std::string ID;
  std::string Description;
  base::Time CreatedAt;
  std::string StateHash;  // SHA-256, 64 lower-case hex digits
  std::string BackupType = "manual";
  base::Value::Map Metadata;
  std::int64_t Size = 0;
  // Nothing is compressed or encrypted.
  bool Compressed = false;
  bool Encrypted = false;
};

struct StateBackupMetadata {
  std::string QuodraVersion = "0.1.0";
  std::string BackendType;
  std::string BackupScope = "full";
  std::string Environment = "development";
  std::string Workspace = "default";
  std::string Project = "quodra";
  std::int64_t ResourceCount = 0;
};

struct StateBackupBundle {
  StateBackupReference Reference;
  std::optional<State> Infrastructure;
  std::optional<GovernanceState> Governance;
  StateBackupMetadata Metadata;
  // The documents' texts as the digest covers them ("null" when absent).
  std::string InfrastructureText = "null";
  std::string GovernanceText = "null";
};

class StateBackupManager {
 public:
  // `governanceBackend` and `clock` must outlive the manager.
  StateBackupManager(GovernanceBackend& governanceBackend, log::RunLogger& logger,
                     BackupConfig config = {}, std::string dir = kBackupDir,
                     const base::Clock& clock = base::SystemClock());

  // Backs up the stored documents (no stored state: the governance document
  // alone), then removes backups older than the retention period. Errors:
  // "backup is disabled", "failed to load combined state for backup: ...",
  // "failed to store backup: ...".
  base::Result<StateBackupReference> CreateBackup(const base::Context& ctx,
                                                  const std::string& description);

  // Puts backup `id` back, for a caller that holds the state lock: the
  // backup is verified; one of another lineage than the current state is
  // refused unless `force`; the current state (when there is one) is backed
  // up as "pre-restore-ID"; the backup's documents are saved with the
  // current lineage (the backup's own when there is none or when forced)
  // and serial max(current, backup) + 1, so plans made before are stale.
  base::Error RestoreBackup(const base::Context& ctx, const std::string& id, bool force = false);

  // Newest first.
  base::Result<std::vector<StateBackupReference>> ListBackups(const base::Context& ctx);
  base::Error DeleteBackup(const base::Context& ctx, const std::string& id);
  // The reference of backup `id`, or of the newest for "latest". Errors:
  // "backup ID not found", "no backups found".
  base::Result<StateBackupReference> GetBackupInfo(const base::Context& ctx, const std::string& id);

  // The digest of a combined state: SHA-256 over "1.0", the state
  // document's text and the governance document's text.
  static std::string calculateStateHash(const std::string& infrastructureText,
                                        const std::string& governanceText);

  base::Result<StateBackupBundle> loadBackup(const std::string& id) const;
  static base::Error verifyBackupIntegrity(const StateBackupBundle* bundle);

 private:
  std::string PathOf(const std::string& id) const;
  base::Error storeBackup(const StateBackupBundle& bundle) const;
  base::Error performAutoCleanup(const base::Context& ctx);

  GovernanceBackend& governanceBackend_;
  log::RunLogger& logger_;
  BackupConfig config_;
  std::string dir_;
  const base::Clock& clock_;
};

}  // namespace quodra::state
