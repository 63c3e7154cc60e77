// A place to run the real binary in: ROOT/work as the working directory,
// ROOT/home as HOME and ROOT/path as the only PATH entry, with plug-ins of
// this build copied onto that PATH.
#pragma once

#include <initializer_list>
#include <string_view>

#include "support/process.h"
#include "support/temp_dir.h"

namespace quodra::testing {

// Creates the three directories under `root`, copies each of `plugins`
// (names under build/plugins) into ROOT/path and returns the run options
// that point there. A failed copy fails the running test.
RunOptions PluginSandbox(const TempDir& root,
                         std::initializer_list<std::string_view> plugins = {"quodra-provider-sqlite"});

}  // namespace quodra::testing
