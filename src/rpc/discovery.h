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

// The paths of the entries of `dir` whose names begin with
// "quodra-provider-", in byte order, each the directory joined with the name
// in cleaned form: entries of "." are bare file names and entries of
// "./bin" start with "bin/". The directory is taken literally: characters
// such as "*", "?" and "[" in its name are only characters. A directory that
// does not exist or cannot be listed gives no paths.
base::Result<std::vector<std::string>> ListProviderBinaries(const std::string& dir);

// The provider name of a matched path: its file name after the prefix.
std::string ProviderNameFromPath(std::string_view path);

}  // namespace quodra::rpc
