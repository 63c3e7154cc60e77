// Where provider plug-in executables are looked for and which files count.
//
// A provider executable is a file named "quodra-provider-" followed by the
// provider name (an extension is part of the name; the bare prefix gives
// the empty name). The search directories, in order: "./bin", the working
// directory ".", "$HOME/.quodra/providers/bin" (left out when HOME is unset
// or empty), then every entry of PATH. Discovery runs what it finds there,
// so the working directory and "./bin" of an untrusted checkout are as
// trusted as PATH.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quodra::rpc {

inline constexpr std::string_view kProviderBinaryPrefix = "quodra-provider-";

// The search directories for the current environment, in search order.
std::vector<std::string> ProviderSearchDirectories();

// The paths in `dir` that match "quodra-provider-*", in byte order. The
// pattern is the directory joined with the file pattern in cleaned form, so
// matches in "." are bare file names and matches in "./bin" start with
// "bin/"; glob characters in the directory's name take effect. A directory
// that does not exist gives no paths; a failed expansion reads "failed to
// glob provider binaries: CAUSE".
base::Result<std::vector<std::string>> GlobProviderBinaries(const std::string& dir);

// The provider name of a matched path: its file name after the prefix.
std::string ProviderNameFromPath(std::string_view path);

}  // namespace quodra::rpc
