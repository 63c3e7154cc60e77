// Whole-file reading and writing.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/result.h"

namespace quodra::base {

// Reads a whole file. Errors read like "open PATH: No such file or directory".
Result<std::string> ReadFile(const std::string& path);

// Writes `data` to `path` atomically: a temporary file in the same directory,
// written, fsynced and renamed over `path`, then the directory fsynced. The
// file gets `mode` (not reduced by the creation mask). On failure the old
// file is untouched and the temporary file removed. A symbolic link at
// `path` is replaced by the file, not followed. Errors read like
// "open PATH: No such file or directory" (the step that failed, the path and
// the system's text).
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// Creates `path` and its missing parents with `mode` (like mkdir -p, so the
// creation mask applies). An existing directory is no error; an existing
// non-directory reads "mkdir PATH: Not a directory".
Error MakeDirs(const std::string& path, mode_t mode = 0755);

}  // namespace quodra::base
