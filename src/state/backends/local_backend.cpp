#include "state/backends/local_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/time.h"
#include "log/logger.h"
#include "state/backends/settings.h"
#include "state/errors.h"
#include "state/state_json.h"

namespace quodra::state::backends {

namespace {

constexpr char kProbeName[] = ".quodra_test";
constexpr char kBackupPrefix[] = "quodra.qdstate.";
// How often Lock re-opens a lock file that was replaced under it before
// giving up (each round means another process removed the file meanwhile).
constexpr int kLockAttempts = 100;

base::Error SysError(std::string_view op, const std::string& path, int err) {
  return base::Error::Format("{} {}: {}", op, path, std::strerror(err));
}

// The one format version of the state document this tool reads and writes.
constexpr std::int64_t kStateFormatVersion = 1;

// Opens the lock, journal or probe file without following a symbolic link
// in its last component: a link planted under one of those names would
// otherwise send the write to whatever file it points at.
int OpenNoFollow(const std::string& path, int flags, mode_t mode = 0) {
  return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

// The error of a failed OpenNoFollow, `err` being its errno.
base::Error OpenError(const std::string& path, int err) {
  if (err == ELOOP) return base::Error::Format("refusing to follow symbolic link {}", path);
  return SysError("open", path, err);
}

// The target `path`, a symbolic link, names.
std::string LinkTarget(const std::string& path) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  target.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return target;
}

// When `path` is a symbolic link whose target does not exist, the error
// saying so; a missing state file means "no state", a dangling link does not.
base::Error DanglingLink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  return base::Error::Format("{} is a symbolic link to {}, which does not exist", path,
                             LinkTarget(path));
}

// The file a save of the state file `path` replaces: `path` itself, or, when
// it is a symbolic link, the file the link resolves to, so that the link
// keeps pointing at the current document.
base::Result<std::string> SaveTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), ::free);
  if (!resolved) {
    if (errno == ENOENT) return DanglingLink(path);
    return SysError("resolve", path, errno);
  }
  return std::string(resolved.get());
}

// An open file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

std::string ParentDir(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// True when the file open as `fd` still has a name.
bool Linked(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// True when `path` names the file open as `fd` (same device and inode).
bool SameFile(int fd, const std::string& path) {
  struct stat a {
  }, b{};
  if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

base::Result<std::string> ReadAll(int fd, const std::string& path, std::size_t sizeHint) {
  std::string data;
  data.resize(sizeHint + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == data.size()) data.resize(data.size() * 2 + 4096);
    const ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

base::Error WriteAll(int fd, std::string_view data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// "quodra.qdstate.YYYYMMDD-HHMMSS", the only names backup pruning touches.
bool IsBackupName(std::string_view name) {
  constexpr std::size_t prefix = sizeof(kBackupPrefix) - 1;
  if (name.size() != prefix + 15 || name.substr(0, prefix) != kBackupPrefix) return false;
  for (std::size_t i = prefix; i < name.size(); ++i) {
    const bool dash = i == prefix + 8;
    if (dash ? name[i] != '-' : (name[i] < '0' || name[i] > '9')) return false;
  }
  return true;
}

void LogHolder(const LockInfo& holder) {
  log::Info("State is already locked by: %s", "who", holder.Who, "id", holder.ID, "operation",
            holder.Operation, "created", base::FormatRFC3339Nano(holder.Created));
}

// Names the holder of the lock file open as `fd` (whose lock we failed to
// get). The holder may be between creating and filling the file.
void LogHolderOf(int fd, const std::string& path) {
  auto text = ReadAll(fd, path, 512);
  if (text.ok()) {
    auto holder = DecodeLockInfo(*text);
    if (holder.ok()) {
      LogHolder(*holder);
      return;
    }
  }
  log::Info("State is already locked by: %s", "lock_file", path);
}

base::Error ParseLocalConfig(const base::Value::Map& settings, LocalConfig& cfg) {
  ReadText(settings, "path", cfg.Path);
  ReadText(settings, "workspace_dir", cfg.WorkspaceDir);
  ReadText(settings, "backup_dir", cfg.BackupDir);
  ReadNumber(settings, "backup_count", cfg.BackupCount);
  std::int64_t perms = cfg.Permissions;
  ReadNumber(settings, "permissions", perms);
  cfg.Permissions = static_cast<mode_t>(perms) & 0777;
  if (cfg.Path.empty()) return MissingSetting("path", "path");
  if (cfg.Path[0] != '/') {
    std::string cwd(4096, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      return base::Error::Wrap(SysError("getwd", ".", errno), "failed to get absolute path");
    }
    cwd.resize(std::strlen(cwd.c_str()));
    cfg.Path = base::JoinPath(cwd, cfg.Path);
  }
  return {};
}

base::Error CreateDirectories(const LocalConfig& cfg) {
  const mode_t dirMode = cfg.Permissions | 0111;
  if (auto err = base::MakeDirs(ParentDir(cfg.Path), dirMode)) {
    return base::Error::Wrap(err, "failed to create state directory");
  }
  if (!cfg.WorkspaceDir.empty()) {
    if (auto err = base::MakeDirs(cfg.WorkspaceDir, dirMode)) {
      return base::Error::Wrap(err, "failed to create workspace directory");
    }
  }
  if (!cfg.BackupDir.empty()) {
    if (auto err = base::MakeDirs(cfg.BackupDir, dirMode)) {
      return base::Error::Wrap(err, "failed to create backup directory");
    }
  }
  return {};
}

}  // namespace

struct LocalBackend::HeldLock {
  LockInfo info;
  Fd fd;  // holds the flock
};

// The journal open for appending, with the thread that flushes it to disk.
// An append returns once its line is written, so that it outlives the
// process; the thread makes the lines written meanwhile durable with one
// flush every kFlushInterval, so that no append (and none of the database
// commits between appends) waits for the disk. A failed flush is reported
// by the next append. Closing flushes what is still pending, unless the file
// is being discarded.
class LocalBackend::OpenJournalFile {
 public:
  static constexpr std::chrono::milliseconds kFlushInterval{100};

  // `first` is the mark of the first line this file gets.
  OpenJournalFile(Fd fd, std::string path, JournalMark first)
      : fd_(std::move(fd)),
        path_(std::move(path)),
        written_(first),
        flushed_(first),
        worker_([this] { Run(); }) {}
  ~OpenJournalFile() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Notes `lines` more written lines for the next flush.
  void Written(std::size_t lines) {
    std::lock_guard l(mu_);
    written_ += lines;
  }

  // Returns once every line written before `upTo` is on disk, asking the
  // thread for a flush now rather than at its next interval.
  void WaitFlushed(JournalMark upTo) {
    std::unique_lock l(mu_);
    const JournalMark target = std::min(upTo, written_);
    if (flushed_ >= target) return;
    urgent_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return flushed_ >= target || stop_; });
  }

  // Asks the thread for a flush now rather than at its next interval.
  void Hurry() {
    {
      std::lock_guard l(mu_);
      if (flushed_ >= written_) return;
      urgent_ = true;
    }
    cv_.notify_all();
  }

  // The first flush failure since the last call.
  base::Error TakeFlushError() {
    std::lock_guard l(mu_);
    return std::exchange(err_, {});
  }

  // Closing the file will not flush it: it is about to be removed.
  void Discard() {
    std::lock_guard l(mu_);
    discard_ = true;
  }

 private:
  void Run() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait_for(l, kFlushInterval, [&] { return stop_ || urgent_; });
      urgent_ = false;
      if (flushed_ == written_ || (stop_ && discard_)) {
        if (stop_) return;
        continue;
      }
      const JournalMark target = written_;
      l.unlock();
      const int rc = ::fdatasync(fd_.get());
      const int e = errno;
      l.lock();
      if (rc != 0 && !err_) err_ = SysError("sync", path_, e);
      flushed_ = target;
      cv_.notify_all();  // a WaitFlushed may wait for this flush
    }
  }

  Fd fd_;
  std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  JournalMark written_;        // guarded by mu_: the mark after the last line
  JournalMark flushed_;        // guarded by mu_: lines before it are on disk
  base::Error err_;            // guarded by mu_
  bool stop_ = false;          // guarded by mu_
  bool discard_ = false;       // guarded by mu_
  bool urgent_ = false;        // guarded by mu_: a WaitFlushed waits
  std::jthread worker_;        // last: joined before the members it uses go
};

LocalBackend::LocalBackend(const base::Clock& clock) : clock_(clock) {}
LocalBackend::~LocalBackend() = default;

std::unique_ptr<LocalBackend> NewLocalBackend(const base::Clock& clock) {
  return std::make_unique<LocalBackend>(clock);
}

std::string LocalBackend::StateFilePath() const {
  if (!config_) return {};
  if (!config_->WorkspaceDir.empty())
    return base::JoinPath(config_->WorkspaceDir, kLocalStateFileName);
  return config_->Path;
}

std::string LocalBackend::LockFilePath() const {
  return config_ ? StateFilePath() + ".lock" : std::string();
}

std::string LocalBackend::JournalFilePath() const {
  return config_ ? StateFilePath() + ".journal" : std::string();
}

base::Error LocalBackend::Configure(const base::Context&, const base::Value::Map& settings) {
  log::Debug("Configuring local filesystem backend");
  auto cfg = std::make_unique<LocalConfig>();
  if (auto err = ParseLocalConfig(settings, *cfg)) {
    return base::Error::Wrap(err, "invalid local configuration");
  }
  if (auto err = CreateDirectories(*cfg))
    return base::Error::Wrap(err, "failed to create directories");
  config_ = std::move(cfg);
  configured_ = true;
  journal_.reset();
  log::Info("Local filesystem backend configured successfully");
  return {};
}

base::Result<State> LocalBackend::Load(const base::Context&) {
  if (!configured_) return base::Error(ErrNotConfigured);
  const std::string path = StateFilePath();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    const int err = errno;
    if (err == ENOENT) {
      if (auto dangling = DanglingLink(path)) {
        return base::Error::Wrap(dangling, "failed to read state file");
      }
      return base::Error(ErrStateNotFound);
    }
    return base::Error::Wrap(SysError("open", path, err), "failed to read state file");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return base::Error::Wrap(SysError("stat", path, errno), "failed to read state file");
  }
  // The document is parsed as it is read, so that its text is never in
  // memory all at once next to the records made from it.
  base::Error readError;
  char first = 0;  // the document's first byte other than white space
  auto state = DecodeState([&](char* buffer, std::size_t capacity) -> std::size_t {
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer, capacity);
      if (n >= 0) {
        for (ssize_t i = 0; first == 0 && i < n; ++i) {
          if (std::strchr(" \t\r\n", buffer[i]) == nullptr) first = buffer[i];
        }
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      readError = SysError("read", path, errno);
      return 0;
    }
  });
  if (readError) return base::Error::Wrap(readError, "failed to read state file");
  if (!state.ok()) return base::Error::Wrap(state.error(), "failed to parse state JSON");
  // A document that is JSON null decodes as an empty state, and one of
  // another format version as if it were this one; neither may pass for the
  // state the file holds.
  if (first == 'n') {
    return base::Error::Wrap(base::Error::Format("{} holds null, not a state document", path),
                             "failed to parse state JSON");
  }
  if (state->Version != kStateFormatVersion) {
    return base::Error::Wrap(
        base::Error::Format("{}: unsupported state version {}", path, state->Version),
        "failed to parse state JSON");
  }
  state->UpdatedAt =
      base::Time::FromUnix(st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec))
          .Local();
  if (auto err = ReplayJournal(*state)) return base::Error::Wrap(err, "failed to read state journal");
  return state;
}

base::Error LocalBackend::ReplayJournal(State& state) const {
  const std::string path = JournalFilePath();
  Fd fd(OpenNoFollow(path, O_RDONLY));
  if (!fd.ok()) {
    if (errno == ENOENT) return {};
    return OpenError(path, errno);
  }
  QUODRA_ASSIGN_OR_RETURN(std::string text, ReadAll(fd.get(), path, 64 * 1024));
  std::size_t start = 0;
  std::size_t lineNo = 0;
  std::size_t applied = 0;
  std::optional<JournalReplayer> replayer;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a torn last line, or the end
    ++lineNo;
    auto entry = DecodeJournalEntry(std::string_view(text).substr(start, end - start));
    if (!entry.ok()) return base::Error::Wrapf(entry.error(), "{} line {}", path, lineNo);
    if (entry->Lineage != state.Lineage) {
      return base::Error::Format(
          "{} belongs to another state: its lineage is {}, the state's is {}", path,
          entry->Lineage, state.Lineage);
    }
    if (entry->Serial == state.Serial) {
      if (!replayer) replayer.emplace(state);
      replayer->Apply(std::move(*entry));
      ++applied;
    }
    start = end + 1;
  }
  if (applied > 0) log::Debug("Replayed %d state journal entries", applied);
  return {};
}

base::Error LocalBackend::OpenJournal(const std::string& path) {
  Fd fd(OpenNoFollow(path, O_RDWR | O_CREAT | O_APPEND, config_->Permissions));
  if (!fd.ok()) return OpenError(path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", path, errno);
  if (st.st_size == 0) {
    // A new file: make its name durable before anything relies on it.
    const std::string dir = ParentDir(path);
    Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd.ok() || ::fsync(dirFd.get()) != 0) return SysError("sync", dir, errno);
  } else {
    // Cut off a torn last line so that the next entry starts on a line of
    // its own.
    QUODRA_ASSIGN_OR_RETURN(std::string text,
                            ReadAll(fd.get(), path, static_cast<std::size_t>(st.st_size)));
    const std::size_t keep = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
    if (keep != text.size() && ::ftruncate(fd.get(), static_cast<off_t>(keep)) != 0) {
      return SysError("truncate", path, errno);
    }
  }
  journal_ = std::make_unique<OpenJournalFile>(std::move(fd), path, appended_);
  return {};
}

base::Error LocalBackend::AppendJournal(const base::Context& ctx, const JournalEntry& entry) {
  return AppendJournalEntries(ctx, std::span<const JournalEntry>(&entry, 1));
}

base::Error LocalBackend::AppendJournalEntries(const base::Context&,
                                               std::span<const JournalEntry> entries) {
  if (!configured_) return ErrNotConfigured;
  if (entries.empty()) return {};
  const std::string path = JournalFilePath();
  // Another instance's save may have removed the file this one has open
  // (a file that is no longer linked anywhere, since the name only ever
  // goes by removal or by a rename over it).
  if (journal_ && (journal_->path() != path || !Linked(journal_->fd()))) journal_.reset();
  if (journal_) {
    if (auto err = journal_->TakeFlushError()) {
      return base::Error::Wrap(err, "failed to sync state journal");
    }
  } else if (auto err = OpenJournal(path)) {
    return base::Error::Wrap(err, "failed to open state journal");
  }
  // The lines go in one write.
  std::string lines;
  for (const JournalEntry& entry : entries) {
    lines += EncodeJournalEntry(entry);
    lines.push_back('\n');
  }
  if (auto err = WriteAll(journal_->fd(), lines, path)) {
    // Whatever part of the lines reached the file stays, the last one torn,
    // which loads ignore and the next open cuts off.
    journal_.reset();
    return base::Error::Wrap(err, "failed to append to state journal");
  }
  journal_->Written(entries.size());
  appended_ += entries.size();
  return {};
}

base::Error LocalBackend::SyncJournalTo(const base::Context&, JournalMark upTo) {
  if (!configured_) return ErrNotConfigured;
  if (!journal_) return {};
  journal_->WaitFlushed(upTo);
  if (auto err = journal_->TakeFlushError()) return base::Error::Wrap(err, "failed to sync state journal");
  return {};
}

void LocalBackend::StartJournalSync() {
  if (journal_) journal_->Hurry();
}

base::Error LocalBackend::RemoveJournal() {
  if (journal_) journal_->Discard();
  journal_.reset();
  const std::string path = JournalFilePath();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysError("remove", path, errno);
  return {};
}

base::Error LocalBackend::Save(const base::Context&, const State& state) {
  if (!configured_) return ErrNotConfigured;
  const std::string path = StateFilePath();
  if (auto err = CreateBackup(path)) log::Info("Failed to create backup: %v", err);
  QUODRA_RETURN_IF_ERROR(WriteStateFile(path, state));
  // The new document holds everything the journal recorded.
  if (auto err = RemoveJournal()) return base::Error::Wrap(err, "failed to remove state journal");
  return {};
}

base::Error LocalBackend::WriteStateFile(const std::string& stateFile, const State& state) const {
  // A state file that is a symbolic link is written through: the document
  // replaces the link's target, from a temporary file beside the target.
  auto target = SaveTarget(stateFile);
  if (!target.ok()) return base::Error::Wrap(target.error(), "failed to replace state file");
  const std::string& path = *target;
  // A unique temporary name per writer: two writers never rename each other's
  // half-written file over the state. mkostemp creates it exclusively, which
  // never follows a symbolic link.
  std::string tmp = path + ".tmp.XXXXXX";
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.ok())
    return base::Error::Wrap(SysError("open", tmp, errno), "failed to write temporary state file");
  base::Error err;
  if (::fchmod(fd.get(), config_->Permissions) != 0) {
    err = SysError("chmod", tmp, errno);
  } else if (auto werr = EncodeState(state, 2, [&](std::string_view text) {
               return WriteAll(fd.get(), text, tmp);
             })) {
    err = werr;
  } else if (::fsync(fd.get()) != 0) {
    err = SysError("sync", tmp, errno);
  } else if (::close(fd.Release()) != 0) {
    err = SysError("close", tmp, errno);
  }
  if (err) {
    ::unlink(tmp.c_str());
    return base::Error::Wrap(err, "failed to write temporary state file");
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = SysError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return base::Error::Wrap(err, "failed to replace state file");
  }
  const std::string dir = ParentDir(path);
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.ok() || ::fsync(dirFd.get()) != 0) {
    return base::Error::Wrap(SysError("sync", dir, errno), "failed to replace state file");
  }
  return {};
}

base::Error LocalBackend::CreateBackup(const std::string& stateFile) const {
  if (config_->BackupDir.empty()) return {};
  struct stat st {};
  if (::stat(stateFile.c_str(), &st) != 0) return {};
  const base::CivilTime now = base::ToCivil(clock_.Now());
  const std::string backup =
      base::JoinPath(config_->BackupDir,
                     fmt::format("{}{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", kBackupPrefix, now.year,
                                 now.month, now.day, now.hour, now.minute, now.second));
  auto data = base::ReadFile(stateFile);
  if (!data.ok()) return base::Error::Wrap(data.error(), "failed to read state file for backup");
  if (auto err = base::WriteFileAtomic(backup, *data, config_->Permissions)) {
    return base::Error::Wrap(err, "failed to create backup file");
  }
  if (config_->BackupCount > 0) {
    if (auto err = CleanupOldBackups()) log::Info("Failed to cleanup old backups: %v", err);
  }
  log::Debug("Created state backup: %s", backup);
  return {};
}

base::Error LocalBackend::CleanupOldBackups() const {
  const std::string& dir = config_->BackupDir;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return base::Error::Wrap(SysError("open", dir, errno), "failed to read backup directory");
  std::vector<std::string> backups;
  while (const dirent* e = ::readdir(d.get())) {
    if (!IsBackupName(e->d_name)) continue;
    struct stat st {};
    const std::string full = base::JoinPath(dir, e->d_name);
    if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) backups.push_back(e->d_name);
  }
  if (static_cast<std::int64_t>(backups.size()) <= config_->BackupCount) return {};
  // The names hold the time at fixed width, so name order is time order.
  std::sort(backups.begin(), backups.end());
  const std::size_t excess = backups.size() - static_cast<std::size_t>(config_->BackupCount);
  base::Error first;
  for (std::size_t i = 0; i < excess; ++i) {
    const std::string full = base::JoinPath(dir, backups[i]);
    if (::unlink(full.c_str()) != 0 && errno != ENOENT && !first)
      first = SysError("remove", full, errno);
  }
  return first;
}

base::Error LocalBackend::Lock(const base::Context&, const LockInfo& info) {
  if (!configured_) return ErrNotConfigured;
  log::Debug("Acquiring state lock: %s", info.ID);
  std::lock_guard guard(lockMutex_);
  if (held_) {
    LogHolder(held_->info);
    return ErrStateLocked;
  }
  const std::string path = LockFilePath();
  Fd fd;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kLockAttempts) {
      return base::Error::Wrap(base::Error::Format("{} keeps being replaced", path),
                               "failed to create lock file");
    }
    // No O_TRUNC: a losing contender must not wipe the holder's record.
    fd = Fd(OpenNoFollow(path, O_RDWR | O_CREAT, config_->Permissions));
    if (!fd.ok()) return base::Error::Wrap(OpenError(path, errno), "failed to create lock file");
    int rc;
    do {
      rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EWOULDBLOCK) {
        LogHolderOf(fd.get(), path);
        return ErrStateLocked;
      }
      return base::Error::Wrap(SysError("flock", path, errno), "failed to create lock file");
    }
    // The holder before us may have removed the file between our open and
    // our flock; then we locked an orphan and must start over.
    if (SameFile(fd.get(), path)) break;
  }
  const std::string text = EncodeLockInfo(info, 2);
  base::Error err;
  if (::ftruncate(fd.get(), 0) != 0) {
    err = SysError("truncate", path, errno);
  } else if (::fchmod(fd.get(), config_->Permissions) != 0) {
    err = SysError("chmod", path, errno);
  } else {
    err = WriteAll(fd.get(), text, path);
  }
  if (err) return base::Error::Wrap(err, "failed to create lock file");
  held_ = std::make_unique<HeldLock>(HeldLock{info, std::move(fd)});
  log::Debug("State lock acquired successfully: %s", info.ID);
  return {};
}

base::Error LocalBackend::Unlock(const base::Context&, const std::string& id) {
  if (!configured_) return ErrNotConfigured;
  std::lock_guard guard(lockMutex_);
  if (!held_ || held_->info.ID != id) {
    log::Info("Lock not found or ID mismatch when attempting to release: %s", id);
    return {};
  }
  // Remove the file while still holding the flock, and only when the path
  // still names our file.
  const std::string path = LockFilePath();
  if (SameFile(held_->fd.get(), path) && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log::Info("Failed to remove lock file: %v", SysError("remove", path, errno));
  }
  held_.reset();
  return {};
}

void LocalBackend::RemoveLockFile() {
  std::lock_guard guard(lockMutex_);
  const std::string path = LockFilePath();
  if (held_) {
    if (SameFile(held_->fd.get(), path) && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      log::Info("Failed to remove lock file: %v", SysError("remove", path, errno));
    }
    return;
  }
  Fd fd(OpenNoFollow(path, O_RDONLY));
  if (!fd.ok()) {
    if (errno != ENOENT) log::Info("Failed to remove lock file: %v", OpenError(path, errno));
    return;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Someone else holds the lock: the file is theirs.
    log::Info("Failed to remove lock file: %v", base::Error(ErrStateLocked));
    return;
  }
  if (SameFile(fd.get(), path) && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log::Info("Failed to remove lock file: %v", SysError("remove", path, errno));
  }
}

base::Result<std::optional<LockInfo>> LocalBackend::LockHolder(const base::Context&) {
  if (!configured_) return base::Error(ErrNotConfigured);
  std::lock_guard guard(lockMutex_);
  if (held_) return std::optional<LockInfo>(held_->info);
  const std::string path = LockFilePath();
  Fd fd(OpenNoFollow(path, O_RDONLY));
  if (!fd.ok()) {
    if (errno == ENOENT) return std::optional<LockInfo>();
    return base::Error::Wrap(OpenError(path, errno), "failed to read lock file");
  }
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return std::optional<LockInfo>();  // a leftover
  if (errno != EWOULDBLOCK)
    return base::Error::Wrap(SysError("flock", path, errno), "failed to read lock file");
  auto text = ReadAll(fd.get(), path, 512);
  if (!text.ok()) return base::Error::Wrap(text.error(), "failed to read lock file");
  auto holder = DecodeLockInfo(*text);
  if (!holder.ok()) return base::Error::Wrap(holder.error(), "failed to parse lock info");
  return std::optional<LockInfo>(std::move(*holder));
}

base::Error LocalBackend::Delete(const base::Context&) {
  if (!configured_) return ErrNotConfigured;
  const std::string path = StateFilePath();
  if (auto err = CreateBackup(path)) log::Info("Failed to create backup before deletion: %v", err);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Error::Wrap(SysError("remove", path, errno), "failed to delete state file");
  }
  if (auto err = RemoveJournal()) return base::Error::Wrap(err, "failed to remove state journal");
  RemoveLockFile();
  return {};
}

base::Result<bool> LocalBackend::Exists(const base::Context&) {
  if (!configured_) return base::Error(ErrNotConfigured);
  struct stat st {};
  const std::string path = StateFilePath();
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Error::Wrap(SysError("stat", path, errno), "failed to check state file existence");
}

base::Error LocalBackend::Validate(const base::Context&) {
  if (!configured_) return ErrNotConfigured;
  const std::string dir = ParentDir(config_->Path);
  base::Error err;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    err = base::Error::Wrap(SysError("stat", dir, errno), "state directory does not exist");
  } else if (!S_ISDIR(st.st_mode)) {
    err = StateError{"state path is not a directory", "NOT_DIRECTORY", ""};
  } else {
    const std::string probe = base::JoinPath(dir, kProbeName);
    Fd fd(OpenNoFollow(probe, O_WRONLY | O_CREAT | O_TRUNC, config_->Permissions));
    if (!fd.ok() || (err = WriteAll(fd.get(), "test", probe))) {
      if (!err) err = OpenError(probe, errno);
      err = base::Error::Wrap(err, "directory is not writable");
    }
    fd.Reset();
    ::unlink(probe.c_str());
  }
  return base::Error::Wrap(err, "directory validation failed");
}

}  // namespace quodra::state::backends
