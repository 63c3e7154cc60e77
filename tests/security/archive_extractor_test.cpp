// The secure archive extractor over archives each test builds with
// libarchive's writer: name, type and size rules, the presets, damaged
// streams, and an expansion bomb.
#include "security/archive_extractor.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <random>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "support/temp_dir.h"

namespace quodra::security {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using quodra::testing::TempDir;

// One entry of a test archive. Data comes from `data`, or `size` bytes of
// `fill` (called per chunk with the chunk and its offset).
struct Entry {
  std::string name;
  mode_t kind = AE_IFREG;
  std::string data;
  unsigned perm = 0644;
  std::string link;      // symlink target
  std::string hardlink;  // hard-link target
  std::int64_t size = -1;
  std::function<void(char*, std::size_t, std::int64_t)> fill;
};

Entry File(std::string name, std::string data = "x") {
  Entry e;
  e.name = std::move(name);
  e.data = std::move(data);
  return e;
}

Entry Dir(std::string name) {
  Entry e;
  e.name = std::move(name);
  e.kind = AE_IFDIR;
  e.perm = 0755;
  return e;
}

enum class Compression { Fast, Best, None };

// Writes a tar archive (pax format), gzip-compressed unless told otherwise.
void WriteTar(const std::string& path, const std::vector<Entry>& entries,
              Compression compression = Compression::Fast) {
  struct archive* a = archive_write_new();
  if (compression != Compression::None) {
    archive_write_add_filter_gzip(a);
    archive_write_set_filter_option(a, "gzip", "compression-level", compression == Compression::Fast ? "1" : "9");
  }
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  std::vector<char> chunk(1 << 20);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.kind);
    archive_entry_set_perm(entry, e.perm);
    const std::int64_t size = e.kind != AE_IFREG || !e.hardlink.empty() ? 0
                              : e.size >= 0                           ? e.size
                                                                      : static_cast<std::int64_t>(e.data.size());
    archive_entry_set_size(entry, size);
    if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (e.fill) {
      for (std::int64_t off = 0; off < size;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(chunk.size(), size - off));
        e.fill(chunk.data(), n, off);
        ASSERT_EQ(archive_write_data(a, chunk.data(), n), static_cast<la_ssize_t>(n));
        off += static_cast<std::int64_t>(n);
      }
    } else if (size > 0) {
      ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()), static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(entry);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// Gzip-compresses `data` into `path` as one complete gzip stream.
void WriteGzip(const std::string& path, std::string_view data) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_filetype(entry, AE_IFREG);
  ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK);
  ASSERT_EQ(archive_write_data(a, data.data(), data.size()), static_cast<la_ssize_t>(data.size()));
  archive_entry_free(entry);
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

std::int64_t BytesUnder(const fs::path& dir) {
  std::int64_t total = 0;
  for (const auto& f : fs::recursive_directory_iterator(dir)) {
    if (f.is_regular_file()) total += static_cast<std::int64_t>(f.file_size());
  }
  return total;
}

class ExtractorTest : public ::testing::Test {
 protected:
  base::Result<ExtractionResult> Extract(const std::string& archive, const ExtractionOptions* options) {
    return NewSecureArchiveExtractor(logger)->ExtractTarGz(archive, dest, options);
  }

  TempDir dir;
  std::string dest = dir / "dest";
  std::ostringstream logText;
  std::shared_ptr<log::Logger> logger = log::NewLogger("security-test", &logText, 0);
};

ExtractionOptions SmallLimits(std::int64_t maxFile, std::int64_t maxTotal) {
  ExtractionOptions o = ProviderArchiveExtractionOptions();
  o.MaxFileSize = maxFile;
  o.MaxTotalSize = maxTotal;
  return o;
}

TEST_F(ExtractorTest, RulesOfTheProviderPreset) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    ExtractionOptions options = ProviderArchiveExtractionOptions();
    std::string error;  // empty: success
    int files = 0;
    std::int64_t total = 0;
    std::vector<std::string> warnings;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  std::vector<Entry> ten, eleven;
  for (int i = 0; i < 11; ++i) (i < 10 ? ten : eleven).push_back(File("f" + std::to_string(i)));
  eleven.insert(eleven.begin(), ten.begin(), ten.end());

  Entry symlink = File("link");
  symlink.kind = AE_IFLNK;
  symlink.link = "target";
  Entry hardlink = File("hard");
  hardlink.hardlink = "target";
  Entry device = File("dev");
  device.kind = AE_IFCHR;
  Entry fifo = File("pipe");
  fifo.kind = AE_IFIFO;

  std::vector<Case> cases = {
      {"ten counted entries", ten, ProviderArchiveExtractionOptions(), "", 10, 10, {}, {"f0", "f9"}, {}},
      {"eleventh counted entry", eleven, ProviderArchiveExtractionOptions(),
       "exceeded maximum file count limit: 10", 0, 0, {}, {}, {}},
      {"total exactly the maximum", {File("a", std::string(60, 'a')), File("b", std::string(40, 'b'))},
       SmallLimits(100, 100), "", 2, 100, {}, {"a", "b"}, {}},
      {"total one byte over", {File("a", std::string(60, 'a')), File("b", std::string(41, 'b'))},
       SmallLimits(100, 100),
       "failed to extract file b: adding file would exceed total size limit (current: 60, adding: 41, limit: 100)",
       0, 0, {}, {"a"}, {"b"}},
      {"file one byte over the per-file limit", {File("big", std::string(11, 'x'))}, SmallLimits(10, 100),
       "failed to extract file big: file size 11 exceeds maximum allowed size 10", 0, 0, {}, {}, {"big"}},
      {"traversing and absolute names",
       {File("bin/../../etc/x"), File("a..b"), File("/usr/bin/x"), File("ok")},
       ProviderArchiveExtractionOptions(), "", 1, 1,
       {"Skipped dangerous file path: bin/../../etc/x (path traversal attempt detected: bin/../../etc/x)",
        "Skipped dangerous file path: a..b (path traversal attempt detected: a..b)",
        "Skipped dangerous file path: /usr/bin/x (absolute paths not allowed: /usr/bin/x)"},
       {"ok"}, {"a..b"}},
      {"depth three versus four", {File("a/b/c"), File("a/b/c2/d")}, ProviderArchiveExtractionOptions(), "", 1, 1,
       {"Skipped dangerous file path: a/b/c2/d (path depth 4 exceeds maximum 3)"}, {"a/b/c"}, {"a/b/c2"}},
      {"dangerous names",
       {File("install.sh"), File(".hidden"), File("app.conf"), File("quodra-provider-x.exe"), File("README.md")},
       ProviderArchiveExtractionOptions(), "", 1, 1,
       {"Skipped dangerous file path: install.sh (dangerous filename detected: install.sh)",
        "Skipped dangerous file path: .hidden (dangerous filename detected: .hidden)",
        "Skipped dangerous file path: app.conf (dangerous filename detected: app.conf)",
        "Skipped dangerous file path: quodra-provider-x.exe (dangerous filename detected: quodra-provider-x.exe)"},
       {"README.md"}, {"install.sh", ".hidden", "app.conf", "quodra-provider-x.exe"}},
      {"links and devices", {symlink, hardlink, device, fifo, File("target")},
       ProviderArchiveExtractionOptions(), "", 1, 1,
       {"Skipped dangerous file type: link (symlinks not allowed)",
        "Skipped dangerous file type: hard (unsupported file type: 1)",
        "Skipped dangerous file type: dev (device files not allowed)",
        "Skipped dangerous file type: pipe (device files not allowed)"},
       {"target"}, {"link", "hard", "dev", "pipe"}},
      {"empty tar", {}, ProviderArchiveExtractionOptions(), "", 0, 0, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest);
    std::string archive = dir / "a.tar.gz";
    WriteTar(archive, c.entries);
    auto result = Extract(archive, &c.options);
    for (const auto& p : c.present) EXPECT_TRUE(fs::exists(fs::path(dest) / p)) << p;
    for (const auto& p : c.absent) EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(dest) / p))) << p;
    if (!c.error.empty()) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result->FilesExtracted, c.files);
    EXPECT_EQ(result->TotalSize, c.total);
    EXPECT_EQ(result->SecurityWarnings, c.warnings);
    EXPECT_EQ(result->SkippedFiles, static_cast<int>(c.warnings.size()));
  }
  EXPECT_THAT(logText.str(), HasSubstr("[WARN][security-test] File type validation failed file=hard type=1 "
                                       "error=unsupported file type: 1\n"));
}

TEST_F(ExtractorTest, ModesAreMaskedAndTheResultRecordsTheRun) {
  Entry setuid = File("bin/tool", "#tool");
  setuid.perm = 04777;
  Entry plain = File("data", "d");
  plain.perm = 0600;
  std::string archive = dir / "a.tar.gz";
  WriteTar(archive, {Dir("bin/"), setuid, plain});
  auto result = Extract(archive, nullptr);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(fs::status(fs::path(dest) / "bin/tool").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(fs::path(dest) / "data").permissions(), fs::perms(0600));
  auto json = ToJSON(*result);
  EXPECT_EQ(json["files_extracted"], 3);
  EXPECT_EQ(json["total_size"], 6);
  EXPECT_EQ(json["security_warnings"], nlohmann::ordered_json::array());
  EXPECT_THAT(logText.str(), HasSubstr("[INFO][security-test] Secure extraction completed files=3 size_mb=0 time="));
}

TEST_F(ExtractorTest, SoundLinksAreCreatedOnlyWhenAllowed) {
  Entry good = File("lib/current");
  good.kind = AE_IFLNK;
  good.link = "v1/lib.so";
  Entry absolute = good;
  absolute.name = "abs";
  absolute.link = "/etc/passwd";
  Entry up = good;
  up.name = "up";
  up.link = "../outside";
  Entry device = File("dev");
  device.kind = AE_IFCHR;
  ExtractionOptions options;
  options.AllowSymlinks = true;
  options.AllowDevices = true;
  std::string archive = dir / "a.tar.gz";
  WriteTar(archive, {Dir("lib/"), good, absolute, up, device});
  auto result = Extract(archive, &options);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(fs::read_symlink(fs::path(dest) / "lib/current"), "v1/lib.so");
  EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(dest) / "abs")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(dest) / "dev")));
  EXPECT_EQ(result->FilesExtracted, 3);  // the directory, the link and the skipped device
  EXPECT_EQ(result->SecurityWarnings,
            (std::vector<std::string>{
                "Skipped dangerous symlink: abs -> /etc/passwd (absolute symlink targets not allowed: /etc/passwd)",
                "Skipped dangerous symlink: up -> ../outside (path traversal in symlink target: ../outside)",
                "Skipped unsupported file type: dev (type: 3)"}));
}

TEST_F(ExtractorTest, DamagedAndForeignStreamsFail) {
  std::string plainTar = dir / "plain.tar";
  WriteTar(plainTar, {File("f", std::string(3000, 'f')), File("g", std::string(3000, 'g'))}, Compression::None);
  auto tar = base::ReadFile(plainTar);
  ASSERT_TRUE(tar.ok());
  // pax_restricted writes plain ustar headers here: f's header at 0, its
  // body at 512, g's header at 512 + 3072.
  WriteGzip(dir / "body-cut.tar.gz", tar->substr(0, 2000));
  WriteGzip(dir / "header-cut.tar.gz", tar->substr(0, 3584 + 200));
  std::string zip = dir / "a.zip";
  {
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    ASSERT_EQ(archive_write_open_filename(a, zip.c_str()), ARCHIVE_OK);
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "f");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_size(e, 1);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    ASSERT_EQ(archive_write_data(a, "x", 1), 1);
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
  }
  std::string gzippedTarCut = dir / "gzip-cut.tar.gz";
  WriteTar(gzippedTarCut, {File("f", std::string(3000, 'f'))});
  auto gz = base::ReadFile(gzippedTarCut);
  ASSERT_TRUE(gz.ok());
  ASSERT_FALSE(base::WriteFileAtomic(gzippedTarCut, gz->substr(0, gz->size() / 2)));

  struct Case {
    std::string archive;
    std::string errorPrefix;
  };
  WriteGzip(dir / "not-tar.gz", std::string(3000, 'x'));
  dir.Write("empty.gz", "");
  std::vector<Case> cases = {
      {dir / "body-cut.tar.gz", "failed to extract file f: failed to extract regular file: failed to copy file data: "},
      {dir / "header-cut.tar.gz", "failed to read tar header: "},
      {plainTar, "failed to create gzip reader: gzip: invalid header"},
      {zip, "failed to create gzip reader: gzip: invalid header"},
      {dir / "empty.gz", "failed to create gzip reader: EOF"},
      {dir / "not-tar.gz", "failed to read tar header: "},
      {dir / "missing.tar.gz", "failed to open archive: open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    fs::remove_all(dest);
    auto result = Extract(c.archive, nullptr);
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().message(), StartsWith(c.errorPrefix));
  }
  // A cut inside the compressed stream fails too, wherever it falls.
  EXPECT_FALSE(Extract(gzippedTarCut, nullptr).ok());
  // What was written before the failure stays for the caller to remove.
  fs::remove_all(dest);
  ASSERT_FALSE(Extract(dir / "header-cut.tar.gz", nullptr).ok());
  EXPECT_EQ(fs::file_size(fs::path(dest) / "f"), 3000u);
}

TEST_F(ExtractorTest, AnEmptyGzipStreamIsAnArchiveWithoutEntries) {
  WriteGzip(dir / "empty.tar.gz", "");
  auto result = Extract(dir / "empty.tar.gz", nullptr);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->FilesExtracted, 0);
  EXPECT_TRUE(result->SecurityWarnings.empty());
}

TEST_F(ExtractorTest, TimeOutIsCheckedBeforeEachHeader) {
  std::string archive = dir / "a.tar.gz";
  WriteTar(archive, {File("f")});
  ExtractionOptions options;
  options.Timeout = std::chrono::nanoseconds(1);
  auto result = Extract(archive, &options);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "extraction timed out after 1ns");
}

TEST_F(ExtractorTest, BundlePresetCarriesScriptsExecutablesAndLargeBinaries) {
  Entry root = Dir("./");
  Entry big = File("bin/quodra-provider-big");
  big.size = 30 * 1000 * 1000;
  std::mt19937_64 rng(42);
  big.fill = [&rng](char* buf, std::size_t n, std::int64_t) {
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(rng());
  };
  std::string archive = dir / "bundle.tar.gz";
  WriteTar(archive, {root, File("install.sh", "#!/bin/sh\n"), File("bin/quodra-provider-x.exe", "MZ"),
                     File("bin/quodra-provider-x.exe.sig", "{}"), big});
  ExtractionOptions options = ConservativeExtractionOptions();
  auto result = Extract(archive, &options);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->FilesExtracted, 5);
  EXPECT_EQ(result->SecurityWarnings, std::vector<std::string>{});
  EXPECT_EQ(fs::file_size(fs::path(dest) / "bin/quodra-provider-big"), 30000000u);
  EXPECT_TRUE(fs::exists(fs::path(dest) / "install.sh"));
  // Other name rules stay on under the bundle preset.
  WriteTar(archive, {File("../x"), File("/abs"), File("ok")});
  result = Extract(archive, &options);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->FilesExtracted, 1);
  EXPECT_EQ(result->SkippedFiles, 2);
}

TEST_F(ExtractorTest, ZeroFilledBombStopsAtItsExpansionRatio) {
  std::vector<Entry> entries;
  for (int i = 0; i < 24; ++i) {
    Entry zeros = File("zeros" + std::to_string(i));
    zeros.size = 16 << 20;
    zeros.fill = [](char* buf, std::size_t n, std::int64_t) { std::memset(buf, 0, n); };
    entries.push_back(zeros);
  }
  std::string archive = dir / "bomb.tar.gz";
  WriteTar(archive, entries, Compression::Best);
  const auto archiveSize = static_cast<std::int64_t>(fs::file_size(archive));
  ExtractionOptions options = ProviderArchiveExtractionOptions();
  auto result = Extract(archive, &options);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().message(), HasSubstr(": archive expands beyond 100 times its size"));
  // Whole entries are written until the next would pass the ratio.
  const std::int64_t written = BytesUnder(dest);
  EXPECT_GT(written, 0);
  EXPECT_EQ(written % (16 << 20), 0);
  EXPECT_LE(written, 100 * archiveSize + (1 << 20));
  EXPECT_LT(written, options.MaxTotalSize / 4);
}

}  // namespace
}  // namespace quodra::security
