// Where the tests find the build and source trees.
#pragma once

#include <string>

namespace quodra::testing {

// The build directory (holds the quodra binary and test programs).
std::string BinaryDir();
// The source tree root (holds tests/fixtures).
std::string SourceDir();
// The path of a built executable in the build directory.
std::string BuiltProgram(const std::string& name);

}  // namespace quodra::testing
