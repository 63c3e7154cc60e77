// The local file backend: the state document as a JSON file (two-space
// indentation), with a lock file beside it and optional timestamped backups.
//
// Files, for a state file S:
//   S                       the document, replaced atomically on every save
//   S.tmp.XXXXXX            a save in progress (unique per writer)
//   S.lock                  the holder's LockInfo while the state is locked
//   S.journal               resource changes recorded since the last save
//                           (journal.h), one JSON line each, flushed to disk
//                           in the background or when SyncJournal asks
//   <backup_dir>/quodra.qdstate.YYYYMMDD-HHMMSS   copies of earlier documents
//
// Symbolic links: a state file that is a link is read through it, and a save
// replaces the link's target (its temporary file beside the target), so the
// link keeps naming the current document; the lock and journal still sit
// beside the link. A link whose target is missing is an error, never "no
// state". The lock, journal and directory probe are opened without following
// a link: a link planted under one of those names is refused, never written
// through.
//
// Load refuses a document that is JSON null or whose version is not 1,
// naming the file: only a missing file means no state is stored.
//
// Locking excludes other processes and other instances: Lock takes an
// exclusive flock on S.lock and holds it until Unlock or until the instance
// is destroyed (or its process dies), so a leftover lock file whose holder is
// gone never blocks. The file's descriptor is close-on-exec, so child
// programs do not inherit the lock.
//
// Journal: Load applies the journal's entries that belong to the loaded
// document (same lineage and serial; entries of an older serial were folded
// in by a save that could not remove the file and are skipped); a last line
// without its line break, left by a crash mid-append, is ignored and cut off
// before the next append; a journal of another lineage fails the load rather
// than being mixed in. Save removes the journal after the new document is
// durable; Delete removes it with the document.
//
// Thread-safety: Lock, Unlock, LockHolder and Delete's lock-file step are
// serialised per instance; other operations take no lock (one command uses
// an instance at a time).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "state/backend.h"
#include "state/journal.h"
#include "state/state_lock.h"

namespace quodra::state::backends {

inline constexpr char kLocalBackendType[] = "local";
// The state file's default name, and the name backups are formed from.
inline constexpr char kLocalStateFileName[] = "quodra.qdstate";

struct LocalConfig {
  std::string Path = kLocalStateFileName;  // "path": the state file, absolute after Configure
  std::string WorkspaceDir;                // "workspace_dir": state file is quodra.qdstate in it
  std::string BackupDir;                   // "backup_dir": where backups go; empty: none
  std::int64_t BackupCount = 10;           // "backup_count": backups kept when > 0
  mode_t Permissions = 0644;               // "permissions": files; directories add 0111
};

class LocalBackend final : public Backend, public LockDescriber, public JournalingBackend {
 public:
  // `clock` names the backups; it must outlive the backend.
  explicit LocalBackend(const base::Clock& clock = base::SystemClock());
  ~LocalBackend() override;

  base::Error Configure(const base::Context& ctx, const base::Value::Map& settings) override;
  base::Error Delete(const base::Context& ctx) override;
  base::Result<bool> Exists(const base::Context& ctx) override;
  base::Result<State> Load(const base::Context& ctx) override;
  base::Error Lock(const base::Context& ctx, const LockInfo& info) override;
  base::Error Save(const base::Context& ctx, const State& state) override;
  std::string Type() const override { return kLocalBackendType; }
  base::Error Unlock(const base::Context& ctx, const std::string& id) override;
  base::Error Validate(const base::Context& ctx) override;

  // The record of whoever holds the lock on this state file now (this
  // instance or another instance or process), read from the lock file;
  // nullopt when nobody holds it. Reading another holder's record briefly
  // takes a shared lock on the lock file.
  base::Result<std::optional<LockInfo>> LockHolder(const base::Context& ctx) override;
  // The lock file's path.
  std::string LockName() const override { return LockFilePath(); }
  LockDescriber* LockDescription() override { return this; }

  // Writes one line to S.journal, which a background thread flushes to disk
  // within 100 ms; the first append of an instance creates the file (syncing
  // its directory) or cuts off a torn last line.
  base::Error AppendJournal(const base::Context& ctx, const JournalEntry& entry) override;
  // The lines in one write.
  base::Error AppendJournalEntries(const base::Context& ctx,
                                   std::span<const JournalEntry> entries) override;
  // Lines this instance has appended, over every journal file it opened.
  JournalMark JournalEnd() const override { return appended_; }
  // Waits until the background thread has flushed every line appended
  // before `upTo`, asking it for a flush at once (nothing to do when those
  // lines were flushed already, or went with a journal file that was
  // closed: closing flushes a file, and a save that discards one holds its
  // entries).
  base::Error SyncJournalTo(const base::Context& ctx, JournalMark upTo) override;
  // Wakes the background thread for a flush now.
  void StartJournalSync() override;
  JournalingBackend* Journaling() override { return this; }

  // The configuration (nullptr until Configure succeeds) and the files.
  const LocalConfig* config() const { return config_.get(); }
  std::string StateFilePath() const;
  std::string LockFilePath() const;
  std::string JournalFilePath() const;

 private:
  struct HeldLock;
  class OpenJournalFile;

  base::Error CreateBackup(const std::string& stateFile) const;
  base::Error CleanupOldBackups() const;
  // Replaces the state file with a temporary one that `state` is written
  // to as it is serialised.
  base::Error WriteStateFile(const std::string& stateFile, const State& state) const;
  // Removes the lock file when this instance holds the lock or nobody does.
  void RemoveLockFile();
  // Applies the journal's entries that belong to `state`.
  base::Error ReplayJournal(State& state) const;
  // Closes (without flushing it) and removes the journal file.
  base::Error RemoveJournal();
  base::Error OpenJournal(const std::string& path);

  const base::Clock& clock_;
  std::unique_ptr<LocalConfig> config_;
  std::mutex lockMutex_;
  std::unique_ptr<HeldLock> held_;  // guarded by lockMutex_
  std::unique_ptr<OpenJournalFile> journal_;  // open for appending once used
  JournalMark appended_ = 0;                  // lines appended, all files
  bool configured_ = false;
};

// A new unconfigured local backend; `clock` as for the constructor.
std::unique_ptr<LocalBackend> NewLocalBackend(const base::Clock& clock = base::SystemClock());

}  // namespace quodra::state::backends
