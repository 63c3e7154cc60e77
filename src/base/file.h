// Whole-file reading and writing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/result.h"

namespace quodra::base {

// The most ReadFile reads unless told otherwise: far beyond any project,
// variable or state file, small enough that a wrong path cannot exhaust
// memory.
inline constexpr std::size_t kMaxReadFileSize = std::size_t{256} << 20;

// Reads a whole regular file. The file is opened once (without blocking, so
// a FIFO cannot stall the caller), checked on that descriptor to be a
// regular file outside /proc and /sys of at most `maxBytes` bytes, and read
// from the same descriptor, never more than `maxBytes` + 1 bytes. Errors:
// "open PATH: No such file or directory" (the system's text), "PATH is not
// a regular file", "read PATH: Is a directory", "file PATH is too large (more
// than N bytes)", and "invalid path PATH: it holds a NUL byte" (quoted).
Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes = kMaxReadFileSize);

// Like ReadFile, but the file's real location (symbolic links resolved on
// the opened descriptor, so a link swapped after a check cannot escape) must
// lie inside `realRoot`, an absolute path without symbolic links; otherwise
// "PATH resolves to REAL, outside ROOT", coded kOutsideRoot.
inline constexpr std::string_view kOutsideRoot = "PATH_OUTSIDE_ROOT";
Result<std::string> ReadFileWithin(const std::string& path, const std::string& realRoot,
                                   std::size_t maxBytes = kMaxReadFileSize);

// Refuses a path that holds a NUL byte (the system would read only the part
// before it): "invalid path PATH: it holds a NUL byte", the path quoted.
Error CheckPathText(std::string_view path);

// The absolute path of `path` with every symbolic link resolved; errors
// read like "realpath PATH: No such file or directory".
Result<std::string> RealPath(const std::string& path);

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
