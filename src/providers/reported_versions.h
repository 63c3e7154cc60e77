// What the installed provider executables say about their own version.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "providers/downloader.h"

namespace quodra::providers {

inline constexpr char kUnknownVersion[] = "unknown";

// Starts each of `names` from its executable in the downloader's bin
// directory (exactly that file, without discovery), all at once, and asks
// its schema for its version: name → version, "unknown" when the provider
// reports none or cannot be started. Every process started is stopped
// before the call returns. Fails only when `ctx` ends first, with the
// context's error.
base::Result<std::map<std::string, std::string>> ReportedProviderVersions(
    const ProviderDownloader& downloader, const std::vector<std::string>& names,
    const base::Context& ctx);

}  // namespace quodra::providers
