/*
 * Builds offline provider bundles and installs providers from them. CreateOfflineBundle checks its
 * options and builds a staging tree at outputPath plus ".tmp". For each selected provider,
 * stageProvider copies, digests and optionally signs one executable per platform. The function
 * then writes bundle.json, install.sh and README.md from the collected OfflineBundle and packs the
 * tree into a gzip tar. InstallFromOfflineBundle extracts an archive into a sibling "_extracted"
 * directory and parses bundle.json. For each provider, installProviderFromBundle checks the
 * recorded path, the checksum and, when asked, the signature through verifyBundleSignature, then
 * stages the executable. All staged copies are committed together, and TempDirGuard removes both
 * work directories on every return.
 */
#include "providers/offline_bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "providers/dependency_resolver.h"
#include "providers/distributed_downloader.h"
#include "providers/downloader.h"
#include "providers/naming.h"
#include "security/archive_extractor.h"

namespace quodra::providers {

namespace fs = std::filesystem;

namespace {

// Written into metadata created_by in every bundle this code creates.
constexpr char kCreatedBy[] = "quodra-offline-bundler";
// This provider is the last entry of full bundles, is part of minimal bundles, gets Required set
// to true, and is the only one whose missing binary aborts bundle creation.
constexpr char kRequiredProvider[] = "quodra";
// Divisor for size reports. The README uses floating division (3670016 bytes gives "3.5 MB"),
// while the log lines use integer division (the same size logs 3).
constexpr std::int64_t kMiB = 1048576;

bool Contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Substring match, so "windows_amd64" and "windows_arm64" both get the ".exe" suffix.
bool IsWindowsPlatform(const std::string& platform) { return platform.find("windows") != std::string::npos; }

// The executable's file name for a platform.
std::string BundleBinaryName(const std::string& name, const std::string& platform) {
  // For example, "aws" on "windows_amd64" gives "quodra-provider-aws.exe", and on "linux_amd64"
  // gives "quodra-provider-aws".
  return ProviderBinaryName(name) + (IsWindowsPlatform(platform) ? ".exe" : "");
}

// Path relative to the bundle root, such as "providers/linux_amd64/quodra-provider-aws". It is
// stored in the provider's Platforms map and is the key of bundle.Signatures. Installation accepts
// only an entry equal to this value.
std::string BinaryBundlePath(const std::string& name, const std::string& platform) {
  return "providers/" + platform + "/" + BundleBinaryName(name, platform);
}

// For example, "signatures/linux_amd64/quodra-provider-aws.sig", mirroring the binary's layout
// under signatures/.
std::string SignatureBundlePath(const std::string& name, const std::string& platform) {
  return "signatures/" + platform + "/" + BundleBinaryName(name, platform) + ".sig";
}

// stat follows symlinks, so a symlink to a regular file is accepted as a source.
bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// lstat does not follow links, so even a dangling symlink at the destination counts as present and
// makes installation skip that provider unless Force is set.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// errno must still hold the failing call's value, so this is called directly after that call,
// before anything else can change it.
base::Error SystemError(const char* op, const std::string& path) {
  return base::Error::Format("{} {}: {}", op, path, std::strerror(errno));
}

base::Error FsError(const std::error_code& ec, const char* op, const std::string& path) {
  return base::Error::Format("{} {}: {}", op, path, ec.message());
}

base::Error MakeDir(const std::string& path) {
  // EEXIST is tolerated so that a second provider on the same platform reuses the platform
  // directory.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return SystemError("mkdir", path);
  return {};
}

// Copies `source` to `dest` (created or truncated) and gives it the source's
// permission bits.
base::Error CopyFile(const std::string& source, const std::string& dest) {
  std::error_code ec;
  fs::copy_file(source, dest, fs::copy_options::overwrite_existing, ec);
  if (ec) return FsError(ec, "copy", source);
  return {};
}

// Every name in `names` must pass the provider-name rule.
base::Error ValidateNames(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    // Stops at the first bad name; later names are not checked.
    if (auto err = ValidateProviderName(name)) return err;
  }
  return {};
}

// Removes a temporary directory when the operation that owns it returns.
class TempDirGuard {
 public:
  // Create the guard only after the directory is known to be owned by this operation, because it
  // deletes the path unconditionally.
  explicit TempDirGuard(std::string path) : path(std::move(path)) {}
  ~TempDirGuard() {
    std::error_code ec;
    // Errors are dropped, since a destructor has no way to report them.
    fs::remove_all(path, ec);
  }
  // Copying is disabled so that the directory is removed once, by one owner.
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;

 private:
  std::string path;
};

// Clears leftovers from an earlier run. A failure is only logged; the following mkdir or
// extraction then reports it if the directory still stands in the way.
void ClearTempDir(const std::string& path, log::Logger& logger) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) logger.Warn(fmt::format("Failed to remove existing temp directory error={}", ec.message()));
}

base::Result<std::vector<std::string>> DetermineProvidersToInclude(const OfflineBundleOptions& options) {
  std::vector<std::string> selected;
  // A bundle type other than "full", "minimal" or "custom" ends creation with an error before any
  // provider is staged.
  if (options.BundleType == "full") {
    // The catalogue's providers with the required one last.
    for (const auto& row : KnownProviderDependencies()) {
      if (row.Provider != kRequiredProvider) selected.push_back(row.Provider);
    }
    selected.push_back(kRequiredProvider);
  } else if (options.BundleType == "minimal") {
    // Fixed list; the names are not checked against the catalogue here.
    selected = {"postgres", "sqlite", "s3", kRequiredProvider};
  } else if (options.BundleType == "custom") {
    // Taken as given, so an empty Include yields an empty bundle, and a repeated name is staged
    // twice but kept once in the Providers map while ProviderCount counts both.
    selected = options.Include;
  } else {
    return base::Error::Format("unknown bundle type: {}", options.BundleType);
  }
  // Exclusion runs after every type, so excluding "quodra" also drops the required provider. For
  // example, type "minimal" with Exclude {"s3"} yields postgres, sqlite and quodra.
  std::erase_if(selected, [&](const std::string& name) { return Contains(options.Exclude, name); });
  return selected;
}

// --- archive writing ---

// Appends the file or directory at `path` to the archive as `name`.
base::Error WriteArchiveEntry(::archive* writer, const std::string& path, const std::string& name,
                              std::vector<char>& buf) {
  struct stat st;
  // lstat keeps a symlink from being archived as its target, and the check below then refuses it.
  if (::lstat(path.c_str(), &st) != 0) return SystemError("lstat", path);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return base::Error::Format("{}: not a regular file or directory", path);
  }
  ::archive_entry* entry = ::archive_entry_new();
  ::archive_entry_copy_stat(entry, &st);
  ::archive_entry_set_pathname(entry, name.c_str());
  ::archive_entry_set_uname(entry, "");
  ::archive_entry_set_gname(entry, "");
  // The error is collected rather than returned at once, so the entry is freed on both paths.
  base::Error err;
  if (::archive_write_header(writer, entry) != ARCHIVE_OK) {
    err = base::Error::Format("write header {}: {}", name, ::archive_error_string(writer));
  }
  ::archive_entry_free(entry);
  // Directories carry only a header; only regular files have data to stream.
  if (err || !S_ISREG(st.st_mode)) return err;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path);
  for (;;) {
    // Reads in chunks through the caller's buffer, so one allocation serves every file in the
    // archive.
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal is retried instead of being reported as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = SystemError("read", path);
      break;
    }
    if (n == 0) break;
    // A short write is treated as a failure, as the tar entry would otherwise be truncated.
    if (::archive_write_data(writer, buf.data(), static_cast<std::size_t>(n)) != n) {
      err = base::Error::Format("write {}: {}", name, ::archive_error_string(writer));
      break;
    }
  }
  ::close(fd);
  // The descriptor is closed before returning on every path after a successful open.
  return err;
}

// Writes every file and directory below `dir` (depth-first, each directory's
// entries in byte order) with names relative to the root.
base::Error WriteArchiveTree(::archive* writer, const std::string& dir, const std::string& prefix,
                             std::vector<char>& buf) {
  std::vector<std::string> names;
  std::error_code ec;
  // Collects names first so they can be sorted; iteration stops at the first error, which is
  // reported below.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return FsError(ec, "read directory", dir);
  // Sorting gives the same archive order for the same tree, regardless of the order the filesystem
  // lists entries.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    // For example, "providers" at the root and then "providers/linux_amd64" one level down.
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (auto err = WriteArchiveEntry(writer, path, rel, buf)) return err;
    struct stat st;
    // Each entry is written before its children, so a directory's header always precedes its
    // contents.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (auto err = WriteArchiveTree(writer, path, rel, buf)) return err;
    }
  }
  return {};
}

// A gzip-compressed tar of `stageDir` (its root as ".") at `outputPath`.
base::Error CreateBundleArchive(const std::string& stageDir, const std::string& outputPath) {
  ::archive* writer = ::archive_write_new();
  base::Error err;
  // Each step runs only if no error has been recorded yet, and the writer is freed at the end
  // whatever happened.
  if (::archive_write_add_filter_gzip(writer) != ARCHIVE_OK ||
      ::archive_write_set_format_pax_restricted(writer) != ARCHIVE_OK) {
    err = base::Error::Format("set up archive writer: {}", ::archive_error_string(writer));
  }
  if (!err && ::archive_write_open_filename(writer, outputPath.c_str()) != ARCHIVE_OK) {
    err = base::Error::Format("create {}: {}", outputPath, ::archive_error_string(writer));
  }
  if (!err) {
    // A 1 MiB buffer shared by every entry of the archive.
    std::vector<char> buf(1 << 20);
    // The root goes first as ".", carrying the staging directory's own mode bits.
    err = WriteArchiveEntry(writer, stageDir, ".", buf);
    if (!err) err = WriteArchiveTree(writer, stageDir, "", buf);
    // Closing flushes the gzip stream, so its failure matters too, but the first error recorded is
    // the one returned.
    if (::archive_write_close(writer) != ARCHIVE_OK && !err) {
      err = base::Error::Format("close {}: {}", outputPath, ::archive_error_string(writer));
    }
  }
  ::archive_write_free(writer);
  return err;
}

// --- install.sh and README.md ---

std::string InstallScript(const OfflineBundle& bundle) {
  const auto& m = bundle.Metadata;
  // The doubled braces in "${{PLATFORM}}" are fmt escapes and produce "${PLATFORM}" in the script.
  // On a Linux x86_64 machine the script computes "linux_amd64", the same key form that
  // GetPlatform produces.
  std::string s = fmt::format(
      "#!/bin/bash\n"
      "# Quodra offline provider bundle installation script\n"
      "# Created: {}\n"
      "\n"
      "set -e\n"
      "\n"
      "echo \"Quodra Offline Provider Installation\"\n"
      "echo \"====================================\"\n"
      "echo \"Bundle Version: {}\"\n"
      "echo \"Bundle Type: {}\"\n"
      "echo \"Providers: {}\"\n"
      "echo \"\"\n"
      "\n"
      "PLATFORM=$(uname -s | tr '[:upper:]' '[:lower:]')\n"
      "ARCH=$(uname -m)\n"
      "case \"$ARCH\" in\n"
      "  x86_64) ARCH=amd64 ;;\n"
      "  aarch64|arm64) ARCH=arm64 ;;\n"
      "  *) echo \"Unsupported architecture: $ARCH\"; exit 1 ;;\n"
      "esac\n"
      "TARGET_PLATFORM=\"${{PLATFORM}}_${{ARCH}}\"\n"
      "echo \"Detected platform: $TARGET_PLATFORM\"\n"
      "\n"
      "INSTALL_DIR=\"$HOME/.quodra/providers/bin\"\n"
      "mkdir -p \"$INSTALL_DIR\"\n"
      "\n"
      "INSTALLED=0\n"
      "FAILED=0\n"
      "\n",
      m.CreatedAt, m.Version, m.BundleType, m.ProviderCount);
  // Names are checked by the provider-name rule, so they are plain words.
  for (const auto& [name, provider] : bundle.Providers) {
    // Each provider gets its own block. Because cp and chmod sit inside an if condition, their
    // failure increments FAILED instead of ending the script under set -e. A binary missing for
    // the detected platform only prints a warning and counts as neither installed nor failed.
    const std::string binary = ProviderBinaryName(name);
    s += fmt::format(
        "if [ -d \"providers/$TARGET_PLATFORM\" ] && [ -f \"providers/$TARGET_PLATFORM/{0}\" ]; then\n"
        "  if cp \"providers/$TARGET_PLATFORM/{0}\" \"$INSTALL_DIR/{0}\" && chmod +x \"$INSTALL_DIR/{0}\"; then\n"
        "    echo \"✅ Installed {1}\"\n"
        "    INSTALLED=$((INSTALLED + 1))\n"
        "  else\n"
        "    echo \"❌ Failed to install {1}\"\n"
        "    FAILED=$((FAILED + 1))\n"
        "  fi\n"
        "else\n"
        "  echo \"⚠️  {1} not available for $TARGET_PLATFORM\"\n"
        "fi\n"
        "\n",
        binary, name);
  }
  // The escapes make the script print, for example, export
  // PATH="/home/u/.quodra/providers/bin:$PATH": INSTALL_DIR is expanded when the script runs,
  // while $PATH stays literal for the user to paste.
  s +=
      "echo \"\"\n"
      "echo \"Installation Summary\"\n"
      "echo \"Installed: $INSTALLED\"\n"
      "echo \"Failed: $FAILED\"\n"
      "echo \"Location: $INSTALL_DIR\"\n"
      "echo \"\"\n"
      "echo \"Add the providers to your PATH:\"\n"
      "echo \"  export PATH=\\\"$INSTALL_DIR:\\$PATH\\\"\"\n"
      "echo \"\"\n"
      "echo \"Verify the installation with: quodra providers list\"\n";
  return s;
}

std::string BundleReadme(const OfflineBundle& bundle) {
  const auto& m = bundle.Metadata;
  // Platforms come from RequiredPlatforms joined with ", ". The size is TotalSize in MiB with one
  // decimal.
  std::string s = fmt::format(
      "# Quodra Offline Provider Bundle\n"
      "\n"
      "This bundle carries Quodra provider plug-ins for installation on machines without network access.\n"
      "\n"
      "## Bundle Information\n"
      "\n"
      "- **Version**: {}\n"
      "- **Type**: {}\n"
      "- **Created**: {}\n"
      "- **Providers**: {}\n"
      "- **Platforms**: {}\n"
      "- **Total Size**: {:.1f} MB\n"
      "\n"
      "## Installation\n"
      "\n"
      "### Automatic\n"
      "\n"
      "From the unpacked bundle's root directory:\n"
      "\n"
      "```bash\n"
      "./install.sh\n"
      "```\n"
      "\n"
      "Or, with signature verification, from the bundle archive:\n"
      "\n"
      "```bash\n"
      "quodra providers offline install BUNDLE.tar.gz\n"
      "```\n"
      "\n"
      "### Manual\n"
      "\n"
      "1. Copy the binaries for your platform from `providers/<platform>/` to `~/.quodra/providers/bin/`\n"
      "2. Make them executable: `chmod +x ~/.quodra/providers/bin/quodra-provider-*`\n"
      "3. Add `~/.quodra/providers/bin` to your PATH\n"
      "\n"
      "## Verification\n"
      "\n"
      "```bash\n"
      "quodra providers list\n"
      "```\n"
      "\n"
      "## Included Providers\n"
      "\n",
      m.Version, m.BundleType, m.CreatedAt, m.ProviderCount, base::Join(bundle.RequiredPlatforms, ", "),
      static_cast<double>(m.TotalSize) / kMiB);
  for (const auto& [name, provider] : bundle.Providers) {
    s += fmt::format("- **{}** (v{}) - {}\n", name, provider.Version, provider.Category);
  }
  // The count is the number of signature files recorded, one per signed binary and platform, not
  // per provider. The doubled braces print a literal JSON object.
  s += fmt::format(
      "\n"
      "## Security\n"
      "\n"
      "{} provider binaries are signed. The signatures lie in the `signatures/` directory.\n"
      "\n"
      "`quodra providers offline install` checks each binary's signature against the trusted public keys\n"
      "(the JSON object in `QUODRA_TRUSTED_KEYS`, or the file named by `QUODRA_TRUSTED_KEYS_FILE`, mapping a\n"
      "key identifier to a base64 Ed25519 public key).\n"
      "\n"
      "Bundles are signed with the key pair in `~/.quodra/providers/keys` of the machine that creates them:\n"
      "`provider_signing.key` holds the base64 of the 32-byte Ed25519 seed followed by the 32-byte public key,\n"
      "and `provider_signing.pub` the base64 of the 32-byte public key. Trust that public key on the target\n"
      "machine by adding it to `QUODRA_TRUSTED_KEYS` (for example `{{\"bundler\": \"<public key>\"}}`).\n"
      "\n"
      "A bundle created without these key files carries no signatures and installs only with\n"
      "`--verify=false`; its binaries are then checked against the bundle's own checksums only.\n"
      "\n"
      "## Support\n"
      "\n"
      "Run `quodra providers --help` or see the Quodra documentation for help with providers.\n",
      bundle.Signatures.size());
  return s;
}

// --- bundle.json ---

nlohmann::ordered_json ToJSON(const OfflineProvider& p) {
  // ordered_json keeps insertion order, so the keys appear in bundle.json in the order written
  // here.
  nlohmann::ordered_json j;
  j["name"] = p.Name;
  j["version"] = p.Version;
  j["category"] = p.Category;
  j["platforms"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : p.Platforms) j["platforms"][k] = v;
  j["checksums"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : p.Checksums) j["checksums"][k] = v;
  // The dependencies key is left out when the list is empty; ParseBundleJSON then leaves the list
  // empty.
  if (!p.Dependencies.empty()) j["dependencies"] = p.Dependencies;
  j["required"] = p.Required;
  return j;
}

template <typename T>
void ReadKey(const nlohmann::json& j, const char* key, T& out) {
  // An absent or null key leaves out at its default. A value of the wrong type throws a json
  // exception, which ParseBundleJSON turns into an error.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

// Looks the name up in the same catalogue that full bundles are built from; any name not found
// there gets the category "unknown".
std::string OfflineProviderCategory(const std::string& name) {
  for (const auto& row : KnownProviderDependencies()) {
    if (row.Provider == name) return row.Category;
  }
  return "unknown";
}

std::string BundleJSON(const OfflineBundle& bundle) {
  const auto& m = bundle.Metadata;
  nlohmann::ordered_json j;
  j["metadata"] = {{"version", m.Version},         {"created_at", m.CreatedAt},
                   {"created_by", m.CreatedBy},     {"bundle_type", m.BundleType},
                   {"description", m.Description},  {"total_size", m.TotalSize},
                   {"provider_count", m.ProviderCount}};
  j["providers"] = nlohmann::ordered_json::object();
  for (const auto& [name, p] : bundle.Providers) j["providers"][name] = ToJSON(p);
  // The dependencies and signatures keys are written only when their maps have entries.
  if (!bundle.Dependencies.empty()) {
    for (const auto& [name, deps] : bundle.Dependencies) j["dependencies"][name] = deps;
  }
  if (!bundle.Signatures.empty()) {
    for (const auto& [binary, sig] : bundle.Signatures) j["signatures"][binary] = sig;
  }
  j["required_platforms"] = bundle.RequiredPlatforms;
  // Indented by two spaces.
  return j.dump(2);
}

base::Result<OfflineBundle> ParseBundleJSON(const std::string& text) {
  try {
    // Malformed text throws here and ends up as the error returned from the catch.
    const auto j = nlohmann::json::parse(text);
    OfflineBundle b;
    // A missing metadata object leaves every metadata field at its default.
    if (auto it = j.find("metadata"); it != j.end()) {
      ReadKey(*it, "version", b.Metadata.Version);
      ReadKey(*it, "created_at", b.Metadata.CreatedAt);
      ReadKey(*it, "created_by", b.Metadata.CreatedBy);
      ReadKey(*it, "bundle_type", b.Metadata.BundleType);
      ReadKey(*it, "description", b.Metadata.Description);
      ReadKey(*it, "total_size", b.Metadata.TotalSize);
      ReadKey(*it, "provider_count", b.Metadata.ProviderCount);
    }
    if (auto it = j.find("providers"); it != j.end() && !it->is_null()) {
      for (const auto& [name, pj] : it->items()) {
        OfflineProvider p;
        ReadKey(pj, "name", p.Name);
        ReadKey(pj, "version", p.Version);
        ReadKey(pj, "category", p.Category);
        ReadKey(pj, "platforms", p.Platforms);
        ReadKey(pj, "checksums", p.Checksums);
        ReadKey(pj, "dependencies", p.Dependencies);
        ReadKey(pj, "required", p.Required);
        // Entries are keyed by the JSON object key, not by the "name" field inside; installation
        // uses this key as the provider's name.
        b.Providers[name] = std::move(p);
      }
    }
    ReadKey(j, "dependencies", b.Dependencies);
    ReadKey(j, "signatures", b.Signatures);
    ReadKey(j, "required_platforms", b.RequiredPlatforms);
    return b;
  } catch (const nlohmann::json::exception& e) {
    return base::Error::New(e.what());
  }
}

// The signer is built from the members through this->, so cacheDir and logger must be initialized
// before signer, which C++ does in declaration order. Keys are looked up under cacheDir/keys.
OfflineProviderManager::OfflineProviderManager(std::string cacheDir, std::shared_ptr<log::Logger> logger)
    : cacheDir(std::move(cacheDir)),
      logger(std::move(logger)),
      signer(NewProviderSigner(base::JoinPath(this->cacheDir, "keys"), this->logger)) {}

std::unique_ptr<OfflineProviderManager> NewOfflineProviderManager(std::string cacheDir,
                                                                  std::shared_ptr<log::Logger> logger) {
  return std::make_unique<OfflineProviderManager>(std::move(cacheDir), std::move(logger));
}

base::Error OfflineProviderManager::CreateOfflineBundle(const std::string& outputPath,
                                                        const OfflineBundleOptions& options) {
  logger->Info(fmt::format("Creating offline provider bundle output={} type={}", outputPath, options.BundleType));
  // Names and platforms become paths and script words: refuse bad ones
  // before anything is written.
  if (auto err = ValidateNames(options.Include)) return err;
  if (auto err = ValidateNames(options.Exclude)) return err;
  for (const auto& platform : options.Platforms) {
    if (auto err = ValidateProviderPlatform(platform)) return err;
  }
  if (auto err = ValidateProviderVersion(options.Version)) return err;

  // Staging lives next to the output file. For example, "out.tar.gz" stages in "out.tar.gz.tmp",
  // and leftovers from an earlier run are removed first.
  const std::string stageDir = outputPath + ".tmp";
  ClearTempDir(stageDir, *logger);
  // Plain mkdir rather than MakeDir, so a directory that ClearTempDir could not remove is an error
  // instead of being reused.
  if (::mkdir(stageDir.c_str(), 0755) != 0) {
    return base::Error::Wrap(SystemError("mkdir", stageDir), "failed to create bundle directory");
  }
  // The guard is created only after mkdir succeeded, so every later return removes the staging
  // tree.
  TempDirGuard guard(stageDir);
  for (const char* sub : {"providers", "signatures", "metadata"}) {
    const std::string dir = base::JoinPath(stageDir, sub);
    if (::mkdir(dir.c_str(), 0755) != 0) {
      return base::Error::Wrapf(SystemError("mkdir", dir), "failed to create directory {}", dir);
    }
  }

  auto selected = DetermineProvidersToInclude(options);
  if (!selected.ok()) return base::Error::Wrap(selected.error(), "failed to determine providers");
  logger->Info(fmt::format("Including providers in bundle count={}", selected->size()));

  OfflineBundle bundle;
  bundle.Metadata.Version = options.Version;
  bundle.Metadata.CreatedAt = base::FormatRFC3339(base::Time::Now());
  bundle.Metadata.CreatedBy = kCreatedBy;
  bundle.Metadata.BundleType = options.BundleType;
  bundle.Metadata.Description = options.Description;
  // Counts the selected providers, including ones for which no binary was found on any platform:
  // stageProvider still records those, with empty Platforms.
  bundle.Metadata.ProviderCount = static_cast<int>(selected->size());
  bundle.RequiredPlatforms = options.Platforms;
  for (const auto& name : *selected) {
    if (auto err = stageProvider(stageDir, name, options, bundle)) return err;
  }

  const std::string metadataPath = base::JoinPath(stageDir, "metadata/bundle.json");
  // The modes given here become the archived modes through archive_entry_copy_stat: bundle.json
  // 0600, install.sh 0755 so it can be run directly, and README.md 0644.
  if (auto err = base::WriteFileAtomic(metadataPath, BundleJSON(bundle), 0600)) {
    return base::Error::Wrap(err, "failed to save bundle metadata");
  }
  if (auto err = base::WriteFileAtomic(base::JoinPath(stageDir, "install.sh"), InstallScript(bundle), 0755)) {
    return base::Error::Wrap(err, "failed to create installation script");
  }
  if (auto err = base::WriteFileAtomic(base::JoinPath(stageDir, "README.md"), BundleReadme(bundle), 0644)) {
    return base::Error::Wrap(err, "failed to create README");
  }
  // Runs only after the metadata files exist, since the archive is built from the directory tree
  // as it stands.
  if (auto err = CreateBundleArchive(stageDir, outputPath)) {
    return base::Error::Wrap(err, "failed to create bundle archive");
  }
  logger->Info(fmt::format("Offline bundle created successfully bundle={} providers={} size_mb={}", outputPath,
                           bundle.Providers.size(), bundle.Metadata.TotalSize / kMiB));
  return {};
}

// Copies, digests and (when asked) signs one provider's executable for each
// platform, and records its entry.
base::Error OfflineProviderManager::stageProvider(const std::string& stageDir, const std::string& name,
                                                  const OfflineBundleOptions& options, OfflineBundle& bundle) {
  logger->Debug(fmt::format("Processing provider for offline bundle provider={}", name));
  OfflineProvider provider;
  provider.Name = name;
  provider.Version = options.Version;
  provider.Category = OfflineProviderCategory(name);
  // Only the provider named "quodra" is Required, so only its absence ends staging with an error.
  provider.Required = name == kRequiredProvider;
  for (const auto& platform : options.Platforms) {
    const std::string binary = BundleBinaryName(name, platform);
    // Searches SourceDir/providers/PLATFORM/BINARY first, then SourceDir/bin/BINARY. The fallback
    // path does not include the platform, so one file found there is staged for every platform
    // that shares the same binary name.
    std::string source = base::JoinPath(options.SourceDir, "providers/" + platform + "/" + binary);
    if (!IsRegularFile(source)) source = base::JoinPath(options.SourceDir, "bin/" + binary);
    if (!IsRegularFile(source)) {
      // A required provider missing on any platform aborts the whole bundle; any other provider
      // just skips that platform.
      if (provider.Required) {
        return base::Error::Format("required provider {} not found for platform {}", name, platform);
      }
      logger->Warn(fmt::format("Provider not found for platform provider={} platform={}", name, platform));
      continue;
    }
    const std::string platformDir = base::JoinPath(stageDir, "providers/" + platform);
    if (auto err = MakeDir(platformDir)) return base::Error::Wrap(err, "failed to create platform directory");
    const std::string bundlePath = BinaryBundlePath(name, platform);
    const std::string staged = base::JoinPath(stageDir, bundlePath);
    if (auto err = CopyFile(source, staged)) {
      return base::Error::Wrapf(err, "failed to copy provider {} for {}", name, platform);
    }
    // The digest is taken from the staged copy, so the recorded checksum describes exactly the
    // bytes that are archived.
    auto checksum = calculateFileHash(staged);
    if (!checksum.ok()) return base::Error::Wrap(checksum.error(), "failed to calculate checksum");
    struct stat st;
    // Sums the staged file sizes. If stat fails, the file is left out of TotalSize without an
    // error.
    if (::stat(staged.c_str(), &st) == 0) bundle.Metadata.TotalSize += st.st_size;
    provider.Platforms[platform] = bundlePath;
    provider.Checksums[platform] = *checksum;

    // Without Sign no signature entries are recorded, and installing with Verify then fails with
    // "has no signature".
    if (!options.Sign) continue;
    // A signing failure is only logged. The binary stays in the bundle, unsigned.
    auto sig = signer->SignProvider(staged, name, options.Version, platform);
    if (!sig.ok()) {
      logger->Warn(fmt::format("Failed to sign provider provider={} platform={} error={}", name, platform,
                               sig.error().message()));
      continue;
    }
    const std::string sigPath = SignatureBundlePath(name, platform);
    // If creating the directory or saving the file fails, the entry below is skipped, so
    // Signatures lists only signature files that were written.
    if (MakeDir(base::JoinPath(stageDir, "signatures/" + platform))) continue;
    if (signer->SaveSignatureFile(*sig, base::JoinPath(stageDir, sigPath))) continue;
    // Keyed by the binary's bundle path, the same key verifyBundleSignature looks up.
    bundle.Signatures[bundlePath] = sigPath;
  }
  // The provider is recorded even when every platform was skipped, leaving Platforms and Checksums
  // empty.
  bundle.Providers[name] = std::move(provider);
  return {};
}

base::Error OfflineProviderManager::ExtractBundleArchive(const std::string& archivePath,
                                                         const std::string& destDir) const {
  logger->Debug(fmt::format("Starting secure bundle extraction archive={} dest={}", archivePath, destDir));
  auto extractor = security::NewSecureArchiveExtractor(logger);
  // Extraction uses the conservative option set. Any security warnings it reports are only logged
  // and do not stop installation.
  const auto options = security::ConservativeExtractionOptions();
  auto result = extractor->ExtractTarGz(archivePath, destDir, &options);
  if (!result.ok()) return base::Error::Wrap(result.error(), "secure bundle extraction failed");
  logger->Info(fmt::format("Bundle extracted successfully files={} size_mb={} warnings={} time={}",
                           result->FilesExtracted, result->TotalSize / kMiB, result->SecurityWarnings.size(),
                           log::MakeArg(result->ExtractionTime).text));
  for (const auto& warning : result->SecurityWarnings) {
    logger->Warn(fmt::format("Bundle extraction security warning: {}", warning));
  }
  return {};
}

base::Result<OfflineBundle> OfflineProviderManager::LoadBundleMetadata(const std::string& path) const {
  // A read error is returned unchanged; only parse errors come from ParseBundleJSON.
  QUODRA_ASSIGN_OR_RETURN(auto text, base::ReadFile(path));
  return ParseBundleJSON(text);
}

base::Error OfflineProviderManager::InstallFromOfflineBundle(const std::string& bundlePath,
                                                             const OfflineInstallOptions& options) {
  logger->Info(fmt::format("Installing providers from offline bundle bundle={}", bundlePath));
  // The filters are checked before anything is extracted; an empty Platform means the running
  // system's own.
  if (auto err = ValidateNames(options.Only)) return err;
  if (auto err = ValidateNames(options.Exclude)) return err;
  if (!options.Platform.empty()) {
    if (auto err = ValidateProviderPlatform(options.Platform)) return err;
  }

  // For example, "b.tar.gz" extracts into "b.tar.gz_extracted". The guard is created before
  // extraction, so even a partial extraction is removed on every return.
  const std::string extractDir = bundlePath + "_extracted";
  ClearTempDir(extractDir, *logger);
  TempDirGuard guard(extractDir);
  if (auto err = ExtractBundleArchive(bundlePath, extractDir)) {
    return base::Error::Wrap(err, "failed to extract bundle");
  }
  auto bundle = LoadBundleMetadata(base::JoinPath(extractDir, "metadata/bundle.json"));
  if (!bundle.ok()) return base::Error::Wrap(bundle.error(), "failed to load bundle metadata");
  logger->Info(fmt::format("Loaded offline bundle version={} providers={} created={}", bundle->Metadata.Version,
                           bundle->Metadata.ProviderCount, bundle->Metadata.CreatedAt));

  // An explicit Platform overrides the platform the downloader reports for the running system.
  const std::string platform = options.Platform.empty() ? ProviderDownloader(cacheDir).GetPlatform()
                                                        : options.Platform;
  // The platform must be listed in the bundle. For example, a bundle built for ["linux_amd64"]
  // refuses "darwin_arm64" before any provider is read.
  if (!Contains(bundle->RequiredPlatforms, platform)) {
    return base::Error::Format("platform {} not supported by bundle (available: [{}])", platform,
                               base::Join(bundle->RequiredPlatforms, " "));
  }

  // Every selected executable is checked and copied into a hidden file in
  // `bin` first; then each copy is synced and renamed into place, and the
  // directory synced once, so the disk writes the copies out together
  // rather than one sync at a time. The records are logged afterwards in
  // the order of the providers.
  struct Item {
    std::string name;
    const OfflineProvider* provider;
    // True means the executable was staged, false means the provider was already installed and
    // skipped, and an error means the provider failed.
    base::Result<bool> done = false;
    StagedExecutable staged;
  };
  std::vector<Item> items;
  for (const auto& [name, provider] : bundle->Providers) {
    // A non-empty Only acts as an allow-list, and Exclude is applied after it.
    if (!options.Only.empty() && !Contains(options.Only, name)) continue;
    if (Contains(options.Exclude, name)) continue;
    Item& item = items.emplace_back(Item{name, &provider, false, {}});
    item.done = installProviderFromBundle(extractDir, *bundle, name, provider, platform, options, item.staged);
  }
  bool renamed = false;
  for (Item& item : items) {
    // Only staged items are committed. A commit failure replaces that item's result, so it is
    // reported as failed below.
    if (item.done.ok() && *item.done) {
      if (auto err = CommitStaged(item.staged)) {
        item.done = base::Error::Wrap(err, "failed to copy provider binary");
      } else {
        renamed = true;
      }
    }
  }
  const std::string binDir = ProviderDownloader(cacheDir).BinDir();
  // The directory is synced once, and only if at least one rename happened.
  base::Error dirSync = renamed ? SyncDirectory(binDir) : base::Error();

  int installed = 0;
  std::vector<std::string> failures;
  for (Item& item : items) {
    logger->Debug(fmt::format("Installing provider from bundle provider={}", item.name));
    // Skipped providers count neither as installed nor as failures.
    if (item.done.ok() && !*item.done) {
      logger->Info(fmt::format("Provider already installed, skipping provider={} path={}", item.name,
                               item.staged.Target));
      continue;
    }
    // A failed directory sync marks every committed provider as failed, even though its rename
    // already took place.
    if (item.done.ok() && dirSync) {
      item.done = base::Error::Wrap(dirSync, "failed to install provider binary");
    }
    if (!item.done.ok()) {
      const std::string why = item.done.error().message();
      logger->Error(fmt::format("Failed to install provider provider={} error={}", item.name, why));
      failures.push_back(fmt::format("provider {}: {}", item.name, why));
      continue;
    }
    ++installed;
    logger->Info(fmt::format("Provider installed from offline bundle provider={} version={} platform={} path={}",
                             item.name, item.provider->Version, platform, item.staged.Target));
  }
  logger->Info(fmt::format("Offline installation completed installed={} failed={} platform={}", installed,
                           failures.size(), platform));
  if (!failures.empty()) {
    // The error lists every failure joined by spaces. Providers that did install stay installed.
    return base::Error::Format("failed to install {} providers: [{}]", failures.size(), base::Join(failures, " "));
  }
  return {};
}

base::Result<bool> OfflineProviderManager::installProviderFromBundle(const std::string& extractDir,
                                                              const OfflineBundle& bundle, const std::string& name,
                                                              const OfflineProvider& provider,
                                                              const std::string& platform,
                                                              const OfflineInstallOptions& options,
                                                              StagedExecutable& staged) const {
  // The entry comes from the bundle: its name and path must be the ones the
  // name and platform make, so nothing outside the bundle is read.
  if (auto err = ValidateProviderName(name)) return err;
  // The bundle must carry an entry for this platform; a provider without one is a failure, not a
  // skip.
  auto it = provider.Platforms.find(platform);
  if (it == provider.Platforms.end()) {
    return base::Error::Format("provider {} not available for platform {}", name, platform);
  }
  // For example, an entry of "providers/linux_amd64/../x" differs from the computed
  // "providers/linux_amd64/quodra-provider-aws" and is refused.
  if (it->second != BinaryBundlePath(name, platform)) {
    return base::Error::Format("invalid path {} for provider {} on platform {}", it->second, name, platform);
  }
  const std::string binaryName = BundleBinaryName(name, platform);
  const std::string binDir = ProviderDownloader(cacheDir).BinDir();
  const std::string dest = base::JoinPath(binDir, binaryName);
  // Target is set before the existence check, so the caller's "already installed" log can show the
  // path.
  staged.Target = dest;
  // An existing destination is skipped before any digest is computed, unless Force is set.
  if (!options.Force && Exists(dest)) return false;

  const std::string binary = base::JoinPath(extractDir, it->second);
  auto hash = calculateFileHash(binary);
  if (!hash.ok()) return base::Error::Wrap(hash.error(), "failed to calculate checksum");
  auto expected = provider.Checksums.find(platform);
  const std::string want = expected == provider.Checksums.end() ? "" : expected->second;
  // The digest must match the bundle's recorded checksum for this platform before any signature is
  // considered.
  if (*hash != want) return base::Error::Format("checksum mismatch for {}: expected {}, got {}", name, want, *hash);
  // Signature checking runs after the checksum, so the record is compared with a digest that
  // already matched bundle.json.
  if (options.Verify) {
    if (auto err = verifyBundleSignature(extractDir, bundle, name, it->second, platform, *hash)) return err;
  }

  // The binary directory is created only once all checks pass.
  if (auto err = base::MakeDirs(binDir, 0755)) return base::Error::Wrap(err, "failed to create destination directory");
  auto copy = StageExecutable(binary, dest, name);
  if (!copy.ok()) return base::Error::Wrap(copy.error(), "failed to copy provider binary");
  // staged is filled only on success, and CommitStaged later acts only on entries that returned
  // true.
  staged = std::move(*copy);
  return true;
}

// The executable's signature record must be at its own place in the bundle,
// verify under the trusted keys, and name this provider, the bundle's
// version, the platform and the executable's digest.
base::Error OfflineProviderManager::verifyBundleSignature(const std::string& extractDir, const OfflineBundle& bundle,
                                                          const std::string& name, const std::string& binaryPath,
                                                          const std::string& platform,
                                                          const std::string& hash) const {
  auto it = bundle.Signatures.find(binaryPath);
  if (it == bundle.Signatures.end()) return base::Error::Format("provider {} has no signature", name);
  auto fail = [&](const std::string& why) {
    return base::Error::Format("signature verification failed for {}: {}", name, why);
  };
  // The recorded signature path must be the computed one, so no other file in the extraction is
  // read as a signature.
  if (it->second != SignatureBundlePath(name, platform)) return fail("unexpected signature path " + it->second);
  auto text = base::ReadFile(base::JoinPath(extractDir, it->second), 1 << 20);
  if (!text.ok()) return fail(text.error().message());
  auto sig = ParseProviderSignature(*text);
  if (!sig.ok()) return fail(sig.error().message());
  // Any key listed in TrustedPublicKeys can satisfy the check; which one matched is not used
  // further.
  if (auto key = VerifyProviderSignature(*sig, TrustedPublicKeys()); !key.ok()) return fail(key.error().message());
  // These fields must match too, so a valid signature made for another provider, version or
  // platform is refused.
  if (sig->Provider != name || sig->Version != bundle.Metadata.Version || sig->Platform != platform) {
    return fail(fmt::format("record is for {} {} {}", sig->Provider, sig->Version, sig->Platform));
  }
  // Compared with the digest already matched against the checksum, so the signature vouches for
  // the exact bytes being installed.
  if (sig->FileHash != hash) return fail("file hash does not match the binary");
  return {};
}

}  // namespace quodra::providers
