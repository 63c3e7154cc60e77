/*
 * Downloads provider release archives in parallel and installs each checked executable into the
 * cache's bin directory. DownloadProviders fills in defaults and the name list.
 * downloadProvidersParallel then passes the names through a jobs channel to worker threads, each
 * running downloadSingleProvider, and their reports come back through a results channel that a
 * closer thread shuts once every worker has joined. Each provider goes through name validation,
 * registry lookup, an optional compatibility check, the cache check and the download URL, then
 * installFromArchive: download into a private temporary directory, unpack, chmod, verify, and
 * install. The staging helpers write a hidden copy beside the target and rename it over the target
 * only after syncing it, so the target name never points at a partial file.
 */
#include "providers/distributed_downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/http/client.h"
#include "providers/naming.h"
#include "providers/security_verifier.h"
#include "providers/signing.h"
#include "security/archive_extractor.h"

namespace quodra::providers {

namespace {

namespace fs = std::filesystem;

// Passed once to the HTTP client in the constructor, so it bounds every archive request made
// through httpClient.
constexpr auto kDownloadTimeout = std::chrono::seconds(60);
constexpr int kDefaultParallel = 5;
// Compared with the lstat size of the unpacked executable in extractProviderBinary; 524288000 is
// 500 × 1024 × 1024.
constexpr std::int64_t kMaxBinarySize = 524288000;  // 500 MiB

// Reads errno by default, so it must be called before anything else can change errno; downloadFile
// passes a saved value for that reason.
base::Error SystemError(std::string_view op, const std::string& path, int err = errno) {
  return base::Error::Format("{} {}: {}", op, path, std::strerror(err));
}

// A queue with room for every entry it will ever hold, so a send never
// waits; a receive waits for an entry or the close.
template <typename T>
class Channel {
 public:
  void Send(T value) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(value));
    }
    // Notifies after the lock is released, waking one receiver, since each entry feeds exactly one
    // Receive.
    cv_.notify_one();
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    // Wakes every waiting receiver so each can see the close and return empty once the queue is
    // drained.
    cv_.notify_all();
  }
  // The next entry, or none once the queue is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    // The predicate guards against spurious wake-ups; entries sent before Close are still
    // delivered after it.
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

// Removes a directory tree when it goes out of scope.
class TempTree {
 public:
  explicit TempTree(std::string path) : path_(std::move(path)) {}
  ~TempTree() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a removal that fails is not
    // reported.
    fs::remove_all(path_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The default text form of a list of texts: "[a b]".
std::string ListText(const std::vector<std::string>& items) { return "[" + base::Join(items, " ") + "]"; }

bool Exists(const std::string& path) {
  struct stat st;
  // lstat, so a symlink counts as existing even when what it points to does not.
  return ::lstat(path.c_str(), &st) == 0;
}

// Writes all of `data` to `fd`.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    // An interrupted write is retried; a return of 0 counts as failure so the loop cannot spin,
    // and errno is left for the caller's message.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

base::Result<StagedExecutable> StageExecutable(const std::string& source, const std::string& target,
                                               const std::string& name) {
  // O_CLOEXEC keeps the descriptor out of processes that other threads may start meanwhile.
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Error::Wrap(SystemError("open", source), "failed to open source file");
  StagedExecutable staged;
  staged.Target = target;
  // The hidden file sits in the target's own directory, so the later rename stays on one
  // filesystem and replaces the target in a single step.
  staged.Temp = base::JoinPath(fs::path(target).parent_path().string(), ".install-" + name + "-XXXXXX");
  // mkostemp rewrites the XXXXXX in place in Temp's buffer, so Temp then holds the real name; the
  // file is created 0600 and widened by the fchmod below.
  staged.Fd = ::mkostemp(staged.Temp.data(), O_CLOEXEC);
  if (staged.Fd < 0) {
    ::close(in);
    return base::Error::Wrap(SystemError("create", staged.Temp), "failed to create destination file");
  }
  base::Error err;
  // A 1 MiB buffer (1 << 20 = 1048576 bytes) reused for every read.
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::Error::Wrap(SystemError("read", source), "failed to copy file");
      break;
    }
    if (n == 0) break;
    if (!WriteAll(staged.Fd, buf.data(), static_cast<std::size_t>(n))) {
      err = base::Error::Wrap(SystemError("write", staged.Temp), "failed to copy file");
      break;
    }
  }
  ::close(in);
  // fchmod works through the open descriptor, so it changes the file that was written, whatever
  // its name.
  if (!err && ::fchmod(staged.Fd, 0755) != 0) {
    err = base::Error::Wrap(SystemError("chmod", staged.Temp), "failed to copy file");
  }
  if (err) {
    // DiscardStaged closes and unlinks the hidden copy, so a failed stage leaves nothing in the
    // target directory.
    DiscardStaged(staged);
    return err;
  }
  // The disk starts writing the copy now; CommitStaged's sync then waits
  // for less, and the copies of a batch are written out together.
  (void)::sync_file_range(staged.Fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  return staged;
}

void DiscardStaged(StagedExecutable& staged) {
  // Resetting Fd and clearing Temp makes a second call, or a call after a commit, do nothing.
  if (staged.Fd >= 0) ::close(staged.Fd);
  staged.Fd = -1;
  if (!staged.Temp.empty()) ::unlink(staged.Temp.c_str());
  staged.Temp.clear();
}

base::Error CommitStaged(StagedExecutable& staged) {
  base::Error err;
  // The data must reach the disk before the rename makes the target name point at it; a close
  // error is reported only when the sync succeeded.
  if (::fsync(staged.Fd) != 0) err = base::Error::Wrap(SystemError("sync", staged.Temp), "failed to copy file");
  if (::close(staged.Fd) != 0 && !err) err = base::Error::Wrap(SystemError("close", staged.Temp), "failed to copy file");
  staged.Fd = -1;
  // rename replaces any existing target in one step, so readers see either the old executable or
  // the new one.
  if (!err && ::rename(staged.Temp.c_str(), staged.Target.c_str()) != 0) {
    err = base::Error::Wrap(SystemError("rename", staged.Temp), "failed to install provider binary");
  }
  if (err) {
    DiscardStaged(staged);
    return err;
  }
  // Clearing Temp after the rename means a later DiscardStaged cannot unlink anything.
  staged.Temp.clear();
  return {};
}

base::Error SyncDirectory(const std::string& dir) {
  // Syncing the directory itself makes the rename entries durable; the error is returned without a
  // wrapping message.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", dir);
  base::Error err;
  if (::fsync(fd) != 0) err = SystemError("sync", dir);
  ::close(fd);
  return err;
}

base::Error InstallExecutable(const std::string& source, const std::string& target, const std::string& name) {
  // Stages and commits at once; the directory is not synced here.
  QUODRA_ASSIGN_OR_RETURN(StagedExecutable staged, StageExecutable(source, target, name));
  return CommitStaged(staged);
}

DistributedProviderDownloader::DistributedProviderDownloader(std::shared_ptr<log::Logger> logger,
                                                             ProviderDownloader cache, std::string registryURL,
                                                             std::string releasesURL)
    : registry(NewDistributedProviderRegistry(logger, std::move(registryURL), std::move(releasesURL))),
      cache(std::move(cache)),
      httpClient(std::make_unique<platform::http::Client>(platform::http::ClientOptions{kDownloadTimeout})),
      logger(std::move(logger)),
      ctx(base::Context::WithCancel(base::Context::Background())) {}

// Cancelling the downloader's context stops any worker at its next check between jobs.
DistributedProviderDownloader::~DistributedProviderDownloader() { ctx.Cancel(); }

std::unique_ptr<DistributedProviderDownloader> NewDistributedProviderDownloader(std::shared_ptr<log::Logger> logger,
                                                                                std::string registryURL,
                                                                                std::string releasesURL) {
  return std::make_unique<DistributedProviderDownloader>(std::move(logger), NewProviderDownloader(),
                                                         std::move(registryURL), std::move(releasesURL));
}

base::Error DistributedProviderDownloader::DownloadProviders(const base::Context& callerCtx,
                                                             DistributedDownloadOptions* given) {
  DistributedDownloadOptions defaults;
  // When the caller passes null, the defaults go into a local and are not seen by the caller.
  DistributedDownloadOptions& options = given ? *given : defaults;
  if (options.Platform.empty()) options.Platform = GetPlatform();
  if (options.Version.empty()) options.Version = "latest";
  // Only zero is replaced, so a negative value starts no workers: no name is downloaded and the
  // call reports success.
  if (options.Parallel == 0) options.Parallel = kDefaultParallel;
  logger->Info("Starting distributed provider download", "version", options.Version, "platform",
               options.Platform, "providers", ListText(options.Providers), "parallel", options.Parallel);

  if (auto err = base::MakeDirs(cache.BinDir(), 0755)) {
    return base::Error::Wrap(err, "failed to create cache directory");
  }
  std::vector<std::string> names = options.Providers;
  if (names.empty()) {
    // With no names given, every provider in the registry index is downloaded, in that index's
    // iteration order.
    auto index = registry->GetAllProviders(callerCtx);
    for (const auto& [name, record] : index->Providers) names.push_back(name);
  }
  logger->Info("Downloading providers", "count", static_cast<std::int64_t>(names.size()), "providers",
               ListText(names));
  return downloadProvidersParallel(callerCtx, names, options);
}

base::Error DistributedProviderDownloader::downloadProvidersParallel(const base::Context& callerCtx,
                                                                     const std::vector<std::string>& names,
                                                                     const DistributedDownloadOptions& options) {
  Channel<std::string> jobs;
  Channel<ProviderDownloadResult> results;
  std::vector<std::jthread> workers;
  for (int i = 0; i < options.Parallel; ++i) {
    // The worker lambdas capture locals by reference; these outlive the threads because the closer
    // joins every worker and is itself joined before this method returns.
    workers.emplace_back([&] {
      while (auto name = jobs.Receive()) {
        // Cancellation is checked only between jobs, so a download already started runs to its
        // end; names left in the queue produce no result and count as neither success nor failure.
        if (callerCtx.Done()) {
          logger->Debug("Download context cancelled, stopping worker");
          return;
        }
        if (ctx.Done()) {
          logger->Debug("Distributed downloader context cancelled, stopping worker");
          return;
        }
        results.Send(downloadSingleProvider(callerCtx, *name, options));
      }
    });
  }
  // Every name is queued before Close, so each worker leaves its loop once the queue is empty.
  for (const auto& name : names) jobs.Send(name);
  jobs.Close();

  // Running the joins on a separate thread lets the calling thread consume results while workers
  // still run; closing results after the last join ends the receive loop below.
  std::jthread closer([&] {
    if (callerCtx.Done()) {
      logger->Debug("Download context cancelled, closing results early");
    } else if (ctx.Done()) {
      logger->Debug("Distributed downloader context cancelled, closing results early");
    }
    for (auto& worker : workers) worker.join();
    results.Close();
  });

  std::vector<std::string> failures;
  std::int64_t succeeded = 0;
  // Reports arrive in completion order, which is why failures are listed in the order they
  // finished.
  while (auto result = results.Receive()) {
    if (result->Error) {
      logger->Error("Provider download failed", "provider", result->ProviderName, "error", result->Error);
      failures.push_back(
          base::Error::Wrapf(result->Error, "provider {}", result->ProviderName).message());
      continue;
    }
    logger->Info("Provider downloaded successfully", "provider", result->ProviderName, "version",
                 result->Version, "path", result->Path, "verified", result->Verified);
    ++succeeded;
  }
  closer.join();
  logger->Info("Provider download completed", "success", succeeded, "failed",
               static_cast<std::int64_t>(failures.size()), "total", static_cast<std::int64_t>(names.size()));
  if (failures.empty()) return {};
  // For example, two failed providers a and b give "failed to download 2 providers: [provider a:
  // ... provider b: ...]".
  return base::Error::Format("failed to download {} providers: {}", failures.size(), ListText(failures));
}

ProviderDownloadResult DistributedProviderDownloader::downloadSingleProvider(
    const base::Context& callerCtx, const std::string& name, const DistributedDownloadOptions& options) {
  // The report starts with the requested version, an empty path and Verified false; fail sets the
  // error and returns a copy.
  ProviderDownloadResult result{name, options.Version, "", false, {}};
  auto fail = [&](base::Error err) {
    result.Error = std::move(err);
    return result;
  };
  // The name becomes a file name and a URL segment: refuse it before any
  // request is sent.
  if (auto err = ValidateProviderName(name)) return fail(err);
  auto record = registry->GetProviderInfo(callerCtx, name);
  if (!record.ok()) return fail(base::Error::Wrap(record.error(), "failed to get provider metadata"));
  if (!options.CLIVersion.empty()) {
    if (auto err = registry->ValidateCompatibility(callerCtx, name, options.Version, options.CLIVersion)) {
      return fail(base::Error::Wrap(err, "compatibility check failed"));
    }
  }
  const std::string target = base::JoinPath(cache.BinDir(), ProviderBinaryName(name));
  // A cache hit returns with Verified still false, after the metadata and compatibility checks
  // have already run but before any download URL is requested.
  if (!options.ForceUpdate && Exists(target)) {
    logger->Debug("Using cached provider", "provider", name, "path", target);
    result.Path = target;
    return result;
  }
  auto url = registry->GetDownloadURL(callerCtx, name, options.Version, options.Platform);
  if (!url.ok()) return fail(base::Error::Wrap(url.error(), "failed to get download URL"));
  logger->Debug("Downloading provider binary", "provider", name, "url", *url, "destination", target);
  // The resolved version, not the requested "latest", is what the signature record must name in
  // verifyProviderBinary.
  const std::string version = ResolveProviderVersion(*record, options.Version);
  // Verified is passed by reference and becomes true only once verification has passed.
  if (auto err = installFromArchive(callerCtx, name, *url, *record, version, options, target, result.Verified)) {
    return fail(err);
  }
  result.Path = target;
  return result;
}

base::Error DistributedProviderDownloader::installFromArchive(const base::Context& callerCtx,
                                                              const std::string& name, const std::string& url,
                                                              const DistributedProviderMetadata& record,
                                                              const std::string& version,
                                                              const DistributedDownloadOptions& options,
                                                              const std::string& target, bool& verified) {
  // The archive and its unpacked files live in a directory of this step
  // only, readable by the user alone, outside the directory discovery runs
  // executables from.
  std::string dir = base::JoinPath(cache.CacheDir(), ".download-" + name + "-XXXXXX");
  // mkdtemp rewrites XXXXXX in place and creates the directory with mode 0700.
  if (::mkdtemp(dir.data()) == nullptr) {
    return base::Error::Wrap(SystemError("mkdtemp", dir), "failed to create temporary directory");
  }
  // Declared right after creation, so every return below removes the archive and everything
  // unpacked from it.
  TempTree cleanup(dir);
  const std::string archive = base::JoinPath(dir, ProviderBinaryName(name) + ".tar.gz");
  if (auto err = downloadFile(callerCtx, url, archive)) return base::Error::Wrap(err, "failed to download archive");
  // The unpack directory is inside the private directory, so TempTree removes it too.
  auto binary = extractProviderBinary(archive, archive + "_temp_extract", name);
  if (!binary.ok()) return base::Error::Wrap(binary.error(), "failed to extract binary");
  if (::chmod(binary->c_str(), 0755) != 0) {
    return base::Error::Wrap(SystemError("chmod", *binary), "failed to make binary executable");
  }
  if (!options.SkipVerify) {
    // Verification errors are returned as they are, without a wrapping message; with SkipVerify
    // the executable is installed unchecked.
    QUODRA_RETURN_IF_ERROR(verifyProviderBinary(callerCtx, *binary, name, record, version, options.Platform));
    verified = true;
  }
  // The executable is copied, not moved, from the private directory, which is removed afterwards.
  return InstallExecutable(*binary, target, name);
}

base::Error DistributedProviderDownloader::verifyProviderBinary(const base::Context& callerCtx,
                                                                const std::string& path, const std::string& name,
                                                                const DistributedProviderMetadata& record,
                                                                const std::string& version,
                                                                const std::string& platform) {
  // A fresh verifier is built for each provider.
  auto verifier = NewProviderSecurityVerifier(logger);
  ProviderMetadata metadata;
  metadata.Name = record.Name;
  metadata.Namespace = "quodra";
  metadata.Source = record.Repository;
  metadata.Repository = record.Repository;
  metadata.Security = record.Security;
  // The index travels over the same network as the archive: it may ask for
  // an SBOM, but it can never switch the signature check off.
  metadata.Security.Signed = true;
  auto outcome = verifier->VerifyProviderBinary(callerCtx, path, metadata);
  if (!outcome.ok()) {
    logger->Error("Provider security verification failed", "provider", name, "error", outcome.error());
    return base::Error::Wrap(outcome.error(), "security verification failed");
  }
  if (!outcome->Valid) {
    logger->Error("Provider failed security verification", "provider", name, "issues",
                  static_cast<std::int64_t>(outcome->SecurityIssues.size()));
    return base::Error::New("provider binary failed security verification");
  }
  // The verified record must be one for this download: a valid signature
  // of another provider, version or platform proves nothing about it.
  auto text = base::ReadFile(path + ".sig");
  // A failed read is folded into the signature result, so the check below rejects a missing record
  // and an unparsable one alike.
  auto signature = text.ok() ? ParseProviderSignature(*text) : base::Result<ProviderSignature>(text.error());
  // All three fields must match exactly: a record naming version 1.2.0 is rejected when the
  // resolved version is 1.3.0.
  if (!signature.ok() || signature->Provider != name || signature->Version != version ||
      signature->Platform != platform) {
    logger->Error("Provider signature record does not match the download", "provider", name, "version", version,
                  "platform", platform);
    // The message matches the invalid-outcome case; the mismatch details appear only in the log.
    return base::Error::New("provider binary failed security verification");
  }
  logger->Info("Provider security verification passed", "provider", name, "signature_verified",
               outcome->SignatureVerified, "sbom_verified", outcome->SBOMVerified, "checksum_verified",
               outcome->ChecksumVerified);
  return {};
}

base::Error DistributedProviderDownloader::downloadFile(const base::Context& callerCtx, const std::string& url,
                                                        const std::string& destination) {
  platform::http::Request request;
  request.url = url;
  // The whole response body is held in memory before it is written out.
  auto response = httpClient->Do(callerCtx, request);
  if (!response.ok()) return base::Error::Wrap(response.error(), "failed to download");
  // Any status other than 200 fails, and nothing is written to disk.
  if (response->status != 200) {
    return base::Error::Format("download failed with status {}: {}", response->status, response->Status());
  }
  // Mode 0666 is reduced by the umask; the file lies inside the 0700 directory in any case.
  int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Error::Wrap(SystemError("open", destination), "failed to create file");
  const bool written = WriteAll(fd, response->body.data(), response->body.size());
  // errno is saved right after the write, because close may overwrite it.
  const int writeErr = errno;
  if (::close(fd) != 0 || !written) {
    // When the write succeeded but close failed, the error shows close's errno instead.
    return base::Error::Wrap(SystemError("write", destination, written ? errno : writeErr), "failed to write file");
  }
  return {};
}

base::Result<std::string> DistributedProviderDownloader::extractProviderBinary(const std::string& archive,
                                                                               const std::string& extractDir,
                                                                               const std::string& name) {
  logger->Debug("Starting secure provider binary extraction", "archive", archive, "provider", name);
  if (auto err = base::MakeDirs(extractDir, 0755)) {
    return base::Error::Wrap(err, "failed to create temporary directory");
  }
  auto extractor = security::NewSecureArchiveExtractor(logger);
  const auto limits = security::ProviderArchiveExtractionOptions();
  // The extraction limits come from ProviderArchiveExtractionOptions; the extractor's warnings are
  // only logged and do not stop the install.
  auto extracted = extractor->ExtractTarGz(archive, extractDir, &limits);
  if (!extracted.ok()) return base::Error::Wrap(extracted.error(), "secure archive extraction failed");
  for (const auto& warning : extracted->SecurityWarnings) {
    logger->Warn("Provider extraction security warning", "warning", warning);
  }

  // A lexical walk: the binary's directory is left at the first match, and
  // a later match in another directory replaces an earlier one.
  const std::string binaryName = ProviderBinaryName(name);
  std::optional<std::string> found;
  // Held in a std::function so the lambda can call itself on subdirectories.
  std::function<base::Error(const std::string&)> walk = [&](const std::string& dir) -> base::Error {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    // Entries are collected and then sorted by file name, so the walk order does not depend on how
    // the directory lists them.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) return SystemError("open", dir, ec.value());
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& entry : entries) {
      const std::string path = entry.path().string();
      struct stat st;
      // lstat does not follow symlinks, so a symlink to a directory is never entered.
      if (::lstat(path.c_str(), &st) != 0) return SystemError("lstat", path);
      if (S_ISDIR(st.st_mode)) {
        QUODRA_RETURN_IF_ERROR(walk(path));
        continue;
      }
      // Any entry that is not a directory and carries the executable's name matches, whatever its
      // file type.
      if (entry.path().filename() != binaryName) continue;
      logger->Debug("Found provider binary", "path", path, "size", static_cast<std::int64_t>(st.st_size));
      // An oversized match ends the whole walk with an error, even if another match exists
      // elsewhere.
      if (st.st_size > kMaxBinarySize) return base::Error::Format("provider binary too large: {} bytes", st.st_size);
      found = path;
      // Only this directory stops here; the parent keeps walking its siblings. For example, with
      // a/quodra-provider-x and b/quodra-provider-x, b's path wins because b sorts after a.
      return {};
    }
    return {};
  };
  if (auto err = walk(extractDir)) return base::Error::Wrap(err, "failed to find provider binary");
  // No matching name at any depth.
  if (!found) return base::Error::Format("provider binary {} not found in archive", binaryName);
  logger->Info("Provider binary extracted successfully", "provider", name, "binary", *found, "size",
               extracted->TotalSize);
  return *found;
}

}  // namespace quodra::providers
