/*
 * Builds a directory tree for one test, copies the named built plug-ins onto its private PATH, and
 * returns run options that point cwd, HOME and PATH into it.
 */
#include "support/sandbox.h"

#include <filesystem>
#include <string>

#include "support/paths.h"

namespace quodra::testing {

namespace fs = std::filesystem;

RunOptions PluginSandbox(const TempDir& root, std::initializer_list<std::string_view> plugins) {
  for (const char* d : {"work", "home", "path"}) fs::create_directories(root.path() / d);
  for (std::string_view plugin : plugins) {
    const std::string name(plugin);
    // copy_file with default options throws when the target already exists, so the same plug-in
    // cannot be copied twice into one root.
    fs::copy_file(BuiltProgram("plugins/" + name), root / ("path/" + name));
  }
  RunOptions options;
  options.cwd = root / "work";
  options.env = {{"HOME", root / "home"}, {"PATH", root / "path"}};
  return options;
}

}  // namespace quodra::testing
