// The secure archive extractor: unpacks a gzip-compressed tar archive into a
// directory while guarding against hostile archives.
//
// Entries whose name, type or link target breaks a rule (absolute or
// traversing names, dangerous or hidden names, too deep a path, links,
// devices) are skipped with one warning each and are not counted. Entries
// that break a size rule, and the limits on the whole archive (entry count,
// total size, expansion ratio, time-out), fail the extraction. Files written
// before a failure stay in the destination; removing them is the caller's
// business.
//
// Only libarchive's gzip filter and tar formats are enabled: a stream that
// is not gzip is refused before any archive parser sees it, and an empty
// gzip stream is an archive without entries. Entries are streamed to disk
// through one bounded buffer, and every declared size is checked before a
// byte of its entry is written.
//
// An extractor serves one extraction at a time and takes no locks; make a
// fresh one per extraction (options change its limits for good).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "log/logger.h"

// libarchive's handles.
struct archive;
struct archive_entry;

namespace quodra::security {

// Limits and switches of one extraction. A limit greater than zero replaces
// the extractor's limit of the same meaning; zero or less keeps it.
struct ExtractionOptions {
  std::int64_t MaxFileSize = 0;   // bytes, largest declared size of one regular file
  std::int64_t MaxTotalSize = 0;  // bytes, largest sum of the regular files written
  int MaxFiles = 0;               // counted entries
  int MaxDepth = 0;               // name components of one entry
  std::chrono::nanoseconds Timeout{0};
  // Symbolic links are created (once their target is found sound) instead of
  // being skipped.
  bool AllowSymlinks = false;
  // Character devices, block devices and FIFOs pass the type check; they are
  // still never created, only recorded as skipped.
  bool AllowDevices = false;
  // Turns off the list of dangerous names (system, configuration, secret and
  // script names, hidden files). Absolute names, "..", the depth limit and
  // the escape check still apply.
  bool AllowDangerousNames = false;
};

// The preset of offline bundles: 500 MiB per file, 8 GiB in all, 5000
// entries, depth 10, 10 minutes, dangerous-name list off (bundles carry
// install scripts and Windows executables).
ExtractionOptions ConservativeExtractionOptions();
// The preset of provider release archives: 500 MiB per file, 600 MiB in
// all, 10 entries, depth 3, 30 seconds, every name rule on.
ExtractionOptions ProviderArchiveExtractionOptions();

struct ExtractionResult {
  int FilesExtracted = 0;
  std::int64_t TotalSize = 0;  // bytes of regular files written
  std::chrono::nanoseconds ExtractionTime{0};
  int SkippedFiles = 0;  // always SecurityWarnings.size()
  // One line per skipped entry, in archive order.
  std::vector<std::string> SecurityWarnings;
};

// {"files_extracted", "total_size", "extraction_time" (nanoseconds),
//  "skipped_files", "security_warnings"}.
nlohmann::ordered_json ToJSON(const ExtractionResult& result);

// An archive expanding to more than this many times its own size, plus one
// MiB, fails the extraction.
inline constexpr std::int64_t kMaxExpansionRatio = 100;

class SecureArchiveExtractor {
 public:
  // Use NewSecureArchiveExtractor.
  explicit SecureArchiveExtractor(std::shared_ptr<log::Logger> logger);

  // Unpacks the tar.gz at `archivePath` into `destDir` (created with its
  // parents when missing). `options` may be null: the extractor's limits
  // hold and no switch is on. Errors name the failed step, e.g. "failed to
  // create gzip reader: ...", "failed to extract file NAME: file size N
  // exceeds maximum allowed size M", "exceeded maximum file count limit: N",
  // "extraction timed out after 30s".
  base::Result<ExtractionResult> ExtractTarGz(const std::string& archivePath,
                                              const std::string& destDir,
                                              const ExtractionOptions* options);

 private:
  struct Run;

  void applyOptions(const ExtractionOptions& options);
  base::Error extractFile(Run& run, ::archive* reader, ::archive_entry* entry);
  base::Result<std::string> validateAndResolvePath(const Run& run, const std::string& name) const;
  base::Error validateFileType(const Run& run, char type) const;
  base::Error checkSizes(const Run& run, std::int64_t size) const;
  base::Error extractRegularFile(Run& run, ::archive* reader, const std::string& target,
                                 std::int64_t size, unsigned mode);
  void addWarning(Run& run, std::string warning);

  std::shared_ptr<log::Logger> logger;
  std::int64_t maxFileSize;
  std::int64_t maxTotalSize;
  int maxFiles;
  int maxDepth;
  std::chrono::nanoseconds timeout;
  int filesExtracted = 0;
  std::int64_t totalSize = 0;
  std::chrono::steady_clock::time_point startTime;
};

// An extractor with the default limits: 100 MiB per file, 1 GiB in all,
// 10000 entries, depth 20, 5 minutes.
std::unique_ptr<SecureArchiveExtractor> NewSecureArchiveExtractor(std::shared_ptr<log::Logger> logger);

// True when one name component is on the dangerous-name list: it contains
// (case-insensitively) one of "passwd", "shadow", "sudoers", "hosts",
// "config", "conf", ".env", ".secret", ".sh", ".bat", ".exe", ".cmd",
// ".ps1", or it begins with "." and is longer than one character.
bool isDangerousFilename(const std::string& component);

}  // namespace quodra::security
