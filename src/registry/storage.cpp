/*
 * Stores providers on the local filesystem under a base directory: one JSON file per provider in
 * providers/, binaries under binaries/<name>/<version>/<platform>/, and a hex SHA-256 text per
 * binary in checksums/. The QUODRA_JSON_FIELDS tables fix the JSON keys used both for these files
 * and for the server's replies. Binary uploads are written to a temporary file that is synced and
 * renamed into place. Listing and search reread every provider file on each call, and binary reads
 * hand back an open descriptor with its size and checksum. Names, versions and platforms are
 * validated before they become path parts.
 */
#include "registry/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <openssl/evp.h>
#include <unicode/unistr.h>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "providers/dependency_resolver.h"
#include "providers/naming.h"

namespace quodra::registry {

// Key tables that base::EncodeJSON and base::DecodeJSON use for these types. Stored files and API
// replies therefore share the same keys.
QUODRA_JSON_FIELDS(PlatformInfo, Always("url", &T::URL), Always("checksum", &T::Checksum),
                   Always("size", &T::Size), Always("content_type", &T::ContentType));
QUODRA_JSON_FIELDS(ProviderVersion, Always("version", &T::Version), Always("created_at", &T::CreatedAt),
                   Always("downloads", &T::Downloads), OmitEmpty("deprecated", &T::Deprecated),
                   OmitEmpty("pre_release", &T::PreRelease), Always("platforms", &T::Platforms),
                   OmitEmpty("signature", &T::Signature), Always("checksum", &T::Checksum));
QUODRA_JSON_FIELDS(ProviderMetadata, Always("name", &T::Name), Always("category", &T::Category),
                   Always("description", &T::Description), Always("publisher", &T::Publisher),
                   Always("source", &T::Source), Always("documentation", &T::Documentation),
                   Always("versions", &T::Versions), Always("latest_version", &T::LatestVersion),
                   Always("downloads", &T::Downloads), Always("tags", &T::Tags),
                   Always("platforms", &T::Platforms), OmitEmpty("dependencies", &T::Dependencies),
                   OmitEmpty("optional_deps", &T::OptionalDeps), Always("created_at", &T::CreatedAt),
                   Always("updated_at", &T::UpdatedAt), Always("verified", &T::Verified));

namespace {

namespace fs = std::filesystem;

// Written into the Source and Documentation fields of seeded providers.
constexpr char kSourceURL[] = "https://github.com/corvelstrand/quodra";
constexpr char kDocumentationURL[] = "https://docs.corvelstrand.com/quodra";

// Decodes UTF-8, lower-cases with ICU and re-encodes, so search matching is case-insensitive
// beyond ASCII. For example, "ÄB" becomes "äb".
std::string LowerUnicode(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

// Must be called right after the failing system call, before anything else can change errno.
std::string ErrnoText(int err) { return std::strerror(err); }

// Deleter that lets a unique_ptr free the OpenSSL digest context on every return path.
struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;

// The digest is only initialized when allocation succeeded; otherwise the returned pointer is
// null.
Digest NewSHA256() {
  Digest d(EVP_MD_CTX_new());
  if (d) EVP_DigestInit_ex(d.get(), EVP_sha256(), nullptr);
  return d;
}

// Finalizes the digest, so the context takes no further updates. For SHA-256, 32 bytes become 64
// lowercase hex characters, high nibble first.
std::string HexOf(EVP_MD_CTX* d) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(d, out, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

// The SHA-256 of the whole file behind `fd`, read with pread; "" when a read fails.
std::string HashFd(int fd) {
  auto d = NewSHA256();
  std::vector<char> buf(1 << 16);
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    // An interrupted read is simply retried at the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    EVP_DigestUpdate(d.get(), buf.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  return HexOf(d.get());
}

// Checks name, then version, then platform, and returns the first failure.
base::Error ValidateAll(const std::string& name, const std::string& version, const std::string& platform) {
  QUODRA_RETURN_IF_ERROR(ValidateRegistryName(name));
  QUODRA_RETURN_IF_ERROR(ValidateRegistryVersion(version));
  return ValidateRegistryPlatform(platform);
}

// A temporary file beside `path`, removed unless Commit renamed it into place.
class TempFile {
 public:
  // The temporary file sits in the target's own directory, so the final rename stays within one
  // filesystem. Its name is hidden with a random suffix; for example, target "dir/bin" gets
  // "dir/.bin.tmp-XXXXXX", with the X's replaced by mkostemp.
  explicit TempFile(const std::string& path)
      : path_(path), temp_(base::JoinPath(fs::path(path).parent_path().string(),
                                          "." + fs::path(path).filename().string() + ".tmp-XXXXXX")) {
    do {
      // mkostemp rewrites the X's in temp_ in place, which is why the string's own buffer is
      // passed. The descriptor is opened close-on-exec.
      fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
  }
  // Closes a still-open descriptor and removes the temporary file unless Commit completed its
  // rename.
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && fd_ != -2) ::unlink(temp_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

  // Sets the mode, syncs, closes and renames over the target.
  base::Error Commit(mode_t mode) {
    if (::fchmod(fd_, mode) != 0) return Failure("chmod");
    if (::fsync(fd_) != 0) return Failure("sync");
    int fd = fd_;
    // fd_ is cleared before close, so the destructor never closes the same descriptor a second
    // time, even when close fails.
    fd_ = -1;
    if (::close(fd) != 0) return Failure("close");
    // rename replaces any existing target in one step. committed_ is set only afterwards, so a
    // failure at any step leaves the temporary file to be unlinked.
    if (::rename(temp_.c_str(), path_.c_str()) != 0) return Failure("rename");
    committed_ = true;
    return {};
  }

 private:
  // Reports the target path rather than the temporary one, with the current errno text.
  base::Error Failure(std::string_view step) const {
    return base::Error::Format("{} {}: {}", step, path_, ErrnoText(errno));
  }
  std::string path_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
};

// Loops over partial writes and retries on EINTR. A zero-byte write or any other error returns
// false, leaving errno from write.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// The descriptor lives as long as the last shared owner, such as a response still streaming it.
BinaryFile::~BinaryFile() {
  if (fd_ >= 0) ::close(fd_);
}

// StoreProvider passes an indent of 2 for the files on disk; replies use the default.
std::string EncodeProviderMetadata(const ProviderMetadata& p, int indent) {
  return base::WriteJSON(base::EncodeJSON(p), indent);
}

std::string EncodeProviderVersions(const std::vector<ProviderVersion>& versions) {
  return base::WriteJSON(base::EncodeJSON(versions));
}

base::Result<ProviderMetadata> DecodeProviderMetadata(std::string_view text, bool allowTrailing) {
  // Stored files are read this way, through base::DecodeText. Uploads pass allowTrailing = true
  // and take the JsonReader path below.
  if (!allowTrailing) return base::DecodeText<ProviderMetadata>(text);
  ProviderMetadata out;
  base::Error err = base::JsonReader::Read(text, [&out](base::JsonReader& r) { base::DecodeJSON(r, out); });
  if (err) return err;
  return out;
}

base::Error ValidateRegistryName(std::string_view name) { return providers::ValidateProviderName(name); }

base::Error ValidateRegistryVersion(std::string_view version) { return providers::ValidateProviderVersion(version); }

base::Error ValidateRegistryPlatform(std::string_view platform) {
  return providers::ValidateProviderPlatform(platform);
}

// Any platform containing "windows" gets ".exe", for example "windows_amd64"; all others get the
// bare name.
std::string BinaryFileName(std::string_view name, std::string_view platform) {
  std::string file = providers::ProviderBinaryName(name);
  if (platform.find("windows") != std::string_view::npos) file += ".exe";
  return file;
}

std::string BinaryURLPath(std::string_view name, std::string_view version, std::string_view platform) {
  return fmt::format("/binaries/{}/{}/{}/{}", name, version, platform, BinaryFileName(name, platform));
}

// Creates the base directory and its four subdirectories up front. The error names whichever
// directory failed.
base::Result<std::unique_ptr<FileSystemStorage>> NewFileSystemStorage(const std::string& basePath,
                                                                      std::shared_ptr<log::Logger> logger) {
  if (auto err = base::MakeDirs(basePath)) return base::Error::Wrap(err, "failed to create storage directory");
  for (const char* dir : {"providers", "binaries", "metadata", "checksums"}) {
    if (auto err = base::MakeDirs(base::JoinPath(basePath, dir))) {
      return base::Error::Wrapf(err, "failed to create {} directory", dir);
    }
  }
  return std::make_unique<FileSystemStorage>(basePath, std::move(logger));
}

// The name is validated before it becomes part of the file name. The JSON is written two-space
// indented with mode 0644, replacing any earlier file.
base::Error FileSystemStorage::StoreProvider(const base::Context& ctx, const ProviderMetadata& provider) {
  QUODRA_RETURN_IF_ERROR(ValidateRegistryName(provider.Name));
  const std::string path = base::JoinPath(basePath_, "providers/" + provider.Name + ".json");
  if (auto err = base::WriteFileAtomic(path, EncodeProviderMetadata(provider, 2), 0644)) {
    return base::Error::Wrap(err, "failed to write provider metadata");
  }
  logger_->InfoWithContext(ctx, "Stored provider metadata", "provider", provider.Name, "path", path);
  return {};
}

base::Result<ProviderMetadata> FileSystemStorage::GetProvider(const base::Context&, const std::string& name) {
  QUODRA_RETURN_IF_ERROR(ValidateRegistryName(name));
  const std::string path = base::JoinPath(basePath_, "providers/" + name + ".json");
  struct stat st;
  // Only a missing file yields "provider not found". Any other stat failure falls through to
  // ReadFile, which reports its own error.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return base::Error::Format("provider not found: {}", name);
  }
  auto text = base::ReadFile(path);
  if (!text.ok()) return base::Error::Wrap(text.error(), "failed to read provider metadata");
  auto record = DecodeProviderMetadata(*text);
  if (!record.ok()) return base::Error::Wrap(record.error(), "failed to unmarshal provider metadata");
  return record;
}

// Reads the providers directory and loads each ".json" file through GetProvider. The result is
// sorted by name because directory order is unspecified.
base::Result<std::vector<ProviderMetadata>> FileSystemStorage::ListProviders(const base::Context& ctx) {
  std::vector<ProviderMetadata> out;
  std::error_code ec;
  fs::directory_iterator it(base::JoinPath(basePath_, "providers"), ec);
  if (ec) return base::Error::New("failed to read providers directory: " + ec.message());
  for (const auto& entry : it) {
    std::error_code typeEc;
    // An entry whose type cannot be read is treated as a non-directory and goes on to the name
    // check.
    if (entry.is_directory(typeEc)) continue;
    std::string file = entry.path().filename().string();
    if (!file.ends_with(".json")) continue;
    // Strips the 5-character ".json" suffix; "x.json" gives "x".
    std::string name = file.substr(0, file.size() - 5);
    auto record = GetProvider(ctx, name);
    // A file with an invalid name or unreadable content is logged and skipped, so one bad file
    // does not fail the whole listing.
    if (!record.ok()) {
      logger_->WarnWithContext(ctx, "Failed to load provider", "name", name, "error", record.error());
      continue;
    }
    out.push_back(std::move(*record));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

base::Result<std::pair<std::vector<ProviderMetadata>, std::int64_t>> FileSystemStorage::SearchProviders(
    const base::Context& ctx, const std::string& query, const std::string& category, std::int64_t limit,
    std::int64_t offset) {
  QUODRA_ASSIGN_OR_RETURN(auto all, ListProviders(ctx));
  const std::string q = LowerUnicode(query);
  const std::string cat = LowerUnicode(category);
  std::vector<ProviderMetadata> kept;
  for (auto& p : all) {
    // The category must equal the provider's category case-insensitively; a substring is not
    // enough.
    if (!cat.empty() && LowerUnicode(p.Category) != cat) continue;
    if (!q.empty()) {
      std::string tags = p.Tags ? base::Join(*p.Tags, " ") : "";
      // The query is a substring match over name, description, category and tags joined with
      // spaces. A query can therefore span fields: name "x" with description "y" matches "x y".
      std::string text = LowerUnicode(fmt::format("{} {} {} {}", p.Name, p.Description, p.Category, tags));
      if (text.find(q) == std::string::npos) continue;
    }
    kept.push_back(std::move(p));
  }
  const auto total = static_cast<std::int64_t>(kept.size());
  // An offset past the end or a non-positive limit gives an empty page, but the total is still
  // reported.
  if (offset < 0 || offset >= total || limit <= 0) return std::make_pair(std::vector<ProviderMetadata>{}, total);
  // Computes min(offset + limit, total) without forming offset + limit, which could overflow. For
  // example, total 45, offset 40 and limit 20 give end 45, so the page holds 5 providers.
  const std::int64_t end = limit > total - offset ? total : offset + limit;
  std::vector<ProviderMetadata> page(std::make_move_iterator(kept.begin() + offset),
                                     std::make_move_iterator(kept.begin() + end));
  return std::make_pair(std::move(page), total);
}

base::Result<StoredBinary> FileSystemStorage::StoreProviderBinary(const base::Context& ctx, const std::string& name,
                                                                  const std::string& version,
                                                                  const std::string& platform,
                                                                  const ByteSource& body) {
  QUODRA_RETURN_IF_ERROR(ValidateAll(name, version, platform));
  const std::string dir = base::JoinPath(basePath_, fmt::format("binaries/{}/{}/{}", name, version, platform));
  // Creates the nested version and platform directories on first upload.
  if (auto err = base::MakeDirs(dir)) return base::Error::Wrap(err, "failed to create binary directory");
  const std::string path = base::JoinPath(dir, BinaryFileName(name, platform));

  TempFile temp(path);
  if (!temp.ok()) {
    // errno still holds the mkostemp failure here.
    return base::Error::Format("failed to create binary file: open {}: {}", path, ErrnoText(errno));
  }
  auto digest = NewSHA256();
  std::int64_t size = 0;
  bool writeFailed = false;
  // The source calls the sink once per piece. Each piece is written, hashed and counted; returning
  // false asks the source to stop.
  base::Error err = body([&](std::string_view piece) {
    if (!WriteAll(temp.fd(), piece)) {
      writeFailed = true;
      return false;
    }
    EVP_DigestUpdate(digest.get(), piece.data(), piece.size());
    size += static_cast<std::int64_t>(piece.size());
    return true;
  });
  // A local write failure takes the place of whatever error the source returned.
  if (writeFailed) err = base::Error::Format("write {}: {}", path, ErrnoText(errno));
  if (err) return base::Error::Wrap(err, "failed to write binary data");
  // Mode 0755 makes the stored binary executable. On failure the TempFile destructor removes the
  // partial file.
  if (auto commitErr = temp.Commit(0755)) return base::Error::Wrap(commitErr, "failed to write binary data");

  // Hashes exactly the bytes that were written, so the checksum covers the committed file.
  const std::string checksum = HexOf(digest.get());
  const std::string checksumPath =
      base::JoinPath(basePath_, fmt::format("checksums/{}-{}-{}.sha256", name, version, platform));
  // A failed checksum file is only logged. Downloads then fall back to hashing the binary itself.
  if (auto cerr = base::WriteFileAtomic(checksumPath, checksum, 0644)) {
    logger_->WarnWithContext(ctx, "Failed to store checksum file", "error", cerr);
  }
  const std::string url = BinaryURLPath(name, version, platform);
  logger_->InfoWithContext(ctx, "Stored provider binary", "name", name, "version", version, "platform", platform,
                           "size", size, "checksum", checksum, "path", path);
  return StoredBinary{url, checksum, size};
}

base::Result<OpenedBinary> FileSystemStorage::GetProviderBinary(const base::Context&, const std::string& name,
                                                                const std::string& version,
                                                                const std::string& platform) {
  // Invalid parts are reported as "binary not found" before any path is built from them.
  if (auto err = ValidateAll(name, version, platform)) return base::Error::Wrap(err, "binary not found");
  const std::string path = base::JoinPath(
      basePath_, fmt::format("binaries/{}/{}/{}/{}", name, version, platform, BinaryFileName(name, platform)));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::Format("binary not found: open {}: {}", path, ErrnoText(errno));
  // Wrapped at once, so each later error return closes the descriptor.
  auto file = std::make_shared<BinaryFile>(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Error::Format("failed to get file info: {}", ErrnoText(errno));
  // Directories and other non-regular entries at the binary path are refused.
  if (!S_ISREG(st.st_mode)) return base::Error::Format("binary not found: {} is not a regular file", path);

  std::string checksum;
  // Reads at most 4096 bytes of the stored checksum and trims surrounding whitespace.
  auto stored = base::ReadFile(
      base::JoinPath(basePath_, fmt::format("checksums/{}-{}-{}.sha256", name, version, platform)), 4096);
  if (stored.ok()) {
    checksum = std::string(base::TrimSpace(*stored));
  } else {
    // With no readable checksum file, the whole file is hashed now; the result is "" if a read
    // fails.
    checksum = HashFd(fd);
  }
  return OpenedBinary{file, PlatformInfo{BinaryURLPath(name, version, platform), checksum,
                                         static_cast<std::int64_t>(st.st_size), "application/octet-stream"}};
}

base::Error FileSystemStorage::DeleteProvider(const base::Context& ctx, const std::string& name) {
  QUODRA_RETURN_IF_ERROR(ValidateRegistryName(name));
  const std::string binaries = base::JoinPath(basePath_, "binaries/" + name);
  // The checksum files of this provider's own binaries, listed before the
  // binaries go: only their version/platform pairs name them.
  std::vector<std::string> checksums;
  std::error_code ec;
  // The error_code overload makes a missing binaries directory yield no entries instead of
  // throwing.
  for (const auto& v : fs::directory_iterator(binaries, ec)) {
    std::error_code inner;
    if (!v.is_directory(inner)) continue;
    // Every entry under a version directory counts as a platform, whatever its type.
    for (const auto& p : fs::directory_iterator(v.path(), inner)) {
      checksums.push_back(fmt::format("{}-{}-{}.sha256", name, v.path().filename().string(),
                                      p.path().filename().string()));
    }
  }

  const std::string metadata = base::JoinPath(basePath_, "providers/" + name + ".json");
  // A missing metadata file is not an error, so deleting an unknown but valid name succeeds.
  if (::unlink(metadata.c_str()) != 0 && errno != ENOENT) {
    return base::Error::Format("failed to remove provider metadata: remove {}: {}", metadata, ErrnoText(errno));
  }
  fs::remove_all(binaries, ec);
  // A binaries tree that never existed is likewise not an error.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Error::Format("failed to remove provider binaries: {}", ec.message());
  }
  // Failures to remove checksum files are ignored; the deletion still succeeds.
  for (const auto& file : checksums) {
    ::unlink(base::JoinPath(basePath_, "checksums/" + file).c_str());
  }
  logger_->InfoWithContext(ctx, "Deleted provider", "name", name);
  return {};
}

base::Result<std::vector<ProviderVersion>> FileSystemStorage::GetProviderVersions(const base::Context& ctx,
                                                                                  const std::string& name) {
  QUODRA_ASSIGN_OR_RETURN(auto provider, GetProvider(ctx, name));
  // A provider with no versions field yields an empty list.
  std::vector<ProviderVersion> versions = provider.Versions.value_or(std::vector<ProviderVersion>{});
  // Orders by CreatedAt, newest first. std::sort is not stable, so versions with equal timestamps
  // come out in unspecified order.
  std::sort(versions.begin(), versions.end(),
            [](const auto& a, const auto& b) { return b.CreatedAt < a.CreatedAt; });
  return versions;
}

base::Error FileSystemStorage::SeedDefaultProviders(const base::Context& ctx) {
  logger_->InfoWithContext(ctx, "Seeding registry with default providers");
  for (const auto& entry : providers::KnownProviderDependencies()) {
    // Any provider that already loads is skipped, so existing files are never overwritten.
    if (GetProvider(ctx, entry.Provider).ok()) continue;
    // One timestamp is shared by the record, its version and both of its time fields.
    const base::Time now = base::Time::Now();
    // On the heap: GCC 12 reports a false "may be used uninitialized" for
    // this record on the stack.
    auto record = std::make_unique<ProviderMetadata>();
    ProviderMetadata& p = *record;
    p.Name = entry.Provider;
    p.Category = entry.Category;
    p.Description = "Quodra provider for " + entry.Provider;
    p.Publisher = "Corvel Strand";
    p.Source = kSourceURL;
    p.Documentation = std::string(kDocumentationURL) + "/providers/" + entry.Provider;
    ProviderVersion v;
    v.Version = "1.0.0";
    v.CreatedAt = now;
    // Gives the version an engaged but empty Platforms value rather than leaving it absent.
    v.Platforms.emplace();
    p.Versions = std::vector<ProviderVersion>{v};
    p.LatestVersion = "1.0.0";
    p.Tags = std::vector<std::string>{entry.Category, "quodra", "infrastructure"};
    p.Platforms = std::vector<std::string>{"linux_amd64", "linux_arm64", "darwin_amd64", "darwin_arm64",
                                           "windows_amd64"};
    p.CreatedAt = now;
    p.UpdatedAt = now;
    p.Verified = true;
    // A failed write is logged and seeding moves on to the next provider. The method returns no
    // error in any case.
    if (auto err = StoreProvider(ctx, p)) {
      logger_->ErrorWithContext(ctx, "Failed to seed provider", "name", p.Name, "error", err);
      continue;
    }
    logger_->InfoWithContext(ctx, "Seeded provider", "name", p.Name, "category", p.Category);
  }
  return {};
}

}  // namespace quodra::registry
