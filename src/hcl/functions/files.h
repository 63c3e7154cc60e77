// The file and path functions of the expression function table: file,
// fileexists, abspath, dirname, basename and pathexpand. They read the file
// system, the working directory and HOME at each call.
//
// "file" reads only regular files inside the working directory: a path that
// climbs with "..", an absolute path elsewhere, and a file whose real
// location (symbolic links resolved on the opened descriptor, so a link
// swapped after the check cannot escape) lies outside the working
// directory's real path are all refused.
#pragma once

#include "platform/cty/function.h"

namespace quodra::hcl::functions {

platform::cty::Function createFileFunc();
platform::cty::Function createFileExistsFunc();
platform::cty::Function createAbsPathFunc();
platform::cty::Function createDirNameFunc();
platform::cty::Function createBaseNameFunc();
platform::cty::Function createPathExpandFunc();

}  // namespace quodra::hcl::functions
