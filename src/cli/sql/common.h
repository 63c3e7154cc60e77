// Small helpers the sql commands share.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"

namespace quodra::cli::sql {

// The working directory, or the system's reason (callers name the step).
base::Result<std::string> WorkingDirectory();

// `arg` as given when it begins with "/", else joined to `workDir`.
std::string InWorkDir(const std::string& workDir, const std::string& arg);

// True when `path` can be examined (stat succeeds).
bool Exists(const std::string& path);

// `mode` less the process's file-creation mask (what creating a file with
// `mode` would give).
mode_t LessMask(mode_t mode);

}  // namespace quodra::cli::sql
