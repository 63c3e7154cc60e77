// Running a real program from a test: arguments, environment additions,
// working directory and standard input in; exit status, standard output and
// standard error out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace quodra::testing {

struct RunOptions {
  std::string cwd;                           // empty: the test's own
  std::map<std::string, std::string> env;    // added to (or replacing in) the test's environment
  std::vector<std::string> unsetEnv;         // removed from the environment
  std::string stdinText;                     // written to the child's standard input
  bool keepStdinOpen = false;                // Child only: leave standard input open for WriteStdin
};

struct RunResult {
  int exitCode = -1;       // -1 when killed by a signal
  int termSignal = 0;
  std::string out;
  std::string err;
};

// Runs `program` with `args` to completion.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options = {});

// The real quodra binary of this build.
RunResult RunQuodra(const std::vector<std::string>& args, const RunOptions& options = {});

// A child started in the background, for tests that signal it. Output goes
// to pipes read by Wait().
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const RunOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Reads standard output until `text` has appeared `times` times or
  // `timeout` passes; true when seen.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                     std::size_t times = 1);
  // Writes to standard input when it was kept open (RunOptions::keepStdinOpen);
  // CloseStdin ends it. Wait closes it too.
  void WriteStdin(const std::string& text);
  void CloseStdin();
  // Waits for the exit and collects the rest of the output.
  RunResult Wait();

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int inFd_ = -1;
  std::string out_;
  std::string err_;
  bool waited_ = false;
};

}  // namespace quodra::testing
