#include "providers/naming.h"

#include "base/format.h"

namespace quodra::providers {

namespace {

#if defined(__linux__)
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

constexpr std::size_t kMaxProviderNameLength = 64;

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string GetPlatform() { return std::string(kOS) + "_" + kArch; }

base::Error ValidateProviderName(std::string_view name) {
  bool ok = !name.empty() && name.size() <= kMaxProviderNameLength && IsAlnum(name.front());
  for (char c : name) ok = ok && (IsAlnum(c) || c == '-' || c == '_');
  if (!ok) return base::Error::Format("invalid provider name: {}", base::Quote(name));
  return {};
}

std::string ProviderBinaryName(std::string_view name) {
  return "quodra-provider-" + std::string(name);
}

}  // namespace quodra::providers
