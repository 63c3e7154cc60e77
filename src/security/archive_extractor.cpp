/*
 * Unpacks a gzip-compressed tar archive into a destination directory while enforcing limits on
 * paths, entry types, sizes, counts and time. ExtractTarGz resets the extractor's counters, folds
 * the options into its limits, checks the gzip header and opens a libarchive reader, then hands
 * each entry to extractFile. extractFile runs validateAndResolvePath, validateFileType and
 * checkSizes in that order before writing the entry. Path and type rejections become warnings and
 * skipped files, while size, I/O and archive failures end the whole extraction. Per-call flags,
 * the buffer and the result live in a Run, but filesExtracted, totalSize, startTime and the limits
 * are extractor members shared by successive calls.
 */
#include "security/archive_extractor.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"

namespace quodra::security {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMiB = 1048576;
// The copy buffer of one extraction, and the blocks read from the archive file.
constexpr std::size_t kCopyBufferSize = 256 * 1024;
constexpr std::size_t kReadBlockSize = 256 * 1024;

// Deleter so the libarchive handle is freed on every return path of ExtractTarGz.
struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<struct archive, ArchiveFree>;

// Owns one descriptor and closes it on destruction; a negative value from a failed open is held
// but never closed. It is non-copyable, so only one owner can close it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Callers pass errno captured right after the failing system call, before anything else can change
// it.
base::Error SystemError(std::string_view op, const std::string& path, int err) {
  return base::Error::Format("{} {}: {}", op, path, std::strerror(err));
}

base::Error ArchiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return base::Error::New(text ? text : "unknown archive error");
}

// Absolute paths are cleaned and relative ones are joined onto the working directory. Example:
// "out" given while in /srv becomes /srv/out.
base::Result<std::string> AbsolutePath(const std::string& path) {
  if (path.starts_with("/")) return base::CleanPath(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    return base::Error::Format("getwd: {}", std::strerror(errno));
  }
  return base::JoinPath(cwd, path);
}

// "a/b" gives "a", "/x" gives "/", and "x" gives ".".
std::string ParentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The tar type letter of an entry as libarchive reports it. libarchive folds
// some rarer letters into the kinds below (a contiguous file reads as a
// regular file); kinds tar has no letter for read as '?'.
char EntryTypeByte(struct archive_entry* entry) {
  // Checked before the file type, so a hard link reads as '1' whatever kind of entry it names;
  // validateFileType then rejects it.
  if (archive_entry_hardlink(entry) != nullptr) return '1';
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG: return '0';
    case AE_IFDIR: return '5';
    case AE_IFLNK: return '2';
    case AE_IFCHR: return '3';
    case AE_IFBLK: return '4';
    case AE_IFIFO: return '6';
    default: return '?';
  }
}

// Refuses any target containing ".." as text, so "a..b" is refused too; only the target text is
// checked, not where the link itself sits.
base::Error ValidateSymlinkTarget(const std::string& target) {
  if (target.starts_with("/")) {
    return base::Error::Format("absolute symlink targets not allowed: {}", target);
  }
  if (target.find("..") != std::string::npos) {
    return base::Error::Format("path traversal in symlink target: {}", target);
  }
  return {};
}

// The fixed part of a gzip member header: magic, the deflate method, and no
// reserved flag bits.
base::Error CheckGzipHeader(int fd, const std::string& path) {
  // pread at offset 0 leaves the descriptor's file offset untouched, so libarchive later reads
  // from the start.
  unsigned char head[10];
  ssize_t n;
  do {
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return SystemError("read", path, errno);
  // A zero-byte file fails here; only a real gzip stream that decompresses to nothing counts as an
  // empty archive.
  if (n == 0) return base::Error::New("EOF");
  // A file shorter than the ten fixed header bytes cannot hold a gzip header.
  if (n < static_cast<ssize_t>(sizeof head)) return base::Error::New("unexpected EOF");
  if (head[0] != 0x1f || head[1] != 0x8b || head[2] != 8 || (head[3] & 0xe0) != 0) {
    return base::Error::New("gzip: invalid header");
  }
  return {};
}

// write may accept fewer bytes than asked, so the loop advances past what was written until all
// size bytes are out, retrying on interruption.
base::Error WriteAll(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("write", path, errno);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// What one running extraction carries besides the extractor's counters.
struct SecureArchiveExtractor::Run {
  std::string dest;  // cleaned absolute destination
  bool allowSymlinks = false;
  bool allowDevices = false;
  bool allowDangerousNames = false;
  std::int64_t expansionLimit = 0;  // bytes the archive may expand to
  // Sized once to kCopyBufferSize and reused for every regular file in the run.
  std::vector<char> buffer;
  // Gathers warnings and the skipped count as entries go; the file count, size and time are filled
  // in at the end.
  ExtractionResult result;
};

// Broad limits for general archives; dangerous-looking names are allowed, while the symlink and
// device flags keep their defaults.
ExtractionOptions ConservativeExtractionOptions() {
  ExtractionOptions o;
  o.MaxFileSize = 500 * kMiB;
  o.MaxTotalSize = 8192 * kMiB;
  o.MaxFiles = 5000;
  o.MaxDepth = 10;
  o.Timeout = 10min;
  o.AllowDangerousNames = true;
  return o;
}

// Tight limits: at most 10 files, a path depth of 3, 30 seconds, and a total only a little above
// one maximal file.
ExtractionOptions ProviderArchiveExtractionOptions() {
  ExtractionOptions o;
  o.MaxFileSize = 500 * kMiB;
  o.MaxTotalSize = 600 * kMiB;
  o.MaxFiles = 10;
  o.MaxDepth = 3;
  o.Timeout = 30s;
  return o;
}

// extraction_time is the raw tick count of the duration, so its unit is that of ExtractionTime's
// type.
nlohmann::ordered_json ToJSON(const ExtractionResult& result) {
  nlohmann::ordered_json j;
  j["files_extracted"] = result.FilesExtracted;
  j["total_size"] = result.TotalSize;
  j["extraction_time"] = result.ExtractionTime.count();
  j["skipped_files"] = result.SkippedFiles;
  j["security_warnings"] = result.SecurityWarnings;
  return j;
}

// Case-insensitive substring match, so names that merely contain a pattern are flagged. For
// example, "ghosts" matches "hosts" and "app.conf.bak" matches "conf". Any other name starting
// with a dot is flagged too, except "." itself.
bool isDangerousFilename(const std::string& component) {
  static constexpr std::array<std::string_view, 13> kPatterns = {
      "passwd", "shadow", "sudoers", "hosts", "config", "conf", ".env",
      ".secret", ".sh", ".bat", ".exe", ".cmd", ".ps1"};
  const std::string lower = base::ToLowerASCII(component);
  for (auto pattern : kPatterns) {
    if (lower.find(pattern) != std::string::npos) return true;
  }
  return component.starts_with(".") && component.size() > 1;
}

// Limits used when no options are given or an option value is not positive.
SecureArchiveExtractor::SecureArchiveExtractor(std::shared_ptr<log::Logger> logger)
    : logger(std::move(logger)),
      maxFileSize(100 * kMiB),
      maxTotalSize(1024 * kMiB),
      maxFiles(10000),
      maxDepth(20),
      timeout(5min) {}

std::unique_ptr<SecureArchiveExtractor> NewSecureArchiveExtractor(std::shared_ptr<log::Logger> logger) {
  return std::make_unique<SecureArchiveExtractor>(std::move(logger));
}

// Only positive values override, so a zero field keeps the current limit. Limits set here stay on
// the extractor and carry into later calls that pass no options.
void SecureArchiveExtractor::applyOptions(const ExtractionOptions& options) {
  if (options.MaxFileSize > 0) maxFileSize = options.MaxFileSize;
  if (options.MaxTotalSize > 0) maxTotalSize = options.MaxTotalSize;
  if (options.MaxFiles > 0) maxFiles = options.MaxFiles;
  if (options.MaxDepth > 0) maxDepth = options.MaxDepth;
  if (options.Timeout > 0ns) timeout = options.Timeout;
}

base::Result<ExtractionResult> SecureArchiveExtractor::ExtractTarGz(const std::string& archivePath,
                                                                    const std::string& destDir,
                                                                    const ExtractionOptions* options) {
  // Counters are reset on each call, but limits set by earlier options are not.
  startTime = std::chrono::steady_clock::now();
  filesExtracted = 0;
  totalSize = 0;
  Run run;
  // Without options, the symlink, device and dangerous-name flags stay false from Run's
  // initialisers.
  if (options != nullptr) {
    applyOptions(*options);
    run.allowSymlinks = options->AllowSymlinks;
    run.allowDevices = options->AllowDevices;
    run.allowDangerousNames = options->AllowDangerousNames;
  }

  logger->Info(fmt::format("Starting secure tar.gz extraction archive={} dest={}", archivePath, destDir));

  auto dest = AbsolutePath(destDir);
  if (!dest.ok()) return base::Error::Wrap(dest.error(), "failed to resolve destination path");
  run.dest = *dest;
  // The destination is created before the archive is opened, so a failed open can still leave an
  // empty directory behind.
  if (auto err = base::MakeDirs(run.dest, 0755)) {
    return base::Error::Wrap(err, "failed to create destination directory");
  }

  Fd file(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return base::Error::Wrap(SystemError("open", archivePath, errno), "failed to open archive");
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) {
    return base::Error::Wrap(SystemError("stat", archivePath, errno), "failed to open archive");
  }
  // Expansion budget: kMaxExpansionRatio times the compressed size plus 1 MiB, so even a tiny
  // archive may write up to 1 MiB. Example: a 2 MiB archive may expand to kMaxExpansionRatio × 2
  // MiB + 1 MiB.
  run.expansionLimit = kMaxExpansionRatio * static_cast<std::int64_t>(st.st_size) + kMiB;

  // libarchive falls back to reading unfiltered bytes and lets its format
  // readers bid on them while opening: the gzip header is checked first, so
  // nothing but a gzip stream ever reaches the tar reader.
  if (auto err = CheckGzipHeader(file.get(), archivePath)) {
    return base::Error::Wrap(err, "failed to create gzip reader");
  }
  ArchiveReader reader(archive_read_new());
  if (!reader) return base::Error::New("failed to create gzip reader: out of memory");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // An empty stream is an archive without entries, not a damaged one.
  archive_read_support_format_empty(reader.get());
  // The open result is kept rather than returned at once, so the gzip check below runs first and
  // picks the message.
  const int opened = archive_read_open_fd(reader.get(), file.get(), kReadBlockSize);
  // A detected gzip filter sits above the raw input, giving at least two filters; fewer, or
  // another code at index 0, means the stream was not read as gzip. The message is a generic
  // header error when open succeeded, and libarchive's own text otherwise.
  if (archive_filter_count(reader.get()) < 2 || archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return base::Error::Wrap(opened == ARCHIVE_OK ? base::Error::New("gzip: invalid header") : ArchiveError(reader.get()),
                             "failed to create gzip reader");
  }
  if (opened != ARCHIVE_OK) return base::Error::Wrap(ArchiveError(reader.get()), "failed to read tar header");

  run.buffer.resize(kCopyBufferSize);
  for (;;) {
    // The timeout is checked only between entries, so one slow entry can run past it before the
    // call fails.
    if (std::chrono::steady_clock::now() - startTime > timeout) {
      return base::Error::Format("extraction timed out after {}", base::FormatDuration(timeout));
    }
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // Warnings from libarchive are tolerated; only worse codes stop the loop.
    if (rc < ARCHIVE_WARN) return base::Error::Wrap(ArchiveError(reader.get()), "failed to read tar header");
    // Rejections handled inside extractFile return no error and do not stop the loop; only real
    // failures are wrapped with the entry's raw name.
    if (auto err = extractFile(run, reader.get(), entry)) {
      const char* name = archive_entry_pathname(entry);
      return base::Error::Wrapf(err, "failed to extract file {}", name ? name : "");
    }
    // Checked after each entry with a strict comparison, so exactly maxFiles entries are allowed.
    // Breaking either limit returns without a result and leaves the files already written in
    // place.
    if (filesExtracted > maxFiles) {
      return base::Error::Format("exceeded maximum file count limit: {}", maxFiles);
    }
    if (totalSize > maxTotalSize) {
      return base::Error::Format("exceeded maximum total size limit: {} bytes", maxTotalSize);
    }
  }

  ExtractionResult& result = run.result;
  result.FilesExtracted = filesExtracted;
  result.TotalSize = totalSize;
  result.ExtractionTime = std::chrono::steady_clock::now() - startTime;
  logger->Info(fmt::format("Secure extraction completed files={} size_mb={} time={} warnings={}",
                           result.FilesExtracted, result.TotalSize / kMiB,
                           base::FormatDuration(result.ExtractionTime), result.SecurityWarnings.size()));
  return std::move(result);
}

// Every warning counts as one skipped file.
void SecureArchiveExtractor::addWarning(Run& run, std::string warning) {
  run.result.SecurityWarnings.push_back(std::move(warning));
  run.result.SkippedFiles++;
}

base::Error SecureArchiveExtractor::extractFile(Run& run, struct archive* reader,
                                                struct archive_entry* entry) {
  const char* rawName = archive_entry_pathname(entry);
  const std::string name = rawName ? rawName : "";

  // Path and type rejections return success, so the rest of the archive is still extracted.
  auto target = validateAndResolvePath(run, name);
  if (!target.ok()) {
    addWarning(run, fmt::format("Skipped dangerous file path: {} ({})", name, target.error()));
    logger->Warn(fmt::format("Path validation failed file={} error={}", name, target.error()));
    return {};
  }

  const char type = EntryTypeByte(entry);
  if (auto err = validateFileType(run, type)) {
    addWarning(run, fmt::format("Skipped dangerous file type: {} ({})", name, err));
    logger->Warn(fmt::format("File type validation failed file={} type={} error={}", name, type, err));
    return {};
  }

  // The size comes from the header and is 0 when unset. Every entry's size is checked, but only
  // regular files add to totalSize below.
  const std::int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
  // Size limits end the whole extraction rather than skipping the entry.
  QUODRA_RETURN_IF_ERROR(checkSizes(run, size));

  switch (type) {
    case '0': {
      // Parent directories are made even when the archive has no directory entry for them.
      if (auto err = base::MakeDirs(ParentDir(*target), 0755)) {
        return base::Error::Wrap(err, "failed to create parent directory");
      }
      if (auto err = extractRegularFile(run, reader, *target, size, archive_entry_mode(entry))) {
        return base::Error::Wrap(err, "failed to extract regular file");
      }
      totalSize += size;
      logger->Debug(fmt::format("Extracted file: {} (size: {})", *target, size));
      break;
    }
    case '5':
      if (auto err = base::MakeDirs(*target, 0755)) {
        return base::Error::Wrap(err, "failed to create directory");
      }
      logger->Debug(fmt::format("Created directory: {}", *target));
      break;
    case '2': {
      const char* rawLink = archive_entry_symlink(entry);
      const std::string link = rawLink ? rawLink : "";
      if (auto err = ValidateSymlinkTarget(link)) {
        addWarning(run, fmt::format("Skipped dangerous symlink: {} -> {} ({})", name, link, err));
        return {};
      }
      int rc;
      do {
        // symlink fails when anything already exists at the target path, which ends the
        // extraction.
        rc = ::symlink(link.c_str(), target->c_str());
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) {
        return base::Error::Wrap(SystemError("symlink " + link, *target, errno), "failed to create symlink");
      }
      break;
    }
    default:  // devices and FIFOs admitted by the switch are never created
      addWarning(run, fmt::format("Skipped unsupported file type: {} (type: {})", name, type));
      break;
  }
  // Counts directories, links and the unsupported entries from the default case too, but not
  // entries skipped before the switch.
  filesExtracted++;
  return {};
}

base::Result<std::string> SecureArchiveExtractor::validateAndResolvePath(const Run& run,
                                                                         const std::string& name) const {
  // The checks run on the cleaned name; any ".." left in it is refused, even inside a component
  // such as "a..b".
  const std::string cleaned = base::CleanPath(name);
  if (cleaned.starts_with("/")) return base::Error::Format("absolute paths not allowed: {}", name);
  if (cleaned.find("..") != std::string::npos) {
    return base::Error::Format("path traversal attempt detected: {}", name);
  }
  // Depth counts real components: "a/b/c" has depth 3 and passes with maxDepth 3, while "a/b/c/d"
  // fails. Directory components are tested for dangerous names as well.
  int depth = 0;
  for (const auto& component : base::Split(cleaned, "/")) {
    if (component.empty() || component == ".") continue;
    if (!run.allowDangerousNames && isDangerousFilename(component)) {
      return base::Error::Format("dangerous filename detected: {}", component);
    }
    if (++depth > maxDepth) return base::Error::Format("path depth {} exceeds maximum {}", depth, maxDepth);
  }
  std::string target = base::JoinPath(run.dest, cleaned);
  // Inside means the destination itself (a "." entry) or a path beneath it;
  // a sibling sharing the destination's text as a prefix is outside.
  if (!base::IsWithin(run.dest, target)) {
    return base::Error::Format("resolved path escapes destination directory: {}", target);
  }
  return target;
}

base::Error SecureArchiveExtractor::validateFileType(const Run& run, char type) const {
  // Regular files and directories always pass; hard links ('1') and '?' kinds always fail and are
  // skipped with a warning.
  switch (type) {
    case '0':
    case '5': return {};
    case '2': return run.allowSymlinks ? base::Error() : base::Error::New("symlinks not allowed");
    case '3':
    case '4':
    case '6': return run.allowDevices ? base::Error() : base::Error::New("device files not allowed");
    default: return base::Error::Format("unsupported file type: {}", type);
  }
}

// Checks, in order, the per-file cap, the total cap and the expansion budget, the last two against
// the bytes extracted so far. Example: with 590 MiB already extracted, a 20 MiB entry breaks a 600
// MiB total limit.
base::Error SecureArchiveExtractor::checkSizes(const Run& run, std::int64_t size) const {
  if (size > maxFileSize) {
    return base::Error::Format("file size {} exceeds maximum allowed size {}", size, maxFileSize);
  }
  if (totalSize + size > maxTotalSize) {
    return base::Error::Format("adding file would exceed total size limit (current: {}, adding: {}, limit: {})",
                               totalSize, size, maxTotalSize);
  }
  // A small compressed stream must not fill the disk up to the size caps:
  // nothing is written past a fixed multiple of the archive's own size.
  if (totalSize + size > run.expansionLimit) {
    return base::Error::Format("archive expands beyond {} times its size", kMaxExpansionRatio);
  }
  return {};
}

base::Error SecureArchiveExtractor::extractRegularFile(Run& run, struct archive* reader,
                                                       const std::string& target, std::int64_t size,
                                                       unsigned mode) {
  // O_TRUNC overwrites any existing file at the target, and the 0666 creation mode is narrowed
  // again by fchmod below.
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return base::Error::Wrap(SystemError("open", target, errno), "failed to create file");

  // Reading at most one byte past maxFileSize lets an oversized stream be noticed without copying
  // all of it.
  const std::int64_t readLimit = maxFileSize + 1;
  std::int64_t copied = 0;
  while (copied < readLimit) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(run.buffer.size(), readLimit - copied));
    la_ssize_t n = archive_read_data(reader, run.buffer.data(), want);
    if (n < 0) return base::Error::Wrap(ArchiveError(reader), "failed to copy file data");
    if (n == 0) break;
    if (auto err = WriteAll(out.get(), run.buffer.data(), static_cast<std::size_t>(n), target)) {
      return base::Error::Wrap(err, "failed to copy file data");
    }
    copied += n;
  }
  // Data that ends before the header size or runs past it fails, leaving the partly written file
  // in place.
  if (copied != size) return base::Error::Format("file size mismatch: expected {}, got {}", size, copied);
  if (copied > maxFileSize) {
    return base::Error::Format("file exceeds maximum size: {} > {}", copied, maxFileSize);
  }
  // Keeps the owner bits and read/execute for group and others; group and other write and the
  // setuid, setgid and sticky bits are dropped. A failure here only logs a warning.
  if (::fchmod(out.get(), static_cast<mode_t>(mode & 0755)) != 0) {
    logger->Warn(fmt::format("Failed to set file permissions for {}: {}", target,
                             SystemError("chmod", target, errno)));
  }
  return {};
}

}  // namespace quodra::security
