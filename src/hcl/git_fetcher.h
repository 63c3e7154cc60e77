// Brings a module's Git repository into the module cache through the
// external `git` program and reports the commit checked out.
//
// Every `git` command runs as a child process from an argument vector
// (never through a shell), with standard input from /dev/null,
// GIT_TERMINAL_PROMPT=0 and ssh in batch mode, so a repository that wants a
// password or a host-key answer fails instead of waiting. Every URL and ref
// that reaches a command line is validated first; refs are refused when they
// begin with "-", and URLs and paths follow "--".
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "log/logger.h"

namespace quodra::hcl {

// The parts of a URL the module sources need. The scheme is lower case; the
// host keeps its port; query values are percent-decoded.
struct ParsedURL {
  std::string scheme;
  std::string user;  // the user name of the user information, if any
  bool hasPassword = false;
  std::string host;
  std::string path;
  std::map<std::string, std::vector<std::string>> query;
};

// Parses `text` as "scheme://[user[:password]@]host[:port]/path?query#frag"
// (the authority may be absent: "scheme:path"). Fails for a missing or
// malformed scheme and for a malformed percent escape.
base::Result<ParsedURL> ParseURL(std::string_view text);

// Ref rules: not empty, at most 256 bytes, no "..", no leading "-", only
// [a-zA-Z0-9._/-], and none of the shell and git-option patterns.
base::Error validateGitRef(std::string_view ref);
// URL rules: not empty, at most 2048 bytes, parses, scheme https, http, git
// or ssh, none of the dangerous patterns, and a host.
base::Error validateGitURL(std::string_view url);

// True for a full commit hash (40 or 64 hexadecimal digits).
bool IsCommitHash(std::string_view ref);

class GitFetcher {
 public:
  // `timeout` bounds each `git` command (the modules.git_timeout setting).
  explicit GitFetcher(std::shared_ptr<log::Logger> logger,
                      std::chrono::nanoseconds timeout = std::chrono::minutes(5))
      : logger_(std::move(logger)), timeout_(timeout) {}

  void SetTimeout(std::chrono::nanoseconds timeout) { timeout_ = timeout; }

  // Makes sure `clonePath` holds the repository of `url` at `ref` (the
  // default branch for an empty ref). The URL and ref are validated first,
  // whatever the cache holds ("invalid Git URL: ...", "invalid Git ref:
  // ...").
  //
  // The cache entry is trusted only when it is a real directory (not a
  // link) holding a ".git" directory whose origin is `url`, whose HEAD is a
  // commit, and which holds `ref` (any ref when it is empty, "main" or
  // "master"). Otherwise, or always with `update`, the repository is cloned
  // afresh from `url` into a temporary directory beside `clonePath` and
  // moved into place once checked out, replacing the old entry; a clone
  // that fails or is interrupted leaves the old entry (if any) and no
  // half-made one. A lock file beside the entry ("<name>.lock") makes a
  // second process wait for the first one's clone.
  //
  // Every `git` command runs with hooks and the file-system monitor
  // disabled, from an argument vector, in a process group of its own that
  // dies with this process; cancelling `ctx` or the time-out ends the whole
  // group ("context canceled", "git timed out after 5m0s").
  base::Error FetchModule(const base::Context& ctx, const std::string& url, const std::string& ref,
                          const std::string& clonePath, bool update = false);

  // The commit checked out at `clonePath`.
  base::Result<std::string> GetCurrentCommit(const std::string& clonePath);

  // Fails with "Git is not installed or not available in PATH: ..." when
  // `git --version` cannot be run.
  base::Error ValidateGitInstallation();

 private:
  bool isModuleCached(const std::string& clonePath, const std::string& url, const std::string& ref);
  bool hasRef(const std::string& clonePath, const std::string& ref);
  base::Error cloneRepository(const base::Context& ctx, const std::string& url, const std::string& ref,
                              const std::string& clonePath);
  base::Error cloneCommit(const base::Context& ctx, const std::string& url, const std::string& hash,
                          const std::string& dir);

  std::shared_ptr<log::Logger> logger_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace quodra::hcl
