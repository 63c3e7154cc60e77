/*
 * Fetches module repositories into a cache by running the external git program. ParseURL,
 * validateGitURL and validateGitRef check the source before anything reaches a command line.
 * RunGit starts each git command as a child in its own process group and waits for it, honouring a
 * deadline and cancellation. FetchModule validates its input, creates the parent directory, and
 * takes a lock file beside the cache entry that it holds until it returns. It then keeps an entry
 * that isModuleCached accepts, or else calls cloneRepository. That method clones into a temporary
 * directory, using a branch or tag or, for a full hash, cloneCommit, and swaps the result into
 * place.
 */
#include "hcl/git_fetcher.h"
#include "base/hex.h"
#include "base/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <re2/re2.h>

#include "base/duration.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/plugin/child.h"

namespace quodra::hcl {

using base::Error;
using base::Result;

namespace {

// Substrings that are refused in URLs and refs; they are compared against the lower-cased text.
constexpr std::string_view kDangerousPatterns[] = {"--upload-pack", "--receive-pack", "--exec", "|", ";", "&",
                                                    "`",             "$(",             "${",     "<", ">"};

using base::HexValue;

// Percent-decodes `s`; `plusIsSpace` also turns '+' into a space, as in query strings. For
// example, "a%2Fb" gives "a/b", while "%4" at the end of the text or "%zz" fails.
Result<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // A '%' needs two more characters after it.
      if (i + 2 >= s.size()) return Error::Format("invalid URL escape {}", base::Quote(s.substr(i)));
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return Error::Format("invalid URL escape {}", base::Quote(s.substr(i, 3)));
      // For example, "%41" gives 4 * 16 + 1 = 65, which is 'A'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A child's exit status, or the failure to start or wait for it.
struct Outcome {
  // An empty err means the command exited with status 0; out holds the captured standard output.
  Error err;
  std::string out;
};

// Where the child's output goes: nowhere, standard output into a string, or standard error to this
// process's standard error.
enum class Output { Discard, Capture, Stderr };

// Settings given to every command: a repository in the cache may have been
// planted, so its own hooks and file-system monitor never run, and a
// stalled http transfer ends instead of waiting for the overall limit.
const std::vector<std::string>& SafetyArgs() {
  // Built once and shared by every call. These -c settings must come before the subcommand, so
  // RunGit puts them first.
  static const std::vector<std::string> args{
      "-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false",
      "-c", "http.lowSpeedLimit=1000",  "-c", "http.lowSpeedTime=30",
  };
  return args;
}

// Runs `git` with `args` in `dir` (empty: the current directory), in a
// process group of its own that dies with this process. Cancelling `ctx`
// or `timeout` passing kills the group. Standard error goes to this
// process's standard error for Output::Stderr, and standard output is
// captured for Output::Capture; everything else goes to /dev/null.
Outcome RunGit(const std::vector<std::string>& args, const std::string& dir, const base::Context& ctx,
               std::chrono::nanoseconds timeout, Output output) {
  Outcome result;
  // If the context is already done, no process is started.
  if (ctx.Done()) {
    result.err = ctx.Err();
    return result;
  }
  base::SpawnOptions spawn;
  spawn.program = "git";
  spawn.args = SafetyArgs();
  spawn.args.insert(spawn.args.end(), args.begin(), args.end());
  // Prompts are disabled, so a password or host-key question fails instead of blocking.
  spawn.env = platform::plugin::EnvironmentWith(
      {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_SSH_COMMAND", "ssh -o BatchMode=yes"}});
  spawn.dir = dir;
  spawn.newProcessGroup = true;
  spawn.dieWithParent = true;
  int pipeFds[2] = {-1, -1};
  if (output == Output::Capture) {
    // The read end is non-blocking, so a read in the wait loop or in the final drain never stalls.
    if (pipe2(pipeFds, O_CLOEXEC) != 0 || fcntl(pipeFds[0], F_SETFL, O_NONBLOCK) != 0) {
      result.err = Error::Format("pipe: {}", std::strerror(errno));
      return result;
    }
    spawn.stdoutFd = pipeFds[1];
  }
  if (output == Output::Stderr) spawn.stderrFd = STDERR_FILENO;
  auto pid = base::Spawn(spawn);
  // The parent's copy of the write end is closed, so the read end reports end-of-file once the
  // child and its descendants close theirs.
  if (output == Output::Capture) close(pipeFds[1]);
  if (!pid.ok()) {
    if (output == Output::Capture) close(pipeFds[0]);
    result.err = pid.error();
    return result;
  }
  // The timeout counts from the moment the process starts.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool reading = output == Output::Capture;
  Error stopped;
  for (;;) {
    siginfo_t info{};
    // Waited for without reaping: until it is reaped the child's id cannot
    // be reused, so its group is still its own to signal.
    if (waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == *pid) {
      break;
    }
    if (ctx.Done()) {
      stopped = ctx.Err();
    } else if (std::chrono::steady_clock::now() >= deadline) {
      stopped = Error::Format("git timed out after {}", base::FormatDuration(timeout));
    }
    if (stopped) {
      // A negative pid signals the whole process group.
      kill(-*pid, SIGKILL);
      break;
    }
    if (reading) {
      pollfd p{pipeFds[0], POLLIN, 0};
      // The 20 ms poll also paces the loop while output is being read.
      if (poll(&p, 1, 20) > 0) {
        char buf[4096];
        ssize_t n = read(pipeFds[0], buf, sizeof buf);
        if (n > 0) result.out.append(buf, static_cast<std::size_t>(n));
        // End-of-file or a real read error stops reading. EAGAIN or EINTR only means nothing was
        // ready.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) reading = false;
      }
    } else {
      // Once nothing is being read, this pause of up to 20 ms, which ends early on cancellation,
      // paces the loop instead.
      ctx.WaitFor(std::chrono::milliseconds(20));
    }
  }
  // Whatever the command left running in its group goes with it.
  kill(-*pid, SIGKILL);
  int status = 0;
  // Reaps the child, retrying when interrupted by a signal.
  while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output == Output::Capture) {
    // Output still buffered in the pipe after the exit.
    char buf[4096];
    ssize_t n;
    while (!stopped && (n = read(pipeFds[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<std::size_t>(n));
    close(pipeFds[0]);
  }
  // A cancellation or timeout is reported ahead of the exit status, and status 0 leaves err empty.
  if (stopped) {
    result.err = stopped;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.err = Error::Format("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    result.err = Error::Format("signal: {}", strsignal(WTERMSIG(status)));
  }
  return result;
}

// True for a directory itself, not a symbolic link to one.
bool IsRealDirectory(const std::string& path) {
  // lstat is used so that the link itself is examined rather than its target.
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Errors are ignored; a missing path is not an error.
void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// An exclusive lock on a file, held while the object lives.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }

  // Waits for the lock until `ctx` is done.
  Error Acquire(const std::string& path, const base::Context& ctx) {
    // O_NOFOLLOW makes the open fail if a symbolic link sits at the lock path.
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) return Error::Format("open {}: {}", path, std::strerror(errno));
    // The lock is tried without blocking every 50 ms, so cancellation of `ctx` is noticed while
    // another process holds it.
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return Error::Format("lock {}: {}", path, std::strerror(errno));
      if (ctx.WaitFor(std::chrono::milliseconds(50))) return ctx.Err();
    }
    // An empty Error means the lock is held until the object is destroyed.
    return Error();
  }

 private:
  int fd_ = -1;
};

}  // namespace

// The fragment and query are cut off first, so a ':' or "//" inside them never affects the scheme
// or authority.
Result<ParsedURL> ParseURL(std::string_view text) {
  ParsedURL u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // The scheme: a letter, then letters, digits, "+", "-" or "." up to ":".
  std::size_t colon = rest.find(':');
  // A colon at position 0 is not a scheme; it is refused just below.
  bool schemed = colon != std::string_view::npos && colon > 0;
  for (std::size_t i = 0; schemed && i < colon; ++i) {
    char c = rest[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) {
      // A '/' before the first colon, as in "dir/a:b", means there is no scheme, so the whole text
      // is a path. Any other bad character fails: "git@host:x/y" is refused because of its '@'.
      if (c == '/' || c == '?') schemed = false;
      else return Error::Format("parse {}: first path segment in URL cannot contain colon", base::Quote(text));
    }
  }
  if (colon == 0) return Error::Format("parse {}: missing protocol scheme", base::Quote(text));
  if (schemed) {
    u.scheme = base::ToLowerASCII(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // The path keeps its leading '/'.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' splits the user information from the host, so an '@' inside the user
    // information is tolerated.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      auto pw = info.find(':');
      // Only the presence of a password is recorded; its value is not kept.
      u.hasPassword = pw != std::string_view::npos;
      QUODRA_ASSIGN_OR_RETURN(u.user, Unescape(info.substr(0, pw), false));
    }
    // The host is kept as written, not decoded, and it includes any port.
    u.host = std::string(authority);
  }
  QUODRA_ASSIGN_OR_RETURN(u.path, Unescape(rest, false));
  // Repeated keys collect every value, and a key without '=' gets an empty value: "a=1&a=2&b"
  // gives a: ["1", "2"] and b: [""].
  for (const std::string& pair : base::Split(query, "&")) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    QUODRA_ASSIGN_OR_RETURN(auto key, Unescape(std::string_view(pair).substr(0, eq), true));
    std::string value;
    if (eq != std::string::npos) {
      QUODRA_ASSIGN_OR_RETURN(value, Unescape(std::string_view(pair).substr(eq + 1), true));
    }
    u.query[key].push_back(std::move(value));
  }
  return u;
}

// The checks run in order: empty, length, "..", a leading '-', the character set, then the
// patterns. The first failure is returned.
Error validateGitRef(std::string_view ref) {
  static const RE2 kRefChars("^[a-zA-Z0-9._/-]+$");
  if (ref.empty()) return Error::New("empty ref");
  if (ref.size() > 256) return Error::Format("ref too long (max 256 characters): {}", ref.size());
  if (ref.find("..") != std::string_view::npos) return Error::Format("ref contains path traversal sequence: {}", ref);
  if (ref.starts_with("-")) return Error::Format("ref cannot start with dash (potential Git flag): {}", ref);
  if (!RE2::FullMatch(ref, kRefChars)) return Error::Format("ref contains invalid characters: {}", ref);
  std::string lower = base::ToLowerASCII(ref);
  // The character rule above allows only letters, digits, '.', '_', '/' and '-', so of these
  // patterns only the option names could match here, for example "x--exec".
  for (std::size_t i = 0; i < 9; ++i) {
    if (lower.find(kDangerousPatterns[i]) != std::string::npos) {
      return Error::Format("ref contains potentially dangerous pattern: {}", kDangerousPatterns[i]);
    }
  }
  return Error();
}

Error validateGitURL(std::string_view url) {
  if (url.empty()) return Error::New("empty URL");
  if (url.size() > 2048) return Error::Format("URL too long (max 2048 characters): {}", url.size());
  auto parsed = ParseURL(url);
  if (!parsed.ok()) return Error::Wrap(parsed.error(), "invalid URL structure");
  const std::string& scheme = parsed.value().scheme;
  if (scheme != "https" && scheme != "http" && scheme != "git" && scheme != "ssh") {
    return Error::Format("unsupported URL scheme: {} (allowed: https, http, git, ssh)", scheme);
  }
  // The whole URL is checked, including its query and fragment, so an '&' between query pairs is
  // refused.
  std::string lower = base::ToLowerASCII(url);
  for (std::string_view pattern : kDangerousPatterns) {
    if (lower.find(pattern) != std::string::npos) {
      return Error::Format("URL contains potentially dangerous pattern: {}", pattern);
    }
  }
  if (parsed.value().host.empty()) return Error::New("URL must have a hostname");
  return Error();
}

bool IsCommitHash(std::string_view ref) {
  // The two lengths are the sizes of SHA-1 and SHA-256 object names written in hexadecimal.
  if (ref.size() != 40 && ref.size() != 64) return false;
  for (char c : ref) {
    if (HexValue(c) < 0) return false;
  }
  return true;
}

Error GitFetcher::ValidateGitInstallation() {
  // This runs with a background context, so only timeout_ bounds it.
  auto r = RunGit({"--version"}, "", base::Context::Background(), timeout_, Output::Discard);
  if (r.err) return Error::Wrap(r.err, "Git is not installed or not available in PATH");
  return Error();
}

Result<std::string> GitFetcher::GetCurrentCommit(const std::string& clonePath) {
  // HEAD^{commit} resolves HEAD to a commit. With --verify --quiet, a repository without one fails
  // quietly instead of printing a wrong value.
  auto r = RunGit({"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}, clonePath, base::Context::Background(),
                  timeout_, Output::Capture);
  if (r.err) return Error::Wrap(r.err, "failed to get current commit");
  // Trims the trailing newline from git's output.
  return std::string(base::TrimSpace(r.out));
}

Error GitFetcher::FetchModule(const base::Context& ctx, const std::string& url, const std::string& ref,
                              const std::string& clonePath, bool update) {
  logger_->Debug("Fetching Git module", "url", url, "ref", ref, "cache_path", clonePath);
  // Validation comes before any file-system work, so a bad URL or ref never creates directories or
  // lock files.
  if (auto err = validateGitURL(url)) return Error::Wrap(err, "invalid Git URL");
  if (!ref.empty()) {
    if (auto err = validateGitRef(ref)) return Error::Wrap(err, "invalid Git ref");
  }
  std::filesystem::path path(clonePath);
  std::string parent = path.parent_path().string();
  // A clone path with no directory part has its parent in the current directory.
  if (parent.empty()) parent = ".";
  if (auto err = base::MakeDirs(parent, 0755)) return Error::Wrap(err, "failed to create cache directory");
  FileLock lock;
  if (auto err = lock.Acquire(clonePath + ".lock", ctx)) {
    return Error::Wrapf(err, "failed to lock module cache {}", clonePath);
  }
  // The cache is checked while the lock is held, so an entry that another process is cloning is
  // seen only after that clone has finished.
  if (!update && isModuleCached(clonePath, url, ref)) {
    logger_->Debug("Module already cached", "path", clonePath);
    return Error();
  }
  return cloneRepository(ctx, url, ref, clonePath);
}

bool GitFetcher::isModuleCached(const std::string& clonePath, const std::string& url, const std::string& ref) {
  if (!IsRealDirectory(clonePath)) return false;
  if (!IsRealDirectory(clonePath + "/.git")) {
    logger_->Warn("Module cache entry is not a Git repository; cloning again", "path", clonePath);
    return false;
  }
  const auto background = base::Context::Background();
  auto origin = RunGit({"config", "--get", "remote.origin.url"}, clonePath, background, timeout_, Output::Capture);
  // The origin must equal `url` exactly after trimming; a different spelling of the same source
  // causes a fresh clone.
  if (origin.err || base::TrimSpace(origin.out) != url) {
    logger_->Warn("Module cache entry does not come from the module's source; cloning again", "path", clonePath,
                  "url", url);
    return false;
  }
  if (!GetCurrentCommit(clonePath).ok()) {
    logger_->Warn("Module cache entry holds no commit; cloning again", "path", clonePath);
    return false;
  }
  // For these refs, any commit is accepted without checking which branch is checked out.
  if (ref.empty() || ref == "main" || ref == "master") return true;
  return hasRef(clonePath, ref);
}

bool GitFetcher::hasRef(const std::string& clonePath, const std::string& ref) {
  // An invalid ref counts as absent, so the caller clones again instead of passing it to git.
  if (validateGitRef(ref)) return false;
  // The trailing "--" makes git treat the argument as a revision, never as a path.
  return !RunGit({"rev-parse", "--verify", "--quiet", ref + "^{commit}", "--"}, clonePath,
                 base::Context::Background(), timeout_, Output::Discard)
              .err;
}

// Clones into a new directory beside the entry and moves it into place only
// once it is checked out, so that no reader ever meets a half-made clone.
Error GitFetcher::cloneRepository(const base::Context& ctx, const std::string& url, const std::string& ref,
                                  const std::string& clonePath) {
  logger_->Info("Cloning Git repository", "url", url, "path", clonePath);
  // The temporary directory sits beside the entry, so the later rename stays within the same file
  // system. mkdtemp fills in the X's.
  std::string temp = clonePath + ".tmp-XXXXXX";
  if (mkdtemp(temp.data()) == nullptr) {
    return Error::Wrapf(Error::Format("mkdir {}: {}", temp, std::strerror(errno)), "failed to clone repository {}",
                        url);
  }
  Error err;
  if (IsCommitHash(ref)) {
    err = cloneCommit(ctx, url, ref, temp);
  } else {
    std::vector<std::string> args{"clone", "--quiet", "--no-recurse-submodules"};
    if (!ref.empty()) args.insert(args.end(), {"--branch", ref});
    // "--" stops option parsing before the URL and the target directory.
    args.insert(args.end(), {"--depth", "1", "--", url, temp});
    err = RunGit(args, "", ctx, timeout_, Output::Stderr).err;
  }
  if (!err) {
    // A clone that reports success but holds no commit is treated as a failure.
    if (auto commit = GetCurrentCommit(temp); !commit.ok()) err = commit.error();
  }
  if (!err) {
    // Swap the new clone in at once; the old entry (now at `temp`), a
    // stray file or a link there is removed after.
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, clonePath.c_str(), RENAME_EXCHANGE) != 0) {
      struct stat st {};
      if (lstat(clonePath.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) RemoveAll(clonePath);
        else unlink(clonePath.c_str());
      }
      if (rename(temp.c_str(), clonePath.c_str()) != 0) {
        err = Error::Format("rename {}: {}", clonePath, std::strerror(errno));
      }
    }
  }
  // After a swap, `temp` holds the old entry; after a failure, it holds the partial clone. Either
  // way it is removed.
  RemoveAll(temp);
  if (err) return Error::Wrapf(err, "failed to clone repository {}", url);
  logger_->Info("Successfully cloned Git repository", "url", url, "path", clonePath);
  return Error();
}

// `clone --branch` takes only branch and tag names, so a commit is fetched
// by itself into a new repository.
Error GitFetcher::cloneCommit(const base::Context& ctx, const std::string& url, const std::string& hash,
                              const std::string& dir) {
  // The remote is added under the name origin, so isModuleCached's check of remote.origin.url
  // later matches `url`.
  const std::vector<std::vector<std::string>> steps{
      {"init", "--quiet"},
      {"remote", "add", "origin", "--", url},
      {"fetch", "--quiet", "--depth", "1", "--", url, hash},
      {"checkout", "--quiet", "--detach", "FETCH_HEAD"},
  };
  for (const auto& step : steps) {
    // The first failing step stops the sequence; the caller removes the directory.
    if (auto err = RunGit(step, dir, ctx, timeout_, Output::Stderr).err) return err;
  }
  return Error();
}

}  // namespace quodra::hcl
