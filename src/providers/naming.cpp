/*
 * Builds the running system's platform key from compile-time OS and CPU checks, and holds the
 * shared text rules for provider names, versions, platforms and repositories. Each validator calls
 * FitsRule with its own set of extra characters and returns an empty error on success, or a
 * formatted, quoted error otherwise.
 */
#include "providers/naming.h"

#include "base/format.h"

namespace quodra::providers {

namespace {

#if defined(__linux__)
// Picked at compile time, so a build for any other OS or CPU stops with #error rather than
// producing an unknown key.
constexpr char kOS[] = "linux";
#elif defined(__APPLE__)
constexpr char kOS[] = "darwin";
#elif defined(_WIN32)
constexpr char kOS[] = "windows";
#else
#error "unsupported operating system"
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr char kArch[] = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr char kArch[] = "arm64";
#else
#error "unsupported architecture"
#endif

// Upper bound on every checked text, whatever its kind: a 65-character version fails just as a
// 65-character name does.
constexpr std::size_t kMaxProviderNameLength = 64;

// ASCII only; a byte of a multibyte character is never accepted.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// 1 to 64 characters, the first a letter or digit, the rest letters, digits
// or one of `extra`.
bool FitsRule(std::string_view text, std::string_view extra) {
  // An empty text fails here: ok starts false and the loop can never make it true again. For
  // example, "-aws" fails on its first character and "aws_v2" passes under the name extras "-_".
  bool ok = !text.empty() && text.size() <= kMaxProviderNameLength && IsAlnum(text.front());
  for (char c : text) ok = ok && (IsAlnum(c) || extra.find(c) != std::string_view::npos);
  return ok;
}

}  // namespace

// For example, "linux" + "_" + "amd64" gives "linux_amd64".
std::string GetPlatform() { return std::string(kOS) + "_" + kArch; }

base::Error ValidateProviderName(std::string_view name) {
  if (!FitsRule(name, "-_")) return base::Error::Format("invalid provider name: {}", base::Quote(name));
  return {};
}

base::Error ValidateProviderVersion(std::string_view version) {
  if (!FitsRule(version, "._-+")) return base::Error::Format("invalid version: {}", base::Quote(version));
  return {};
}

base::Error ValidateProviderPlatform(std::string_view platform) {
  if (!FitsRule(platform, "_")) return base::Error::Format("invalid platform: {}", base::Quote(platform));
  return {};
}

base::Error ValidateProviderRepository(std::string_view repository) {
  // Only the first slash splits the text. A second slash lands in the right-hand segment, where
  // FitsRule rejects it because "/" is not one of the extras, so "a/b/c" fails and exactly one
  // slash is allowed.
  const auto slash = repository.find('/');
  const bool ok = slash != std::string_view::npos && FitsRule(repository.substr(0, slash), "._-+") &&
                  FitsRule(repository.substr(slash + 1), "._-+");
  if (!ok) return base::Error::Format("invalid repository: {}", base::Quote(repository));
  return {};
}

std::string ProviderBinaryName(std::string_view name) {
  return "quodra-provider-" + std::string(name);
}

}  // namespace quodra::providers
