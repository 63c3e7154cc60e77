#include "cli/commands/scan_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/file.h"
#include "cli/shared/project_run.h"
#include "state/backends/local_backend.h"
#include "state/state_lock.h"

namespace quodra::cli::commands {

namespace {

// The bytes of a local backend's state file, when they alone make the
// stored document: nullopt when a journal lies beside the file (or may: its
// presence cannot be checked) or the file cannot be read.
std::optional<std::string> StoredText(const state::backends::LocalBackend& local) {
  struct stat st {};
  const std::string journal = local.JournalFilePath();
  if (journal.empty() || ::stat(journal.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
  auto text = base::ReadFile(local.StateFilePath());
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

// Whether StoredText would give exactly `expected`: the file is compared
// piece by piece as it is read, so that no second copy of a large state is
// ever made.
bool StoredTextIs(const state::backends::LocalBackend& local, std::string_view expected) {
  struct stat st {};
  const std::string journal = local.JournalFilePath();
  if (journal.empty() || ::stat(journal.c_str(), &st) == 0 || errno != ENOENT) return false;
  int fd;
  do {
    fd = ::open(local.StateFilePath().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) != expected.size()) {
    return false;
  }
  char buf[65536];
  std::size_t at = 0;
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return at == expected.size();
    // A file that grew since the size check differs.
    const auto got = static_cast<std::size_t>(n);
    if (got > expected.size() - at || std::memcmp(buf, expected.data() + at, got) != 0) return false;
    at += got;
  }
}

}  // namespace

StateManager::StateManager(std::shared_ptr<state::Backend> backend)
    : backend_(backend), manager_(std::move(backend), state::ManagerConfig{}) {}

base::Result<state::State> StateManager::GetState(const base::Context& ctx) {
  loadedText_.reset();
  const auto* local = dynamic_cast<const state::backends::LocalBackend*>(backend_.get());
  std::optional<std::string> before = local ? StoredText(*local) : std::nullopt;
  auto loaded = manager_.GetState(ctx);
  // The same bytes before and after: the document decoded is theirs.
  if (loaded.ok() && before && StoredTextIs(*local, *before)) loadedText_ = std::move(before);
  return loaded;
}

bool StateManager::StoredUnchanged() const {
  const auto* local = dynamic_cast<const state::backends::LocalBackend*>(backend_.get());
  return local && loadedText_ && StoredTextIs(*local, *loadedText_);
}

base::Error StateManager::SaveState(const base::Context& ctx, state::State* s) {
  return manager_.SaveState(ctx, s);
}

base::Result<std::unique_ptr<StateManager>> createStateManager() {
  auto created = state::CreateBackend("local");
  if (!created.ok()) return base::Error::Wrap(created.error(), "failed to create local backend");
  std::shared_ptr<state::Backend> backend = std::move(created).value();
  if (auto err = backend->Configure(base::Context::Background(), shared::LocateScannedState())) {
    return base::Error::Wrap(err, "failed to configure backend");
  }
  return std::make_unique<StateManager>(std::move(backend));
}

namespace {

// Loads the stored state under `lock`'s protection, places the record and
// saves.
base::Error storeHeld(const base::Context& ctx, StateManager& manager, std::string_view flag,
                      const std::function<void(state::StateEnrichment&)>& place,
                      std::optional<state::State> loaded) {
  // The document as stored now: an apply that ran since the scan read it
  // has recorded its changes, which this save must keep. Unchanged since,
  // it is the one the scan read.
  state::State current;
  if (loaded && manager.StoredUnchanged()) {
    current = std::move(*loaded);
  } else {
    QUODRA_ASSIGN_OR_RETURN(current, manager.GetState(ctx));
  }
  const state::StateEnrichment* stored = current.GetEnrichment();
  state::StateEnrichment record = stored != nullptr ? *stored : state::StateEnrichment{};
  place(record);
  current.SetEnrichment(std::move(record));
  current.AddEnrichmentFlag(flag);
  return manager.SaveState(ctx, &current);
}

}  // namespace

base::Error storeEnrichment(const base::Context& ctx, StateManager& manager,
                            const std::string& operation, std::string_view flag,
                            const std::function<void(state::StateEnrichment&)>& place,
                            std::optional<state::State> loaded) {
  auto lock = state::StateLock::Acquire(ctx, manager.backend(), operation, operation);
  if (!lock.ok()) {
    base::Error err = lock.error();
    if (base::Is(err, "STATE_LOCKED")) err = base::Error::Wrap(err, "failed to acquire state lock");
    return base::Error::Wrap(err, "failed to save enriched state");
  }
  QUODRA_RETURN_IF_ERROR(
      base::Error::Wrap(storeHeld(ctx, manager, flag, place, std::move(loaded)), "failed to save enriched state"));
  // Saved: a lock left behind is reported as what it is.
  return (*lock)->Release(ctx);
}

base::Error writeScanResultFile(const std::string& path, const std::string& json) {
  return base::WriteFileAtomic(path, json + "\n", 0644);
}

}  // namespace quodra::cli::commands
