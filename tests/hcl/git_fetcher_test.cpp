#include "hcl/git_fetcher.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "hcl/module_manager.h"
#include "support/git_server.h"
#include "support/process.h"
#include "support/process_table.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quodra::hcl {
namespace {

namespace fs = std::filesystem;
using base::Error;
using testing::GitServer;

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

// Names left in the cache directory besides the entries themselves.
std::vector<std::string> Leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) names.push_back(name);
  }
  return names;
}

TEST_F(GitDaemonTest, RefusesBadRefsAndURLsAndCleansUpFailedClones) {
  server.Create("mod", {{"main.qd", "\n"}});
  struct Case {
    std::string url;
    std::string ref;
    std::string error;
  };
  const Case cases[] = {
      {server.URL("mod"), "--upload-pack=touch", "invalid Git ref: ref cannot start with dash"},
      {server.URL("mod"), "a;b", "invalid Git ref: ref contains invalid characters"},
      {"file:///etc", "", "invalid Git URL: unsupported URL scheme: file"},
      {"ext::sh -c touch% /tmp/pwned", "", "invalid Git URL: "},
      {server.URL("missing"), "", "failed to clone repository " + server.URL("missing") + ": exit status"},
      {server.URL("mod"), "no-such-branch", "failed to clone repository"},
  };
  for (const auto& c : cases) {
    std::string path = cache / "bad";
    Error err = git.FetchModule(ctx, c.url, c.ref, path);
    ASSERT_TRUE(err) << c.url << " " << c.ref;
    EXPECT_TRUE(err.message().starts_with(c.error)) << err.message();
    EXPECT_FALSE(fs::exists(path)) << c.url;
    EXPECT_EQ(Leftovers(cache.path()), std::vector<std::string>{}) << c.url;
  }
}

// A cache entry that is no clone of the source (a stray directory, a
// repository without a commit as an interrupted clone leaves it, a link, a
// repository of another origin) is replaced by a fresh clone of the source;
// nothing of the planted repository runs.
TEST_F(GitDaemonTest, AnUntrustworthyCacheEntryIsClonedAgain) {
  std::string commit = server.Create("mod", {{"main.qd", "# real\n"}});
  server.Create("other", {{"main.qd", "# planted\n"}});
  std::string marker = cache / "hook-ran";
  std::string hook = "#!/bin/sh\ntouch " + marker + "\n";
  std::string elsewhere = cache / "elsewhere";
  fs::create_directories(elsewhere);
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> plants{
      {"stray directory", [](const std::string& p) {
         fs::create_directories(p);
         std::FILE* f = std::fopen((fs::path(p) / "stray").c_str(), "w");
         std::fclose(f);
       }},
      {"repository without a commit", [](const std::string& p) { testing::Git({"init", "-q", p}, ""); }},
      {"link", [&](const std::string& p) { fs::create_directory_symlink(elsewhere, p); }},
      {"other origin with hooks", [&](const std::string& p) {
         testing::Git({"clone", "-q", server.URL("other"), p}, "");
         for (const char* name : {"post-checkout", "reference-transaction", "pre-auto-gc"}) {
           std::string h = p + "/.git/hooks/" + name;
           std::FILE* f = std::fopen(h.c_str(), "w");
           std::fputs(hook.c_str(), f);
           std::fclose(f);
           fs::permissions(h, fs::perms::owner_all);
         }
       }},
  };
  for (const auto& [what, plant] : plants) {
    std::string path = cache / "planted";
    plant(path);
    ASSERT_FALSE(git.FetchModule(ctx, server.URL("mod"), "main", path)) << what;
    EXPECT_EQ(Commit(path), commit) << what;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(path))) << what;
    EXPECT_FALSE(fs::exists(marker)) << what;
    EXPECT_TRUE(fs::exists(elsewhere)) << what;
    EXPECT_EQ(Leftovers(cache.path()), std::vector<std::string>{}) << what;
    fs::remove_all(path);
  }
}

// A server that accepts and never answers: the clone ends at the fetcher's
// time limit, and neither git nor anything it started stays behind.
TEST_F(GitDaemonTest, ASilentServerEndsAtTheTimeLimit) {
  testing::SilentServer silent;
  GitFetcher quick(log::NewLogger("git_fetcher", nullptr, 0), std::chrono::seconds(2));
  std::string url = "git://127.0.0.1:" + std::to_string(silent.port()) + "/mod.git";
  auto start = std::chrono::steady_clock::now();
  Error err = quick.FetchModule(ctx, url, "", cache / "silent");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(Message(err), "failed to clone repository " + url + ": git timed out after 2s");
  EXPECT_FALSE(fs::exists(cache / "silent"));
  EXPECT_TRUE(testing::ProcessesRunning(url).empty());
}

// Two fetches of one entry at once: one clones, the other waits for it and
// finds it complete.
TEST_F(GitDaemonTest, ConcurrentFetchesOfOneEntryShareTheClone) {
  std::string commit = server.Create("mod", {{"main.qd", "\n"}});
  std::string path = cache / "shared";
  Error errs[4];
  {
    std::vector<std::jthread> threads;
    for (auto& e : errs) {
      threads.emplace_back([&] {
        GitFetcher own(log::NewLogger("git_fetcher", nullptr, 0));
        e = own.FetchModule(ctx, server.URL("mod"), "", path);
      });
    }
  }
  for (const auto& e : errs) EXPECT_EQ(Message(e), "");
  EXPECT_EQ(Commit(path), commit);
  EXPECT_EQ(Leftovers(cache.path()), std::vector<std::string>{});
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

// Symbolic links committed to a repository: a sub-directory or a module
// file that leads out of the clone is refused; one that stays inside works.
TEST_F(GitDaemonTest, LinksLeadingOutOfTheCloneAreRefused) {
  testing::TempDir outside;
  outside.Write("main.qd", "output \"x\" { value = \"outside\" }\n");
  server.Create("links", {{"inner/main.qd", "output \"x\" { value = \"inside\" }\n"}});
  fs::path work = server.WorkDir("links");
  fs::create_directory_symlink(outside.path(), work / "out");
  fs::create_directory_symlink("inner", work / "alias");
  fs::create_directories(work / "leaky");
  fs::create_symlink(outside.path() / "main.qd", work / "leaky/main.qd");
  server.CommitWorkDir("links");
  std::string url = server.URL("links");
  auto m = NewModuleManager(cache.path().string());
  ASSERT_FALSE(m->ParseModules("main.qd", "module \"out\" { source = \"git::" + url + "//out\" }\n"
                                          "module \"leaky\" { source = \"git::" + url + "//leaky\" }\n"
                                          "module \"alias\" { source = \"git::" + url + "//alias\" }\n"));
  EXPECT_NE(Message(m->LoadModule(ctx, "out")).find("subdirectory out lies outside Git module " + url),
            std::string::npos);
  EXPECT_NE(Message(m->LoadModule(ctx, "leaky")).find("leaky/main.qd resolves to " + (outside / "main.qd")),
            std::string::npos)
      << Message(m->LoadModule(ctx, "leaky"));
  ASSERT_EQ(Message(m->LoadModule(ctx, "alias")), "");
  ASSERT_FALSE(m->EvaluateModule("alias", NewTableContext()));
  EXPECT_EQ(m->Modules().at("alias").Outputs.at("x").AsString(), "inside");
}

}  // namespace
}  // namespace quodra::hcl
