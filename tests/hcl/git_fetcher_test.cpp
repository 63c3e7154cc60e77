#include "hcl/git_fetcher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "hcl/module_manager.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quodra::hcl {
namespace {

namespace fs = std::filesystem;
using base::Error;
using testing::Run;
using testing::RunOptions;

// ---- validation ----------------------------------------------------------

TEST(GitFetcherTest, ValidatesRefs) {
  struct Case {
    std::string ref;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"feature/x", ""},
      {"release-1.2.0", ""},
      {std::string(256, 'a'), ""},
      {"", "empty ref"},
      {std::string(257, 'a'), "ref too long (max 256 characters): 257"},
      {"a/../b", "ref contains path traversal sequence: a/../b"},
      {"-upload", "ref cannot start with dash (potential Git flag): -upload"},
      {"a b", "ref contains invalid characters: a b"},
      {"a~1", "ref contains invalid characters: a~1"},
      {"a--exec", "ref contains potentially dangerous pattern: --exec"},
  };
  for (const auto& c : cases) {
    Error err = validateGitRef(c.ref);
    EXPECT_EQ(err ? err.message() : "", c.error) << c.ref;
  }
}

TEST(GitFetcherTest, ValidatesURLs) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"https://example.com/org/repo.git", ""},
      {"ssh://git@example.com:2222/repo.git", ""},
      {"git://127.0.0.1:9418/repo.git", ""},
      {"", "empty URL"},
      {"https://example.com/" + std::string(2048, 'a'), "URL too long (max 2048 characters): 2068"},
      {"ftp://example.com/repo.git", "unsupported URL scheme: ftp (allowed: https, http, git, ssh)"},
      {"file:///tmp/repo.git", "unsupported URL scheme: file (allowed: https, http, git, ssh)"},
      {"https://example.com/a;b", "URL contains potentially dangerous pattern: ;"},
      {"https://example.com/a--upload-pack=x", "URL contains potentially dangerous pattern: --upload-pack"},
      {"https:///repo.git", "URL must have a hostname"},
  };
  for (const auto& c : cases) {
    Error err = validateGitURL(c.url);
    EXPECT_EQ(err ? err.message() : "", c.error) << c.url;
  }
  Error err = validateGitURL("://x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("invalid URL structure: ")) << err.message();
}

TEST(GitFetcherTest, ParsesURLs) {
  auto u = ParseURL("SSH://deploy:secret@Host.example:2222/a/b.git?ref=v%201&x=1#frag");
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u.value().scheme, "ssh");
  EXPECT_EQ(u.value().user, "deploy");
  EXPECT_TRUE(u.value().hasPassword);
  EXPECT_EQ(u.value().host, "Host.example:2222");
  EXPECT_EQ(u.value().path, "/a/b.git");
  EXPECT_EQ(u.value().query.at("ref"), std::vector<std::string>{"v 1"});
  EXPECT_FALSE(ParseURL("https://h/%zz").ok());
}

TEST(GitFetcherTest, MissingGitIsReported) {
  testing::ScopedEnv path("PATH", "/nonexistent");
  GitFetcher git(log::NewLogger("git_fetcher", nullptr, 0));
  Error err = git.ValidateGitInstallation();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("Git is not installed or not available in PATH: ")) << err.message();

  testing::TempDir dir;
  auto m = NewModuleManager(dir.path().string());
  ASSERT_FALSE(m->ParseModules("main.qd", R"(module "a" { source = "git::https://example.com/a.git" })"));
  err = m->LoadModule(base::Context::Background(), "a");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("Git support not available: Git is not installed"), std::string::npos)
      << err.message();
}

// ---- against a real git daemon ---------------------------------------------

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The git program on PATH (the test helpers take a path, not a name).
std::string GitProgram() {
  for (const std::string& dir : base::Split(std::getenv("PATH") ? std::getenv("PATH") : "", ":")) {
    if (!dir.empty() && ::access((fs::path(dir) / "git").c_str(), X_OK) == 0) return (fs::path(dir) / "git").string();
  }
  return "git";
}

RunOptions Options(const std::string& cwd) {
  RunOptions o;
  o.cwd = cwd;
  return o;
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A git daemon on loopback serving bare repositories that the test builds
// from working copies beside them.
class GitServer {
 public:
  GitServer() : port_(FreePort()) {
    fs::create_directories(dir_.path() / "served");
    fs::create_directories(dir_.path() / "work");
    // git-daemon itself, not the `git daemon` wrapper, so that stopping the
    // child stops the server.
    std::string execPath(base::TrimSpace(Run(GitProgram(), {"--exec-path"}).out));
    daemon_ = std::make_unique<testing::Child>(
        execPath + "/git-daemon", std::vector<std::string>{"--listen=127.0.0.1", "--port=" + std::to_string(port_),
                                        "--base-path=" + (dir_.path() / "served").string(), "--export-all",
                                        "--reuseaddr", (dir_.path() / "served").string()});
    for (int i = 0; i < 200 && !Accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

  std::string URL(const std::string& repo) const {
    return "git://127.0.0.1:" + std::to_string(port_) + "/" + repo + ".git";
  }

  // Creates the repository with one commit holding `files` on branch main.
  std::string Create(const std::string& repo, const std::map<std::string, std::string>& files) {
    std::string work = (dir_.path() / "work" / repo).string();
    Git({"init", "-q", "-b", "main", work}, "");
    std::string commit = Commit(repo, files);
    Git({"clone", "-q", "--bare", work, (dir_.path() / "served" / (repo + ".git")).string()}, "");
    Git({"remote", "add", "origin", (dir_.path() / "served" / (repo + ".git")).string()}, work);
    return commit;
  }

  // Commits `files` on the current branch and pushes it; the new commit.
  std::string Commit(const std::string& repo, const std::map<std::string, std::string>& files) {
    std::string work = (dir_.path() / "work" / repo).string();
    for (const auto& [name, content] : files) {
      fs::create_directories(fs::path(work / fs::path(name)).parent_path());
      std::FILE* f = std::fopen((fs::path(work) / name).c_str(), "w");
      std::fputs(content.c_str(), f);
      std::fclose(f);
    }
    Git({"add", "-A"}, work);
    Git({"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "change"}, work);
    if (fs::exists(dir_.path() / "served" / (repo + ".git"))) Git({"push", "-q", "--all", "origin"}, work);
    return Head(repo);
  }

  void Tag(const std::string& repo, const std::string& tag) {
    std::string work = (dir_.path() / "work" / repo).string();
    Git({"tag", tag}, work);
    Git({"push", "-q", "origin", tag}, work);
  }

  std::string Head(const std::string& repo) {
    auto r = Run(GitProgram(), {"rev-parse", "HEAD"}, Options((dir_.path() / "work" / repo).string()));
    return std::string(base::TrimSpace(r.out));
  }

 private:
  static void Git(const std::vector<std::string>& args, const std::string& cwd) {
    auto r = Run(GitProgram(), args, Options(cwd));
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  testing::TempDir dir_;
  int port_;
  std::unique_ptr<testing::Child> daemon_;
};

std::string Message(const Error& err) { return err ? err.message() : ""; }

class GitDaemonTest : public ::testing::Test {
 protected:
  std::string Commit(const std::string& path) {
    auto c = git.GetCurrentCommit(path);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? c.value() : "";
  }

  GitServer server;
  testing::TempDir cache;
  GitFetcher git{log::NewLogger("git_fetcher", nullptr, 0)};
  base::Context ctx = base::Context::Background();
};

TEST_F(GitDaemonTest, ClonesReusesTheCacheAndUpdatesOnRequest) {
  std::string first = server.Create("mod", {{"main.qd", "output \"x\" { value = 1 }\n"}});
  std::string path = cache / "clone";
  ASSERT_FALSE(git.FetchModule(ctx, server.URL("mod"), "", path));
  EXPECT_EQ(Commit(path), first);
  EXPECT_TRUE(fs::exists(fs::path(path) / "main.qd"));

  std::string second = server.Commit("mod", {{"main.qd", "output \"x\" { value = 2 }\n"}});
  // Cached for the default branch: nothing runs, the old commit stays.
  ASSERT_FALSE(git.FetchModule(ctx, server.URL("mod"), "", path));
  EXPECT_EQ(Commit(path), first);
  // Asked to update: the new commit is checked out.
  ASSERT_FALSE(git.FetchModule(ctx, server.URL("mod"), "", path, true));
  EXPECT_EQ(Commit(path), second);

  // A branch ref is updated the same way.
  std::string branchPath = cache / "branch";
  ASSERT_FALSE(git.FetchModule(ctx, server.URL("mod"), "main", branchPath));
  EXPECT_EQ(Commit(branchPath), second);
  std::string third = server.Commit("mod", {{"other.qd", "\n"}});
  ASSERT_FALSE(git.FetchModule(ctx, server.URL("mod"), "main", branchPath, true));
  EXPECT_EQ(Commit(branchPath), third);
}

TEST_F(GitDaemonTest, ChecksOutTagsAndCommitsThatAreNotTheTip) {
  std::string tagged = server.Create("mod", {{"main.qd", "# v1\n"}});
  server.Tag("mod", "v1");
  std::string middle = server.Commit("mod", {{"main.qd", "# middle\n"}});
  server.Commit("mod", {{"main.qd", "# tip\n"}});

  std::string tagPath = cache / "tag";
  ASSERT_FALSE(git.FetchModule(ctx, server.URL("mod"), "v1", tagPath));
  EXPECT_EQ(Commit(tagPath), tagged);
  // Present in the cache: fetching again keeps it.
  ASSERT_FALSE(git.FetchModule(ctx, server.URL("mod"), "v1", tagPath));
  EXPECT_EQ(Commit(tagPath), tagged);

  std::string commitPath = cache / "commit";
  ASSERT_FALSE(git.FetchModule(ctx, server.URL("mod"), middle, commitPath));
  EXPECT_EQ(Commit(commitPath), middle);
}

TEST_F(GitDaemonTest, RefusesBadRefsAndURLsAndCleansUpFailedClones) {
  server.Create("mod", {{"main.qd", "\n"}});
  struct Case {
    std::string url;
    std::string ref;
    std::string error;
    bool stray = false;  // the clone path is a directory holding a file
  };
  const Case cases[] = {
      {server.URL("mod"), "--upload-pack=touch", "invalid Git ref: ref cannot start with dash"},
      {server.URL("mod"), "a;b", "invalid Git ref: ref contains invalid characters"},
      {"file:///etc", "", "invalid Git URL: unsupported URL scheme: file"},
      {"ext::sh -c touch% /tmp/pwned", "", "invalid Git URL: "},
      {server.URL("missing"), "", "failed to clone repository " + server.URL("missing") + ": exit status"},
      {server.URL("mod"), "", "failed to clone repository " + server.URL("mod") + ": exit status", true},
      {server.URL("mod"), "no-such-branch", "failed to clone repository"},
  };
  for (const auto& c : cases) {
    std::string path = cache / "bad";
    if (c.stray) {
      fs::create_directories(path);
      std::FILE* f = std::fopen((fs::path(path) / "stray").c_str(), "w");
      std::fclose(f);
    }
    Error err = git.FetchModule(ctx, c.url, c.ref, path);
    ASSERT_TRUE(err) << c.url << " " << c.ref;
    EXPECT_TRUE(err.message().starts_with(c.error)) << err.message();
    if (c.error.starts_with("failed to clone")) {
      EXPECT_FALSE(fs::exists(path)) << c.url;
    }
    fs::remove_all(path);
  }
}

TEST_F(GitDaemonTest, CancellingTheContextStopsTheClone) {
  server.Create("mod", {{"main.qd", "\n"}});
  base::Context cancelled = base::Context::WithCancel(ctx);
  cancelled.Cancel();
  std::string path = cache / "cancelled";
  Error err = git.FetchModule(cancelled, server.URL("mod"), "", path);
  EXPECT_EQ(Message(err), "failed to clone repository " + server.URL("mod") + ": context canceled");
  EXPECT_FALSE(fs::exists(path));
}

// A Git module resolved by the manager: cached under .quodra/modules by
// URL and ref, its sub-directory confined to the clone.
TEST_F(GitDaemonTest, ManagerLoadsGitModulesWithSubdirectoriesAndRefs) {
  std::string commit = server.Create("net", {{"sub/main.qd", "variable \"n\" {}\noutput \"x\" { value = var.n }\n"}});
  server.Tag("net", "v2");
  std::string url = server.URL("net");
  auto m = NewModuleManager(cache.path().string());
  ASSERT_FALSE(m->ParseModules("main.qd", "module \"a\" {\n  source  = \"git::" + url +
                                              "//sub?ref=v2\"\n  version = \"main\"\n  n = 5\n}\n"
                                              "module \"b\" {\n  source = \"" + url + "//../..\"\n}\n"));
  ASSERT_FALSE(m->LoadModule(ctx, "a"));
  const ModuleSource& s = *m->Modules().at("a").LoadedSource;
  EXPECT_EQ(s.Type, "git");
  EXPECT_EQ(s.RemoteURL, url);
  EXPECT_EQ(s.Ref, "v2");
  EXPECT_EQ(s.Subdir, "sub");
  EXPECT_EQ(s.Checksum, commit);
  EXPECT_EQ(s.CacheKey, "git:" + url + ":v2");
  EXPECT_EQ(s.ResolvedPath, cache / (".quodra/modules/" + generateCacheKey(url, "v2") + "/sub"));
  ASSERT_FALSE(m->EvaluateModule("a", NewTableContext()));
  EXPECT_EQ(m->Modules().at("a").Outputs.at("x").GoString(), "cty.NumberIntVal(5)");

  Error err = m->LoadModule(ctx, "b");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("subdirectory ../.. lies outside Git module " + url), std::string::npos)
      << err.message();
}

}  // namespace
}  // namespace quodra::hcl
