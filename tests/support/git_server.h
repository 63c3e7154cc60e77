// A git daemon on loopback serving bare repositories that a test builds from
// working copies beside them, and a server that accepts connections and
// never answers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace quodra::testing {

// A free TCP port on 127.0.0.1 (free when asked).
int FreeLoopbackPort();
// The git program on PATH (the process helpers take a path, not a name).
std::string GitProgram();
// Runs git with `args` in `cwd`; a failure fails the running test.
void Git(const std::vector<std::string>& args, const std::string& cwd);

class GitServer {
 public:
  GitServer();

  std::string URL(const std::string& repo) const;
  // The working copy of `repo`, for commits that need more than files.
  std::string WorkDir(const std::string& repo) const;

  // Creates the repository with one commit holding `files` on branch main.
  std::string Create(const std::string& repo, const std::map<std::string, std::string>& files);
  // Commits `files` on the current branch and pushes it; the new commit.
  std::string Commit(const std::string& repo, const std::map<std::string, std::string>& files);
  // Commits whatever the working copy holds now and pushes it.
  std::string CommitWorkDir(const std::string& repo);
  void Tag(const std::string& repo, const std::string& tag);
  std::string Head(const std::string& repo);

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Child> daemon_;
};

// Accepts connections on 127.0.0.1 and never writes to them, like a server
// that hangs. Stops with the object.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

}  // namespace quodra::testing
