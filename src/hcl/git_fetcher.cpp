#include "hcl/git_fetcher.h"
#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/plugin/child.h"

namespace quodra::hcl {

using base::Error;
using base::Result;

namespace {

constexpr std::string_view kDangerousPatterns[] = {"--upload-pack", "--receive-pack", "--exec", "|", ";", "&",
                                                    "`",             "$(",             "${",     "<", ">"};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return Error::Format("invalid URL escape {}", base::Quote(s.substr(i)));
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return Error::Format("invalid URL escape {}", base::Quote(s.substr(i, 3)));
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
  Error err;
  std::string out;
};

enum class Output { Discard, Capture, Stderr };

// Runs `git` with `args` in `dir` (empty: the current directory). With
// `ctx`, cancelling it kills the child. Standard error goes to this
// process's standard error for Output::Stderr, and standard output is
// captured for Output::Capture; everything else goes to /dev/null.
Outcome RunGit(const std::vector<std::string>& args, const std::string& dir, const base::Context* ctx,
               Output output) {
  Outcome result;
  if (ctx && ctx->Done()) {
    result.err = ctx->Err();
    return result;
  }
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env = platform::plugin::EnvironmentWith(
      {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_SSH_COMMAND", "ssh -o BatchMode=yes"}});
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  if (output == Output::Capture && pipe2(pipeFds, O_CLOEXEC) != 0) {
    result.err = Error::Format("pipe: {}", std::strerror(errno));
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output == Output::Capture) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (output != Output::Stderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  base::ResetChildSignals(&attr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "git", &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (output == Output::Capture) close(pipeFds[1]);
  if (rc != 0) {
    if (output == Output::Capture) close(pipeFds[0]);
    result.err = Error::Format("exec: \"git\": {}", std::strerror(rc));
    return result;
  }
  if (output == Output::Capture) {
    char buf[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      result.out.append(buf, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
  }
  int status = 0;
  bool killed = false;
  for (;;) {
    pid_t w = waitpid(pid, &status, ctx ? WNOHANG : 0);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      result.err = Error::Format("wait: {}", std::strerror(errno));
      return result;
    }
    if (ctx && !killed && ctx->WaitFor(std::chrono::milliseconds(20))) {
      kill(pid, SIGKILL);
      killed = true;
    }
  }
  if (killed) {
    result.err = ctx->Err();
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.err = Error::Format("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    result.err = Error::Format("signal: {}", strsignal(WTERMSIG(status)));
  }
  return result;
}

bool Missing(const std::filesystem::path& p) {
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  return st.type() == std::filesystem::file_type::not_found;
}

}  // namespace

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
  bool schemed = colon != std::string_view::npos && colon > 0;
  for (std::size_t i = 0; schemed && i < colon; ++i) {
    char c = rest[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) {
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
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      auto pw = info.find(':');
      u.hasPassword = pw != std::string_view::npos;
      QUODRA_ASSIGN_OR_RETURN(u.user, Unescape(info.substr(0, pw), false));
    }
    u.host = std::string(authority);
  }
  QUODRA_ASSIGN_OR_RETURN(u.path, Unescape(rest, false));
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

Error validateGitRef(std::string_view ref) {
  static const RE2 kRefChars("^[a-zA-Z0-9._/-]+$");
  if (ref.empty()) return Error::New("empty ref");
  if (ref.size() > 256) return Error::Format("ref too long (max 256 characters): {}", ref.size());
  if (ref.find("..") != std::string_view::npos) return Error::Format("ref contains path traversal sequence: {}", ref);
  if (ref.starts_with("-")) return Error::Format("ref cannot start with dash (potential Git flag): {}", ref);
  if (!RE2::FullMatch(ref, kRefChars)) return Error::Format("ref contains invalid characters: {}", ref);
  std::string lower = base::ToLowerASCII(ref);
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
  if (ref.size() != 40 && ref.size() != 64) return false;
  for (char c : ref) {
    if (HexValue(c) < 0) return false;
  }
  return true;
}

Error GitFetcher::ValidateGitInstallation() {
  auto r = RunGit({"--version"}, "", nullptr, Output::Discard);
  if (r.err) return Error::Wrap(r.err, "Git is not installed or not available in PATH");
  return Error();
}

Result<std::string> GitFetcher::GetCurrentCommit(const std::string& clonePath) {
  auto r = RunGit({"rev-parse", "HEAD"}, clonePath, nullptr, Output::Capture);
  if (r.err) return Error::Wrap(r.err, "failed to get current commit");
  return std::string(base::TrimSpace(r.out));
}

Error GitFetcher::FetchModule(const base::Context& ctx, const std::string& url, const std::string& ref,
                              const std::string& clonePath, bool update) {
  logger_->Debug("Fetching Git module", "url", url, "ref", ref, "cache_path", clonePath);
  if (!update && isModuleCached(clonePath, ref)) {
    logger_->Debug("Module already cached", "path", clonePath);
    return Error();
  }
  std::string parent = std::filesystem::path(clonePath).parent_path().string();
  if (!parent.empty()) {
    if (auto err = base::MakeDirs(parent, 0755)) return Error::Wrap(err, "failed to create cache directory");
  }
  if (repositoryExists(clonePath)) return updateRepository(ctx, clonePath, ref);
  return cloneRepository(ctx, url, ref, clonePath);
}

bool GitFetcher::isModuleCached(const std::string& clonePath, const std::string& ref) {
  if (Missing(clonePath) || Missing(std::filesystem::path(clonePath) / ".git")) return false;
  if (ref.empty() || ref == "main" || ref == "master") return true;
  return hasRef(clonePath, ref);
}

bool GitFetcher::repositoryExists(const std::string& clonePath) {
  std::error_code ec;
  (void)std::filesystem::status(std::filesystem::path(clonePath) / ".git", ec);
  return !ec;
}

Error GitFetcher::cloneRepository(const base::Context& ctx, const std::string& url, const std::string& ref,
                                  const std::string& clonePath) {
  logger_->Info("Cloning Git repository", "url", url, "path", clonePath);
  if (auto err = validateGitURL(url)) return Error::Wrap(err, "invalid Git URL");
  if (!ref.empty()) {
    if (auto err = validateGitRef(ref)) return Error::Wrap(err, "invalid Git ref");
  }
  Error err;
  if (IsCommitHash(ref)) {
    err = cloneCommit(ctx, url, ref, clonePath);
  } else {
    std::vector<std::string> args{"clone"};
    if (!ref.empty()) args.insert(args.end(), {"--branch", ref});
    args.insert(args.end(), {"--depth", "1", "--", url, clonePath});
    err = RunGit(args, "", &ctx, Output::Stderr).err;
  }
  if (err) {
    std::error_code ec;
    std::filesystem::remove_all(clonePath, ec);
    return Error::Wrapf(err, "failed to clone repository {}", url);
  }
  logger_->Info("Successfully cloned Git repository", "url", url, "path", clonePath);
  return Error();
}

// `clone --branch` takes only branch and tag names, so a commit is fetched
// by itself into a new repository.
Error GitFetcher::cloneCommit(const base::Context& ctx, const std::string& url, const std::string& hash,
                              const std::string& clonePath) {
  if (auto err = base::MakeDirs(clonePath, 0755)) return err;
  const std::vector<std::vector<std::string>> steps{
      {"init", "--quiet"},
      {"remote", "add", "origin", "--", url},
      {"fetch", "--depth", "1", "origin", hash},
      {"checkout", "--quiet", "--detach", "FETCH_HEAD"},
  };
  for (const auto& step : steps) {
    if (auto err = RunGit(step, clonePath, &ctx, Output::Stderr).err) return err;
  }
  return Error();
}

// Fetches the ref (the remote's HEAD for an empty ref) and checks out what
// was fetched, so the working tree moves to the remote's current commit.
Error GitFetcher::updateRepository(const base::Context& ctx, const std::string& clonePath, const std::string& ref) {
  logger_->Info("Updating Git repository", "path", clonePath, "ref", ref);
  if (!ref.empty()) {
    if (auto err = validateGitRef(ref)) return Error::Wrap(err, "invalid Git ref");
  }
  if (auto err = RunGit({"fetch", "--depth", "1", "origin", ref.empty() ? "HEAD" : ref}, clonePath, &ctx,
                        Output::Stderr)
                     .err) {
    return Error::Wrap(err, "failed to fetch repository updates");
  }
  if (auto err = checkoutRef(ctx, clonePath, ref)) return Error::Wrapf(err, "failed to checkout ref {}", ref);
  logger_->Info("Successfully updated Git repository", "path", clonePath);
  return Error();
}

Error GitFetcher::checkoutRef(const base::Context& ctx, const std::string& clonePath, const std::string& ref) {
  logger_->Debug("Checking out Git ref", "path", clonePath, "ref", ref);
  if (auto err = RunGit({"checkout", "--quiet", "--detach", "FETCH_HEAD"}, clonePath, &ctx, Output::Stderr).err) {
    return Error::Wrapf(err, "failed to checkout ref {}", ref);
  }
  return Error();
}

bool GitFetcher::hasRef(const std::string& clonePath, const std::string& ref) {
  if (validateGitRef(ref)) return false;
  return !RunGit({"rev-parse", "--verify", "--quiet", ref, "--"}, clonePath, nullptr, Output::Discard).err;
}

}  // namespace quodra::hcl
