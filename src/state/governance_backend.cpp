/*
 * Adds governance-state storage to any state Backend. Infrastructure calls pass straight through
 * to the wrapped backend. Governance calls go either to a LocalFile helper, built only for a
 * LocalBackend without its own governance interfaces, or to the GovernanceLoader, Saver, Checker
 * and Remover interfaces found on the backend by dynamic_cast. The document travels as JSON text:
 * Serialize and DeserializeGovernanceState sit at the edges, and GenericLoad and GenericSave route
 * the text. Versioned snapshots work only through LocalFile: each is written as a new file that
 * never replaces an existing one, and then the current document is saved as well.
 */
#include "state/governance_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "log/logger.h"
#include "state/backends/local_backend.h"
#include "state/errors.h"
#include "state/governance_versions.h"

namespace quodra::state {

namespace {

base::Error Wrapf(const base::Error& cause, std::string_view prefix) {
  return base::Error::Wrap(cause, prefix);
}

// A version text becomes part of a file name: no path separators, no "..",
// no control characters.
base::Error CheckVersionText(const std::string& version) {
  // For example, "1.2" passes but "1..2", "a/b" and "a\b" are rejected. An empty version passes
  // this check; the save path treats it as "use the generated number".
  bool bad = version.find_first_of("/\\") != std::string::npos ||
             version.find("..") != std::string::npos;
  // Bytes below 0x20 and 0x7F are rejected. Bytes of 0x80 and above pass, so UTF-8 text is
  // accepted.
  for (unsigned char c : version) bad = bad || c < 0x20 || c == 0x7F;
  if (bad) return base::Error::New(fmt::format("invalid version {}", base::Quote(version)));
  return {};
}

// Reads errno when called, so it must run straight after the failing system call, before anything
// else can change errno.
base::Error SysError(std::string_view step, const std::string& path) {
  return base::Error::New(fmt::format("{} {}: {}", step, path, std::strerror(errno)));
}

// Writes `data` as the new file `path` with `mode`, all at once and never
// over an existing file: a temporary file in the same directory, written and
// fsynced, is linked to `path` (which fails when `path` exists) and removed.
// Result: true when written, false when `path` already exists.
base::Result<bool> CreateFileOnce(const std::string& path, std::string_view data, mode_t mode) {
  // The process id and a 64-bit random number make a clash between temporary names unlikely.
  // O_EXCL turns any clash into an open error instead of two writers sharing one file.
  static std::mt19937_64 rng{std::random_device{}()};
  const std::string temp = fmt::format("{}.tmp-{}-{:x}", path, ::getpid(), rng());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open", temp);
  base::Error err;
  // Loops over short writes and retries on EINTR. It stops at the first real error and leaves done
  // short.
  for (std::size_t done = 0; !err && done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = SysError("write", temp);
    else done += static_cast<std::size_t>(n);
  }
  // fchmod sets the mode exactly, because the mode given to open is reduced by the process umask.
  if (!err && ::fchmod(fd, mode) != 0) err = SysError("chmod", temp);
  if (!err && ::fsync(fd) != 0) err = SysError("sync", temp);
  // close runs even after an earlier failure so the descriptor is not leaked. Its own failure is
  // reported only when nothing failed before it.
  if (::close(fd) != 0 && !err) err = SysError("close", temp);
  bool created = false;
  if (!err) {
    // link, unlike rename, fails with EEXIST when path exists. That failure is what keeps an
    // existing file untouched, and it yields false rather than an error.
    if (::link(temp.c_str(), path.c_str()) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      err = SysError("link", path);
    }
  }
  ::unlink(temp.c_str());
  if (err) return err;
  if (created) {
    // Syncing the directory makes the new name durable. Failures here are ignored because the file
    // is already in place.
    const std::string dir = std::filesystem::path(path).parent_path().string();
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return created;
}

}  // namespace

// The governance document of a local file backend, kept beside its state
// file under the wrapper's key.
struct governanceBackendWrapper::LocalFile final : GovernanceChecker, GovernanceRemover {
  // Holds the backend by reference. The LocalBackend object itself is owned through the wrapper's
  // backend_ shared pointer.
  LocalFile(const backends::LocalBackend& backend, std::string key)
      : backend(backend), key(std::move(key)) {}

  base::Result<std::string> Dir() const {
    // The document lives in the state file's directory. For example, with a state file
    // /data/state.json and a key such as governance.json, Path() gives /data/governance.json.
    if (backend.config() == nullptr) return base::Error::New("local backend is not configured");
    return std::filesystem::path(backend.StateFilePath()).parent_path().string();
  }
  base::Result<std::string> Path() const {
    QUODRA_ASSIGN_OR_RETURN(std::string dir, Dir());
    return (std::filesystem::path(dir) / key).string();
  }

  // The stored document's text, as the wrapper wrote it.
  base::Result<std::string> LoadText() const {
    QUODRA_ASSIGN_OR_RETURN(std::string path, Path());
    std::error_code ec;
    // A stat error is swallowed here and reported as "not found". That text is what
    // isNotFoundError matches.
    if (!std::filesystem::exists(path, ec)) {
      return base::Error::New(fmt::format("governance state not found: {}", path));
    }
    return base::ReadFile(path);
  }

  // Writes the document's text as GovernanceState::Serialize gives it.
  base::Error SaveText(std::string_view text) const {
    QUODRA_ASSIGN_OR_RETURN(std::string path, Path());
    // Path() above has already failed when config() is null, so this dereference only runs with a
    // config present.
    const mode_t mode = backend.config()->Permissions;
    // Directories get the file mode plus execute bits so they stay traversable. For example, 0600
    // becomes 0711.
    QUODRA_RETURN_IF_ERROR(
        base::MakeDirs(std::filesystem::path(path).parent_path().string(), mode | 0111));
    return base::WriteFileAtomic(path, text, mode);
  }

  base::Result<bool> HasGovernanceState(const base::Context&) override {
    QUODRA_ASSIGN_OR_RETURN(std::string path, Path());
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    // Unlike LoadText, this reports stat errors instead of treating them as absence.
    if (ec) return base::Error::New(fmt::format("stat {}: {}", path, ec.message()));
    return exists;
  }

  base::Error RemoveGovernanceState(const base::Context&) override {
    QUODRA_ASSIGN_OR_RETURN(std::string path, Path());
    // ENOENT counts as success, so removing a document that was never stored is not an error.
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
      return base::Error::New(fmt::format("remove {}: {}", path, std::strerror(errno)));
    }
    return {};
  }

  const backends::LocalBackend& backend;
  std::string key;
};

governanceBackendWrapper::governanceBackendWrapper(std::shared_ptr<Backend> backend,
                                                   std::string governanceKey)
    : backend_(std::move(backend)), governanceKey_(std::move(governanceKey)) {
  // A backend that implements any of the loader, saver or checker interfaces keeps its own
  // governance storage. Only a LocalBackend with none of them gets the LocalFile helper.
  const bool ownCapability = dynamic_cast<GovernanceLoader*>(backend_.get()) != nullptr ||
                             dynamic_cast<GovernanceSaver*>(backend_.get()) != nullptr ||
                             dynamic_cast<GovernanceChecker*>(backend_.get()) != nullptr;
  if (auto* local = dynamic_cast<backends::LocalBackend*>(backend_.get());
      local != nullptr && !ownCapability) {
    localFile_ = std::make_unique<LocalFile>(*local, governanceKey_);
  }
}

governanceBackendWrapper::~governanceBackendWrapper() = default;

// loader() and saver() only look at the backend. GenericLoad and GenericSave check localFile_
// themselves before using them, while checker() and remover() prefer localFile_.
GovernanceLoader* governanceBackendWrapper::loader() const {
  return dynamic_cast<GovernanceLoader*>(backend_.get());
}
GovernanceSaver* governanceBackendWrapper::saver() const {
  return dynamic_cast<GovernanceSaver*>(backend_.get());
}
GovernanceChecker* governanceBackendWrapper::checker() const {
  if (localFile_) return localFile_.get();
  return dynamic_cast<GovernanceChecker*>(backend_.get());
}
GovernanceRemover* governanceBackendWrapper::remover() const {
  if (localFile_) return localFile_.get();
  return dynamic_cast<GovernanceRemover*>(backend_.get());
}

// These infrastructure-state methods forward unchanged to the wrapped backend and do not touch the
// governance document.
base::Error governanceBackendWrapper::Configure(const base::Context& ctx,
                                                const base::Value::Map& settings) {
  return backend_->Configure(ctx, settings);
}
base::Error governanceBackendWrapper::Delete(const base::Context& ctx) {
  return backend_->Delete(ctx);
}
base::Result<bool> governanceBackendWrapper::Exists(const base::Context& ctx) {
  return backend_->Exists(ctx);
}
base::Result<State> governanceBackendWrapper::Load(const base::Context& ctx) {
  return backend_->Load(ctx);
}
base::Error governanceBackendWrapper::Lock(const base::Context& ctx, const LockInfo& info) {
  return backend_->Lock(ctx, info);
}
base::Error governanceBackendWrapper::Save(const base::Context& ctx, const State& state) {
  return backend_->Save(ctx, state);
}
std::string governanceBackendWrapper::Type() const { return backend_->Type(); }
base::Error governanceBackendWrapper::Unlock(const base::Context& ctx, const std::string& id) {
  return backend_->Unlock(ctx, id);
}
base::Error governanceBackendWrapper::Validate(const base::Context& ctx) {
  return backend_->Validate(ctx);
}

// Chooses the source in this order: LocalFile text, then the backend's loader value re-encoded as
// JSON, then a fixed empty document.
base::Result<std::string> governanceBackendWrapper::GenericLoad(const base::Context& ctx) {
  // The wrapper's own file holds the document's JSON already: no need to
  // pass it through a generic value and back.
  if (localFile_) return localFile_->LoadText();
  if (GovernanceLoader* l = loader()) {
    QUODRA_ASSIGN_OR_RETURN(base::Value value, l->LoadGovernanceState(ctx));
    try {
      // WriteJSON can throw. The exception is turned into a wrapped error instead of escaping.
      return base::WriteJSON(value);
    } catch (const std::exception& e) {
      return base::Error::Wrap(base::Error::New(e.what()), "failed to marshal governance state");
    }
  }
  // A backend with no loader always "loads" this empty document, so a load from it never fails.
  return std::string(R"({"resources":[],"version":"1.0"})");
}

base::Error governanceBackendWrapper::GenericSave(const base::Context& ctx,
                                                  const GovernanceState& state,
                                                  const std::string& json) {
  if (localFile_) return localFile_->SaveText(json);
  if (GovernanceSaver* s = saver()) {
    // A saver backend takes a generic value, so the serialized text is parsed back into one first.
    auto value = base::ParseJSON(json);
    if (!value.ok()) return base::Error::Wrap(value.error(), "failed to unmarshal governance state");
    return s->SaveGovernanceState(ctx, *value);
  }
  // With nowhere to store the document, saving refuses only when data would be dropped. For
  // example, 3 resources give an error naming 3, while 0 resources log and succeed.
  const std::int64_t count = state.GetResourceCount();
  if (count > 0) {
    return base::Error::New(fmt::format(
        "backend {} cannot store governance state: {} resources would be lost", Type(), count));
  }
  log::Debug("Backend %T does not support governance state saving, ignoring", Type());
  return {};
}

base::Result<bool> governanceBackendWrapper::HasGovernanceState(const base::Context& ctx) {
  log::Debug("Checking if governance state exists");
  // Without a checker, existence is decided by trying a full load. A backend with neither a
  // checker nor a loader therefore reports true, because GenericLoad returns the fixed empty
  // document.
  if (GovernanceChecker* c = checker()) return c->HasGovernanceState(ctx);
  auto loaded = GenericLoad(ctx);
  if (loaded.ok()) return true;
  // Only not-found text counts as absence; any other load error is returned to the caller.
  if (isNotFoundError(loaded.error())) return false;
  return loaded.error();
}

base::Result<GovernanceState> governanceBackendWrapper::LoadGovernanceState(
    const base::Context& ctx) {
  log::Debug("Loading governance state from backend");
  // A missing document is not an error: the caller gets a fresh empty state from
  // NewGovernanceState.
  auto has = HasGovernanceState(ctx);
  if (!has.ok()) return Wrapf(has.error(), "failed to check governance state existence");
  if (!*has) {
    log::Debug("No governance state found, returning empty state");
    return NewGovernanceState();
  }
  auto data = GenericLoad(ctx);
  if (!data.ok()) return Wrapf(data.error(), "failed to load governance state data");
  auto state = DeserializeGovernanceState(*data);
  // For the wrapper's own file, the error names the file path, falling back to the key if the path
  // cannot be built, and keeps the same outer message as a failed load.
  if (!state.ok() && localFile_) {
    // The wrapper's own file: a document it cannot read is a broken file.
    auto path = localFile_->Path();
    return Wrapf(Wrapf(state.error(), fmt::format("invalid governance state file {}",
                                                  path.ok() ? *path : governanceKey_)),
                 "failed to load governance state data");
  }
  if (!state.ok()) return Wrapf(state.error(), "failed to deserialize governance state");
  log::Info("Loaded governance state with %d resources", state->GetResourceCount());
  return std::move(*state);
}

base::Error governanceBackendWrapper::SaveGovernanceState(const base::Context& ctx,
                                                          const GovernanceState& state) {
  log::Debug("Saving governance state to backend");
  // Serializing first means a document that cannot be encoded fails before anything is written.
  auto json = state.Serialize();
  if (!json.ok()) return Wrapf(json.error(), "failed to serialize governance state");
  if (base::Error err = GenericSave(ctx, state, *json)) {
    return Wrapf(err, "failed to save governance state data");
  }
  log::Info("Saved governance state with %d resources", state.GetResourceCount());
  return {};
}

base::Error governanceBackendWrapper::DeleteGovernanceState(const base::Context& ctx) {
  log::Debug("Deleting governance state from backend");
  base::Error err;
  // Without a checker the document is assumed to be stored, so the remover, if any, is always
  // called.
  bool stored = true;
  if (GovernanceChecker* c = checker()) {
    auto has = c->HasGovernanceState(ctx);
    if (!has.ok()) {
      err = has.error();
    } else {
      stored = *has;
    }
  }
  if (!err && stored) {
    if (GovernanceRemover* r = remover()) {
      err = r->RemoveGovernanceState(ctx);
    } else {
      log::Debug("Backend %T does not support governance state deletion, ignoring", Type());
    }
  }
  if (err) return Wrapf(err, "failed to delete governance state data");
  log::Info("Deleted governance state from backend");
  return {};
}

base::Result<CombinedState> governanceBackendWrapper::LoadCombinedState(
    const base::Context& ctx) {
  log::Debug("Loading combined state (infrastructure + governance)");
  CombinedState combined;
  combined.Version = kGovernanceVersion;
  // A missing infrastructure state leaves Infrastructure empty. Any other load error aborts before
  // governance is read.
  auto infra = backend_->Load(ctx);
  if (infra.ok()) {
    combined.Infrastructure = std::move(*infra);
    log::Debug("Loaded infrastructure state");
  } else if (isNotFoundError(infra.error())) {
    log::Debug("No infrastructure state found");
  } else {
    return Wrapf(infra.error(), "failed to load infrastructure state");
  }
  auto gov = LoadGovernanceState(ctx);
  if (!gov.ok()) return Wrapf(gov.error(), "failed to load governance state");
  // Governance is always set on success, to an empty state when none is stored.
  combined.Governance = std::move(*gov);
  log::Info("Loaded combined state - Infrastructure: %t, Governance: %d resources",
            combined.Infrastructure.has_value(), combined.Governance->GetResourceCount());
  return combined;
}

base::Error governanceBackendWrapper::SaveCombinedState(const base::Context& ctx,
                                                        const CombinedState& state) {
  log::Debug("Saving combined state (infrastructure + governance)");
  // Infrastructure is saved before governance. If the governance save then fails, the
  // infrastructure save has already happened and is not undone.
  if (state.Infrastructure) {
    if (base::Error err = backend_->Save(ctx, *state.Infrastructure)) {
      return Wrapf(err, "failed to save infrastructure state");
    }
    log::Debug("Saved infrastructure state");
  }
  if (state.Governance) {
    if (base::Error err = SaveGovernanceState(ctx, *state.Governance)) {
      return Wrapf(err, "failed to save governance state");
    }
    log::Debug("Saved governance state");
  }
  log::Info("Saved combined state successfully");
  return {};
}

base::Result<DriftDetectionResult> governanceBackendWrapper::DetectDrift(
    const base::Context& ctx, const GovernanceState& current) {
  log::Debug("Detecting drift in governance state");
  // A missing stored document compares the current state against an empty state.
  auto stored = LoadGovernanceState(ctx);
  if (!stored.ok()) return Wrapf(stored.error(), "failed to load stored state for drift detection");
  // The stored state is serialized with the default options and then read back as enhanced
  // snapshots, which is the form the drift detector compares against.
  const ResourceSerializer serializer = NewResourceSerializer();
  auto bytes = serializer.SerializeWithOptions(*stored, DefaultSerializationOptions());
  if (!bytes.ok()) return Wrapf(bytes.error(), "failed to serialize stored state");
  auto snapshots = serializer.DeserializeEnhanced(*bytes);
  if (!snapshots.ok()) return Wrapf(snapshots.error(), "failed to deserialize stored state");
  return NewDriftDetector().DetectDrift(ctx, current, *snapshots);
}

std::string governanceBackendWrapper::generateVersionedKey(const std::string& version) const {
  const std::string& g = governanceKey_;
  const std::string_view ext = ".json";
  // The ".json" suffix is stripped only when the key is longer than ".json". For example,
  // governance.json becomes governance.
  const std::string b = g.size() > ext.size() && g.ends_with(ext)
                            ? g.substr(0, g.size() - ext.size())
                            : g;
  const std::string type = Type();
  // With key governance.json and version 3: object stores give governance/v3.json and local gives
  // governance_v3.json. The SQL types give governance.json_v_3, mongodb gives
  // governance.json_version_3, dynamodb gives governance.json#v3, and any other type gives
  // governance.json_v3.
  if (type == "s3" || type == "gcs" || type == "azure") return b + "/v" + version + ".json";
  if (type == "local") return b + "_v" + version + ".json";
  if (type == "postgres" || type == "mysql" || type == "sqlite") return g + "_v_" + version;
  if (type == "mongodb") return g + "_version_" + version;
  if (type == "dynamodb") return g + "#v" + version;
  return g + "_v" + version;
}

base::Result<std::string> governanceBackendWrapper::VersionDirectory() const {
  // Versions are stored only through LocalFile, so any other backend gets an error naming its
  // type.
  if (!localFile_) {
    return base::Error::New(
        fmt::format("backend {} cannot store governance versions", Type()));
  }
  return localFile_->Dir();
}

base::Error governanceBackendWrapper::SaveGovernanceStateWithVersion(
    const base::Context& ctx, const GovernanceState& state, const std::string& version,
    const std::string& description) {
  log::Debug("Saving governance state with version: %s", version);
  QUODRA_RETURN_IF_ERROR(CheckVersionText(version));
  auto dir = VersionDirectory();
  if (!dir.ok()) return Wrapf(dir.error(), "failed to save versioned state");
  // CreateVersion builds the record and its generated number. A non-empty version argument
  // replaces that number.
  auto record = NewVersionManager().CreateVersion(ctx, state, description, "quodra");
  if (!record.ok()) return Wrapf(record.error(), "failed to create versioned state");
  const bool given = !version.empty();
  const std::string number = given ? version : record->Version.Version;
  const mode_t mode = localFile_->backend.config()->Permissions;
  // A generated number already stored gets the first free suffix.
  for (int suffix = 0;; ++suffix) {
    // The record's number is updated before encoding, so the stored record carries any suffix. For
    // example, if generated 5 exists, it tries 5.1, then 5.2.
    record->Version.Version = suffix == 0 ? number : fmt::format("{}.{}", number, suffix);
    const std::string path =
        (std::filesystem::path(*dir) / generateVersionedKey(record->Version.Version)).string();
    std::error_code ec;
    // The exists check only skips known names. CreateFileOnce still returns false if another
    // writer creates the file between this check and its link, and the loop then moves on.
    const bool exists = std::filesystem::exists(path, ec);
    if (!exists) {
      std::string bytes;
      try {
        bytes = EncodeVersionedGovernanceState(*record, 2);
      } catch (const std::exception& e) {
        return Wrapf(base::Error::New(e.what()), "failed to serialize versioned state");
      }
      log::Debug("Saving versioned state data", "version", record->Version.Version,
                 "backend_type", Type());
      if (base::Error err = base::MakeDirs(*dir, mode | 0111)) {
        return Wrapf(err, "failed to save versioned state");
      }
      auto created = CreateFileOnce(path, bytes, mode);
      if (!created.ok()) return Wrapf(created.error(), "failed to save versioned state");
      if (*created) break;
    }
    // An explicitly given version is never suffixed: finding it taken ends with an "already
    // exists" error.
    if (given) {
      return Wrapf(base::Error::New(fmt::format("governance state version {} already exists",
                                                record->Version.Version)),
                   "failed to save versioned state");
    }
  }
  // The current document is saved after the version file. If this save fails, the version file
  // remains.
  return SaveGovernanceState(ctx, state);
}

base::Result<VersionedGovernanceState> governanceBackendWrapper::LoadGovernanceStateVersion(
    const base::Context&, const std::string& version) {
  log::Debug("Loading governance state version: %s", version);
  QUODRA_RETURN_IF_ERROR(CheckVersionText(version));
  log::Debug("Loading versioned state data", "version", version, "backend_type", Type());
  auto dir = VersionDirectory();
  if (!dir.ok()) return Wrapf(dir.error(), "failed to load versioned state data");
  // The key is built exactly as on save, so a suffixed version such as 5.1 must be asked for in
  // full.
  const std::string path =
      (std::filesystem::path(*dir) / generateVersionedKey(version)).string();
  std::error_code ec;
  // A stat error here also reads as "not found".
  if (!std::filesystem::exists(path, ec)) {
    return Wrapf(base::Error::New(fmt::format("governance state version {} not found", version)),
                 "failed to load versioned state data");
  }
  auto bytes = base::ReadFile(path);
  if (!bytes.ok()) return Wrapf(bytes.error(), "failed to load versioned state data");
  auto record = DecodeVersionedGovernanceState(*bytes);
  if (!record.ok()) return Wrapf(record.error(), "failed to deserialize versioned state");
  log::Info("Loaded governance state version %s (created: %v)", record->Version.Version,
            base::FormatRFC3339Nano(record->Version.CreatedAt));
  return record;
}

std::unique_ptr<GovernanceBackend> WrapBackendWithGovernance(std::shared_ptr<Backend> backend) {
  // kGovernanceStateKey becomes the governance key, which LocalFile uses as the file name beside
  // the state file.
  return std::make_unique<governanceBackendWrapper>(std::move(backend), kGovernanceStateKey);
}

bool isNotFoundError(const base::Error& err) {
  if (!err) return false;
  // Matching is by message text, not by code. "governance state not found: /x" and
  // ErrStateNotFound's "state not found" both count, as does any message containing "no such file"
  // or "does not exist".
  const std::string& m = err.message();
  return m.find("not found") != std::string::npos || m.find("no such file") != std::string::npos ||
         m.find("does not exist") != std::string::npos;
}

}  // namespace quodra::state
