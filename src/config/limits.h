// Limits of a run that the commands reading no tool-configuration file
// still honour. Each is a setting with a key and a built-in default, set
// from the environment like any other key: "QUODRA_" followed by the key in
// upper case, dots kept (for example QUODRA_MODULES.GIT_TIMEOUT=2m).
//
// - modules.git_timeout: the longest one `git` command of the module
//   fetcher may run, a duration text ("300s", "5m"); default 5 minutes.
// - functions.max_file_size: the largest file, in bytes, that the file
//   functions of the expression table read; default 16 MiB (16777216).
//
// A value that does not convert, or is not positive, is an error naming
// the variable.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/result.h"
#include "config/config.h"

namespace quodra::config {

inline constexpr std::chrono::minutes kDefaultGitTimeout{5};
inline constexpr std::size_t kDefaultMaxFunctionFileSize = std::size_t{16} << 20;

base::Result<std::chrono::nanoseconds> GitTimeout(const EnvLookup& env = ProcessEnv);
base::Result<std::size_t> MaxFunctionFileSize(const EnvLookup& env = ProcessEnv);

}  // namespace quodra::config
