/*
 * Reads two run limits through an environment lookup. Each falls back to its default when the
 * lookup is empty or returns empty text. A malformed value gives an error that names the variable
 * but does not quote its text.
 */
#include "config/limits.h"

#include <charconv>
#include <string>

#include "base/duration.h"

namespace quodra::config {

using base::Error;

base::Result<std::chrono::nanoseconds> GitTimeout(const EnvLookup& env) {
  const std::string name = "QUODRA_MODULES.GIT_TIMEOUT";
  const std::string text = env ? env(name) : std::string();
  if (text.empty()) return std::chrono::nanoseconds(kDefaultGitTimeout);
  auto d = base::ParseDuration(text);
  if (!d.ok() || d.value().count() <= 0) {
    return Error::Format("invalid {}: want a positive duration such as \"5m\"", name);
  }
  return d.value();
}

base::Result<std::size_t> MaxFunctionFileSize(const EnvLookup& env) {
  const std::string name = "QUODRA_FUNCTIONS.MAX_FILE_SIZE";
  const std::string text = env ? env(name) : std::string();
  if (text.empty()) return kDefaultMaxFunctionFileSize;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars must consume the whole text, so "16MiB", " 5" and "-1" fail, as does any value
  // beyond size_t.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) {
    return Error::Format("invalid {}: want a positive number of bytes", name);
  }
  return value;
}

}  // namespace quodra::config
