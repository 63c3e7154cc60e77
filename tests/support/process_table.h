// Looks at the system's process table (/proc) to check that no plug-in
// process outlives the code that started it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quodra::testing {

// The live (not zombie) processes whose parent is `parent`.
std::vector<pid_t> ChildProcesses(pid_t parent);

// The live processes whose command line contains `text` in one of its words
// (the program path of a started plug-in, or the script path a shell runs).
std::vector<pid_t> ProcessesRunning(const std::string& text);

}  // namespace quodra::testing
