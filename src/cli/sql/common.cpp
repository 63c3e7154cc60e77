/*
 * Small filesystem helpers for the sql commands: the current directory as a result, resolving an
 * argument against it, an existence test by stat, and a mode reduced by the creation mask.
 */
#include "cli/sql/common.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "base/path.h"

namespace quodra::cli::sql {

base::Result<std::string> WorkingDirectory() {
  std::error_code ec;
  std::filesystem::path wd = std::filesystem::current_path(ec);
  if (ec) return base::Error::New(ec.message());
  return wd.string();
}

std::string InWorkDir(const std::string& workDir, const std::string& arg) {
  if (arg.starts_with("/")) return arg;
  return base::JoinPath(workDir, arg);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

mode_t LessMask(mode_t mode) {
  // umask can only be read by setting it, so the old mask is put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mode & ~mask;
}

}  // namespace quodra::cli::sql
