/*
 * Turns the build and source roots fixed at compile time by QUODRA_BINARY_DIR and
 * QUODRA_SOURCE_DIR into strings, and joins a program name under the build root.
 */
#include "support/paths.h"

namespace quodra::testing {

std::string BinaryDir() { return QUODRA_BINARY_DIR; }
std::string SourceDir() { return QUODRA_SOURCE_DIR; }
std::string BuiltProgram(const std::string& name) { return BinaryDir() + "/" + name; }

}  // namespace quodra::testing
